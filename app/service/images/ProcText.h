// A small file of the kernel's (/proc/<pid>/status, statm, task/*/stat ...) read whole in one
// read, as the pool reads a worker's state from outside: no stream, no allocation beyond the text.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace Vexelworks::render {

// The text of `path`, at most `most` bytes; empty when it cannot be read (the process has ended).
inline std::string readProcText(const char* path, std::size_t most = 512) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(most, '\0');
  ssize_t got = 0;
  do {
    got = read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

}  // namespace Vexelworks::render
