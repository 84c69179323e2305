/*
 * Names a program counter by letting up to two sources, the image's symbol table and its
 * Objective-C method lists, offer candidates into one LookupContext on this function's stack. Each
 * source reports through a callback that keeps the candidate with the greatest start so far.
 * Because the Objective-C source runs second, its candidate replaces the symbol table's when the
 * two starts are equal. Only after both have run is the survivor handed to the caller's callback,
 * once. The symbol cache functions only forward to the Objective-C cache.
 */
#include "crash-engine/symbols/Symbolication.h"

#include "crash-engine/symbols/ElfSymbols.h"

namespace {

// The best candidate so far, on the caller's stack.
struct LookupContext {
  // Owns a copy of the winner's name, since a source's string need not outlive its callback.
  char name[256];
  // False until the first candidate arrives; while false, any start is accepted.
  bool found;
  hxcrash_vm_address_t start;
};

// A candidate starting below the recorded one is ignored; an equal or later start replaces it.
void symbolTableCandidate(hxcrash_vm_address_t address, const char* name, void* ctx) {
  auto* lookup = static_cast<LookupContext*>(ctx);
  // For example, with 0x1000 recorded, a candidate at 0x0ff0 is dropped, while 0x1000 or 0x1040
  // replaces the record.
  if (lookup->found && address < lookup->start) return;
  MShxcrash_async_copy_name(lookup->name, sizeof lookup->name, name);
  lookup->start = address;
  lookup->found = true;
}

// "-[Class method]" or "+[Class method]", cut to fit the 256-byte buffer as every name is.
void objcCandidate(bool isClassMethod, MShxcrash_async_macho_string* className,
                   MShxcrash_async_macho_string* methodName, hxcrash_vm_address_t imp, void* ctx) {
  auto* lookup = static_cast<LookupContext*>(ctx);
  std::size_t classLength = 0, methodLength = 0;
  const char* classText = nullptr;
  const char* methodText = nullptr;
  hxcrash_error_t err = MShxcrash_async_macho_string_get_length(className, &classLength);
  if (err != hxcrash_error_none) {
    MSHXCF_DEBUG("hxcrash_async_macho_string_get_length(className) error %d", static_cast<int>(err));
    return;
  }
  err = MShxcrash_async_macho_string_get_pointer(className, &classText);
  if (err != hxcrash_error_none) {
    MSHXCF_DEBUG("hxcrash_async_macho_string_get_pointer(className) error %d", static_cast<int>(err));
    return;
  }
  err = MShxcrash_async_macho_string_get_length(methodName, &methodLength);
  if (err != hxcrash_error_none) {
    MSHXCF_DEBUG("hxcrash_async_macho_string_get_length(methodName) error %d", static_cast<int>(err));
    return;
  }
  err = MShxcrash_async_macho_string_get_pointer(methodName, &methodText);
  if (err != hxcrash_error_none) {
    MSHXCF_DEBUG("hxcrash_async_macho_string_get_pointer(methodName) error %d", static_cast<int>(err));
    return;
  }
  // A candidate whose strings cannot be read has already returned above, leaving any earlier
  // candidate in place.
  if (lookup->found && imp < lookup->start) return;
  // The whole name, or (each part at most a buffer long) enough of it to be cut.
  char whole[2 * sizeof lookup->name + 8];
  // The worst case is 2 + 256 + 1 + 256 + 1 characters plus the NUL, 517 bytes, within the 520
  // bytes of whole.
  std::size_t at = 0;
  whole[at++] = isClassMethod ? '+' : '-';
  whole[at++] = '[';
  for (std::size_t i = 0; i < classLength && i < sizeof lookup->name; ++i) whole[at++] = classText[i];
  whole[at++] = ' ';
  for (std::size_t i = 0; i < methodLength && i < sizeof lookup->name; ++i) whole[at++] = methodText[i];
  whole[at++] = ']';
  whole[at] = '\0';
  MShxcrash_async_copy_name(lookup->name, sizeof lookup->name, whole);
  lookup->start = imp;
  lookup->found = true;
}

}  // namespace

hxcrash_error_t MShxcrash_async_symbol_cache_init(MShxcrash_async_symbol_cache* cache) {
  return MShxcrash_async_objc_cache_init(cache);
}

void MShxcrash_async_symbol_cache_free(MShxcrash_async_symbol_cache* cache) { MShxcrash_async_objc_cache_free(cache); }

hxcrash_error_t MShxcrash_async_find_symbol(MShxcrash_async_macho* image, std::int32_t strategy,
                                            MShxcrash_async_symbol_cache* cache, hxcrash_vm_address_t pc,
                                            MShxcrash_async_found_symbol_cb callback, void* context) {
  LookupContext lookup;
  lookup.name[0] = '\0';
  lookup.found = false;
  lookup.start = 0;

  // Starts at not_found so that a skipped source counts as failed in the test below.
  hxcrash_error_t tableErr = hxcrash_error_not_found;
  if ((strategy & MSHXCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE) != 0) {
    tableErr = image->format == MShxcrash_async_image_format_elf
                   ? MShxcrash_async_elf_find_symbol_by_pc(image, pc, symbolTableCandidate, &lookup)
                   : MShxcrash_async_macho_find_symbol_by_pc(image, pc, symbolTableCandidate, &lookup);
  }
  hxcrash_error_t objcErr = hxcrash_error_not_found;
  if ((strategy & MSHXCRASH_SYMBOL_STRATEGY_OBJC) != 0) {
    objcErr = MShxcrash_async_objc_find_method(image, cache, pc, objcCandidate, &lookup);
  }

  // Either source succeeding is enough to go on. When both fail, the table's error is returned,
  // which is not_found when its strategy bit was clear.
  if (tableErr != hxcrash_error_none && objcErr != hxcrash_error_none) {
    MSHXCF_DEBUG("Could not find symbol for PC %llx image %p", static_cast<unsigned long long>(pc),
                 static_cast<void*>(image));
    MSHXCF_DEBUG("pl_async_macho_find_symbol error %d, pl_async_objc_find_method error %d", static_cast<int>(tableErr),
                 static_cast<int>(objcErr));
    return tableErr;
  }
  // A source returned success without ever calling back.
  if (!lookup.found) {
    MSHXCF_DEBUG(
        "Unexpected error occured in symbol lookup callbacks for PC %llximage %p; "
        "returning error",
        static_cast<unsigned long long>(pc), static_cast<void*>(image));
    return hxcrash_error_internal;
  }
  // lookup.name lives on this stack, so the name is valid only during this call.
  callback(lookup.start, lookup.name, context);
  return hxcrash_error_none;
}
