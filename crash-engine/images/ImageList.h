// The list of images loaded in the process, walkable at crash time while the dynamic linker's
// callbacks change it on other threads. On Linux it is filled from dl_iterate_phdr and kept
// current through the platform layer's add/remove callbacks (MShxcrash_nasync_image_list_track).
//
// Beside its record, an image gets what the crash path reads faster than the image itself: its
// DWARF image cache and its ELF symbol table (read from the file on disk). By default they are
// made on the thread that adds the image; a list may have them made on a worker thread instead
// (MShxcrash_nasync_image_list_prepare_in_background), so that adding the ~100 images of a
// program costs its start-up only their records. Until an image's cache and table are published
// the crash path reads the image in place: the same frames, and names from its dynamic symbols.
//
// MShxcrash_nasync_* functions allocate and run only outside crash time. The MShxcrash_async_*
// functions are safe at crash time; next and containing_address must run inside a reading
// window (set_reading(true) ... set_reading(false)).
#pragma once

#include "crash-engine/async/HXCrashAsyncLinkedList.h"
#include "crash-engine/macho/MachOImage.h"

// Frees a record with what joined it: its DWARF image cache and ELF symbol table, then the name,
// the load-command mapping and the task reference (MShxcrash_nasync_macho_release).
void MShxcrash_nasync_macho_free(MShxcrash_async_macho* image);

struct MShxcrash_async_image_list {
  vx::task_t task;  // holds one send-right reference
  HXCrashAsyncLinkedList<MShxcrash_async_macho*>* list;
  // Records removed from the list stay valid for readers that may still hold them; they are
  // kept here and freed with the list.
  struct retired_record* retired;
  // Counts the list's appends and removals: a crash-time view of the dynamic linker's list
  // stands for the list only while the count is the one it was made at.
  std::uint64_t changes;
  // What the last crash-time look at the dynamic linker's own list found mapped: the list's
  // records it still lists, and records kept in advance for the images the list did not know
  // (loaded with a plain dlopen).
  struct linker_view* linker;
  // Null unless images are prepared in the background: the worker's queue.
  struct image_preparer* preparer;
};

// How many images a crash-time look keeps (the list's records it matched and late records
// together), and how many of them can be images the list did not know: as many, so a program
// whose libraries were all opened behind the list's back keeps the same room. A look walks at
// most MSHXCRASH_LINKER_WALK_LIMIT entries of the dynamic linker's list, counting those it has
// no room for.
inline constexpr std::size_t MSHXCRASH_LINKER_IMAGE_COUNT = 4096;
inline constexpr std::size_t MSHXCRASH_LATE_IMAGE_COUNT = 4096;
inline constexpr std::size_t MSHXCRASH_LINKER_WALK_LIMIT = 65536;
// How many of the images a look had no room for can join its view afterwards, when an address
// inside them is asked for (MShxcrash_async_image_containing_address): as many as a report walks
// frames of one thread, so every frame of the crashed thread finds its image.
inline constexpr std::size_t MSHXCRASH_FOUND_IMAGE_COUNT = 512;

void MShxcrash_nasync_image_list_init(MShxcrash_async_image_list* list, vx::task_t task);

// Stops the worker (images still waiting stay unprepared) and releases every record (on the list
// and removed), every node and the task reference. Only when no reader can walk the list any
// more.
void MShxcrash_nasync_image_list_free(MShxcrash_async_image_list* list);

// From now on, images that join the list get their DWARF cache and symbol table on a worker
// thread of the list, which starts when an image joins and ends when none waits. The worker
// holds a library open (dlopen with RTLD_NOLOAD) while it reads it in place, so an unload cannot
// pull its pages away; an image it cannot hold that way (other than the program, which stays)
// gets its symbol table only, and its unwind data is read in place at crash time. Call before
// MShxcrash_nasync_image_list_track to cover the images loaded now. A forked child has no
// worker: what waited in the parent waits for MShxcrash_nasync_image_list_prepare_waiting (or
// the next image that joins in the child, which starts one).
void MShxcrash_nasync_image_list_prepare_in_background(MShxcrash_async_image_list* list);

// Ends the background preparation: images still waiting stay unprepared (their unwind data is
// read in place at crash time), the worker finishes the image it is on and ends, and images that
// join later are prepared as they join. For a program about to exit: a worker still opening and
// closing libraries while the exit runs their destructors can break them.
void MShxcrash_nasync_image_list_stop_preparing(MShxcrash_async_image_list* list);

// Prepares on the calling thread every image still waiting for the worker, then waits until the
// worker has finished the one it is on and has ended. On return every image that joined before
// the call has what it gets. Nothing to do for a list that prepares images as they join.
void MShxcrash_nasync_image_list_prepare_waiting(MShxcrash_async_image_list* list);

// Builds the record of the image at header and appends it, then gives it its DWARF cache and
// symbol table (at once, or through the worker). A record that cannot be built is not added
// ("Unexpected failure initializing Mach-O structure for %s: %d").
void MShxcrash_nasync_image_list_append(MShxcrash_async_image_list* list, hxcrash_vm_address_t header,
                                        const char* name);

// Removes the first image with this header address. Its record stays valid. Not found:
// "Can't find header addr=%llu in Mach-O image list.".
void MShxcrash_nasync_image_list_remove(MShxcrash_async_image_list* list, hxcrash_vm_address_t header);

// Keeps list current with the process's images: appends every image loaded now and, from then
// on, appends and removes as the platform layer reports images coming and going (after
// vx::dyld_dlopen/dyld_dlclose, or any vx::dyld_rescan). untrack stops that.
void MShxcrash_nasync_image_list_track(MShxcrash_async_image_list* list);
void MShxcrash_nasync_image_list_untrack(MShxcrash_async_image_list* list);

// Crash time. Looks at the dynamic linker's own list, of every namespace (read through checked
// copies), and makes the list read as what is mapped now: the images the list holds that the linker
// still lists (same load bias, same name, and the same file: its build id, or header words, read
// again where the record found them) or that are mapped by other means (Mach-O images; an ELF
// image still at its header with its build id, where no listed image is), in list order, then
// records kept in advance for the images it lacks, e.g. libraries loaded with a plain dlopen after
// tracking began (at most MSHXCRASH_LATE_IMAGE_COUNT; a name longer than 255 bytes cut to fit as
// MShxcrash_async_mark_cut cuts), in the linker's
// order. A library closed with a plain dlclose drops out, also when another now lies at its
// address. The late records carry no Mach-O load commands, like every ELF record. The view stands
// until the list itself changes (from then on the list is read as it stands, followed by the late
// records it does not hold); each call replaces the previous one's. A walk of the linker's list
// that cannot be finished leaves the list as it stands, followed by the late records found.
// Returns how many images the list lacked; 0 as well when another thread is looking right now.
std::size_t MShxcrash_async_image_list_add_linker_images(MShxcrash_async_image_list* list);

// Crash time. How many images the last look found mapped but had no room for (past the
// MSHXCRASH_LATE_IMAGE_COUNT late records, or past MSHXCRASH_LINKER_IMAGE_COUNT in all), less
// those that joined the view since: they are missing from the list's view, each counted once.
// 0 before any look.
std::size_t MShxcrash_async_image_list_left_out(const MShxcrash_async_image_list* list);

// Crash time. Opens (true) or closes (false) a reading window.
void MShxcrash_async_image_list_set_reading(MShxcrash_async_image_list* list, bool enable);

// Crash time, inside a reading window. The first image (current null) or the one after current;
// the images added by MShxcrash_async_image_list_add_linker_images come last. After a look (and
// until the list changes), only the images it found mapped.
MShxcrash_async_macho* MShxcrash_async_image_list_next(MShxcrash_async_image_list* list,
                                                       MShxcrash_async_macho* current);

// Crash time, inside a reading window. The first image whose [header, header + text size)
// holds address, or null; after a look (and until the list changes), among the images it found
// mapped. An image the look had no room for joins the view (at its end) when it holds address,
// while MSHXCRASH_FOUND_IMAGE_COUNT places last, so a frame inside it still unwinds and is named.
MShxcrash_async_macho* MShxcrash_async_image_containing_address(MShxcrash_async_image_list* list,
                                                                hxcrash_vm_address_t address);
