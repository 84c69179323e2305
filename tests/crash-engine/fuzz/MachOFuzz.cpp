// A Mach-O image from the input, placed page-aligned in memory: the record, the load-command
// walk, segment and section mapping, the symbol table and symbol lookups.
#include "crash-engine/images/ImageList.h"
#include "crash-engine/macho/MachOImage.h"
#include "tests/crash-engine/fuzz/CrashEngineFuzz.h"

#include <sys/mman.h>

#include <cstring>
#include <initializer_list>

namespace {

// Adds each found name's length to the counter passed as context.
void foundSymbol(hxcrash_vm_address_t, const char* name, void* context) {
  // Reading the name whole shows it is terminated inside the mapping.
  *static_cast<std::size_t*>(context) += std::strlen(name);
}

}  // namespace

CE_FUZZ_TARGET(macho) {
  // Inputs under 32 bytes are skipped.
  if (size < 32) return 0;
  // Rounds up to a multiple of 4096, so 5000 bytes become 8192. The anonymous mapping is
  // zero-filled past the input.
  const std::size_t length = (size + 4095) & ~std::size_t{4095};
  void* placed = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (placed == MAP_FAILED) return 0;
  std::memcpy(placed, data, size);
  const auto header = reinterpret_cast<hxcrash_vm_address_t>(placed);
  MShxcrash_async_macho image{};
  // All the walks below run only if init accepts the header.
  if (MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "fuzz", header) == hxcrash_error_none) {
    // The empty body is intended: walking the command list is the exercise.
    for (void* cmd = MShxcrash_async_macho_next_command(&image, nullptr); cmd != nullptr;
         cmd = MShxcrash_async_macho_next_command(&image, cmd)) {
    }
    const char* segments[] = {"__TEXT", "__DATA", "__LINKEDIT"};
    for (const char* name : segments) {
      MShxcrash_async_macho_mapped_segment segment;
      // A mapped segment or section is freed only when mapping it succeeded.
      if (MShxcrash_async_macho_map_segment(&image, name, &segment) == hxcrash_error_none) {
        MShxcrash_async_macho_mapped_segment_free(&segment);
      }
    }
    const char* sections[][2] = {
        {"__TEXT", "__text"}, {"__TEXT", "__eh_frame"}, {"__TEXT", "__unwind_info"}, {"__DWARF", "__debug_frame"}};
    for (const auto& section : sections) {
      hxcrash_async_mobject mobj;
      if (MShxcrash_async_macho_map_section(&image, section[0], section[1], &mobj) == hxcrash_error_none) {
        MShxcrash_async_mobject_free(&mobj);
      }
    }
    std::size_t names = 0;
    // The header, 0x100 bytes in, and the middle of the input all lie inside the mapping, which is
    // at least 4096 bytes.
    for (const hxcrash_vm_address_t pc : {header, header + 0x100, header + size / 2}) {
      MShxcrash_async_macho_find_symbol_by_pc(&image, pc, foundSymbol, &names);
    }
    hxcrash_vm_address_t address = 0;
    MShxcrash_async_macho_find_symbol_by_name(&image, "_main", &address);
    MShxcrash_nasync_macho_free(&image);
  }
  // The mapping is released whether or not init accepted the image.
  munmap(placed, length);
  return 0;
}
