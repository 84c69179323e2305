// cairo writes a PostScript page through a temporary file. The sandbox opens no file for writing
// and makes no shared memory, so the worker's temporary files are in its heap.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// A temporary file in the worker's heap: bytes written, read back, sought in (what cairo does).
// Counted in the worker's address space like the rest of its memory, not in a file's.
struct HeapFile {
  std::vector<char> bytes;
  std::size_t at = 0;

  static ssize_t read(void* cookie, char* buffer, std::size_t size) {
    auto* file = static_cast<HeapFile*>(cookie);
    const std::size_t count = file->at < file->bytes.size() ? std::min(size, file->bytes.size() - file->at) : 0;
    std::memcpy(buffer, file->bytes.data() + file->at, count);
    file->at += count;
    return static_cast<ssize_t>(count);
  }
  static ssize_t write(void* cookie, const char* buffer, std::size_t size) {
    auto* file = static_cast<HeapFile*>(cookie);
    try {
      if (file->bytes.size() < file->at + size) file->bytes.resize(file->at + size);
    } catch (const std::bad_alloc&) {
      errno = ENOSPC;
      return -1;
    }
    std::memcpy(file->bytes.data() + file->at, buffer, size);
    file->at += size;
    return static_cast<ssize_t>(size);
  }
  static int seek(void* cookie, off64_t* offset, int whence) {
    auto* file = static_cast<HeapFile*>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(file->at)
                                              : static_cast<off64_t>(file->bytes.size());
    if (*offset + base < 0) {
      errno = EINVAL;
      return -1;
    }
    file->at = static_cast<std::size_t>(*offset + base);
    *offset = static_cast<off64_t>(file->at);
    return 0;
  }
  static int close(void* cookie) {
    delete static_cast<HeapFile*>(cookie);
    return 0;
  }
};

}  // namespace

extern "C" FILE* tmpfile() {
  auto* file = new (std::nothrow) HeapFile;
  if (file == nullptr) return nullptr;
  FILE* stream = fopencookie(file, "w+", {HeapFile::read, HeapFile::write, HeapFile::seek, HeapFile::close});
  if (stream == nullptr) delete file;
  return stream;
}
extern "C" FILE* tmpfile64() { return tmpfile(); }
