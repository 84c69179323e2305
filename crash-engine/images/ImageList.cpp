#include "crash-engine/images/ImageList.h"

#include "crash-engine/images/DwarfImageCache.h"
#include "crash-engine/symbols/ElfSymbols.h"

#include "platform/darwin/Dyld.h"
#include "platform/signal-safe/SignalStack.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

using namespace vx;

using ImageNodeList = HXCrashAsyncLinkedList<MShxcrash_async_macho*>;

struct retired_record {
  MShxcrash_async_macho* image;
  retired_record* next;
};

// An image a look found mapped but had no room for: enough to find it by address and to give it a
// record when a frame is found in it.
struct left_out_image {
  hxcrash_vm_address_t header;
  hxcrash_vm_size_t text_size;    // 0: it has joined the view since
  MShxcrash_async_macho* record;  // the list's or a late record; null when none was made
  std::uint64_t bias;             // without a record: where its facts are read again,
  std::uint64_t name_address;     // and its name
};

// What the dynamic linker says is mapped, as the last crash-time look found it. Kept in advance
// (made with the list): a look allocates nothing.
struct linker_view {
  int adding;  // 1 while a thread makes the view, or brings a left-out image into it
  // The view holds `count` images (release order; 0: none) and stands for the list while the
  // list's change count is still `changes`.
  std::size_t count;
  std::uint64_t changes;
  std::size_t hint;    // where the last step of a walk found its image
  std::uint64_t look;  // numbers the looks (MShxcrash_async_macho::linker_look)
  // The images mapped: the list's records the linker still lists, in list order, then the
  // late records, then the left-out images found since by an address inside them.
  MShxcrash_async_macho* mapped[MSHXCRASH_LINKER_IMAGE_COUNT + MSHXCRASH_FOUND_IMAGE_COUNT];
  std::size_t late_count;  // records filled (release order)
  // Images the look found mapped but had no room for (late records, or places in `mapped`),
  // less those found since; the first MSHXCRASH_LINKER_WALK_LIMIT of them are kept in `outside`.
  std::size_t left_out;
  std::size_t outside_count;
  left_out_image outside[MSHXCRASH_LINKER_WALK_LIMIT];
  std::size_t found_count;  // records of `found` filled
  MShxcrash_async_macho records[MSHXCRASH_LATE_IMAGE_COUNT];
  char names[MSHXCRASH_LATE_IMAGE_COUNT][256];
  MShxcrash_async_macho found[MSHXCRASH_FOUND_IMAGE_COUNT];
  char found_names[MSHXCRASH_FOUND_IMAGE_COUNT][256];
  char name[256];  // the name of the entry being looked at
};

// The queue of a list whose images are prepared in the background, and its worker.
struct image_preparer {
  std::condition_variable changed;  // an image was done, or the worker ended
  std::deque<MShxcrash_async_macho*> waiting;
  MShxcrash_async_macho* current = nullptr;  // the image the worker is on
  // In a forked child: the image the parent's worker was on, which waits again (first).
  MShxcrash_async_macho* orphan = nullptr;
  bool running = false;   // the worker's loop runs
  bool joinable = false;  // `worker` is a thread still to join
  pthread_t worker{};
  image_preparer* next = nullptr;  // every preparer of the process, for fork
};

namespace {

// One lock for every preparer: held only to take or hand back an image, never while one is
// prepared. Never freed, so a worker still running while the process exits finds it.
std::mutex& preparationLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
image_preparer* g_preparers = nullptr;  // under preparationLock()

// Keeps a library mapped while its pages are read in place: another reference to it, taken only
// if it is loaded now and is the same object as the record (same load bias). Null otherwise.
void* holdLoaded(const MShxcrash_async_macho* image) {
  if (image->name == nullptr || image->name[0] == '\0') return nullptr;
  void* handle = dlopen(image->name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      map->l_addr != static_cast<ElfW(Addr)>(image->vmaddr_slide)) {
    dlclose(handle);
    return nullptr;
  }
  return handle;
}

void release(void* handle, const MShxcrash_async_macho* image) {
  dlclose(handle);
  // Ours was the last reference (its owner closed it meanwhile): the image list learns of the
  // unload as it would have from that owner.
  if (void* still = dlopen(image->name, RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(still);
  } else {
    dyld_rescan();
  }
}

void prepareNow(MShxcrash_async_macho* image) {
  MShxcrash_nasync_dwarf_image_cache_attach(image);
  MShxcrash_nasync_elf_symbol_table_attach(image);
}

// What the worker does for one image: the same as prepareNow, but the in-place reads of the DWARF
// cache only while the image cannot be unloaded.
void prepareAside(MShxcrash_async_macho* image) {
  void* held = image->format == MShxcrash_async_image_format_elf ? holdLoaded(image) : nullptr;
  if (held != nullptr || image->format != MShxcrash_async_image_format_elf || image->header.filetype == MH_EXECUTE) {
    MShxcrash_nasync_dwarf_image_cache_attach(image);
  }
  // Read through checked copies and from the file: safe whether or not the image stays.
  MShxcrash_nasync_elf_symbol_table_attach(image);
  if (held != nullptr) release(held, image);
}

// Under preparationLock(): the next image to prepare, taken off the queue; null when none waits.
MShxcrash_async_macho* takeWaiting(image_preparer* preparer) {
  MShxcrash_async_macho* image = preparer->orphan;
  preparer->orphan = nullptr;
  if (image == nullptr && !preparer->waiting.empty()) {
    image = preparer->waiting.front();
    preparer->waiting.pop_front();
  }
  return image;
}

void* prepareWaiting(void* context) {
  auto* preparer = static_cast<image_preparer*>(context);
  vx::thread_signal_stack_install();
  // Work nobody waits for: the threads that draw the program come first.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  std::unique_lock<std::mutex> lock(preparationLock());
  while (MShxcrash_async_macho* image = takeWaiting(preparer)) {
    preparer->current = image;
    lock.unlock();
    prepareAside(image);
    lock.lock();
    preparer->current = nullptr;
    preparer->changed.notify_all();
  }
  preparer->running = false;
  preparer->changed.notify_all();
  return nullptr;
}

// Under preparationLock(). False when no thread could be started.
bool startWorker(image_preparer* preparer) {
  if (preparer->running) return true;
  if (preparer->joinable) {
    // The last worker has left its loop; it takes the lock no more.
    pthread_join(preparer->worker, nullptr);
    preparer->joinable = false;
  }
  if (pthread_create(&preparer->worker, nullptr, prepareWaiting, preparer) != 0) return false;
  pthread_setname_np(preparer->worker, "vx-crash-images");
  preparer->running = true;
  preparer->joinable = true;
  return true;
}

// Under preparationLock(): waits until the worker has ended, and joins it.
void awaitWorker(image_preparer* preparer, std::unique_lock<std::mutex>& lock) {
  preparer->changed.wait(lock, [preparer] { return !preparer->running; });
  if (preparer->joinable) {
    pthread_join(preparer->worker, nullptr);
    preparer->joinable = false;
  }
}

// A forked child holds only the thread that forked: the workers are gone, and the image one of
// them was on waits again. Nothing is allocated here.
void lockBeforeFork() { preparationLock().lock(); }
void unlockInParent() { preparationLock().unlock(); }
void resetInChild() {
  for (image_preparer* preparer = g_preparers; preparer != nullptr; preparer = preparer->next) {
    if (preparer->current != nullptr) preparer->orphan = preparer->current;
    preparer->current = nullptr;
    preparer->running = false;
    preparer->joinable = false;
    // No thread of this process waits on it; its state may still count the parent's.
    new (&preparer->changed) std::condition_variable();
  }
  preparationLock().unlock();
}

}  // namespace

void MShxcrash_nasync_image_list_prepare_in_background(MShxcrash_async_image_list* list) {
  static const int registered = pthread_atfork(lockBeforeFork, unlockInParent, resetInChild);
  (void)registered;
  std::lock_guard<std::mutex> lock(preparationLock());
  if (list->preparer != nullptr) return;
  auto* preparer = new image_preparer();
  preparer->next = g_preparers;
  g_preparers = preparer;
  list->preparer = preparer;
}

void MShxcrash_nasync_image_list_prepare_waiting(MShxcrash_async_image_list* list) {
  image_preparer* preparer = list->preparer;
  if (preparer == nullptr) return;
  std::deque<MShxcrash_async_macho*> taken;
  {
    std::unique_lock<std::mutex> lock(preparationLock());
    while (MShxcrash_async_macho* image = takeWaiting(preparer)) taken.push_back(image);
    awaitWorker(preparer, lock);
  }
  for (MShxcrash_async_macho* image : taken) prepareAside(image);
}

namespace {

// Ends the list's preparation: what still waits stays unprepared.
void stopPreparing(MShxcrash_async_image_list* list) {
  image_preparer* preparer = list->preparer;
  if (preparer == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(preparationLock());
    preparer->waiting.clear();
    preparer->orphan = nullptr;
    awaitWorker(preparer, lock);
    for (image_preparer** link = &g_preparers; *link != nullptr; link = &(*link)->next) {
      if (*link == preparer) {
        *link = preparer->next;
        break;
      }
    }
  }
  delete preparer;
  list->preparer = nullptr;
}

}  // namespace

void MShxcrash_nasync_image_list_stop_preparing(MShxcrash_async_image_list* list) { stopPreparing(list); }

void MShxcrash_nasync_image_list_init(MShxcrash_async_image_list* list, task_t task) {
  list->task = task;
  list->retired = nullptr;
  list->preparer = nullptr;
  list->changes = 0;
  // Room for the view of a look at crash time, made now: a look allocates nothing. Mapped apart
  // from the heap, its zero pages cost no memory until a look writes them.
  void* view = mmap(nullptr, sizeof(linker_view), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  MSHXCF_ASSERT(view != MAP_FAILED, "ptr != __null");
  list->linker = static_cast<linker_view*>(view);
  void* memory = std::malloc(sizeof(ImageNodeList));
  MSHXCF_ASSERT(memory != nullptr, "ptr != __null");
  list->list = new (memory) ImageNodeList();
  mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
}

void MShxcrash_nasync_macho_free(MShxcrash_async_macho* image) {
  MShxcrash_nasync_dwarf_image_cache_detach(image);
  MShxcrash_nasync_elf_symbol_table_detach(image);
  MShxcrash_nasync_macho_release(image);
}

void MShxcrash_nasync_image_list_free(MShxcrash_async_image_list* list) {
  MShxcrash_nasync_image_list_untrack(list);
  stopPreparing(list);
  list->list->set_reading(true);
  for (ImageNodeList::node* item = list->list->next(nullptr); item != nullptr; item = list->list->next(item)) {
    MShxcrash_nasync_macho_free(item->value);
    std::free(item->value);
  }
  list->list->set_reading(false);
  for (retired_record* record = list->retired; record != nullptr;) {
    retired_record* following = record->next;
    MShxcrash_nasync_macho_free(record->image);
    std::free(record->image);
    std::free(record);
    record = following;
  }
  list->retired = nullptr;
  list->list->nasync_free_all_nodes();
  list->list->~ImageNodeList();
  std::free(list->list);
  list->list = nullptr;
  munmap(list->linker, sizeof(linker_view));  // its records own nothing
  list->linker = nullptr;
  mach_port_mod_refs(mach_task_self(), list->task, MACH_PORT_RIGHT_SEND, -1);
}

void MShxcrash_nasync_image_list_append(MShxcrash_async_image_list* list, hxcrash_vm_address_t header,
                                        const char* name) {
  auto* image = static_cast<MShxcrash_async_macho*>(std::calloc(1, sizeof(MShxcrash_async_macho)));
  if (image == nullptr) return;
  const hxcrash_error_t err = MShxcrash_nasync_macho_init(image, list->task, name, header);
  if (err != hxcrash_error_none) {
    MSHXCF_DEBUG("Unexpected failure initializing Mach-O structure for %s: %d", name, err);
    std::free(image);
    return;
  }
  if (list->preparer == nullptr) {
    prepareNow(image);
    list->list->nasync_append(image);
    __atomic_add_fetch(&list->changes, 1, __ATOMIC_ACQ_REL);
    return;
  }
  // On the list at once (the crash path reads the image in place until it is prepared), then
  // queued for the worker.
  list->list->nasync_append(image);
  __atomic_add_fetch(&list->changes, 1, __ATOMIC_ACQ_REL);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(preparationLock());
    list->preparer->waiting.push_back(image);
    queued = startWorker(list->preparer);
    if (!queued) list->preparer->waiting.pop_back();
  }
  if (!queued) prepareAside(image);
}

void MShxcrash_nasync_image_list_remove(MShxcrash_async_image_list* list, hxcrash_vm_address_t header) {
  list->list->set_reading(true);
  for (ImageNodeList::node* item = list->list->next(nullptr); item != nullptr; item = list->list->next(item)) {
    if (item->value->header_addr == header) {
      MShxcrash_async_macho* image = item->value;
      list->list->nasync_remove_node(item);
      __atomic_add_fetch(&list->changes, 1, __ATOMIC_ACQ_REL);
      auto* record = static_cast<retired_record*>(std::malloc(sizeof(retired_record)));
      MSHXCF_ASSERT(record != nullptr, "ptr != __null");
      record->image = image;
      retired_record* head = __atomic_load_n(&list->retired, __ATOMIC_ACQUIRE);
      do {
        record->next = head;
      } while (!__atomic_compare_exchange_n(&list->retired, &head, record, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
      list->list->set_reading(false);
      return;
    }
  }
  list->list->set_reading(false);
  MSHXCF_DEBUG("Can't find header addr=%llu in Mach-O image list.", static_cast<unsigned long long>(header));
}

namespace {

void imageAdded(void* context, std::uint64_t header, std::int64_t, const char* name) {
  MShxcrash_nasync_image_list_append(static_cast<MShxcrash_async_image_list*>(context), header, name);
}

void imageRemoved(void* context, std::uint64_t header, std::int64_t, const char*) {
  MShxcrash_nasync_image_list_remove(static_cast<MShxcrash_async_image_list*>(context), header);
}

}  // namespace

void MShxcrash_nasync_image_list_track(MShxcrash_async_image_list* list) {
  dyld_remove_observer(list);
  dyld_add_observer(list, imageAdded, imageRemoved);
}

void MShxcrash_nasync_image_list_untrack(MShxcrash_async_image_list* list) { dyld_remove_observer(list); }

namespace {

bool isLate(const MShxcrash_async_image_list* list, const MShxcrash_async_macho* image) {
  const linker_view* view = list->linker;
  return view != nullptr && image >= view->records && image < view->records + MSHXCRASH_LATE_IMAGE_COUNT;
}

std::size_t lateCount(const MShxcrash_async_image_list* list) {
  return list->linker == nullptr ? 0 : __atomic_load_n(&list->linker->late_count, __ATOMIC_ACQUIRE);
}

// The number of images of the view, or 0 when there is none or the list changed since it was
// made (the list is then read as it stands, followed by the late records it does not hold).
std::size_t viewCount(const MShxcrash_async_image_list* list) {
  const linker_view* view = list->linker;
  if (view == nullptr) return 0;
  const std::size_t count = __atomic_load_n(&view->count, __ATOMIC_ACQUIRE);
  if (count == 0) return 0;
  const std::uint64_t changes = __atomic_load_n(&view->changes, __ATOMIC_ACQUIRE);
  return changes == __atomic_load_n(&list->changes, __ATOMIC_ACQUIRE) ? count : 0;
}

bool listHolds(MShxcrash_async_image_list* list, hxcrash_vm_address_t header) {
  for (ImageNodeList::node* item = list->list->next(nullptr); item != nullptr; item = list->list->next(item)) {
    if (item->value->header_addr == header) return true;
  }
  return false;
}

// The first late record at or after index that the list itself does not hold (it may have
// learned of the image since), or null.
MShxcrash_async_macho* lateFrom(MShxcrash_async_image_list* list, std::size_t index) {
  const std::size_t count = lateCount(list);
  for (; index < count; ++index) {
    MShxcrash_async_macho* image = &list->linker->records[index];
    if (!listHolds(list, image->header_addr)) return image;
  }
  return nullptr;
}

// Crash time. Reads the NUL-terminated name at address into name (at most size - 1 bytes), a
// page at a time so a short string near the end of a mapping still reads. *cut: the name goes on
// past what was kept (or could not be read to its end).
void readName(vx::task_t task, std::uint64_t address, char* name, std::size_t size, bool* cut) {
  std::size_t length = 0;
  *cut = false;
  while (address != 0) {
    if (length == size - 1) {
      *cut = true;
      break;
    }
    std::size_t piece = 4096 - static_cast<std::size_t>((address + length) & 4095u);
    if (piece > size - 1 - length) piece = size - 1 - length;
    if (MShxcrash_async_read_addr(task, address + length, name + length, piece) != KERN_SUCCESS) {
      *cut = true;
      break;
    }
    std::size_t i = 0;
    while (i < piece && name[length + i] != '\0') ++i;
    length += i;
    if (i < piece) break;
  }
  name[length] = '\0';
}

// Whether a record named recordName is the linker's entry named entryName (cut: only its start
// is known). The program's entry has no name: its load bias alone tells it. A name that could not
// be read at all tells nothing, and matches no record.
bool sameName(const char* recordName, const char* entryName, bool cut) {
  if (entryName[0] == '\0') return !cut;
  if (recordName == nullptr) return false;
  std::size_t i = 0;
  for (; entryName[i] != '\0'; ++i) {
    if (recordName[i] != entryName[i]) return false;
  }
  return cut || recordName[i] == '\0';
}

// Crash time. Whether the file the record was made from is still the one mapped at its place:
// its identity bytes (build id, or header words) read there again are the record's. A file
// replaced on disk and loaded again at the same path and base is not. A record that does not know
// its identity (a Mach-O image) stays.
bool sameFileStill(vx::task_t task, const MShxcrash_async_macho* image) {
  if (image->identity_size == 0) return true;
  std::uint8_t now[sizeof image->identity];
  if (MShxcrash_async_read_addr(task, image->identity_addr, now, image->identity_size) != KERN_SUCCESS) return false;
  for (std::uint32_t i = 0; i < image->identity_size; ++i) {
    if (now[i] != image->identity[i]) return false;
  }
  return true;
}

// Crash time. Whether the list holds a record the running look found listed at this header.
bool listedInThisLook(MShxcrash_async_image_list* list, hxcrash_vm_address_t header) {
  const std::uint64_t look = list->linker->look;
  for (ImageNodeList::node* item = list->list->next(nullptr); item != nullptr; item = list->list->next(item)) {
    if (item->value->linker_look == look && item->value->header_addr == header) return true;
  }
  return false;
}

// Crash time. Counts an image the view has no room for, and keeps where it lies while there is
// room for that.
void leaveOut(linker_view* view, hxcrash_vm_address_t header, hxcrash_vm_size_t text_size,
              MShxcrash_async_macho* record, std::uint64_t bias, std::uint64_t name_address) {
  const std::size_t kept = view->outside_count;
  if (kept < MSHXCRASH_LINKER_WALK_LIMIT) {
    view->outside[kept] = left_out_image{header, text_size, record, bias, name_address};
    __atomic_store_n(&view->outside_count, kept + 1, __ATOMIC_RELEASE);
  }
  __atomic_add_fetch(&view->left_out, 1, __ATOMIC_ACQ_REL);
}

// Crash time. Fills a record kept in advance for an ELF image the list does not hold, named
// after the entry name just read into view->name (cut: it goes on past what was read).
void fillRecord(MShxcrash_async_image_list* list, MShxcrash_async_macho* image, char* name, std::size_t size,
                const ElfImageFacts& facts, bool cut) {
  const std::size_t length = MShxcrash_async_copy_name(name, size, list->linker->name);
  // A name longer than the room was read only that far: it is marked as cut.
  if (cut && length == size - 1) MShxcrash_async_mark_cut(name, size);
  MShxcrash_async_memset(image, 0, sizeof *image);
  image->task = list->task;
  image->header_addr = facts.header;
  image->name = name;
  MShxcrash_async_read_addr(list->task, facts.header, &image->header.magic, sizeof image->header.magic);
  MShxcrash_async_macho_apply_elf_facts(image, facts);
}

// Crash time. One entry of the dynamic linker's list: the list's record of the same object (same
// load bias, same name), marked as found by this look, or a late record made for it. An ELF
// image's slide is its load bias, so a known object is told without reading it: most of the
// linker's list is known, and reading each image's headers and sections at crash time cost tens
// of milliseconds. A record of the list at the same bias under another name is a library closed
// behind the list's back whose place another took: it is not marked, and the view leaves it out.
bool lookAtLinkerEntry(void* context, std::uint64_t bias, std::uint64_t nameAddress) {
  auto* list = static_cast<MShxcrash_async_image_list*>(context);
  linker_view* view = list->linker;
  bool cut = false;
  readName(list->task, nameAddress, view->name, sizeof view->name, &cut);
  for (ImageNodeList::node* item = list->list->next(nullptr); item != nullptr; item = list->list->next(item)) {
    MShxcrash_async_macho* image = item->value;
    if (image->format != MShxcrash_async_image_format_elf || static_cast<std::uint64_t>(image->vmaddr_slide) != bias ||
        !sameName(image->name, view->name, cut) || !sameFileStill(list->task, image)) {
      continue;
    }
    // Found again through another namespace's entry, it is still one image.
    image->linker_look = view->look;
    return true;
  }

  ElfImageFacts facts;
  // A shared object's first segment starts at its load bias; the program itself (and anything
  // not laid out that way) is already on the list from the start.
  if (!elf_has_magic(list->task, bias) || elf_image_facts(list->task, bias, nullptr, &facts) != KERN_SUCCESS) {
    return true;
  }
  const hxcrash_vm_address_t header = facts.header;
  // Another namespace's entry for an object already seen (its stand-in for the dynamic linker).
  if (listedInThisLook(list, header)) return true;
  const std::size_t count = view->late_count;
  for (std::size_t i = 0; i < count; ++i) {
    if (view->records[i].header_addr == header) return true;
  }
  if (count >= MSHXCRASH_LATE_IMAGE_COUNT) {
    for (std::size_t i = 0; i < view->outside_count; ++i) {
      if (view->outside[i].header == header) return true;
    }
    // No room for its record; the walk goes on, as the list's own records may still follow.
    leaveOut(view, header, facts.text_size, nullptr, bias, nameAddress);
    return true;
  }
  fillRecord(list, &view->records[count], view->names[count], sizeof view->names[count], facts, cut);
  __atomic_store_n(&view->late_count, count + 1, __ATOMIC_RELEASE);
  return true;
}

// Crash time. Whether a record of the list that the linker's list does not hold still stands for
// what is mapped: a Mach-O image (the dynamic linker lists ELF objects only), or an ELF image mapped
// by other means, found at its header with its build id and taken by no image the linker lists.
// A library closed behind the list's back fails: its pages are gone, or another image is there.
bool keptWithoutTheLinker(MShxcrash_async_image_list* list, MShxcrash_async_macho* image) {
  if (image->format != MShxcrash_async_image_format_elf) return true;
  const linker_view* view = list->linker;
  if (listedInThisLook(list, image->header_addr)) return false;
  for (std::size_t i = 0; i < view->late_count; ++i) {
    if (view->records[i].header_addr == image->header_addr) return false;
  }
  for (std::size_t i = 0; i < view->outside_count; ++i) {
    if (view->outside[i].header == image->header_addr) return false;
  }
  ElfImageFacts facts;
  if (!elf_has_magic(list->task, image->header_addr) ||
      elf_image_facts(list->task, image->header_addr, nullptr, &facts) != KERN_SUCCESS ||
      facts.header != image->header_addr || facts.has_uuid != image->has_uuid) {
    return false;
  }
  for (std::size_t i = 0; i < sizeof facts.uuid; ++i) {
    if (facts.uuid[i] != image->uuid[i]) return false;
  }
  return true;
}

// Crash time: a place in the view for image, or, past its room, a place among the left out.
void keepInView(linker_view* view, std::size_t* count, MShxcrash_async_macho* image) {
  if (*count < MSHXCRASH_LINKER_IMAGE_COUNT) {
    view->mapped[(*count)++] = image;
  } else {
    leaveOut(view, image->header_addr, image->text_size, image, 0, 0);
  }
}

}  // namespace

std::size_t MShxcrash_async_image_list_add_linker_images(MShxcrash_async_image_list* list) {
  linker_view* view = list->linker;
  if (view == nullptr) return 0;
  int idle = 0;
  if (!__atomic_compare_exchange_n(&view->adding, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return 0;
  }
  // The look starts afresh, so a library unloaded since the last one is not kept.
  __atomic_store_n(&view->count, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&view->late_count, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&view->left_out, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&view->outside_count, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&view->found_count, 0, __ATOMIC_RELEASE);
  ++view->look;
  const std::uint64_t changes = __atomic_load_n(&list->changes, __ATOMIC_ACQUIRE);
  list->list->set_reading(true);
  bool complete = false;
  dyld_walk_linker_list(list, lookAtLinkerEntry, MSHXCRASH_LINKER_WALK_LIMIT, &complete);
  // Only a whole walk tells which of the list's records are gone; after a partial one the list is
  // read as it stands (with every late record: only those past their room are left out).
  if (complete) {
    // Each image mapped takes a place in the view or is counted as left out, once: the list's
    // records first, in list order, then the late records.
    std::size_t count = 0;
    for (ImageNodeList::node* item = list->list->next(nullptr); item != nullptr; item = list->list->next(item)) {
      if (item->value->linker_look == view->look || keptWithoutTheLinker(list, item->value)) {
        keepInView(view, &count, item->value);
      }
    }
    const std::size_t late = view->late_count;
    for (std::size_t i = 0; i < late; ++i) keepInView(view, &count, &view->records[i]);
    __atomic_store_n(&view->hint, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&view->changes, changes, __ATOMIC_RELEASE);
    __atomic_store_n(&view->count, count, __ATOMIC_RELEASE);
  }
  list->list->set_reading(false);
  const std::size_t added = view->late_count;
  __atomic_store_n(&view->adding, 0, __ATOMIC_RELEASE);
  return added;
}

std::size_t MShxcrash_async_image_list_left_out(const MShxcrash_async_image_list* list) {
  return list->linker == nullptr ? 0 : __atomic_load_n(&list->linker->left_out, __ATOMIC_ACQUIRE);
}

void MShxcrash_async_image_list_set_reading(MShxcrash_async_image_list* list, bool enable) {
  list->list->set_reading(enable);
}

MShxcrash_async_macho* MShxcrash_async_image_list_next(MShxcrash_async_image_list* list,
                                                       MShxcrash_async_macho* current) {
  if (const std::size_t count = viewCount(list)) {
    linker_view* view = list->linker;
    if (current == nullptr) return view->mapped[0];
    // A walk asks for the image after the one it was given last: look there first.
    std::size_t at = __atomic_load_n(&view->hint, __ATOMIC_RELAXED);
    if (at >= count || view->mapped[at] != current) {
      for (at = 0; at < count && view->mapped[at] != current; ++at) {
      }
      if (at == count) return nullptr;
    }
    if (at + 1 >= count) return nullptr;
    __atomic_store_n(&view->hint, at + 1, __ATOMIC_RELAXED);
    return view->mapped[at + 1];
  }
  if (current != nullptr && isLate(list, current)) {
    return lateFrom(list, static_cast<std::size_t>(current - list->linker->records) + 1);
  }
  ImageNodeList::node* node = nullptr;
  if (current == nullptr) {
    node = list->list->next(nullptr);
  } else {
    auto* currentNode = static_cast<ImageNodeList::node*>(__atomic_load_n(&current->list_node, __ATOMIC_ACQUIRE));
    if (currentNode == nullptr) {
      // Not reached by a walk yet: find it from the head.
      for (currentNode = list->list->next(nullptr); currentNode != nullptr && currentNode->value != current;
           currentNode = list->list->next(currentNode)) {
      }
      if (currentNode == nullptr) return nullptr;
    }
    node = list->list->next(currentNode);
  }
  if (node == nullptr) return lateFrom(list, 0);
  void* expected = nullptr;
  __atomic_compare_exchange_n(&node->value->list_node, &expected, static_cast<void*>(node), false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return node->value;
}

namespace {

// Crash time. The image the last look left out that holds address, brought into the view: the
// record the look had (the list's, or a late one), or one of the records kept for that, filled
// now. Null when none holds it, when the room for them is used up, or when another thread looks
// right now.
MShxcrash_async_macho* findLeftOut(MShxcrash_async_image_list* list, hxcrash_vm_address_t address) {
  linker_view* view = list->linker;
  int idle = 0;
  if (!__atomic_compare_exchange_n(&view->adding, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return nullptr;
  }
  MShxcrash_async_macho* image = nullptr;
  const std::size_t count = viewCount(list);
  const std::size_t kept = __atomic_load_n(&view->outside_count, __ATOMIC_ACQUIRE);
  const bool room = count != 0 && count < MSHXCRASH_LINKER_IMAGE_COUNT + MSHXCRASH_FOUND_IMAGE_COUNT;
  for (std::size_t i = 0; room && i < kept; ++i) {
    left_out_image& outside = view->outside[i];
    if (outside.text_size == 0 || address < outside.header || address - outside.header >= outside.text_size) continue;
    image = outside.record;
    if (image == nullptr) {
      const std::size_t found = view->found_count;
      ElfImageFacts facts;
      if (found >= MSHXCRASH_FOUND_IMAGE_COUNT ||
          elf_image_facts(list->task, outside.bias, nullptr, &facts) != KERN_SUCCESS ||
          facts.header != outside.header) {
        break;
      }
      bool cut = false;
      readName(list->task, outside.name_address, view->name, sizeof view->name, &cut);
      image = &view->found[found];
      fillRecord(list, image, view->found_names[found], sizeof view->found_names[found], facts, cut);
      view->found_count = found + 1;
    }
    outside.text_size = 0;
    view->mapped[count] = image;
    __atomic_sub_fetch(&view->left_out, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&view->count, count + 1, __ATOMIC_RELEASE);
    break;
  }
  __atomic_store_n(&view->adding, 0, __ATOMIC_RELEASE);
  return image;
}

}  // namespace

MShxcrash_async_macho* MShxcrash_async_image_containing_address(MShxcrash_async_image_list* list,
                                                                hxcrash_vm_address_t address) {
  if (const std::size_t count = viewCount(list)) {
    for (std::size_t i = 0; i < count; ++i) {
      if (MShxcrash_async_macho_contains_address(list->linker->mapped[i], address)) return list->linker->mapped[i];
    }
    return findLeftOut(list, address);
  }
  for (ImageNodeList::node* item = list->list->next(nullptr); item != nullptr; item = list->list->next(item)) {
    if (MShxcrash_async_macho_contains_address(item->value, address)) return item->value;
  }
  const std::size_t count = lateCount(list);
  for (std::size_t i = 0; i < count; ++i) {
    if (MShxcrash_async_macho_contains_address(&list->linker->records[i], address)) {
      return &list->linker->records[i];
    }
  }
  return nullptr;
}
