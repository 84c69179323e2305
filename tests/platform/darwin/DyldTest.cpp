// The dynamic linker's image list and the ELF facts of real images.
#include "platform/darwin/Dyld.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Events {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

void onAdded(void* context, std::uint64_t, std::int64_t, const char* name) {
  static_cast<Events*>(context)->added.push_back(name);
}

void onRemoved(void* context, std::uint64_t, std::int64_t, const char* name) {
  static_cast<Events*>(context)->removed.push_back(name);
}

TEST(DyldTest, ObserverSeesLoadedImagesThenChanges) {
  Events events;
  vx::dyld_add_observer(&events, onAdded, onRemoved);
  const std::size_t initial = events.added.size();
  EXPECT_EQ(initial, vx::dyld_images().size());
  EXPECT_TRUE(events.removed.empty());

  void* handle = vx::dyld_dlopen(DARWIN_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  ASSERT_EQ(events.added.size(), initial + 1);
  EXPECT_EQ(events.added.back(), DARWIN_TEST_MODULE);
  vx::dyld_rescan();  // nothing changed: nothing reported
  EXPECT_EQ(events.added.size(), initial + 1);

  ASSERT_EQ(vx::dyld_dlclose(handle), 0);
  ASSERT_EQ(events.removed.size(), 1u);
  EXPECT_EQ(events.removed.back(), DARWIN_TEST_MODULE);

  vx::dyld_remove_observer(&events);
  handle = vx::dyld_dlopen(DARWIN_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(events.added.size(), initial + 1);  // no longer observed
  vx::dyld_dlclose(handle);
}

struct PhdrFacts {
  std::uint64_t header = 0;
  std::int64_t slide = 0;
  std::uint64_t textEnd = 0;
  std::uint64_t ehFrameHdr = 0;
};

int findModule(dl_phdr_info* info, size_t, void* data) {
  auto* facts = static_cast<PhdrFacts*>(data);
  if (info->dlpi_name == nullptr || std::string(info->dlpi_name) != DARWIN_TEST_MODULE) return 0;
  facts->slide = static_cast<std::int64_t>(info->dlpi_addr);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD && phdr.p_offset == 0) facts->header = info->dlpi_addr + phdr.p_vaddr;
    if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_X)) {
      facts->textEnd = std::max<std::uint64_t>(facts->textEnd, info->dlpi_addr + phdr.p_vaddr + phdr.p_memsz);
    }
    if (phdr.p_type == PT_GNU_EH_FRAME) facts->ehFrameHdr = info->dlpi_addr + phdr.p_vaddr;
  }
  return 1;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

TEST(DyldTest, ElfFactsOfALoadedModule) {
  void* handle = vx::dyld_dlopen(DARWIN_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  PhdrFacts expected;
  dl_iterate_phdr(findModule, &expected);
  ASSERT_NE(expected.header, 0u);

  vx::ElfImageFacts facts;
  ASSERT_EQ(vx::elf_image_facts(vx::mach_task_self(), expected.header, DARWIN_TEST_MODULE, &facts), vx::KERN_SUCCESS);
  EXPECT_EQ(facts.header, expected.header);
  EXPECT_EQ(facts.slide, expected.slide);
  EXPECT_EQ(facts.text_size, expected.textEnd - expected.header);
  EXPECT_TRUE(facts.is64);
  EXPECT_EQ(facts.machine, EM_X86_64);
  EXPECT_FALSE(facts.executable);
  EXPECT_EQ(facts.eh_frame_hdr, expected.ehFrameHdr);
  ASSERT_TRUE(facts.has_uuid);
  const std::string notes = run(std::string("llvm-readelf-14 -n '") + DARWIN_TEST_MODULE + "'");
  const auto at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos);
  char hex[33] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", facts.uuid[i]);
  EXPECT_EQ(std::string(hex), notes.substr(at + 10, 32));
  // Without the file the .eh_frame size comes from walking its records: the same answer.
  vx::ElfImageFacts fromMemory;
  ASSERT_EQ(vx::elf_image_facts(vx::mach_task_self(), expected.header, nullptr, &fromMemory), vx::KERN_SUCCESS);
  EXPECT_EQ(fromMemory.eh_frame, facts.eh_frame);
  EXPECT_EQ(fromMemory.eh_frame_size, facts.eh_frame_size);
  vx::dyld_dlclose(handle);

  EXPECT_FALSE(vx::elf_has_magic(vx::mach_task_self(), reinterpret_cast<std::uint64_t>(&facts)));
  EXPECT_EQ(vx::elf_image_facts(vx::mach_task_self(), reinterpret_cast<std::uint64_t>(&facts), nullptr, &facts),
            vx::KERN_INVALID_ARGUMENT);
  EXPECT_EQ(vx::elf_image_facts(vx::mach_task_self(), 8, nullptr, &facts), vx::KERN_INVALID_ADDRESS);
}

// Every image a launch loads is read through checked copies, one system call each: its header,
// program headers and notes share the first page and come with one copy, its dynamic section and
// its .eh_frame_hdr with one each.
TEST(DyldTest, ElfFactsOfEveryLoadedImageTakeAFewCheckedReads) {
  void* handle = vx::dyld_dlopen(DARWIN_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const auto images = vx::dyld_images();
  ASSERT_GE(images.size(), 3u);
  std::uint64_t total = 0;
  for (const auto& image : images) {
    vx::ElfImageFacts facts;
    const std::uint64_t before = vx::task_checked_read_count();
    const auto result = vx::elf_image_facts(vx::mach_task_self(), image.header, image.name.c_str(), &facts);
    const std::uint64_t reads = vx::task_checked_read_count() - before;
    total += reads;
    if (result != vx::KERN_SUCCESS) continue;
    EXPECT_EQ(facts.header, image.header) << image.name;
    // The vDSO has no file: its .eh_frame is measured by walking its records in memory.
    if (image.name.find("vdso") != std::string::npos) continue;
    EXPECT_LE(reads, 4u) << image.name;
  }
  EXPECT_LE(total, 4 * images.size() + 16);
  vx::dyld_dlclose(handle);
}

// The scan reads the facts of each image it finds new in place, while the dynamic linker keeps
// the image mapped: the same facts the checked reads give, for every image loaded now and for one
// loaded later; an image that leaves takes its facts with it.
std::uint64_t loadBias(void* handle) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_addr : 0;
}

// A module's file replaced on disk by another build and loaded again where it was, behind the
// layer's back: the next scan reports the old image gone and the new one come, though path and
// header are the same, and the image's identity is then the new build's.
TEST(DyldTest, AFileReplacedOnDiskAndLoadedAgainIsAnotherImage) {
  vx::test::TemporaryFolder folder("darwin-replaced");
  const std::string path = folder.file("module.so").string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::copy_file(DARWIN_TEST_MODULE, path, std::filesystem::copy_options::overwrite_existing);
    void* first = vx::dyld_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr) << dlerror();
    const std::uint64_t base = loadBias(first);
    Events events;
    vx::dyld_add_observer(&events, onAdded, onRemoved);
    events = Events();
    ASSERT_EQ(dlclose(first), 0);
    std::filesystem::copy_file(DARWIN_TEST_MODULE_2, path + ".new");
    std::filesystem::rename(path + ".new", path);
    void* second = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    auto function = reinterpret_cast<int (*)(int)>(dlsym(second, "darwin_module_function"));
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function(2), 10);  // the new build
    if (loadBias(second) != base) {
      vx::dyld_remove_observer(&events);
      vx::dyld_dlclose(second);
      continue;
    }
    vx::dyld_rescan();
    EXPECT_EQ(events.removed, std::vector<std::string>{path});
    EXPECT_EQ(events.added, std::vector<std::string>{path});
    vx::dyld_remove_observer(&events);
    const auto images = vx::dyld_images();
    const auto module = std::find_if(images.begin(), images.end(), [&](const auto& i) { return i.name == path; });
    ASSERT_NE(module, images.end());
    vx::ElfImageFacts facts;
    ASSERT_EQ(vx::elf_image_facts(vx::mach_task_self(), module->header, path.c_str(), &facts), vx::KERN_SUCCESS);
    EXPECT_EQ(module->identity, std::vector<std::uint8_t>(facts.identity, facts.identity + facts.identity_size));
    vx::dyld_dlclose(second);
    return;
  }
  GTEST_SKIP() << "the loader never mapped the new build where the old one had been";
}

TEST(DyldTest, ScannedFactsOfEveryImageAreThoseOfTheCheckedReads) {
  void* handle = vx::dyld_dlopen(DARWIN_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const auto images = vx::dyld_images();
  bool sawModule = false;
  for (const auto& image : images) {
    vx::ElfImageFacts scanned;
    ASSERT_TRUE(vx::dyld_scanned_image_facts(image.header, image.name.c_str(), &scanned)) << image.name;
    vx::ElfImageFacts checked;
    ASSERT_EQ(vx::elf_image_facts(vx::mach_task_self(), image.header, image.name.c_str(), &checked), vx::KERN_SUCCESS)
        << image.name;
    EXPECT_EQ(scanned.header, checked.header) << image.name;
    EXPECT_EQ(scanned.slide, checked.slide) << image.name;
    EXPECT_EQ(scanned.text_vmaddr, checked.text_vmaddr) << image.name;
    EXPECT_EQ(scanned.text_size, checked.text_size) << image.name;
    EXPECT_EQ(scanned.is64, checked.is64) << image.name;
    EXPECT_EQ(scanned.machine, checked.machine) << image.name;
    EXPECT_EQ(scanned.type, checked.type) << image.name;
    EXPECT_EQ(scanned.executable, checked.executable) << image.name;
    EXPECT_EQ(scanned.has_uuid, checked.has_uuid) << image.name;
    EXPECT_EQ(std::memcmp(scanned.uuid, checked.uuid, sizeof scanned.uuid), 0) << image.name;
    EXPECT_EQ(scanned.eh_frame, checked.eh_frame) << image.name;
    EXPECT_EQ(scanned.eh_frame_size, checked.eh_frame_size) << image.name;
    EXPECT_EQ(scanned.eh_frame_hdr, checked.eh_frame_hdr) << image.name;
    EXPECT_EQ(scanned.eh_frame_hdr_size, checked.eh_frame_hdr_size) << image.name;
    // Which build is mapped: the same bytes from the scan, the checked reads and the image list.
    EXPECT_EQ(scanned.identity_address, checked.identity_address) << image.name;
    ASSERT_EQ(scanned.identity_size, checked.identity_size) << image.name;
    EXPECT_GT(checked.identity_size, 0u) << image.name;
    EXPECT_EQ(std::memcmp(scanned.identity, checked.identity, checked.identity_size), 0) << image.name;
    EXPECT_EQ(image.identity, std::vector<std::uint8_t>(checked.identity, checked.identity + checked.identity_size))
        << image.name;
    if (checked.has_uuid) {
      EXPECT_EQ(std::memcmp(checked.identity, checked.uuid, 16), 0) << image.name;
    }
    sawModule = sawModule || image.name == DARWIN_TEST_MODULE;
  }
  EXPECT_TRUE(sawModule);
  const auto module =
      std::find_if(images.begin(), images.end(), [](const auto& i) { return i.name == DARWIN_TEST_MODULE; });
  ASSERT_NE(module, images.end());
  const std::uint64_t header = module->header;
  vx::dyld_dlclose(handle);
  vx::ElfImageFacts gone;
  EXPECT_FALSE(vx::dyld_scanned_image_facts(header, DARWIN_TEST_MODULE, &gone));
}

// An image with more program headers than are read in one go (here 40, its note described by
// the last), laid out so that it ends where readable memory ends: its note segment claims bytes
// of the protected page after it, which the read of the note must not need.
TEST(DyldTest, ElfFactsOfManyProgramHeadersEndingBeforeAProtectedPage) {
  constexpr unsigned kHeaders = 40;
  constexpr std::uint8_t kBuildId[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  std::vector<std::uint8_t> image(sizeof(Elf64_Ehdr) + kHeaders * sizeof(Elf64_Phdr) + sizeof(Elf64_Nhdr) + 4 +
                                  sizeof kBuildId);
  const std::uint64_t noteOffset = sizeof(Elf64_Ehdr) + kHeaders * sizeof(Elf64_Phdr);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = kHeaders;
  std::memcpy(image.data(), &header, sizeof header);
  for (unsigned i = 0; i < kHeaders; ++i) {
    Elf64_Phdr phdr{};
    if (i == 0) {
      phdr.p_type = PT_LOAD;
      phdr.p_flags = PF_R | PF_X;
      phdr.p_filesz = phdr.p_memsz = image.size();
    } else if (i == kHeaders - 1) {
      phdr.p_type = PT_NOTE;
      phdr.p_flags = PF_R;
      phdr.p_offset = phdr.p_vaddr = noteOffset;
      phdr.p_filesz = image.size() - noteOffset;
      phdr.p_memsz = phdr.p_filesz + 256;  // past the readable page
    } else {
      phdr.p_type = PT_NULL;
    }
    std::memcpy(image.data() + sizeof(Elf64_Ehdr) + i * sizeof(Elf64_Phdr), &phdr, sizeof phdr);
  }
  const Elf64_Nhdr note{4, sizeof kBuildId, NT_GNU_BUILD_ID};
  std::memcpy(image.data() + noteOffset, &note, sizeof note);
  std::memcpy(image.data() + noteOffset + sizeof note, "GNU", 4);
  std::memcpy(image.data() + noteOffset + sizeof note + 4, kBuildId, sizeof kBuildId);
  ASSERT_EQ(image.size() % 8, 0u);

  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* readableEnd = static_cast<std::uint8_t*>(pages) + page;
  ASSERT_EQ(mprotect(readableEnd, page, PROT_NONE), 0);
  std::uint8_t* at = readableEnd - image.size();
  std::memcpy(at, image.data(), image.size());

  vx::ElfImageFacts facts;
  ASSERT_EQ(vx::elf_image_facts(vx::mach_task_self(), reinterpret_cast<std::uint64_t>(at), nullptr, &facts),
            vx::KERN_SUCCESS);
  EXPECT_EQ(facts.header, reinterpret_cast<std::uint64_t>(at));
  EXPECT_EQ(facts.slide, static_cast<std::int64_t>(reinterpret_cast<std::uint64_t>(at)));
  EXPECT_EQ(facts.text_size, image.size());
  ASSERT_TRUE(facts.has_uuid);
  EXPECT_EQ(std::memcmp(facts.uuid, kBuildId, sizeof facts.uuid), 0);

  // A table of program headers that runs into the protected page is refused with the read's code.
  std::uint8_t* late = readableEnd - sizeof(Elf64_Ehdr) - 8 * sizeof(Elf64_Phdr);
  std::memcpy(late, image.data(), sizeof(Elf64_Ehdr) + 8 * sizeof(Elf64_Phdr));
  EXPECT_EQ(vx::elf_image_facts(vx::mach_task_self(), reinterpret_cast<std::uint64_t>(late), nullptr, &facts),
            vx::KERN_PROTECTION_FAILURE);
  munmap(pages, 2 * page);
}

// A small 64-bit ELF image: header, one loaded segment from offset 0, section headers (null,
// .shstrtab, .eh_frame) and their names, with the .eh_frame bytes inside the file.
struct SmallElf {
  Elf64_Ehdr header;
  Elf64_Phdr segment;
  Elf64_Shdr sections[3];
  char names[32];
};
constexpr std::uint64_t kEhFrameOffset = offsetof(SmallElf, names) + 24;

SmallElf smallElf() {
  SmallElf elf{};
  std::memcpy(elf.header.e_ident, ELFMAG, SELFMAG);
  elf.header.e_ident[EI_CLASS] = ELFCLASS64;
  elf.header.e_ident[EI_DATA] = ELFDATA2LSB;
  elf.header.e_ident[EI_VERSION] = EV_CURRENT;
  elf.header.e_type = ET_DYN;
  elf.header.e_machine = EM_X86_64;
  elf.header.e_version = EV_CURRENT;
  elf.header.e_phoff = offsetof(SmallElf, segment);
  elf.header.e_shoff = offsetof(SmallElf, sections);
  elf.header.e_ehsize = sizeof(Elf64_Ehdr);
  elf.header.e_phentsize = sizeof(Elf64_Phdr);
  elf.header.e_phnum = 1;
  elf.header.e_shentsize = sizeof(Elf64_Shdr);
  elf.header.e_shnum = 3;
  elf.header.e_shstrndx = 1;
  elf.segment.p_type = PT_LOAD;
  elf.segment.p_flags = PF_R;
  elf.segment.p_filesz = elf.segment.p_memsz = sizeof(SmallElf);
  std::memcpy(elf.names, "\0.shstrtab\0.eh_frame", 21);
  elf.sections[1] = {1, SHT_STRTAB, 0, 0, offsetof(SmallElf, names), 21, 0, 0, 1, 0};
  elf.sections[2] = {11, SHT_PROGBITS, SHF_ALLOC, kEhFrameOffset, kEhFrameOffset, 8, 0, 0, 8, 0};
  return elf;
}

std::vector<std::uint8_t> bytesOf(const SmallElf& elf, std::size_t size = sizeof(SmallElf)) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(&elf);
  return std::vector<std::uint8_t>(at, at + size);
}

// The facts of an image whose bytes are both in memory and in the file named beside them.
vx::ElfImageFacts factsOf(const std::vector<std::uint8_t>& bytes, vx::kern_return_t* result) {
  vx::test::TemporaryFolder folder("vx-elf");
  const auto path = folder.path() / "image.so";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The loaded copy, 8-byte aligned as a loader would place it.
  std::vector<std::uint64_t> memory((bytes.size() + 7) / 8);
  std::memcpy(memory.data(), bytes.data(), bytes.size());
  vx::ElfImageFacts facts;
  *result =
      vx::elf_image_facts(vx::mach_task_self(), reinterpret_cast<std::uint64_t>(memory.data()), path.c_str(), &facts);
  return facts;
}

TEST(DyldTest, ElfSectionsFromTheFileAreRead) {
  vx::kern_return_t result = vx::KERN_FAILURE;
  const auto facts = factsOf(bytesOf(smallElf()), &result);
  ASSERT_EQ(result, vx::KERN_SUCCESS);
  EXPECT_EQ(facts.eh_frame, facts.header + kEhFrameOffset);
  EXPECT_EQ(facts.eh_frame_size, 8u);
}

TEST(DyldTest, ElfSectionSizesAndOffsetsBeyondTheFileGiveNoSectionFacts) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
  };
  const Case cases[] = {
      {"a 248-byte file whose name table declares 2^44 bytes",
       [] {
         auto elf = smallElf();
         elf.header.e_shnum = 2;
         elf.sections[1].sh_offset = 0;
         elf.sections[1].sh_size = std::uint64_t{1} << 44;
         static_assert(offsetof(SmallElf, sections) + 2 * sizeof(Elf64_Shdr) == 248);
         return bytesOf(elf, 248);
       }},
      {"a name table that ends past the file",
       [] {
         auto elf = smallElf();
         elf.sections[1].sh_size = 4096;
         return bytesOf(elf);
       }},
      {"a name table far past the file",
       [] {
         auto elf = smallElf();
         elf.sections[1].sh_offset = std::uint64_t{1} << 62;
         return bytesOf(elf);
       }},
      {"a name table whose end wraps around",
       [] {
         auto elf = smallElf();
         elf.sections[1].sh_offset = ~std::uint64_t{0} - 4;
         return bytesOf(elf);
       }},
      {"section headers past the file",
       [] {
         auto elf = smallElf();
         elf.header.e_shoff = std::uint64_t{1} << 40;
         return bytesOf(elf);
       }},
      {"section headers that end past the file",
       [] {
         auto elf = smallElf();
         elf.header.e_shnum = 60000;
         return bytesOf(elf);
       }},
      {"an .eh_frame larger than the file",
       [] {
         auto elf = smallElf();
         elf.sections[2].sh_size = std::uint64_t{1} << 40;
         return bytesOf(elf);
       }},
  };
  for (const auto& c : cases) {
    vx::kern_return_t result = vx::KERN_FAILURE;
    const auto facts = factsOf(c.bytes(), &result);
    // The image in memory is sound; only what the file says is set aside.
    EXPECT_EQ(result, vx::KERN_SUCCESS) << c.name;
    EXPECT_EQ(facts.eh_frame, 0u) << c.name;
    EXPECT_EQ(facts.eh_frame_size, 0u) << c.name;
    EXPECT_EQ(facts.eh_frame_hdr, 0u) << c.name;
  }
}

}  // namespace

namespace {

struct LinkerEntry {
  std::uint64_t bias;
  std::string name;
  bool operator<(const LinkerEntry& other) const { return bias != other.bias ? bias < other.bias : name < other.name; }
  bool operator==(const LinkerEntry& other) const { return bias == other.bias && name == other.name; }
  friend void PrintTo(const LinkerEntry& entry, std::ostream* out) {
    *out << std::hex << entry.bias << std::dec << " '" << entry.name << "'";
  }
};

struct LinkerWalk {
  std::vector<LinkerEntry> entries;
  std::size_t stopAfter = SIZE_MAX;
};

bool collectLinkerEntry(void* context, std::uint64_t bias, std::uint64_t nameAddress) {
  auto* walk = static_cast<LinkerWalk*>(context);
  const char* name = reinterpret_cast<const char*>(nameAddress);
  walk->entries.push_back({bias, name != nullptr ? name : ""});
  return walk->entries.size() < walk->stopAfter;
}

// What dl_iterate_phdr reports of every namespace: load bias and name of each object.
std::vector<LinkerEntry> iteratedObjects() {
  std::vector<LinkerEntry> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        static_cast<std::vector<LinkerEntry>*>(data)->push_back(
            {info->dlpi_addr, info->dlpi_name != nullptr ? info->dlpi_name : ""});
        return 0;
      },
      &out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The walk of the dynamic linker's own list visits every object of every namespace (one opened
// with dlmopen into a namespace of its own too), the objects dl_iterate_phdr reports, and tells
// whether it saw them all.
TEST(DyldTest, LinkerListWalkVisitsEveryNamespace) {
  void* handle = dlmopen(LM_ID_NEWLM, DARWIN_PLAIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  Lmid_t space = LM_ID_BASE;
  ASSERT_EQ(dlinfo(handle, RTLD_DI_LMID, &space), 0);
  EXPECT_NE(space, LM_ID_BASE);

  LinkerWalk walk;
  bool complete = false;
  const std::size_t visited = vx::dyld_walk_linker_list(&walk, collectLinkerEntry, 100000, &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(visited, walk.entries.size());
  EXPECT_NE(std::find_if(walk.entries.begin(), walk.entries.end(),
                         [](const LinkerEntry& entry) { return entry.name == DARWIN_PLAIN_MODULE; }),
            walk.entries.end());
  // dl_iterate_phdr reports the caller's namespace; the walk that and the module's namespace,
  // whose chain the module's link_map is on.
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  while (map->l_prev != nullptr) map = map->l_prev;
  std::size_t inModuleSpace = 0;
  for (; map != nullptr; map = map->l_next) ++inModuleSpace;
  const std::vector<LinkerEntry> iterated = iteratedObjects();
  EXPECT_EQ(walk.entries.size(), iterated.size() + inModuleSpace);
  std::vector<LinkerEntry> walked = walk.entries;
  std::sort(walked.begin(), walked.end());
  EXPECT_TRUE(std::includes(walked.begin(), walked.end(), iterated.begin(), iterated.end()));

  // Cut short by the bound or by the callback: not complete.
  LinkerWalk bounded;
  EXPECT_EQ(vx::dyld_walk_linker_list(&bounded, collectLinkerEntry, 2, &complete), 2u);
  EXPECT_FALSE(complete);
  LinkerWalk stopped;
  stopped.stopAfter = 1;
  EXPECT_EQ(vx::dyld_walk_linker_list(&stopped, collectLinkerEntry, 100000, &complete), 1u);
  EXPECT_FALSE(complete);
  dlclose(handle);
}
