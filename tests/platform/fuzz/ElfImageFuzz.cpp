// An ELF image from the input, read the way the crash engine learns about a loaded image: from
// memory alone (the checked copies used at crash time), then from memory with the same bytes as
// its file, whose section headers and name table are read too.
#include "platform/darwin/Dyld.h"
#include "tests/platform/fuzz/PlatformFuzz.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

VX_FUZZ_TARGET(elf_image) {
  if (size < 4) return 0;
  // The loaded copy, aligned as a loader would place it.
  std::vector<std::uint64_t> memory((size + 7) / 8);
  std::memcpy(memory.data(), data, size);
  const auto address = reinterpret_cast<std::uint64_t>(memory.data());
  vx::ElfImageFacts facts;
  (void)vx::elf_image_facts(vx::mach_task_self(), address, nullptr, &facts);
  (void)vx::elf_has_magic(vx::mach_task_self(), address);

  const int fd = memfd_create("elf-image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    vx::ElfImageFacts fromFile;
    (void)vx::elf_image_facts(vx::mach_task_self(), address, path.c_str(), &fromFile);
  }
  close(fd);
  return 0;
}
