// The resident size a process's /proc/<pid>/statm states, read by the pool (a worker's, from
// outside) and by a worker (its own, to let documents go).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace Vexelworks::render {

// `text`: the file's text, NUL-terminated ("size resident shared ...", in pages). The resident
// size in bytes; none when the text holds no second number.
inline std::optional<std::uint64_t> residentBytesFromStatm(const char* text) {
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  const char* resident = end;
  const auto pages = std::strtoull(resident, &end, 10);
  if (end == resident) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace Vexelworks::render
