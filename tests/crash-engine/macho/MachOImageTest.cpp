// The Mach-O reader, on real images made by clang and ld64.lld (checked against llvm-objdump)
// and on small images built by hand, including malformed ones.
#include "crash-engine/images/DwarfImageCache.h"
#include "crash-engine/images/ImageList.h"
#include "crash-engine/macho/MachOImage.h"
#include "crash-engine/report/LogWriter.h"
#include "crash-engine/report/Report.h"

#include "crash-engine/support/MachOTestSupport.h"
#include "crash-engine/support/ReportSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cetest::Dump;
using cetest::ImageBuilder;
using cetest::LoadedImage;
using cetest::PlacedBuffer;

// Records what MShxcrash_async_macho_find_symbol_by_pc reports through its callback. calls counts
// the invocations, so tests can check that the callback ran exactly once on success and never on
// failure.
struct Found {
  std::uint64_t address = 0;
  std::string name;
  int calls = 0;
};

// Callback with the shape find_symbol_by_pc expects; the context is the caller's Found. Assigning
// name to a std::string copies the characters, so the result stays readable after the lookup
// returns.
void remember(hxcrash_vm_address_t address, const char* name, void* context) {
  auto* found = static_cast<Found*>(context);
  found->address = address;
  found->name = name;
  ++found->calls;
}

// Maps the cputype word printed by llvm-objdump to the value the image should report. Any other
// word yields -1, which makes the comparison in HeaderAndTextMatchObjdump fail rather than pass by
// chance.
std::int32_t cpuTypeOf(const std::string& name) {
  if (name == "X86_64") return vx::CPU_TYPE_X86_64;
  if (name == "ARM64_32") return 0x0200000c;
  return -1;
}

// Parameterised over fixture base names. Each name has a .macho file beside .headers.txt and
// .syms.txt dumps from llvm-objdump, and those dumps supply every expected value.
class RealMachOImageTest : public testing::TestWithParam<const char*> {
 protected:
  // Order matters: both dumps must parse with segments and symbols before the image is loaded, and
  // init runs on the loaded header. If an ASSERT stops SetUp first, image_ stays
  // value-initialised.
  void SetUp() override {
    const std::string base = std::string(CE_MACHO_FIXTURE_DIR) + "/" + GetParam() + ".macho";
    file_ = cetest::readFile(base);
    dump_ = cetest::parseObjdump(cetest::readText(base + ".headers.txt"), cetest::readText(base + ".syms.txt"));
    ASSERT_FALSE(dump_.segments.empty());
    ASSERT_FALSE(dump_.symbols.empty());
    loaded_ = std::make_unique<LoadedImage>(file_);
    ASSERT_EQ(MShxcrash_nasync_macho_init(&image_, vx::mach_task_self(), GetParam(), loaded_->header()),
              hxcrash_error_none);
  }
  // image_.name is only set by a successful init. When SetUp stopped early it is still null, and
  // free is skipped.
  void TearDown() override {
    if (image_.name != nullptr) MShxcrash_nasync_macho_free(&image_);
  }
  // The offset between where the loaded image sits and the vmaddrs in its load commands. Every
  // expected address below is a file vmaddr plus this value.
  std::uint64_t slide() const { return loaded_->slide(); }

  std::vector<std::uint8_t> file_;
  Dump dump_;
  std::unique_ptr<LoadedImage> loaded_;
  MShxcrash_async_macho image_{};
};

TEST_P(RealMachOImageTest, HeaderAndTextMatchObjdump) {
  // dylib32 is the one 32-bit fixture, so it alone is expected to have the 28-byte mach_header;
  // the others have the 32-byte mach_header_64.
  const bool is64 = std::string(GetParam()) != "dylib32";
  EXPECT_EQ(image_.m64, is64);
  EXPECT_EQ(MShxcrash_async_macho_header_size(&image_), is64 ? 32u : 28u);
  EXPECT_EQ(MShxcrash_async_macho_byteorder(&image_), &MShxcrash_async_byteorder_direct);
  EXPECT_EQ(MShxcrash_async_macho_cpu_type(&image_), cpuTypeOf(dump_.cputype));
  EXPECT_EQ(image_.ncmds, dump_.ncmds);
  EXPECT_STREQ(image_.name, GetParam());
  const auto text =
      std::find_if(dump_.segments.begin(), dump_.segments.end(), [](const auto& s) { return s.segname == "__TEXT"; });
  ASSERT_NE(text, dump_.segments.end());
  EXPECT_EQ(image_.text_vmaddr, text->vmaddr);
  EXPECT_EQ(image_.text_size, text->vmsize);
  EXPECT_EQ(static_cast<std::uint64_t>(image_.vmaddr_slide), slide());

  // Walks the load commands by passing each returned command back in, starting from nullptr. The
  // count must equal ncmds, so the walk neither stops early nor runs past the last command.
  std::uint32_t commands = 0;
  for (void* cmd = MShxcrash_async_macho_next_command(&image_, nullptr); cmd != nullptr;
       cmd = MShxcrash_async_macho_next_command(&image_, cmd)) {
    ++commands;
  }
  EXPECT_EQ(commands, dump_.ncmds);

  // The range is half-open: for a __TEXT vmsize of 0x4000, header+0x3fff is inside, while
  // header+0x4000 and the byte before the header are not.
  EXPECT_TRUE(MShxcrash_async_macho_contains_address(&image_, loaded_->header()));
  EXPECT_TRUE(MShxcrash_async_macho_contains_address(&image_, loaded_->header() + text->vmsize - 1));
  EXPECT_FALSE(MShxcrash_async_macho_contains_address(&image_, loaded_->header() + text->vmsize));
  EXPECT_FALSE(MShxcrash_async_macho_contains_address(&image_, loaded_->header() - 1));
}

TEST_P(RealMachOImageTest, SegmentsMatchObjdump) {
  for (const auto& segment : dump_.segments) {
    SCOPED_TRACE(segment.segname);
    EXPECT_NE(MShxcrash_async_macho_find_segment_cmd(&image_, segment.segname.c_str()), nullptr);
    if (segment.segname == "__PAGEZERO") continue;  // no file data, no access
    MShxcrash_async_macho_mapped_segment mapped;
    ASSERT_EQ(MShxcrash_async_macho_map_segment(&image_, segment.segname.c_str(), &mapped), hxcrash_error_none);
    // The mapping spans vmsize, which may exceed filesize, but only the first filesize bytes come
    // from the file. Only those are compared with the file's bytes at fileoff.
    EXPECT_EQ(MShxcrash_async_mobject_base_address(&mapped.mobj), segment.vmaddr + slide());
    EXPECT_EQ(MShxcrash_async_mobject_length(&mapped.mobj), segment.vmsize);
    EXPECT_EQ(mapped.fileoff, segment.fileoff);
    EXPECT_EQ(mapped.filesize, segment.filesize);
    const void* bytes =
        MShxcrash_async_mobject_remap_address(&mapped.mobj, segment.vmaddr + slide(), 0, segment.filesize);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, file_.data() + segment.fileoff, segment.filesize), 0);
    MShxcrash_async_macho_mapped_segment_free(&mapped);
  }
  // An unknown segment name must give not_found rather than an empty mapping.
  MShxcrash_async_macho_mapped_segment missing;
  EXPECT_EQ(MShxcrash_async_macho_map_segment(&image_, "__NOPE", &missing), hxcrash_error_not_found);
}

TEST_P(RealMachOImageTest, SectionsMatchObjdump) {
  ASSERT_FALSE(dump_.sections.empty());
  for (const auto& section : dump_.sections) {
    SCOPED_TRACE(section.segname + "," + section.sectname);
    hxcrash_async_mobject mobj;
    ASSERT_EQ(MShxcrash_async_macho_map_section(&image_, section.segname.c_str(), section.sectname.c_str(), &mobj),
              hxcrash_error_none);
    EXPECT_EQ(MShxcrash_async_mobject_base_address(&mobj), section.addr + slide());
    EXPECT_EQ(MShxcrash_async_mobject_length(&mobj), section.size);
    // A section whose file offset is 0 has no bytes in the file (zero-fill). For it only the
    // address and length are checked.
    if (section.offset != 0) {
      const void* bytes = MShxcrash_async_mobject_remap_address(&mobj, section.addr + slide(), 0, section.size);
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(std::memcmp(bytes, file_.data() + section.offset, section.size), 0);
    }
    MShxcrash_async_mobject_free(&mobj);
  }
  hxcrash_async_mobject mobj;
  // Three different misses: an unknown section in a known segment, an unknown segment, and a
  // segment that exists but has no section table.
  EXPECT_EQ(MShxcrash_async_macho_map_section(&image_, "__TEXT", "__nothing", &mobj), hxcrash_error_not_found);
  EXPECT_EQ(MShxcrash_async_macho_map_section(&image_, "__NOPE", "__text", &mobj), hxcrash_error_not_found);
  EXPECT_EQ(MShxcrash_async_macho_map_section(&image_, "__LINKEDIT", "__text", &mobj),
            hxcrash_error_not_found);  // a segment without sections
}

TEST_P(RealMachOImageTest, SymbolsMatchObjdump) {
  std::uint64_t lowest = UINT64_MAX;
  for (const auto& symbol : dump_.symbols) {
    SCOPED_TRACE(symbol.name);
    lowest = std::min(lowest, symbol.value);
    hxcrash_vm_address_t address = 0;
    ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_name(&image_, symbol.name.c_str(), &address), hxcrash_error_none);
    // A name objdump lists twice with different values may resolve to either entry. The address is
    // therefore only compared for names that occur once.
    const bool twin = std::any_of(dump_.symbols.begin(), dump_.symbols.end(),
                                  [&](const auto& o) { return o.name == symbol.name && o.value != symbol.value; });
    if (!twin) {
      EXPECT_EQ(address, symbol.value + slide());
    }

    // Looking up a symbol's own address must land exactly on that address with one callback,
    // whichever name wins.
    Found found;
    ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image_, symbol.value + slide(), remember, &found),
              hxcrash_error_none);
    EXPECT_EQ(found.calls, 1);
    EXPECT_EQ(found.address, symbol.value + slide());
    // On equal values the global is reported (globals are searched first).
    const bool globalHere = std::any_of(dump_.symbols.begin(), dump_.symbols.end(),
                                        [&](const auto& o) { return o.global && o.value == symbol.value; });
    // If any global shares this value, the reported name must be one of those globals and not a
    // local at the same address.
    if (globalHere) {
      const bool isGlobalName = std::any_of(dump_.symbols.begin(), dump_.symbols.end(), [&](const auto& o) {
        return o.global && o.value == symbol.value && o.name == found.name;
      });
      EXPECT_TRUE(isGlobalName) << found.name;
    }
  }
  // The fixtures define _twin_local and _twin_global at one address, so resolving that address
  // reports the global.
  Found twin;
  hxcrash_vm_address_t twinAddress = 0;
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_name(&image_, "_twin_local", &twinAddress), hxcrash_error_none);
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image_, twinAddress, remember, &twin), hxcrash_error_none);
  EXPECT_EQ(twin.name, "_twin_global");

  // A pc inside a function names that function.
  hxcrash_vm_address_t entry = 0;
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_name(&image_, "_entry_point", &entry), hxcrash_error_none);
  Found inside;
  // Two bytes past the entry lie before any later symbol, so the nearest symbol at or below the pc
  // is _entry_point itself.
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image_, entry + 2, remember, &inside), hxcrash_error_none);
  EXPECT_EQ(inside.name, "_entry_point");

  // One byte below the lowest symbol value has no symbol at or below it. The result is not_found,
  // and the callback is never called.
  Found none;
  EXPECT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image_, lowest - 1 + slide(), remember, &none),
            hxcrash_error_not_found);
  EXPECT_EQ(none.calls, 0);
  hxcrash_vm_address_t unused = 0;
  EXPECT_EQ(MShxcrash_async_macho_find_symbol_by_name(&image_, "_no_such_symbol", &unused), hxcrash_error_not_found);
}

// The LC_UUID llvm-objdump reports, as 32 lower-case hex digits.
std::string objdumpUuid(const std::string& headers) {
  // Takes the second word of the first line whose first word is uuid. It returns an empty string
  // when no such line exists, which the caller's size check of 32 rejects.
  std::istringstream lines(headers);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key != "uuid") continue;
    std::string hex;
    for (char c : value) {
      if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
  }
  return {};
}

// Carries the writer, image list and output file into the lambda through its void* context. The
// lambda captures nothing, so it can be passed as a plain function pointer.
struct ReportWrite {
  MShxcrash_log_writer* writer;
  MShxcrash_async_image_list* images;
  MShxcrash_async_file* file;
};

// The image's LC_UUID, found with find_command, is the uuid the report gives the image.
TEST_P(RealMachOImageTest, ReportedUuidIsTheImagesLoadCommand) {
  const std::string expected =
      objdumpUuid(cetest::readText(std::string(CE_MACHO_FIXTURE_DIR) + "/" + GetParam() + ".macho.headers.txt"));
  ASSERT_EQ(expected.size(), 32u);
  std::uint8_t uuid[16];
  ASSERT_TRUE(MShxcrash_async_image_uuid(&image_, uuid));
  std::string hex;
  // Formats each of the 16 bytes as two lower-case hex digits, the same form objdumpUuid produces,
  // so the two strings compare directly.
  for (std::uint8_t b : uuid) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  EXPECT_EQ(hex, expected);

  // A whole report over a list holding this image.
  MShxcrash_async_image_list list;
  // The list is initialised for this task and holds this one image. It is freed only after the
  // writer has finished with it.
  MShxcrash_nasync_image_list_init(&list, vx::mach_task_self());
  MShxcrash_nasync_image_list_append(&list, loaded_->header(), GetParam());
  MShxcrash_log_writer writer;
  MShxcrash_log_writer_init(&writer, "com.vexelworks.uuid", "1", nullptr, 0, false);
  cetest::ReportFile file(MSHXCRASH_REPORT_MAX_SIZE);
  ReportWrite request{&writer, &list, file.file()};
  // thread_state_current calls the lambda with the calling thread's register state. The report is
  // written from inside that call, as if this thread had taken the signal described by bsd.
  MShxcrash_async_thread_state_current(
      [](hxcrash_async_thread_state* state, void* context) {
        auto* r = static_cast<ReportWrite*>(context);
        // SIGSEGV with code 1 and fault address 0 is the signal information the report records;
        // siginfo carries only the BSD part.
        MShxcrash_log_bsd_signal_info bsd{SIGSEGV, 1, 0};
        MShxcrash_log_signal_info siginfo{&bsd, nullptr};
        return MShxcrash_log_writer_write(r->writer, MSpl_mach_thread_self(), r->images, r->file, &siginfo, state);
      },
      &request);
  // Closing yields the written bytes. The writer and list are freed only afterwards, because the
  // write used both.
  const auto bytes = file.close();
  MShxcrash_log_writer_free(&writer);
  MShxcrash_nasync_image_list_free(&list);
  vx::Error error;
  // Parsing the bytes back through MSHXCrashReport checks the whole report, not just the uuid;
  // error.description explains any parse failure.
  auto report = MSHXCrashReport::makeWithData(bytes, &error);
  ASSERT_TRUE(report) << error.description;
  // The list's own image is listed (the writer adds the process's other images, and puts those
  // of the crashed thread's frames first).
  std::shared_ptr<MSHXCrashReportBinaryImageInfo> listed;
  // Images are matched by name; the image that came from the list must carry the same uuid as its
  // LC_UUID.
  for (const auto& image : report->images()) {
    if (image->imageName() == GetParam()) listed = image;
  }
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->imageUUID(), expected);
}

// The DWARF reader's cache of a Mach-O image maps its __eh_frame once, when the image is added,
// and searches it linearly (Mach-O has no header table): the first FDE is found at its start.
TEST_P(RealMachOImageTest, DwarfCacheMapsTheEhFrameSectionOnce) {
  // A fixture may lack __TEXT,__eh_frame. The cache is then still attached but records no section.
  const auto section = std::find_if(dump_.sections.begin(), dump_.sections.end(),
                                    [](const auto& s) { return s.segname == "__TEXT" && s.sectname == "__eh_frame"; });
  // attach hangs the cache off image_.dwarf_cache, and the checks below read its fields directly.
  MShxcrash_nasync_dwarf_image_cache_attach(&image_);
  ASSERT_NE(image_.dwarf_cache, nullptr);
  const MShxcrash_async_dwarf_image_cache* cache = image_.dwarf_cache;
  if (section == dump_.sections.end()) {
    EXPECT_FALSE(cache->has_section);
    return;
  }
  ASSERT_TRUE(cache->has_section);
  EXPECT_TRUE(cache->mapped);
  EXPECT_FALSE(cache->has_table);
  EXPECT_FALSE(cache->debug_frame);
  EXPECT_EQ(cache->section_address, section->addr + slide());
  EXPECT_EQ(cache->section_size, section->size);
  // A second attach keeps the one mapping.
  MShxcrash_nasync_dwarf_image_cache_attach(&image_);
  EXPECT_EQ(image_.dwarf_cache, cache);

  // The first FDE (after the first CIE) and the pc it starts at.
  using namespace hxcrash::MS::async;
  // mobject_memory wraps the cached section mapping so the DWARF parsers read through it, not
  // through a new mapping.
  const mobject_memory mem{&cache->section};
  std::uint32_t cieLength = 0;
  // The first four bytes of __eh_frame are the first CIE's 32-bit length, which excludes the
  // length field itself. With a length of 0x14, the first FDE starts at section_address + 4 +
  // 0x14.
  std::memcpy(&cieLength, MShxcrash_async_mobject_remap_address(&cache->section, cache->section_address, 0, 4), 4);
  const hxcrash_vm_address_t fdeAddress = cache->section_address + 4 + cieLength;
  hxcrash_async_dwarf_fde_info first{};
  hxcrash_async_dwarf_fde_info found{};
  // The address-width template argument follows the image: 64-bit images are parsed with uint64_t
  // and dylib32 with uint32_t.
  if (image_.m64) {
    ASSERT_EQ(hxcrash_async_dwarf_fde_info_init<std::uint64_t>(&first, mem, image_.byteorder, fdeAddress, false),
              hxcrash_error_none);
    ASSERT_EQ(
        hxcrash_async_dwarf_image_cache_find_fde<std::uint64_t>(cache, mem, image_.byteorder, first.pc_start, &found),
        hxcrash_error_none);
  } else {
    ASSERT_EQ(hxcrash_async_dwarf_fde_info_init<std::uint32_t>(&first, mem, image_.byteorder, fdeAddress, false),
              hxcrash_error_none);
    ASSERT_EQ(
        hxcrash_async_dwarf_image_cache_find_fde<std::uint32_t>(cache, mem, image_.byteorder, first.pc_start, &found),
        hxcrash_error_none);
  }
  // Finding the FDE by its own start pc must return that same FDE, which shows the linear search
  // from the section start reaches it.
  EXPECT_EQ(found.fde_offset, first.fde_offset);
}

INSTANTIATE_TEST_SUITE_P(Images, RealMachOImageTest, testing::Values("dylib64", "exec64", "dylib32"));

// ---- hand-made images ----

std::string initAndCapture(const std::vector<std::uint8_t>& bytes, hxcrash_error_t* result,
                           const char* name = "handmade") {
  // PlacedBuffer lives only inside this function, so a successfully initialised image is freed
  // here before the buffer goes away.
  PlacedBuffer placed(bytes);
  MShxcrash_async_macho image{};
  // init prints its diagnostics to stderr, and the tests search the captured text for exact
  // messages.
  testing::internal::CaptureStderr();
  *result = MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), name, placed.address());
  const std::string out = testing::internal::GetCapturedStderr();
  if (*result == hxcrash_error_none) MShxcrash_nasync_macho_free(&image);
  return out;
}

TEST(HandMadeMachOTest, MalformedHeadersAreRefusedWithTheirDiagnostics) {
  // Read before the cases and compared after them: none of the failing inits may leave an extra
  // user reference on the task.
  const std::int32_t references = vx::task_self_user_references();
  hxcrash_error_t result;
  {
    // The builder arguments are width and byte order, as in HandMadeSymbolsTest; this is a 64-bit
    // image in direct order.
    ImageBuilder builder(true, false);
    builder.universal = true;
    const std::string out = initAndCapture(builder.build(), &result, "fat");
    EXPECT_EQ(result, hxcrash_error_invalid_argument);
    EXPECT_NE(out.find("MShxcrash_nasync_macho_init called with an unsupported universal Mach-O "
                       "archive in: fat"),
              std::string::npos)
        << out;
  }
  {
    std::vector<std::uint8_t> junk(64, 0);
    std::memcpy(junk.data(), "\x78\x56\x34\x12", 4);
    const std::string out = initAndCapture(junk, &result, "junk");
    EXPECT_EQ(result, hxcrash_error_invalid_argument);
    EXPECT_NE(out.find("Unknown Mach-O magic: 0x12345678 in: junk"), std::string::npos) << out;
  }
  {
    ImageBuilder builder(true, false);
    std::vector<std::uint8_t> bytes = builder.build();
    // A sizeofcmds of 4 is smaller than the 8-byte load_command header, so no command can be read.
    // init reports that and then also fails to find __TEXT.
    builder.put32(bytes, builder.sizeofcmdsOffset, 4);
    const std::string out = initAndCapture(bytes, &result, "tiny");
    EXPECT_EQ(result, hxcrash_error_invalid_argument);
    EXPECT_NE(out.find("Mach-O sizeofcmds is less than sizeof(struct load_command) in tiny"), std::string::npos) << out;
    EXPECT_NE(out.find("Could not find __TEXT segment!"), std::string::npos) << out;
  }
  {
    ImageBuilder builder(true, false);
    std::vector<std::uint8_t> bytes = builder.build();
    // 40 bytes hold a load_command header but not the 72-byte segment_command_64 that follows it.
    builder.put32(bytes, builder.sizeofcmdsOffset, 40);  // cuts the first segment command
    const std::string out = initAndCapture(bytes, &result);
    EXPECT_EQ(result, hxcrash_error_invalid_argument);
    EXPECT_NE(out.find("LC_SEGMENT command was too short"), std::string::npos) << out;
  }
  {
    ImageBuilder builder(true, false);
    std::vector<std::uint8_t> bytes = builder.build();
    bytes[4096] = 0;  // nothing to read at all: header unreadable
    PlacedBuffer placed(bytes);
    // Unmapping the first page of the placed image makes the header read fail. init reports this
    // as internal, with the kernel error value in the message.
    munmap(placed.data(), 4096);
    MShxcrash_async_macho image{};
    testing::internal::CaptureStderr();
    result = MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "gone", placed.address());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, hxcrash_error_internal);
    EXPECT_NE(out.find("Failed to read Mach-O header from 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("for image gone, kern_error=1"), std::string::npos) << out;
    // A page is mapped back at the same address before placed goes out of scope, and the test
    // expects that mapping to succeed.
    EXPECT_NE(mmap(placed.data(), 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
              MAP_FAILED);
  }
  EXPECT_EQ(vx::task_self_user_references(), references);
}

TEST(HandMadeMachOTest, UniversalImageIsNotAddedToTheList) {
  ImageBuilder builder(true, false);
  builder.universal = true;
  PlacedBuffer placed(builder.build());
  MShxcrash_async_image_list list;
  MShxcrash_nasync_image_list_init(&list, vx::mach_task_self());
  testing::internal::CaptureStderr();
  // append prints the init failure with its code and skips the image instead of adding it.
  MShxcrash_nasync_image_list_append(&list, placed.address(), "fat");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Unexpected failure initializing Mach-O structure for fat: 5"), std::string::npos) << out;
  // next is called only between set_reading(true) and set_reading(false). With the image skipped
  // the list is empty, so the first call returns nullptr.
  MShxcrash_async_image_list_set_reading(&list, true);
  EXPECT_EQ(MShxcrash_async_image_list_next(&list, nullptr), nullptr);
  MShxcrash_async_image_list_set_reading(&list, false);
  MShxcrash_nasync_image_list_free(&list);
}

// Symbols of a hand-made image, in every width and byte order.
class HandMadeSymbolsTest : public testing::TestWithParam<std::pair<bool, bool>> {};

TEST_P(HandMadeSymbolsTest, GlobalsBeforeLocalsAndThumbValues) {
  // is64 selects the 32- or 64-bit layouts and big selects swapped byte order; init must recognise
  // both from the header alone.
  const auto [is64, big] = GetParam();
  ImageBuilder builder(is64, big);
  // Locals first (index 0-1), then globals (2-3), as the link editor orders them.
  builder.symbols = {
      {"_local_same", 0x0e, 0x10200},    {"_local_later", 0x0e, 0x10300}, {"_global_same", 0x0f, 0x10200},
      {"_thumb", 0x0f, 0x10400, 0x0008}, {"_debug_entry", 0x24, 0x10500},  // a debugging entry is never a candidate
  };
  // Two locals start at index 0 and two globals at index 2. The fifth entry lies outside both
  // ranges.
  builder.nlocal = 2;
  builder.iextdef = 2;
  builder.nextdef = 2;
  PlacedBuffer placed(builder.build());
  MShxcrash_async_macho image{};
  ASSERT_EQ(MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "symbols", placed.address()), hxcrash_error_none);
  EXPECT_EQ(image.m64, is64);
  EXPECT_EQ(MShxcrash_async_macho_byteorder(&image),
            big ? &MShxcrash_async_byteorder_swapped : &MShxcrash_async_byteorder_direct);
  EXPECT_EQ(MShxcrash_async_macho_cpu_type(&image), is64 ? vx::CPU_TYPE_X86_64 : vx::CPU_TYPE_X86);
  EXPECT_EQ(image.text_vmaddr, 0x10000u);
  EXPECT_EQ(image.text_size, 4096u);
  // With text_vmaddr 0x10000, the slide is the buffer's address minus 0x10000, so slide+0x10250 is
  // file address 0x10250.
  const std::uint64_t slide = placed.address() - 0x10000;

  Found found;
  // At 0x10250 the nearest value at or below is 0x10200, held by both _local_same and
  // _global_same. Globals are searched first, so the global is named.
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image, slide + 0x10250, remember, &found), hxcrash_error_none);
  EXPECT_EQ(found.name, "_global_same");
  found = {};
  // At 0x10380, 0x10300 is nearer than 0x10200, so the local _local_later wins despite the globals
  // being searched first.
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image, slide + 0x10380, remember, &found), hxcrash_error_none);
  EXPECT_EQ(found.name, "_local_later");
  EXPECT_EQ(found.address, slide + 0x10300);
  found = {};
  // At 0x10600 the highest candidate below is _thumb at 0x10400. _debug_entry at 0x10500 would be
  // nearer but is not a candidate.
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image, slide + 0x10600, remember, &found), hxcrash_error_none);
  EXPECT_EQ(found.name, "_thumb");
  EXPECT_EQ(found.address, slide + 0x10401);  // Thumb definitions carry bit 0
  // 0x101ff is one below the lowest candidate 0x10200, so nothing is found.
  EXPECT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image, slide + 0x101ff, remember, &found),
            hxcrash_error_not_found);
  hxcrash_vm_address_t address = 0;
  // A lookup by name also skips the debugging entry, while a local is found like any other symbol.
  EXPECT_EQ(MShxcrash_async_macho_find_symbol_by_name(&image, "_debug_entry", &address), hxcrash_error_not_found);
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_name(&image, "_local_later", &address), hxcrash_error_none);
  EXPECT_EQ(address, slide + 0x10300);

  MShxcrash_async_macho_symtab_reader reader;
  // nsyms counts all five entries, while the global and local counts come from the two dysymtab
  // ranges set above.
  ASSERT_EQ(MShxcrash_async_macho_symtab_reader_init(&reader, &image), hxcrash_error_none);
  EXPECT_EQ(reader.nsyms, 5u);
  EXPECT_EQ(reader.nsyms_global, 2u);
  EXPECT_EQ(reader.nsyms_local, 2u);
  const MShxcrash_async_macho_symtab_entry entry =
      MShxcrash_async_macho_symtab_reader_read(&reader, reader.symtab_global, 1);
  EXPECT_EQ(entry.n_value, 0x10400u);
  EXPECT_EQ(entry.normalized_value, 0x10401u);
  EXPECT_EQ(entry.n_desc, 0x0008);
  EXPECT_EQ(entry.n_type, 0x0f);
  EXPECT_STREQ(MShxcrash_async_macho_symtab_reader_symbol_name(&reader, entry.n_strx), "_thumb");
  // The reader is freed before the image it was built from.
  MShxcrash_async_macho_symtab_reader_free(&reader);
  MShxcrash_nasync_macho_free(&image);
}

// Each pair is (is64, big), covering both widths in both byte orders.
INSTANTIATE_TEST_SUITE_P(WidthsAndOrders, HandMadeSymbolsTest,
                         testing::Values(std::make_pair(true, false), std::make_pair(true, true),
                                         std::make_pair(false, false), std::make_pair(false, true)));

TEST(HandMadeMachOTest, WithoutDysymtabTheWholeTableIsScanned) {
  ImageBuilder builder(true, false);
  // Without LC_DYSYMTAB there are no local and global ranges, so the whole table is scanned in
  // order.
  builder.withDysymtab = false;
  builder.symbols = {{"_a", 0x0e, 0x10100}, {"_b", 0x0f, 0x10100}, {"_c", 0x0f, 0x10180}};
  PlacedBuffer placed(builder.build());
  MShxcrash_async_macho image{};
  ASSERT_EQ(MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "flat", placed.address()), hxcrash_error_none);
  Found found;
  // placed.address()+0x150 is file address 0x10150. _a and _b both sit at 0x10100, and the first
  // in table order, the local _a, is kept rather than the global.
  ASSERT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image, placed.address() + 0x150, remember, &found),
            hxcrash_error_none);
  EXPECT_EQ(found.name, "_a");  // first of equal values in table order
  MShxcrash_nasync_macho_free(&image);
}

// Broken symbol tables and load commands: each gives its code and one diagnostic line.
TEST(HandMadeMachOTest, BrokenTablesGiveCodesNotFaults) {
  // Each case edits the built bytes before they are placed. init must still succeed, and the
  // damage must surface only in the symbol lookup.
  struct Case {
    const char* what;
    void (*mutate)(ImageBuilder&, std::vector<std::uint8_t>&);
    hxcrash_error_t expected;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"dysymtab out of range",
       [](ImageBuilder& b, std::vector<std::uint8_t>& bytes) {
         // Offsets count back from the end of the load commands. The dysymtab command is the last
         // 80 bytes, so +20 is its nextdefsym.
         b.put32(bytes, b.loadCommandsEnd - 80 + 20, 50);  // nextdefsym
       },
       hxcrash_error_invalid_argument, "iextdefsym=32, ilocalsym=0 out of range nsym=2"},
      {"no symtab",
       [](ImageBuilder& b, std::vector<std::uint8_t>& bytes) { b.put32(bytes, b.loadCommandsEnd - 80 - 24, 0x99); },
       hxcrash_error_not_found, "could not find LC_SYMTAB load command"},
      {"string table outside link-edit",
       [](ImageBuilder& b, std::vector<std::uint8_t>& bytes) {
         // The 24-byte symtab command sits just before the dysymtab. +16 is its stroff, moved far
         // enough that mapping the string table fails.
         b.put32(bytes, b.loadCommandsEnd - 80 - 24 + 16, 0x100000);  // stroff
       },
       hxcrash_error_internal, "returned NULL mapping __LINKEDIT.stroff in broken"},
      {"symbols outside link-edit",
       [](ImageBuilder& b, std::vector<std::uint8_t>& bytes) {
         // +12 is nsyms; 0x10000000 entries make the symbol table run past __LINKEDIT.
         b.put32(bytes, b.loadCommandsEnd - 80 - 24 + 12, 0x10000000);  // nsyms
       },
       hxcrash_error_internal, "returned NULL mapping __LINKEDIT.symoff in broken"},
      {"symbol name past the end",
       [](ImageBuilder& b, std::vector<std::uint8_t>& bytes) {
         // 64-bit entries are 16 bytes, so 4096+16 is the second entry's first field, n_strx. Its
         // huge index points past the string table.
         b.put32(bytes, 4096 + 16, 0x7ffffff0);  // second symbol's n_strx
       },
       hxcrash_error_invalid_argument, "Failed to read symbol name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder(true, false);
    builder.symbols = {{"_one", 0x0f, 0x10100}, {"_two", 0x0f, 0x10200}};
    // Both symbols are globals in the range 0..2, so lookups use the dysymtab ranges that the
    // first case corrupts.
    builder.iextdef = 0;
    builder.nextdef = 2;
    std::vector<std::uint8_t> bytes = builder.build();
    c.mutate(builder, bytes);
    PlacedBuffer placed(bytes);
    MShxcrash_async_macho image{};
    ASSERT_EQ(MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "broken", placed.address()),
              hxcrash_error_none);
    Found found;
    testing::internal::CaptureStderr();
    // placed.address()+0x250 is file address 0x10250, just past _two at 0x10200, so an intact
    // table would name _two. Each case must instead return its code without calling back.
    EXPECT_EQ(MShxcrash_async_macho_find_symbol_by_pc(&image, placed.address() + 0x250, remember, &found), c.expected);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.diagnostic), std::string::npos) << out;
    EXPECT_EQ(found.calls, 0);
    MShxcrash_nasync_macho_free(&image);
  }
}

TEST(HandMadeMachOTest, ZeroCommandSizeEndsTheWalk) {
  ImageBuilder builder(true, false);
  std::vector<std::uint8_t> bytes = builder.build();
  // The 64-bit header is 32 bytes, so offset 36 is the first command's cmdsize.
  builder.put32(bytes, 32 + 4, 0);  // the __TEXT command's cmdsize
  PlacedBuffer placed(bytes);
  MShxcrash_async_macho image{};
  ASSERT_EQ(MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "zero", placed.address()),
            hxcrash_error_none);  // __TEXT is the first command
  testing::internal::CaptureStderr();
  // Searching for LC_SYMTAB must step past __TEXT and so meets the zero size. The walk stops with
  // nullptr and a diagnostic instead of looping on the same command.
  EXPECT_EQ(MShxcrash_async_macho_find_command(&image, vx::LC_SYMTAB), nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Found invalid 0-length cmdsize in LC_CMD at address 0x"), std::string::npos);
  EXPECT_NE(out.find("in: zero (terminating further iteration)"), std::string::npos) << out;
  MShxcrash_nasync_macho_free(&image);
}

TEST(HandMadeMachOTest, SectionTableRunningPastTheCommandsIsRefused) {
  ImageBuilder builder(true, false);
  std::vector<std::uint8_t> bytes = builder.build();
  // 32 + 64 is nsects in the first segment_command_64; 1000 section entries cannot fit inside
  // sizeofcmds.
  builder.put32(bytes, 32 + 64, 1000);  // nsects of __TEXT
  PlacedBuffer placed(bytes);
  MShxcrash_async_macho image{};
  ASSERT_EQ(MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "sects", placed.address()), hxcrash_error_none);
  hxcrash_async_mobject mobj;
  // __text is the first entry and is found before the search reaches entries beyond the commands.
  // A missing name forces the search onward until the range check refuses it.
  EXPECT_EQ(MShxcrash_async_macho_map_section(&image, "__TEXT", "__text", &mobj), hxcrash_error_none);
  MShxcrash_async_mobject_free(&mobj);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MShxcrash_async_macho_map_section(&image, "__TEXT", "__missing", &mobj), hxcrash_error_invalid_argument);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Section table entry outside of expected range; searching for (__TEXT,__missing)"),
            std::string::npos);
  MShxcrash_nasync_macho_free(&image);
}

TEST(MachOStringTest, LongStringIsFoundAfterOneRemap) {
  ImageBuilder builder(true, false);
  PlacedBuffer placed(builder.build());
  MShxcrash_async_macho image{};
  ASSERT_EQ(MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "strings", placed.address()), hxcrash_error_none);
  // Three pages are reserved. The string tests stay within the first two, and the third is
  // unmapped later to end the readable range.
  auto* area = static_cast<char*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // 5000 bytes cross from the first page into the second, so the first mapping, which covers one
  // page, is extended exactly once.
  std::memset(area, 'S', 5000);
  area[5000] = '\0';
  MShxcrash_async_macho_string string;
  ASSERT_EQ(MShxcrash_async_macho_string_init(&string, &image, reinterpret_cast<std::uint64_t>(area)),
            hxcrash_error_none);
  testing::internal::CaptureStderr();
  std::size_t length = 0;
  ASSERT_EQ(MShxcrash_async_macho_string_get_length(&string, &length), hxcrash_error_none);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(length, 5000u);
  std::size_t remaps = 0;
  // Counts every message that begins "Mapped a string", so a second remap would raise the count to
  // 2.
  for (std::size_t at = out.find("Mapped a string larger than one page! Remapping ..."); at != std::string::npos;
       at = out.find("Mapped a string", at + 1)) {
    ++remaps;
  }
  EXPECT_EQ(remaps, 1u);
  const char* pointer = nullptr;
  ASSERT_EQ(MShxcrash_async_macho_string_get_pointer(&string, &pointer), hxcrash_error_none);
  EXPECT_EQ(std::string(pointer), std::string(5000, 'S'));
  MShxcrash_async_macho_string_free(&string);

  // A string that runs into an unmapped page cannot be completed.
  std::memset(area, 'T', 8192);
  munmap(area + 8192, 4096);
  ASSERT_EQ(MShxcrash_async_macho_string_init(&string, &image, reinterpret_cast<std::uint64_t>(area + 100)),
            hxcrash_error_none);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MShxcrash_async_macho_string_get_length(&string, &length), hxcrash_error_invalid_argument);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to remap additional space ..."), std::string::npos);
  // Releases the two pages still mapped; the third was already unmapped.
  munmap(area, 8192);
  MShxcrash_nasync_macho_free(&image);
}

}  // namespace

namespace {

// A section's address and size are checked against its segment before anything is mapped: a
// section claiming 4 GB (or wrapping around, or starting before its segment) is refused at once.
TEST(HandMadeMachOTest, SectionSizesOutsideTheirSegmentAreRefusedBeforeMapping) {
  struct Case {
    const char* name;
    std::uint64_t addrDelta;  // from the segment's start
    std::uint64_t size;
    hxcrash_error_t expected;
  };
  // With a 4096-byte segment, 0x100 + 0xf00 ends exactly at 4096 and is accepted, while one more
  // byte is refused. ~0-0x10 makes addr+size wrap past 2^64, and ~0-0xfff added to the vmaddr
  // wraps to 0x1000 below it.
  const Case cases[] = {
      {"fills its segment to the end", 0x100, 4096 - 0x100, hxcrash_error_none},
      {"claims 4 GB", 0x100, 0x100000000ull, hxcrash_error_invalid_argument},
      {"one byte past the segment", 0x100, 4096 - 0x100 + 1, hxcrash_error_invalid_argument},
      {"end wraps around", 0x100, ~std::uint64_t{0} - 0x10, hxcrash_error_invalid_argument},
      {"starts before its segment", ~std::uint64_t{0} - 0xfff, 0x40, hxcrash_error_invalid_argument},
  };
  // A 64-bit header is 32 bytes and segment_command_64 is 72, so the first section_64 of __TEXT
  // starts at 104.
  constexpr std::size_t kSection = 32 + 72;  // the first section of __TEXT (64-bit)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder builder(true, false);
    std::vector<std::uint8_t> bytes = builder.build();
    std::uint64_t segmentVmaddr = 0;
    // The segment's vmaddr is at offset 24 of its command, read in host order, the order of this
    // non-swapped image.
    std::memcpy(&segmentVmaddr, bytes.data() + 32 + 24, 8);
    // In section_64, addr is at offset 32 and size at 40, after the two 16-byte names.
    builder.put64(bytes, kSection + 32, segmentVmaddr + c.addrDelta);
    builder.put64(bytes, kSection + 40, c.size);
    PlacedBuffer placed(bytes);
    MShxcrash_async_macho image{};
    ASSERT_EQ(MShxcrash_nasync_macho_init(&image, vx::mach_task_self(), "sizes", placed.address()), hxcrash_error_none);
    hxcrash_async_mobject mobj;
    testing::internal::CaptureStderr();
    const hxcrash_error_t err = MShxcrash_async_macho_map_section(&image, "__TEXT", "__text", &mobj);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.expected);
    // On success the mapping's length equals the patched size. On refusal the message names the
    // section and the image.
    if (err == hxcrash_error_none) {
      EXPECT_EQ(MShxcrash_async_mobject_length(&mobj), c.size);
      MShxcrash_async_mobject_free(&mobj);
    } else {
      EXPECT_NE(out.find("Section (__TEXT,__text) of 0x"), std::string::npos) << out;
      EXPECT_NE(out.find("lies outside its segment in sizes"), std::string::npos) << out;
    }
    MShxcrash_nasync_macho_free(&image);
  }
}

}  // namespace
