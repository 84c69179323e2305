/*
 * Implements the crash-time primitives declared in the header, keeping no state beyond the two
 * constant byte-order tables. Task memory reads go through overflow-checked address arithmetic,
 * then a kernel copy whose result codes map onto the engine's errors; the typed readers add a
 * byte-order swap on top. Name copying and cut marking share one buffer convention: copy_name
 * fills up to size - 1 bytes and hands over to mark_cut only when the text was longer. The
 * diagnostic line and snprintf both rest on the shared async formatter, and the assert path ends
 * in abort.
 */
#include "crash-engine/async/AsyncPrimitives.h"

#include "platform/signal-safe/AsyncFormat.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Identity conversions for data already in host order; paired with the swapping set below so
// readers call through one descriptor either way.
std::uint16_t direct16(std::uint16_t value) { return value; }
std::uint32_t direct32(std::uint32_t value) { return value; }
std::uint64_t direct64(std::uint64_t value) { return value; }
std::uint16_t swap16(std::uint16_t value) { return __builtin_bswap16(value); }
std::uint32_t swap32(std::uint32_t value) { return __builtin_bswap32(value); }
std::uint64_t swap64(std::uint64_t value) { return __builtin_bswap64(value); }

}  // namespace

// Because the little-endian accessor returns the direct table, the code takes the host to be
// little-endian.
const MShxcrash_async_byteorder MShxcrash_async_byteorder_direct = {direct16, direct32, direct64};
const MShxcrash_async_byteorder MShxcrash_async_byteorder_swapped = {swap16, swap32, swap64};

const char* MShxcrash_async_strerror(hxcrash_error_t error) {
  switch (error) {
    case hxcrash_error_none:
      return "No error";
    case hxcrash_error_unknown:
      return "Unknown error";
    case hxcrash_error_output:
      return "Output file can not be opened (or written to)";
    case hxcrash_error_no_memory:
      return "No memory available";
    case hxcrash_error_not_supported:
      return "Operation not supported";
    case hxcrash_error_invalid_argument:
      return "Invalid argument";
    case hxcrash_error_internal:
      return "Internal error";
    case hxcrash_error_access_denied:
      return "Access denied";
    case hxcrash_error_not_found:
      return "Not found";
    case hxcrash_error_invalid_data:
      return "The input data is in an unknown or invalid format.";
  }
  // Reached for any value outside the listed codes, such as a cast integer.
  return "Unhandled error code";
}

const MShxcrash_async_byteorder* MShxcrash_async_byteorder_little_endian() { return &MShxcrash_async_byteorder_direct; }

const MShxcrash_async_byteorder* MShxcrash_async_byteorder_big_endian() { return &MShxcrash_async_byteorder_swapped; }

bool MShxcrash_async_address_apply_offset(hxcrash_vm_address_t base, hxcrash_vm_off_t offset,
                                          hxcrash_vm_address_t* result) {
  // Example: base UINT64_MAX - 1 with offset 2 fails (2 > 1); base 0x10 with offset -0x20 fails
  // (0x20 > 0x10).
  if (offset > 0) {
    if (static_cast<std::uint64_t>(offset) > UINT64_MAX - base) return false;
  } else if (offset < 0) {
    // Negating in unsigned arithmetic keeps INT64_MIN well defined: its magnitude comes out as
    // 2^63 instead of a signed overflow.
    const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(offset);
    if (magnitude > base) return false;
  }
  // For a negative offset the unsigned sum wraps to base minus the magnitude, e.g. 0x1000 +
  // (-0x10) gives 0xFF0; the checks above rule out wrapping past zero.
  if (result != nullptr) *result = base + static_cast<std::uint64_t>(offset);
  return true;
}

vx::thread_t MSpl_mach_thread_self() {
  const vx::thread_t thread = vx::mach_thread_self();
  // Drops the reference that mach_thread_self added, so repeated calls do not pile up references
  // on the port name.
  vx::mach_port_deallocate(vx::mach_task_self(), thread);
  return thread;
}

vx::kern_return_t MShxcrash_async_read_addr(vx::task_t task, hxcrash_vm_address_t source, void* target,
                                            hxcrash_vm_size_t length) {
  // The byte count the kernel reports is discarded; only its result code reaches the caller.
  vx::mach_vm_size_t read = 0;
  return vx::mach_vm_read_overwrite(task, source, length, reinterpret_cast<vx::mach_vm_address_t>(target), &read);
}

hxcrash_error_t MShxcrash_async_task_memcpy(vx::task_t task, hxcrash_vm_address_t address, hxcrash_vm_off_t offset,
                                            void* target, hxcrash_vm_size_t length) {
  hxcrash_vm_address_t source = 0;
  // The offset is applied before any kernel call, so an overflowing address yields
  // hxcrash_error_no_memory without touching the task.
  if (!MShxcrash_async_address_apply_offset(address, offset, &source)) {
    return hxcrash_error_no_memory;
  }
  vx::mach_vm_size_t read = 0;
  const vx::kern_return_t kr =
      vx::mach_vm_read_overwrite(task, source, length, reinterpret_cast<vx::mach_vm_address_t>(target), &read);
  switch (kr) {
    case vx::KERN_SUCCESS:
      return hxcrash_error_none;
    case vx::KERN_INVALID_ADDRESS:
      return hxcrash_error_not_found;
    case vx::KERN_PROTECTION_FAILURE:
      return hxcrash_error_access_denied;
    default:
      MSHXCF_DEBUG("Unexpected error from vm_read_overwrite: %d", kr);
      return hxcrash_error_unknown;
  }
}

hxcrash_error_t MShxcrash_async_task_read_uint8(vx::task_t task, hxcrash_vm_address_t address, hxcrash_vm_off_t offset,
                                                std::uint8_t* out) {
  return MShxcrash_async_task_memcpy(task, address, offset, out, sizeof *out);
}

hxcrash_error_t MShxcrash_async_task_read_uint16(vx::task_t task, const MShxcrash_async_byteorder* byteorder,
                                                 hxcrash_vm_address_t address, hxcrash_vm_off_t offset,
                                                 std::uint16_t* out) {
  const hxcrash_error_t err = MShxcrash_async_task_memcpy(task, address, offset, out, sizeof *out);
  // The swap runs only after a successful copy; a failed read leaves *out unswapped.
  if (err == hxcrash_error_none) *out = byteorder->swap16(*out);
  return err;
}

hxcrash_error_t MShxcrash_async_task_read_uint32(vx::task_t task, const MShxcrash_async_byteorder* byteorder,
                                                 hxcrash_vm_address_t address, hxcrash_vm_off_t offset,
                                                 std::uint32_t* out) {
  const hxcrash_error_t err = MShxcrash_async_task_memcpy(task, address, offset, out, sizeof *out);
  if (err == hxcrash_error_none) *out = byteorder->swap32(*out);
  return err;
}

hxcrash_error_t MShxcrash_async_task_read_uint64(vx::task_t task, const MShxcrash_async_byteorder* byteorder,
                                                 hxcrash_vm_address_t address, hxcrash_vm_off_t offset,
                                                 std::uint64_t* out) {
  const hxcrash_error_t err = MShxcrash_async_task_memcpy(task, address, offset, out, sizeof *out);
  if (err == hxcrash_error_none) *out = byteorder->swap64(*out);
  return err;
}

int MShxcrash_async_strcmp(const char* a, const char* b) {
  const auto* left = reinterpret_cast<const unsigned char*>(a);
  const auto* right = reinterpret_cast<const unsigned char*>(b);
  // Stops at the end of a or at the first difference; if b ends first, its NUL differs, e.g. "ab"
  // against "a" yields 'b' - 0 = 98.
  while (*left != '\0' && *left == *right) {
    ++left;
    ++right;
  }
  return static_cast<int>(*left) - static_cast<int>(*right);
}

int MShxcrash_async_strncmp(const char* a, const char* b, std::size_t n) {
  const auto* left = reinterpret_cast<const unsigned char*>(a);
  const auto* right = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++left, ++right) {
    if (*left != *right) return static_cast<int>(*left) - static_cast<int>(*right);
    // Reached only when the bytes are equal, so both strings ended together; n of 0 returns 0
    // without reading.
    if (*left == '\0') return 0;
  }
  return 0;
}

std::size_t MShxcrash_async_copy_name(char* buffer, std::size_t size, const char* text, bool* cut) {
  std::size_t length = 0;
  // Each byte is written at the index it was read from, which lets buffer and text be the same
  // memory.
  while (length < size - 1 && text[length] != '\0') {
    buffer[length] = text[length];
    ++length;
  }
  // Example with size 8: "abcdefghij" copies "abcdefg", sees 'h' and is cut to "abcd…" (7 bytes);
  // "abcdefg" ends exactly at index 7 and is kept whole.
  const bool longer = length == size - 1 && text[length] != '\0';
  if (cut != nullptr) *cut = longer;
  if (longer) return MShxcrash_async_mark_cut(buffer, size);
  buffer[length] = '\0';
  return length;
}

std::size_t MShxcrash_async_mark_cut(char* buffer, std::size_t size) {
  // size - 4 leaves room for the three mark bytes and the NUL.
  std::size_t length = size - 4;
  // The first byte left out continues a sequence: the kept ones would end inside it. A sequence
  // has at most three continuation bytes, so text that is not UTF-8 loses at most three more.
  for (int i = 0; i < 3 && length > 0 && (static_cast<unsigned char>(buffer[length]) & 0xC0) == 0x80; ++i) {
    --length;
  }
  // The mark starts where the kept prefix ends, overwriting any partial sequence that was stepped
  // back over.
  for (std::size_t i = 0; i < 3; ++i) buffer[length + i] = MSHXCRASH_CUT_MARK[i];
  buffer[length + 3] = '\0';
  return length + 3;
}

void* MShxcrash_async_memcpy(void* target, const void* source, std::size_t n) {
  // Eight bytes per step (thread states are copied per frame); the volatile stores keep the
  // compiler from turning the loop into a library call.
  typedef std::uint64_t word_t __attribute__((aligned(1), may_alias));
  auto* to = static_cast<volatile std::uint8_t*>(target);
  const auto* from = static_cast<const std::uint8_t*>(source);
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
    const std::uint64_t word = *reinterpret_cast<const word_t*>(from + i);
    *reinterpret_cast<volatile word_t*>(to + i) = word;
  }
  // Copies the tail left when n is not a multiple of eight, e.g. 5 bytes after one word for n =
  // 13.
  for (; i < n; ++i) to[i] = from[i];
  return target;
}

void* MShxcrash_async_memset(void* buffer, int value, std::size_t n) {
  // A zero count returns before any library call.
  if (n == 0) return buffer;
  return std::memset(buffer, value & 0xff, n);
}

ssize_t MShxcrash_async_writen(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t left = length;
  while (left > 0) {
    const ssize_t written = write(fd, bytes, left);
    // A partial write advances the pointer and loops; EINTR retries the same remaining bytes, and
    // any other failure, or a write of zero bytes, ends with -1.
    if (written <= 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    left -= static_cast<std::size_t>(written);
    bytes += written;
  }
  // The full length is returned only once every byte has gone out.
  return static_cast<ssize_t>(length);
}

std::size_t MShxcrash_async_snprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::size_t used = vx::async_vformat(buffer, size, format, args);
  va_end(args);
  return used;
}

void MShxcrash_async_debug(const char* function, int line, const char* format, ...) {
  // Saved because the writes below may change errno, so a caller logging between a failing call
  // and reading errno still sees its value.
  const int saved = errno;
  static const char kPrefix[] = "[HXCrashReport] ";
  char buffer[128];
  MShxcrash_async_writen(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  MShxcrash_async_writen(STDERR_FILENO, function, vx::async_strlen(function));
  // The same buffer holds first the ":line: " prefix and then the message, each written out before
  // the buffer is reused.
  std::size_t length = MShxcrash_async_snprintf(buffer, sizeof buffer, ":%d: ", line);
  MShxcrash_async_writen(STDERR_FILENO, buffer, length);
  va_list args;
  va_start(args, format);
  length = vx::async_vformat(buffer, sizeof buffer, format, args);
  va_end(args);
  MShxcrash_async_writen(STDERR_FILENO, buffer, length);
  MShxcrash_async_writen(STDERR_FILENO, "\n", 1);
  errno = saved;
}

const char* MShxcrash_async_errno_text(int error) {
  // glibc gives a null pointer for numbers it has no text for, hence the fallback.
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

void MShxcrash_async_assert_fail(const char* function, int line, const char* condition) {
  MShxcrash_async_debug(function, line, "Assertion failed: (%s)", condition);
  // The diagnostic line is complete on standard error before the process aborts.
  abort();
}
