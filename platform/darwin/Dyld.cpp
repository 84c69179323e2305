#include "platform/darwin/Dyld.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace vx {

namespace {

struct Registry {
  std::recursive_mutex mutex;
  bool scanned = false;
  std::vector<DyldImage> known;
  struct Observer {
    void* context;
    DyldImageCallback added;
    DyldImageCallback removed;
  };
  std::vector<Observer> observers;
  // The facts of the known images, each read in place by the scan that found it.
  std::vector<ElfImageFacts> scannedFacts;
  std::vector<std::string> scannedFactNames;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every static destructor
  return *instance;
}

std::string executablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

struct Scan {
  std::vector<DyldImage> images;
  const std::vector<DyldImage>* known = nullptr;  // images whose facts are not read again
  std::vector<ElfImageFacts> facts;               // of the images not known, when readable
  std::vector<std::string> factNames;
};

bool sameImage(const DyldImage& a, const DyldImage& b) {
  return a.header == b.header && a.name == b.name && a.identity == b.identity;
}

// The identity bytes (ElfImageFacts::identity, read the same way) of an image the dynamic linker
// keeps mapped while it reports it: read in place. Empty when its first segment is not readable.
std::vector<std::uint8_t> mappedIdentity(const dl_phdr_info* info, const ElfW(Phdr) & first, std::uint64_t header) {
  if ((first.p_flags & PF_R) == 0) return {};
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + phdr.p_vaddr);
    const std::uint8_t* end = at + phdr.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const std::uint8_t* name = at + sizeof note;
      const std::uint8_t* desc = name + ((note.n_namesz + 3u) & ~3u);
      const std::uint8_t* next = desc + ((note.n_descsz + 3u) & ~3u);
      if (next > end || next <= at) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          note.n_descsz > 0) {
        return std::vector<std::uint8_t>(desc, desc + std::min<std::size_t>(note.n_descsz, 24));
      }
      at = next;
    }
  }
  const auto* ehdr = reinterpret_cast<const std::uint8_t*>(header);
  return std::vector<std::uint8_t>(ehdr + offsetof(ElfW(Ehdr), e_entry),
                                   ehdr + offsetof(ElfW(Ehdr), e_shoff) + sizeof(ElfW(Off)));
}

bool factsOfMappedImage(const dl_phdr_info* info, std::uint64_t header, const char* path, ElfImageFacts* out);

int collect(dl_phdr_info* info, size_t, void* data) {
  auto* scan = static_cast<Scan*>(data);
  auto* images = &scan->images;
  const ElfW(Phdr)* first = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD && (first == nullptr || phdr.p_offset == 0)) {
      if (first == nullptr || phdr.p_offset == 0) first = &phdr;
      if (phdr.p_offset == 0) break;
    }
  }
  if (first == nullptr) return 0;
  DyldImage image;
  image.slide = static_cast<std::int64_t>(info->dlpi_addr);
  image.header = info->dlpi_addr + first->p_vaddr - first->p_offset;
  image.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (image.name.empty() && images->empty()) image.name = executablePath();
  image.identity = mappedIdentity(info, *first, image.header);
  // A new image's facts are read here, while the dynamic linker holds its list still and so
  // cannot unmap the image: straight from its segments instead of a checked copy per read.
  if (scan->known != nullptr && std::none_of(scan->known->begin(), scan->known->end(),
                                             [&](const DyldImage& old) { return sameImage(old, image); })) {
    ElfImageFacts facts;
    if (factsOfMappedImage(info, image.header, image.name.c_str(), &facts)) {
      scan->facts.push_back(facts);
      scan->factNames.push_back(image.name);
    }
  }
  images->push_back(std::move(image));
  return 0;
}

std::vector<DyldImage> scanImages(const std::vector<DyldImage>* known, std::vector<ElfImageFacts>* facts,
                                  std::vector<std::string>* factNames) {
  Scan scan;
  scan.known = known;
  dl_iterate_phdr(collect, &scan);
  if (facts != nullptr) {
    *facts = std::move(scan.facts);
    *factNames = std::move(scan.factNames);
  }
  return std::move(scan.images);
}

void rescanLocked(Registry& reg) {
  std::vector<ElfImageFacts> newFacts;
  std::vector<std::string> newFactNames;
  std::vector<DyldImage> current = scanImages(&reg.known, &newFacts, &newFactNames);
  // The facts of the images still loaded stay; those of the new ones join them.
  for (std::size_t i = reg.scannedFacts.size(); i-- > 0;) {
    const ElfImageFacts& facts = reg.scannedFacts[i];
    const DyldImage kept{facts.header, 0, reg.scannedFactNames[i],
                         std::vector<std::uint8_t>(facts.identity, facts.identity + facts.identity_size)};
    if (std::none_of(current.begin(), current.end(), [&](const DyldImage& now) { return sameImage(kept, now); })) {
      reg.scannedFacts.erase(reg.scannedFacts.begin() + static_cast<std::ptrdiff_t>(i));
      reg.scannedFactNames.erase(reg.scannedFactNames.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  reg.scannedFacts.insert(reg.scannedFacts.end(), newFacts.begin(), newFacts.end());
  reg.scannedFactNames.insert(reg.scannedFactNames.end(), newFactNames.begin(), newFactNames.end());
  std::vector<DyldImage> removed;
  for (const DyldImage& old : reg.known) {
    if (std::none_of(current.begin(), current.end(), [&](const DyldImage& now) { return sameImage(old, now); })) {
      removed.push_back(old);
    }
  }
  std::vector<DyldImage> added;
  for (const DyldImage& now : current) {
    if (std::none_of(reg.known.begin(), reg.known.end(), [&](const DyldImage& old) { return sameImage(old, now); })) {
      added.push_back(now);
    }
  }
  reg.known = std::move(current);
  reg.scanned = true;
  const auto observers = reg.observers;
  for (const DyldImage& image : removed) {
    for (const auto& observer : observers) {
      if (observer.removed != nullptr) {
        observer.removed(observer.context, image.header, image.slide, image.name.c_str());
      }
    }
  }
  for (const DyldImage& image : added) {
    for (const auto& observer : observers) {
      if (observer.added != nullptr) {
        observer.added(observer.context, image.header, image.slide, image.name.c_str());
      }
    }
  }
}

// ---- ELF facts ----

bool readTask(task_t task, std::uint64_t address, void* target, std::uint64_t size, kern_return_t* kr) {
  mach_vm_size_t copied = 0;
  *kr = mach_vm_read_overwrite(task, address, size, reinterpret_cast<mach_vm_address_t>(target), &copied);
  return *kr == KERN_SUCCESS;
}

// Reads of an image's memory served from a window on the stack: the header, the program
// headers and the notes of a loaded image share its first page, and dynamic entries, notes and
// unwind records lie side by side, so neighbouring small reads cost one checked copy instead of
// one each (a launch reads every loaded library this way). No allocation and no locks: this runs
// at crash time too.
class ReadAhead {
 public:
  static constexpr std::uint64_t kCapacity = 1024;

  explicit ReadAhead(task_t task) : task_(task) {}

  // The readable loaded segments of an image of this process, valid while the dynamic linker
  // cannot unload it (inside dl_iterate_phdr's callback): bytes wholly inside one are copied
  // straight from memory, with no system call; any other read is a checked copy as usual.
  static constexpr unsigned kMaxDirect = 16;
  void addDirectRange(std::uint64_t start, std::uint64_t end) {
    if (directCount_ < kMaxDirect && start < end) {
      directStart_[directCount_] = start;
      directEnd_[directCount_] = end;
      ++directCount_;
    }
  }

  // Copies size bytes at address into target, reading ahead to the end of the page of their last
  // byte, or to `mapped` (an end the caller expects to be readable, such as that of the segment
  // it walks) when further, within the window's capacity. A read-ahead that falls short of the
  // bytes asked for is retried as exactly those, so success and its code are those of a plain
  // checked copy of them.
  bool read(std::uint64_t address, void* target, std::uint64_t size, kern_return_t* kr, std::uint64_t mapped = 0) {
    if (direct(address, size)) {
      std::memcpy(target, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                  static_cast<std::size_t>(size));
      *kr = KERN_SUCCESS;
      return true;
    }
    if (holds(address, size)) {
      std::memcpy(target, bytes_ + (address - base_), static_cast<std::size_t>(size));
      *kr = KERN_SUCCESS;
      return true;
    }
    if (size == 0 || size > kCapacity || address + size < address) return readTask(task_, address, target, size, kr);
    // Protections are per page, and a page is a multiple of 4 KiB: reading to the end of a 4 KiB
    // page that holds a wanted byte can fail only where the wanted bytes fail.
    std::uint64_t ahead = ((address + size - 1) | 4095u) + 1;  // 0 at the top of the address space
    if (mapped > ahead) ahead = mapped;
    std::uint64_t want = size;
    if (ahead > address + size) want = std::min(kCapacity, ahead - address);
    mach_vm_size_t copied = 0;
    const kern_return_t result =
        mach_vm_read_overwrite(task_, address, want, reinterpret_cast<mach_vm_address_t>(bytes_), &copied);
    base_ = address;
    length_ = result == KERN_SUCCESS ? want : std::min<std::uint64_t>(copied, want);
    if (holds(address, size)) {
      std::memcpy(target, bytes_, static_cast<std::size_t>(size));
      *kr = KERN_SUCCESS;
      return true;
    }
    if (want == size) {
      *kr = result;
      return false;
    }
    return readTask(task_, address, target, size, kr);
  }

 private:
  bool holds(std::uint64_t address, std::uint64_t size) const {
    return address >= base_ && size <= length_ && address - base_ <= length_ - size;
  }
  bool direct(std::uint64_t address, std::uint64_t size) const {
    for (unsigned i = 0; i < directCount_; ++i) {
      if (address >= directStart_[i] && size <= directEnd_[i] - directStart_[i] &&
          address - directStart_[i] <= directEnd_[i] - directStart_[i] - size) {
        return true;
      }
    }
    return false;
  }

  std::uint64_t directStart_[kMaxDirect] = {};
  std::uint64_t directEnd_[kMaxDirect] = {};
  unsigned directCount_ = 0;
  task_t task_;
  std::uint64_t base_ = 0;
  std::uint64_t length_ = 0;
  alignas(8) unsigned char bytes_[kCapacity];
};

// An image's program headers, read with one checked copy when there are at most kHeld of them
// (every image a linker writes) and kept; more are read kHeld at a time on each walk.
template <class Phdr>
class ProgramHeaders {
 public:
  static constexpr unsigned kHeld = 32;

  ProgramHeaders(ReadAhead& memory, std::uint64_t table, unsigned count)
      : memory_(memory), table_(table), count_(count) {}

  // Calls visit(header) for each header in order until it returns false. False, with the read's
  // code in *kr, when a header could not be read.
  template <class Visit>
  bool each(Visit visit, kern_return_t* kr) {
    for (unsigned first = 0; first < count_; first += kHeld) {
      const unsigned count = std::min(kHeld, count_ - first);
      if (!kept_) {
        if (!memory_.read(table_ + std::uint64_t{first} * sizeof(Phdr), held_, std::uint64_t{count} * sizeof(Phdr),
                          kr)) {
          return false;
        }
        kept_ = count_ <= kHeld;
      }
      for (unsigned i = 0; i < count; ++i) {
        if (!visit(held_[i])) return true;
      }
    }
    return true;
  }

 private:
  ReadAhead& memory_;
  std::uint64_t table_;
  unsigned count_;
  bool kept_ = false;
  Phdr held_[kHeld];
};

// Decodes one pointer of .eh_frame_hdr; returns false for encodings it does not know.
bool decodeEhPointer(ReadAhead& memory, std::uint8_t encoding, std::uint64_t fieldAddress, std::uint64_t hdrAddress,
                     std::uint64_t hdrEnd, std::uint64_t* out) {
  std::uint64_t value = 0;
  kern_return_t kr = KERN_SUCCESS;
  switch (encoding & 0x0f) {
    case 0x00: {  // absptr
      std::uint64_t v = 0;
      if (!memory.read(fieldAddress, &v, 8, &kr, hdrEnd)) return false;
      value = v;
      break;
    }
    case 0x02: {
      std::uint16_t v = 0;
      if (!memory.read(fieldAddress, &v, 2, &kr, hdrEnd)) return false;
      value = v;
      break;
    }
    case 0x03: {
      std::uint32_t v = 0;
      if (!memory.read(fieldAddress, &v, 4, &kr, hdrEnd)) return false;
      value = v;
      break;
    }
    case 0x04:
    case 0x0c: {
      std::uint64_t v = 0;
      if (!memory.read(fieldAddress, &v, 8, &kr, hdrEnd)) return false;
      value = v;
      break;
    }
    case 0x0a: {
      std::int16_t v = 0;
      if (!memory.read(fieldAddress, &v, 2, &kr, hdrEnd)) return false;
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      break;
    }
    case 0x0b: {
      std::int32_t v = 0;
      if (!memory.read(fieldAddress, &v, 4, &kr, hdrEnd)) return false;
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      break;
    }
    default:
      return false;
  }
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      value += fieldAddress;
      break;
    case 0x30:
      value += hdrAddress;
      break;
    default:
      return false;
  }
  *out = value;
  return true;
}

// Walks .eh_frame records up to their zero terminator, bounded by limit.
std::uint64_t walkEhFrameSize(ReadAhead& memory, std::uint64_t start, std::uint64_t limit) {
  // Far more records than any library holds; a segment of tiny records in a huge segment would
  // otherwise be walked to its end. The size walked so far is kept: a prefix of the records.
  constexpr unsigned kMaxRecords = 1u << 20;
  std::uint64_t at = start;
  kern_return_t kr = KERN_SUCCESS;
  for (unsigned records = 0; at + 4 <= limit && records < kMaxRecords; ++records) {
    std::uint32_t length = 0;
    if (!memory.read(at, &length, 4, &kr, limit)) break;
    if (length == 0) return at + 4 - start;
    std::uint64_t next = at + 4 + length;
    if (length == 0xffffffffu) {
      std::uint64_t longLength = 0;
      if (!memory.read(at + 4, &longLength, 8, &kr, limit)) break;
      next = at + 12 + longLength;
    }
    if (next <= at || next > limit) break;
    at = next;
  }
  return (at > limit ? limit : at) - start;
}

// True when [offset, offset + size) lies inside a file of fileSize bytes (no overflow).
bool insideFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// The file's section headers and section-name table. Every count, size and offset comes from
// the file, so each is checked against the file's size (and a fixed bound) before it sizes a
// buffer or a read; any that does not fit leaves the facts as the memory gave them.
template <class Ehdr, class Shdr>
void sectionsFromFile(const char* path, std::int64_t slide, ElfImageFacts* facts) {
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A section-name table larger than this is not one a linker wrote.
  constexpr std::uint64_t kMaxNames = 64u << 20;
  Ehdr ehdr{};
  std::vector<Shdr> sections;
  std::vector<char> names;
  struct stat status {};
  bool ok = fstat(fd, &status) == 0 && status.st_size > 0;
  const std::uint64_t fileSize = ok ? static_cast<std::uint64_t>(status.st_size) : 0;
  ok = ok && pread(fd, &ehdr, sizeof ehdr, 0) == static_cast<ssize_t>(sizeof ehdr) &&
       std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) == 0 && ehdr.e_shentsize == sizeof(Shdr) && ehdr.e_shnum > 0 &&
       ehdr.e_shstrndx < ehdr.e_shnum && insideFile(ehdr.e_shoff, std::uint64_t{sizeof(Shdr)} * ehdr.e_shnum, fileSize);
  if (ok) {
    sections.resize(ehdr.e_shnum);
    const ssize_t want = static_cast<ssize_t>(sizeof(Shdr) * ehdr.e_shnum);
    ok = pread(fd, sections.data(), static_cast<size_t>(want), static_cast<off_t>(ehdr.e_shoff)) == want;
  }
  if (ok) {
    const Shdr& strtab = sections[ehdr.e_shstrndx];
    ok = strtab.sh_size < kMaxNames && insideFile(strtab.sh_offset, strtab.sh_size, fileSize);
    if (ok) {
      names.resize(static_cast<std::size_t>(strtab.sh_size) + 1, '\0');
      ok = pread(fd, names.data(), static_cast<size_t>(strtab.sh_size), static_cast<off_t>(strtab.sh_offset)) ==
           static_cast<ssize_t>(strtab.sh_size);
    }
  }
  close(fd);
  if (!ok) return;
  for (const Shdr& section : sections) {
    if (section.sh_name >= names.size() || section.sh_addr == 0) continue;
    // A section whose bytes the file does not hold gives no size worth recording.
    if (section.sh_type != SHT_NOBITS && !insideFile(section.sh_offset, section.sh_size, fileSize)) continue;
    const char* name = names.data() + section.sh_name;
    const std::uint64_t address = section.sh_addr + static_cast<std::uint64_t>(slide);
    if (std::strcmp(name, ".eh_frame") == 0) {
      if (facts->eh_frame == 0 || facts->eh_frame == address) {
        facts->eh_frame = address;
        facts->eh_frame_size = section.sh_size;
      }
    } else if (std::strcmp(name, ".eh_frame_hdr") == 0) {
      if (facts->eh_frame_hdr == 0 || facts->eh_frame_hdr == address) {
        facts->eh_frame_hdr = address;
        facts->eh_frame_hdr_size = section.sh_size;
      }
    }
  }
}

template <class Ehdr, class Phdr, class Shdr, class Nhdr>
kern_return_t readFacts(ReadAhead& memory, std::uint64_t address, const char* path, ElfImageFacts* facts) {
  kern_return_t kr = KERN_SUCCESS;
  Ehdr ehdr{};
  if (!memory.read(address, &ehdr, sizeof ehdr, &kr)) return kr;
  if (ehdr.e_phentsize != sizeof(Phdr) || ehdr.e_phnum == 0 || ehdr.e_phnum > 4096) {
    return KERN_INVALID_ARGUMENT;
  }
  ProgramHeaders<Phdr> phdrs(memory, address + ehdr.e_phoff, ehdr.e_phnum);
  if (!phdrs.each([](const Phdr&) { return true; }, &kr)) return kr;
  Phdr first{};
  bool found = false;
  phdrs.each(
      [&](const Phdr& phdr) {
        if (phdr.p_type != PT_LOAD || phdr.p_offset != 0) return true;
        first = phdr;
        found = true;
        return false;
      },
      &kr);
  if (!found) return KERN_INVALID_ARGUMENT;
  facts->header = address;
  facts->slide = static_cast<std::int64_t>(address - first.p_vaddr);
  facts->text_vmaddr = first.p_vaddr;
  facts->machine = ehdr.e_machine;
  facts->type = ehdr.e_type;
  facts->executable = ehdr.e_type == ET_EXEC;
  const std::uint64_t bias = static_cast<std::uint64_t>(facts->slide);
  std::uint64_t textEnd = 0;
  std::uint64_t ehFrameHdrSegment = 0;
  // The segment sizes and entry counts come from the image's own bytes: a damaged or hostile
  // image could ask for a walk of all the memory it sits in. A linker writes a handful of notes
  // and some tens of dynamic entries, so these bounds never cut a real image short.
  constexpr unsigned kMaxNotes = 256;
  constexpr unsigned kMaxDynamicEntries = 4096;
  unsigned notesLeft = kMaxNotes;
  // The notes first: they usually share the first page with the headers, which the read of the
  // header brought in.
  phdrs.each(
      [&](const Phdr& phdr) {
        if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_X) != 0) {
          textEnd = std::max<std::uint64_t>(textEnd, bias + phdr.p_vaddr + phdr.p_memsz);
        } else if (phdr.p_type == PT_GNU_EH_FRAME) {
          facts->eh_frame_hdr = bias + phdr.p_vaddr;
          facts->eh_frame_hdr_size = phdr.p_memsz;
          ehFrameHdrSegment = facts->eh_frame_hdr;
        } else if (phdr.p_type == PT_NOTE && !facts->has_uuid) {
          // Notes: namesz, descsz, type, then the name and the description, each 4-byte aligned.
          std::uint64_t at = bias + phdr.p_vaddr;
          const std::uint64_t end = at + phdr.p_memsz;
          while (at + sizeof(Nhdr) <= end && notesLeft > 0) {
            --notesLeft;
            Nhdr note{};
            if (!memory.read(at, &note, sizeof note, &kr, end)) break;
            const std::uint64_t nameAt = at + sizeof note;
            const std::uint64_t descAt = nameAt + ((note.n_namesz + 3u) & ~3u);
            const std::uint64_t next = descAt + ((note.n_descsz + 3u) & ~3u);
            if (next > end || next <= at) break;
            char name[4] = {};
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memory.read(nameAt, name, 4, &kr, end) &&
                std::memcmp(name, "GNU", 4) == 0 && note.n_descsz > 0) {
              const std::uint32_t count = note.n_descsz < 16 ? note.n_descsz : 16;
              if (memory.read(descAt, facts->uuid, count, &kr, end)) facts->has_uuid = true;
              const std::uint32_t whole = note.n_descsz < 24 ? note.n_descsz : 24;
              if (memory.read(descAt, facts->identity, whole, &kr, end)) {
                facts->identity_address = descAt;
                facts->identity_size = whole;
              }
              break;
            }
            at = next;
          }
        }
        return true;
      },
      &kr);
  if (facts->type == ET_DYN) {
    unsigned entriesLeft = kMaxDynamicEntries;
    phdrs.each(
        [&](const Phdr& phdr) {
          if (phdr.p_type != PT_DYNAMIC) return true;
          // A position-independent program says so in DT_FLAGS_1 (the C library, which has an
          // interpreter too so it can run, does not).
          using Dyn = std::conditional_t<sizeof(Phdr) == sizeof(Elf64_Phdr), Elf64_Dyn, Elf32_Dyn>;
          const std::uint64_t start = bias + phdr.p_vaddr;
          const std::uint64_t end = start + phdr.p_memsz;
          for (std::uint64_t at = start; at + sizeof(Dyn) <= end && entriesLeft > 0; at += sizeof(Dyn)) {
            --entriesLeft;
            Dyn entry{};
            if (!memory.read(at, &entry, sizeof entry, &kr, end) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) facts->executable = true;
          }
          return true;
        },
        &kr);
  }
  if (facts->identity_size == 0) {
    // No build id: the header's entry point and program and section header offsets, which a
    // build of other code rarely keeps all three of.
    constexpr std::size_t from = offsetof(Ehdr, e_entry);
    constexpr std::size_t to = offsetof(Ehdr, e_shoff) + sizeof ehdr.e_shoff;
    static_assert(to - from <= sizeof facts->identity);
    std::memcpy(facts->identity, reinterpret_cast<const std::uint8_t*>(&ehdr) + from, to - from);
    facts->identity_address = address + from;
    facts->identity_size = static_cast<std::uint32_t>(to - from);
  }
  facts->text_size = textEnd > address ? textEnd - address : 0;
  if (ehFrameHdrSegment != 0) {
    const std::uint64_t hdrEnd = ehFrameHdrSegment + facts->eh_frame_hdr_size;
    std::uint8_t head[4] = {};
    std::uint64_t ehFrame = 0;
    if (memory.read(ehFrameHdrSegment, head, 4, &kr, hdrEnd) && head[0] == 1 && head[1] != 0xff &&
        decodeEhPointer(memory, head[1], ehFrameHdrSegment + 4, ehFrameHdrSegment, hdrEnd, &ehFrame)) {
      facts->eh_frame = ehFrame;
    }
  }
  sectionsFromFile<Ehdr, Shdr>(path, facts->slide, facts);
  if (facts->eh_frame != 0 && facts->eh_frame_size == 0) {
    // No readable file (the vDSO, a deleted file): walk the records to their terminator,
    // within the loaded segment that holds them.
    phdrs.each(
        [&](const Phdr& phdr) {
          const std::uint64_t start = bias + phdr.p_vaddr;
          if (phdr.p_type == PT_LOAD && facts->eh_frame >= start && facts->eh_frame < start + phdr.p_memsz) {
            facts->eh_frame_size = walkEhFrameSize(memory, facts->eh_frame, start + phdr.p_memsz);
            return false;
          }
          return true;
        },
        &kr);
  }
  return KERN_SUCCESS;
}

bool factsOfMappedImage(const dl_phdr_info* info, std::uint64_t header, const char* path, ElfImageFacts* out) {
  ReadAhead memory(mach_task_self());
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD || (phdr.p_flags & PF_R) == 0) continue;
    const std::uint64_t start = info->dlpi_addr + phdr.p_vaddr;
    memory.addDirectRange(start, start + phdr.p_memsz);
  }
  unsigned char ident[EI_NIDENT] = {};
  kern_return_t kr = KERN_SUCCESS;
  if (!memory.read(header, ident, sizeof ident, &kr)) return false;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return false;
  ElfImageFacts facts;
  if (ident[EI_CLASS] == ELFCLASS64) {
    facts.is64 = true;
    kr = readFacts<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Nhdr>(memory, header, path, &facts);
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    kr = readFacts<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Nhdr>(memory, header, path, &facts);
  } else {
    return false;
  }
  if (kr != KERN_SUCCESS) return false;
  *out = facts;
  return true;
}

}  // namespace

bool dyld_scanned_image_facts(std::uint64_t header, const char* name, ElfImageFacts* out) {
  if (out == nullptr) return false;
  Registry& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg.mutex);
  for (std::size_t i = 0; i < reg.scannedFacts.size(); ++i) {
    if (reg.scannedFacts[i].header == header && reg.scannedFactNames[i] == (name != nullptr ? name : "")) {
      *out = reg.scannedFacts[i];
      return true;
    }
  }
  return false;
}

void dyld_add_observer(void* context, DyldImageCallback added, DyldImageCallback removed) {
  Registry& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg.mutex);
  if (!reg.scanned) rescanLocked(reg);
  reg.observers.push_back({context, added, removed});
  if (added == nullptr) return;
  const std::vector<DyldImage> images = reg.known;
  for (const DyldImage& image : images) {
    added(context, image.header, image.slide, image.name.c_str());
  }
}

void dyld_remove_observer(void* context) {
  Registry& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg.mutex);
  reg.observers.erase(std::remove_if(reg.observers.begin(), reg.observers.end(),
                                     [&](const Registry::Observer& observer) { return observer.context == context; }),
                      reg.observers.end());
}

void dyld_rescan() {
  Registry& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg.mutex);
  rescanLocked(reg);
}

std::size_t dyld_walk_linker_list(void* context,
                                  bool (*found)(void* context, std::uint64_t bias, std::uint64_t name_address),
                                  std::size_t max_entries, bool* complete) {
  static_assert(sizeof(void*) == sizeof(std::uint64_t), "64-bit link maps");
  if (complete != nullptr) *complete = false;
  kern_return_t kr = KERN_SUCCESS;
  // The default namespace's r_debug; from version 2 on, each links to the next namespace's (a
  // library opened with dlmopen lives in one of those).
  std::uint64_t debug = reinterpret_cast<std::uint64_t>(&_r_debug);
  std::size_t visited = 0;
  // The dynamic linker has at most a few tens of namespaces; the bound stops a damaged chain.
  constexpr unsigned kMaxNamespaces = 256;
  for (unsigned space = 0; debug != 0 && space < kMaxNamespaces; ++space) {
    r_debug head{};
    if (!readTask(mach_task_self(), debug, &head, sizeof head, &kr)) return visited;
    std::uint64_t next = 0;
    if (head.r_version >= 2 &&
        !readTask(mach_task_self(), debug + offsetof(r_debug_extended, r_next), &next, sizeof next, &kr)) {
      return visited;
    }
    std::uint64_t entry = reinterpret_cast<std::uint64_t>(head.r_map);
    while (entry != 0) {
      if (visited >= max_entries) return visited;
      // The public head of a link_map: l_addr, l_name, l_ld, l_next, l_prev.
      std::uint64_t fields[5] = {};
      if (!readTask(mach_task_self(), entry, fields, sizeof fields, &kr)) return visited;
      ++visited;
      if (!found(context, fields[0], fields[1])) return visited;
      entry = fields[3];
    }
    debug = next;
  }
  if (complete != nullptr) *complete = debug == 0;
  return visited;
}

void* dyld_dlopen(const char* path, int flags) {
  void* handle = dlopen(path, flags);
  if (handle != nullptr) dyld_rescan();
  return handle;
}

int dyld_dlclose(void* handle) {
  const int result = dlclose(handle);
  dyld_rescan();
  return result;
}

std::vector<DyldImage> dyld_images() {
  Registry& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg.mutex);
  if (!reg.scanned) rescanLocked(reg);
  return reg.known;
}

bool elf_has_magic(task_t task, std::uint64_t address) {
  unsigned char ident[SELFMAG] = {};
  kern_return_t kr = KERN_SUCCESS;
  return readTask(task, address, ident, SELFMAG, &kr) && std::memcmp(ident, ELFMAG, SELFMAG) == 0;
}

kern_return_t elf_image_facts(task_t task, std::uint64_t address, const char* path, ElfImageFacts* out) {
  if (out == nullptr) return KERN_INVALID_ARGUMENT;
  ReadAhead memory(task);
  unsigned char ident[EI_NIDENT] = {};
  kern_return_t kr = KERN_SUCCESS;
  if (!memory.read(address, ident, sizeof ident, &kr)) return kr;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) {
    return KERN_INVALID_ARGUMENT;
  }
  ElfImageFacts facts;
  facts.little_endian = true;
  if (ident[EI_CLASS] == ELFCLASS64) {
    facts.is64 = true;
    kr = readFacts<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Nhdr>(memory, address, path, &facts);
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    facts.is64 = false;
    kr = readFacts<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Nhdr>(memory, address, path, &facts);
  } else {
    return KERN_INVALID_ARGUMENT;
  }
  if (kr == KERN_SUCCESS) *out = facts;
  return kr;
}

}  // namespace vx
