// The loaded-image list, filled from the running process's real ELF images and kept current
// while a module is loaded and unloaded.
#include "crash-engine/images/ImageList.h"

#include "platform/darwin/Dyld.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

std::string executablePath() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// What llvm-objdump says about a section of a file: {address, size}.
std::pair<std::uint64_t, std::uint64_t> objdumpSection(const std::string& file, const std::string& name) {
  std::istringstream lines(run("llvm-objdump-14 -h '" + file + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, section, size, vma;
    words >> index >> section >> size >> vma;
    if (section == name) return {std::stoull(vma, nullptr, 16), std::stoull(size, nullptr, 16)};
  }
  return {0, 0};
}

int aFunctionOfTheTest(int value) { return value + 1; }

class ImageListTest : public testing::Test {
 protected:
  void SetUp() override {
    MShxcrash_nasync_image_list_init(&list_, vx::mach_task_self());
    MShxcrash_nasync_image_list_track(&list_);
  }
  void TearDown() override { MShxcrash_nasync_image_list_free(&list_); }

  std::vector<MShxcrash_async_macho*> images() {
    std::vector<MShxcrash_async_macho*> out;
    MShxcrash_async_image_list_set_reading(&list_, true);
    for (MShxcrash_async_macho* image = MShxcrash_async_image_list_next(&list_, nullptr); image != nullptr;
         image = MShxcrash_async_image_list_next(&list_, image)) {
      out.push_back(image);
    }
    MShxcrash_async_image_list_set_reading(&list_, false);
    return out;
  }

  MShxcrash_async_macho* containing(const void* address) {
    MShxcrash_async_image_list_set_reading(&list_, true);
    MShxcrash_async_macho* image =
        MShxcrash_async_image_containing_address(&list_, reinterpret_cast<std::uint64_t>(address));
    MShxcrash_async_image_list_set_reading(&list_, false);
    return image;
  }

  MShxcrash_async_image_list list_{};
};

TEST_F(ImageListTest, HoldsTheRunningImagesWithTheirFacts) {
  const std::vector<MShxcrash_async_macho*> all = images();
  ASSERT_GE(all.size(), 3u);  // the program, the C library, the vDSO at least
  EXPECT_EQ(all.size(), vx::dyld_images().size());
  MShxcrash_async_macho* program = containing(reinterpret_cast<const void*>(&aFunctionOfTheTest));
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(std::string(program->name), executablePath());
  EXPECT_EQ(program->format, MShxcrash_async_image_format_elf);
  EXPECT_TRUE(program->m64);
  EXPECT_EQ(MShxcrash_async_macho_cpu_type(program), vx::CPU_TYPE_X86_64);
  EXPECT_EQ(program->header.filetype, vx::MH_EXECUTE);
  EXPECT_TRUE(MShxcrash_async_macho_contains_address(program, program->header_addr));
  EXPECT_FALSE(MShxcrash_async_macho_contains_address(program, program->header_addr + program->text_size));
  EXPECT_EQ(program->header_addr - static_cast<std::uint64_t>(program->vmaddr_slide), program->text_vmaddr);

  // The build id, as the ELF tools read it from the file.
  ASSERT_TRUE(program->has_uuid);
  const std::string notes = run("llvm-readelf-14 -n '" + executablePath() + "'");
  const auto at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << notes;
  EXPECT_EQ(hex(program->uuid, 16), notes.substr(at + 10, 32));

  // .eh_frame and .eh_frame_hdr where the file's section headers put them.
  const auto ehFrame = objdumpSection(executablePath(), ".eh_frame");
  const auto ehFrameHdr = objdumpSection(executablePath(), ".eh_frame_hdr");
  ASSERT_NE(ehFrame.second, 0u);
  EXPECT_EQ(program->eh_frame_addr, ehFrame.first + static_cast<std::uint64_t>(program->vmaddr_slide));
  EXPECT_EQ(program->eh_frame_size, ehFrame.second);
  EXPECT_EQ(program->eh_frame_hdr_addr, ehFrameHdr.first + static_cast<std::uint64_t>(program->vmaddr_slide));
  EXPECT_EQ(program->eh_frame_hdr_size, ehFrameHdr.second);

  // A function of the C library is found in the C library.
  MShxcrash_async_macho* libc = containing(reinterpret_cast<const void*>(&getpid));
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(std::string(libc->name).find("libc.so"), std::string::npos) << libc->name;
  EXPECT_EQ(libc->header.filetype, vx::MH_DYLIB);
  EXPECT_NE(libc->eh_frame_addr, 0u);
  EXPECT_NE(libc->eh_frame_size, 0u);

  // The vDSO has no file: its .eh_frame size comes from walking its records.
  for (MShxcrash_async_macho* image : all) {
    EXPECT_NE(image->text_size, 0u) << image->name;
    if (std::string(image->name).find("vdso") != std::string::npos && image->eh_frame_addr != 0) {
      EXPECT_GT(image->eh_frame_size, 0u);
      EXPECT_EQ(image->eh_frame_size % 4, 0u);
    }
  }
  EXPECT_EQ(containing(nullptr), nullptr);
}

TEST_F(ImageListTest, EhFrameMapsAsTheTextSection) {
  MShxcrash_async_macho* program = containing(reinterpret_cast<const void*>(&aFunctionOfTheTest));
  ASSERT_NE(program, nullptr);
  hxcrash_async_mobject mobj;
  ASSERT_EQ(MShxcrash_async_macho_map_section(program, "__TEXT", "__eh_frame", &mobj), hxcrash_error_none);
  EXPECT_EQ(MShxcrash_async_mobject_base_address(&mobj), program->eh_frame_addr);
  EXPECT_EQ(MShxcrash_async_mobject_length(&mobj), program->eh_frame_size);
  const void* bytes = MShxcrash_async_mobject_remap_address(&mobj, program->eh_frame_addr, 0, program->eh_frame_size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, reinterpret_cast<const void*>(program->eh_frame_addr), program->eh_frame_size), 0);
  MShxcrash_async_mobject_free(&mobj);
  EXPECT_EQ(MShxcrash_async_macho_map_section(program, "__TEXT", "__unwind_info", &mobj), hxcrash_error_not_found);
  EXPECT_EQ(MShxcrash_async_macho_next_command(program, nullptr), nullptr);  // no load commands
  MShxcrash_async_macho_symtab_reader reader;
  EXPECT_EQ(MShxcrash_async_macho_symtab_reader_init(&reader, program), hxcrash_error_not_found);
}

TEST_F(ImageListTest, FollowsAModuleThatIsLoadedAndUnloaded) {
  const std::size_t before = images().size();
  void* handle = vx::dyld_dlopen(CE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* function = dlsym(handle, "crashengine_module_function");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(images().size(), before + 1);
  MShxcrash_async_macho* module = containing(function);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(std::string(module->name), CE_TEST_MODULE);
  EXPECT_TRUE(module->has_uuid);

  // A reader that holds the record while the module goes keeps a valid record.
  MShxcrash_async_image_list_set_reading(&list_, true);
  MShxcrash_async_macho* held =
      MShxcrash_async_image_containing_address(&list_, reinterpret_cast<std::uint64_t>(function));
  ASSERT_EQ(vx::dyld_dlclose(handle), 0);
  EXPECT_EQ(std::string(held->name), CE_TEST_MODULE);
  MShxcrash_async_image_list_set_reading(&list_, false);

  EXPECT_EQ(images().size(), before);
  for (MShxcrash_async_macho* image : images()) {
    EXPECT_NE(std::string(image->name), CE_TEST_MODULE);
  }
  // Loading again reuses the parked node.
  handle = vx::dyld_dlopen(CE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(images().size(), before + 1);
  EXPECT_EQ(list_.list->parked_count(), 0);
  vx::dyld_dlclose(handle);
}

// A plain dlopen tells the list nothing; the crash-time look at the dynamic linker's own list
// finds the module, with the same facts the list itself would have given it, once.
TEST_F(ImageListTest, LinkerListAddsAModuleLoadedBehindTheListsBack) {
  const std::size_t before = images().size();
  EXPECT_EQ(MShxcrash_async_image_list_add_linker_images(&list_), 0u);
  void* handle = dlopen(CE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* function = dlsym(handle, "crashengine_module_function");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(containing(function), nullptr);
  EXPECT_EQ(images().size(), before);

  EXPECT_EQ(MShxcrash_async_image_list_add_linker_images(&list_), 1u);
  EXPECT_EQ(MShxcrash_async_image_list_add_linker_images(&list_), 1u);  // replaced, not doubled
  EXPECT_EQ(images().size(), before + 1);
  MShxcrash_async_macho* late = containing(function);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(images().back(), late);
  EXPECT_EQ(std::string(late->name), CE_TEST_MODULE);

  // The record the list builds for the same image, for comparison.
  MShxcrash_async_macho expected{};
  ASSERT_EQ(MShxcrash_nasync_macho_init(&expected, vx::mach_task_self(), CE_TEST_MODULE, late->header_addr),
            hxcrash_error_none);
  EXPECT_EQ(late->text_size, expected.text_size);
  EXPECT_EQ(late->vmaddr_slide, expected.vmaddr_slide);
  EXPECT_EQ(late->has_uuid, expected.has_uuid);
  EXPECT_EQ(std::memcmp(late->uuid, expected.uuid, 16), 0);
  EXPECT_EQ(late->eh_frame_addr, expected.eh_frame_addr);
  EXPECT_EQ(late->eh_frame_size, expected.eh_frame_size);
  EXPECT_EQ(late->eh_frame_hdr_addr, expected.eh_frame_hdr_addr);
  EXPECT_EQ(MShxcrash_async_macho_cpu_type(late), MShxcrash_async_macho_cpu_type(&expected));
  EXPECT_EQ(late->header.filetype, expected.header.filetype);
  MShxcrash_nasync_macho_free(&expected);

  // Once the list learns of the image itself, it is listed once.
  vx::dyld_rescan();
  EXPECT_EQ(images().size(), before + 1);
  // Unloaded: neither the list nor the next look keeps it.
  dlclose(handle);
  vx::dyld_rescan();
  EXPECT_EQ(MShxcrash_async_image_list_add_linker_images(&list_), 0u);
  EXPECT_EQ(images().size(), before);
}

// The look makes the list read as what is mapped: a module the list knew but that was closed
// behind its back drops out, a library in a namespace of its own (dlmopen) joins, no image is
// listed twice (the other namespace's entry for the dynamic linker is the same object), and every
// object dl_iterate_phdr reports is there at its header. Once the list changes, it is read as it
// stands again.
TEST_F(ImageListTest, LookAtTheLinkersListKeepsWhatIsMappedNow) {
  void* known = vx::dyld_dlopen(CE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(known, nullptr) << dlerror();
  ASSERT_EQ(dlclose(known), 0);  // behind the list's back
  void* other = dlmopen(LM_ID_NEWLM, CE_PLACED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr) << dlerror();
  const std::size_t heldBefore = images().size();

  // The library and what its namespace loaded with it (its own C library).
  const std::size_t late = MShxcrash_async_image_list_add_linker_images(&list_);
  EXPECT_GE(late, 1u);
  const std::vector<MShxcrash_async_macho*> all = images();
  EXPECT_EQ(all.size(), heldBefore - 1 + late);
  std::vector<std::uint64_t> headers;
  int placed = 0;
  for (MShxcrash_async_macho* image : all) {
    EXPECT_NE(std::string(image->name), CE_TEST_MODULE);
    placed += std::string(image->name) == CE_PLACED_LIBRARY;
    EXPECT_EQ(std::count(headers.begin(), headers.end(), image->header_addr), 0) << image->name;
    headers.push_back(image->header_addr);
  }
  EXPECT_EQ(placed, 1);
  for (const vx::DyldImage& object : vx::dyld_images()) {
    EXPECT_EQ(std::count(headers.begin(), headers.end(), object.header), 1) << object.name;
  }
  void* function = dlsym(other, "ce_placed_entry");
  ASSERT_NE(function, nullptr);
  MShxcrash_async_macho* holder = containing(function);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(std::string(holder->name), CE_PLACED_LIBRARY);

  // The list learns of the unload: read as it stands, the module gone from it too.
  vx::dyld_rescan();
  EXPECT_EQ(images().size(), heldBefore - 1 + late);
  dlclose(other);
}

// A thousand libraries opened with a plain dlopen (one file copied under a thousand names, each
// loaded on its own) are all found by one look, each holding its own code.
TEST_F(ImageListTest, LookFindsAThousandLibrariesOpenedBehindTheListsBack) {
  constexpr int kLibraries = 1000;
  vx::test::TemporaryFolder folder("ce-image-list");
  std::vector<std::string> paths;
  std::vector<void*> handles;
  for (int i = 0; i < kLibraries; ++i) {
    const std::filesystem::path copy = folder.file("placed-" + std::to_string(i) + ".so");
    std::filesystem::copy_file(CE_PLACED_LIBRARY, copy);
    paths.push_back(copy.string());
    handles.push_back(dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(handles.back(), nullptr) << dlerror();
  }
  EXPECT_EQ(MShxcrash_async_image_list_add_linker_images(&list_), static_cast<std::size_t>(kLibraries));
  int found = 0;
  for (int i = 0; i < kLibraries; ++i) {
    MShxcrash_async_macho* image = containing(dlsym(handles[i], "ce_placed_entry"));
    found += image != nullptr && std::string(image->name) == paths[i];
  }
  EXPECT_EQ(found, kLibraries);
  for (void* handle : handles) dlclose(handle);
}

TEST_F(ImageListTest, RemovingAnUnknownHeaderChangesNothing) {
  const std::size_t before = images().size();
  testing::internal::CaptureStderr();
  MShxcrash_nasync_image_list_remove(&list_, 12345);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't find header addr=12345 in Mach-O image list."),
            std::string::npos);
  EXPECT_EQ(images().size(), before);
}

TEST_F(ImageListTest, WalkRecordsEachImagesNode) {
  const std::vector<MShxcrash_async_macho*> all = images();
  for (MShxcrash_async_macho* image : all) EXPECT_NE(image->list_node, nullptr);
  // Starting from any image continues with the one after it.
  MShxcrash_async_image_list_set_reading(&list_, true);
  EXPECT_EQ(MShxcrash_async_image_list_next(&list_, all[0]), all[1]);
  EXPECT_EQ(MShxcrash_async_image_list_next(&list_, all.back()), nullptr);
  MShxcrash_async_image_list_set_reading(&list_, false);
}

// The record of an image, made for every loaded library when the list is first built on the
// program's main thread, takes the facts the dynamic linker's scan read in place: no checked copy
// (a system call each) at all. The record is the one the checked reads make.
TEST(ImageRecordTest, MakingTheRecordOfALoadedImageTakesNoCheckedRead) {
  const auto loaded = vx::dyld_images();
  ASSERT_GE(loaded.size(), 3u);
  for (const auto& image : loaded) {
    MShxcrash_async_macho record;
    const std::uint64_t before = vx::task_checked_read_count();
    const hxcrash_error_t made =
        MShxcrash_nasync_macho_init(&record, vx::mach_task_self(), image.name.c_str(), image.header);
    const std::uint64_t reads = vx::task_checked_read_count() - before;
    ASSERT_EQ(made, hxcrash_error_none) << image.name;
    EXPECT_EQ(reads, 0u) << image.name;
    vx::ElfImageFacts checked;
    ASSERT_EQ(vx::elf_image_facts(vx::mach_task_self(), image.header, image.name.c_str(), &checked), vx::KERN_SUCCESS)
        << image.name;
    MShxcrash_async_macho expected;
    std::memset(&expected, 0, sizeof expected);
    MShxcrash_async_macho_apply_elf_facts(&expected, checked);
    EXPECT_EQ(record.format, MShxcrash_async_image_format_elf) << image.name;
    EXPECT_EQ(std::memcmp(&record.header.magic, "\177ELF", 4), 0) << image.name;
    EXPECT_EQ(record.header.cputype, expected.header.cputype) << image.name;
    EXPECT_EQ(record.header.filetype, expected.header.filetype) << image.name;
    EXPECT_EQ(record.text_vmaddr, expected.text_vmaddr) << image.name;
    EXPECT_EQ(record.text_size, expected.text_size) << image.name;
    EXPECT_EQ(record.vmaddr_slide, expected.vmaddr_slide) << image.name;
    EXPECT_EQ(record.has_uuid, expected.has_uuid) << image.name;
    EXPECT_EQ(std::memcmp(record.uuid, expected.uuid, sizeof record.uuid), 0) << image.name;
    EXPECT_EQ(record.eh_frame_addr, expected.eh_frame_addr) << image.name;
    EXPECT_EQ(record.eh_frame_size, expected.eh_frame_size) << image.name;
    EXPECT_EQ(record.eh_frame_hdr_addr, expected.eh_frame_hdr_addr) << image.name;
    EXPECT_EQ(record.eh_frame_hdr_size, expected.eh_frame_hdr_size) << image.name;
    MShxcrash_nasync_macho_free(&record);
  }
}

TEST(ImageListDeathTest, WalkingOutsideAReadingWindowStops) {
  EXPECT_DEATH(
      {
        MShxcrash_async_image_list list;
        MShxcrash_nasync_image_list_init(&list, vx::mach_task_self());
        MShxcrash_async_image_list_next(&list, nullptr);
      },
      "_refcount > 0");
}

}  // namespace
