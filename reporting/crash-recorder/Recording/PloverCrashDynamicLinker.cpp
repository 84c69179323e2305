/*
 * Answers dynamic-linker style queries from the crash engine's shared image list and never calls
 * the system loader. Each query opens a reading window on the list for its own duration. Images
 * are walked in list order to count them, to fetch one by index or to find one by exact or
 * substring name match. Images are also looked up by the address they contain.
 * plovercrashdl_dladdr fills a Dl_info from the containing image and the engine's symbol search.
 */
#include "reporting/crash-recorder/Recording/PloverCrashDynamicLinker.h"

#include "crash-engine/images/ImageList.h"
#include "crash-engine/Reporter.h"
#include "crash-engine/symbols/Symbolication.h"
#include "reporting/crash-recorder/Recording/PloverCrashMemory.h"

namespace {

MShxcrash_async_image_list* images() { return hxcrash_shared_image_list(); }

// Opens a reading window for the life of the object.
class ReadingWindow {
 public:
  // Reading is switched on for the object's lifetime, so every list walk below happens inside one
  // window.
  ReadingWindow() : list_(images()) { MShxcrash_async_image_list_set_reading(list_, true); }
  ~ReadingWindow() { MShxcrash_async_image_list_set_reading(list_, false); }
  MShxcrash_async_macho* next(MShxcrash_async_macho* current) {
    return MShxcrash_async_image_list_next(list_, current);
  }
  MShxcrash_async_image_list* list() const { return list_; }

 private:
  MShxcrash_async_image_list* list_;
};

// Substring search. A null text or part gives false, and an empty part matches any text, including
// an empty one. For example, "libfoo.so" contains "foo", found at offset 3.
bool contains(const char* text, const char* part) {
  if (text == nullptr || part == nullptr) return false;
  for (const char* start = text; *start != '\0'; ++start) {
    const char* a = start;
    const char* b = part;
    while (*b != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    if (*b == '\0') return true;
  }
  return *part == '\0';
}

// Null is never equal to anything, including another null.
bool equals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

MShxcrash_async_macho* imageNamed(ReadingWindow& window, const char* name, bool exact, int* indexOut) {
  if (name == nullptr) return nullptr;
  int index = 0;
  // index counts from 0 in the same order that plovercrashdl_getBinaryImage walks, so an index
  // found here selects the same image there.
  for (MShxcrash_async_macho* image = window.next(nullptr); image != nullptr; image = window.next(image), ++index) {
    if (exact ? equals(image->name, name) : contains(image->name, name)) {
      if (indexOut != nullptr) *indexOut = index;
      return image;
    }
  }
  return nullptr;
}

// The name handed out for the last lookup on this thread: the engine's name is valid only
// during its callback.
thread_local char t_symbolName[256];

struct FoundSymbol {
  hxcrash_vm_address_t address = 0;
  bool found = false;
};

void onSymbol(hxcrash_vm_address_t address, const char* name, void* context) {
  auto* found = static_cast<FoundSymbol*>(context);
  found->address = address;
  found->found = true;
  int i = 0;
  // Copies at most 255 characters and always terminates the string, so longer names are cut short.
  for (; name != nullptr && name[i] != '\0' && i < static_cast<int>(sizeof t_symbolName) - 1; ++i) {
    t_symbolName[i] = name[i];
  }
  t_symbolName[i] = '\0';
}

// The crash engine's symbol lookup: the image's prepared ELF symbols, or its .dynsym in memory.
void findSymbol(MShxcrash_async_macho* image, std::uintptr_t address, Dl_info* info) {
  MShxcrash_async_symbol_cache cache;
  MShxcrash_async_symbol_cache_init(&cache);
  FoundSymbol found;
  const hxcrash_error_t result =
      MShxcrash_async_find_symbol(image, MSHXCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, &cache, address, onSymbol, &found);
  MShxcrash_async_symbol_cache_free(&cache);
  // When the lookup fails or finds nothing, dli_saddr and dli_sname keep the null values set by
  // plovercrashdl_dladdr.
  if (result != hxcrash_error_none || !found.found) return;
  info->dli_saddr = reinterpret_cast<void*>(found.address);
  // Points into the thread-local buffer, so the next lookup on the same thread overwrites this
  // name.
  info->dli_sname = t_symbolName;
}

}  // namespace

int plovercrashdl_imageCount() {
  ReadingWindow window;
  int count = 0;
  for (MShxcrash_async_macho* image = window.next(nullptr); image != nullptr; image = window.next(image)) {
    ++count;
  }
  return count;
}

bool plovercrashdl_getBinaryImage(int index, PloverCrashBinaryImage* buffer) {
  // A negative index or a null buffer gives false, and so does an index at or past the end of the
  // list.
  if (index < 0 || buffer == nullptr) return false;
  ReadingWindow window;
  MShxcrash_async_macho* image = window.next(nullptr);
  for (int i = 0; image != nullptr && i < index; ++i) image = window.next(image);
  if (image == nullptr) return false;
  buffer->address = image->header_addr;
  buffer->vmAddress = image->text_vmaddr;
  buffer->size = image->text_size;
  buffer->name = image->name;
  // uuid is null for images without one. The version fields are always 0.
  buffer->uuid = image->has_uuid ? image->uuid : nullptr;
  buffer->cpuType = MShxcrash_async_macho_cpu_type(image);
  buffer->cpuSubType = MShxcrash_async_macho_cpu_subtype(image);
  buffer->majorVersion = 0;
  buffer->minorVersion = 0;
  buffer->revisionVersion = 0;
  return true;
}

int plovercrashdl_imageNamed(const char* imageName, bool exactMatch) {
  ReadingWindow window;
  // Stays -1 when no image matches or the name is null.
  int index = -1;
  imageNamed(window, imageName, exactMatch, &index);
  return index;
}

const std::uint8_t* plovercrashdl_imageUUID(const char* imageName, bool exactMatch) {
  ReadingWindow window;
  MShxcrash_async_macho* image = imageNamed(window, imageName, exactMatch, nullptr);
  return image != nullptr && image->has_uuid ? image->uuid : nullptr;
}

std::uintptr_t plovercrashdl_imageContaining(std::uintptr_t address) {
  ReadingWindow window;
  MShxcrash_async_macho* image = MShxcrash_async_image_containing_address(window.list(), address);
  // Returns 0 when no image contains the address.
  return image != nullptr ? static_cast<std::uintptr_t>(image->header_addr) : 0;
}

bool plovercrashdl_dladdr(std::uintptr_t address, Dl_info* info) {
  // Fields are cleared first, so a false return leaves every one of them null.
  info->dli_fname = nullptr;
  info->dli_fbase = nullptr;
  info->dli_sname = nullptr;
  info->dli_saddr = nullptr;
  ReadingWindow window;
  MShxcrash_async_macho* image = MShxcrash_async_image_containing_address(window.list(), address);
  if (image == nullptr) return false;
  // The name and base come from the image list entry and are not copied.
  info->dli_fname = image->name;
  info->dli_fbase = reinterpret_cast<void*>(image->header_addr);
  findSymbol(image, address, info);
  return true;
}
