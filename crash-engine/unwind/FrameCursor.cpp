/*
 * Walks a thread's stack one frame at a time with a cursor that holds the current frame, the frame
 * before it, a depth, the task (with a send-right reference that init takes and free drops), the
 * image list and a DWARF walk cache. Each call to next asks a list of frame readers in turn for
 * the caller of the current frame; all readers share one signature and get the previous frame, or
 * null on the first step. A result is accepted only if it moves up the stack and has an
 * instruction pointer above 0x1000, and the cursor then shifts the current frame into the previous
 * one.
 */
#include "crash-engine/unwind/FrameCursor.h"

#include <elf.h>

const char* MSplframe_strerror(MSplframe_error_t error) {
  switch (error) {
    case MSPLFRAME_OK:
      return "No error";
    case MSPLFRAME_UNKNOWN:
      return "Unknown error";
    case MSPLFRAME_NO_FRAME:
      return "No frames are available";
    case MSPLFRAME_BAD_FRAME:
      return "Corrupted frame";
    case MSPLFRAME_NOT_SUPPORTED:
      return "Operation not supported";
    case MSPLFRAME_INVALID_ARG:
      return "Invalid argument";
    case MSPLFRAME_INTERNAL:
      return "Internal error";
    case MSPLFRAME_BAD_REGISTER:
      return "Invalid register";
  }
  // Codes outside the enum fall through the switch to this text.
  return "Unhandled error code";
}

namespace {

// The x86-64 Linux signal return trampoline ("mov $15, %rax; syscall"). The frame above it is
// the interrupted one, whose stack pointer may lie anywhere: on another stack than the handler's
// (an alternate signal stack), so it need not be above the trampoline's.
bool isSignalTrampoline(vx::task_t task, const hxcrash_async_thread_state* frame) {
  // The trampoline check applies only to records with 8-byte registers and needs a known pc.
  if (MShxcrash_async_thread_state_get_greg_size(frame) != 8 ||
      !MShxcrash_async_thread_state_has_reg(frame, MSHXCRASH_REG_IP)) {
    return false;
  }
  static constexpr std::uint8_t kSigreturn[9] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  std::uint8_t code[sizeof kSigreturn];
  // Reads the nine bytes at the pc from the task; an unreadable pc means there is no trampoline,
  // not an error.
  if (MShxcrash_async_read_addr(task, MShxcrash_async_thread_state_get_reg(frame, MSHXCRASH_REG_IP), code,
                                sizeof code) != vx::KERN_SUCCESS) {
    return false;
  }
  // Every byte must match, so a pc that points into the middle of the sequence fails.
  for (std::size_t i = 0; i < sizeof code; ++i) {
    if (code[i] != kSigreturn[i]) return false;
  }
  return true;
}

bool sameRegister(const hxcrash_async_thread_state* a, const hxcrash_async_thread_state* b, hxcrash_regnum_t regnum) {
  // Two frames that both lack the register count as equal, but one with it and one without count
  // as different, so a reader that drops a register never looks like a repeat.
  const bool inA = MShxcrash_async_thread_state_has_reg(a, regnum);
  if (inA != MShxcrash_async_thread_state_has_reg(b, regnum)) return false;
  return !inA || MShxcrash_async_thread_state_get_reg(a, regnum) == MShxcrash_async_thread_state_get_reg(b, regnum);
}

// A caller's frame lies above its callee's on a downward stack: its stack pointer (the callee's
// canonical frame address) must be strictly higher, except above the signal trampoline. A frame
// equal to the current one (same instruction, stack and frame pointer) would repeat forever.
// Unwind information that does not move the stack fails here, and the next reader is asked.
bool advances(vx::task_t task, const hxcrash_async_thread_state* current, const hxcrash_async_thread_state* next) {
  // All three registers equal means the reader has reproduced the current frame.
  if (sameRegister(current, next, MSHXCRASH_REG_IP) && sameRegister(current, next, MSHXCRASH_REG_SP) &&
      sameRegister(current, next, MSHXCRASH_REG_FP)) {
    return false;
  }
  // Without both stack pointers the direction cannot be judged, so the frame is accepted;
  // frame-pointer results, which carry no stack pointer, pass here.
  if (!MShxcrash_async_thread_state_has_reg(current, MSHXCRASH_REG_SP) ||
      !MShxcrash_async_thread_state_has_reg(next, MSHXCRASH_REG_SP)) {
    return true;
  }
  const std::uint64_t sp = MShxcrash_async_thread_state_get_reg(current, MSHXCRASH_REG_SP);
  const std::uint64_t nextSp = MShxcrash_async_thread_state_get_reg(next, MSHXCRASH_REG_SP);
  const bool up =
      MShxcrash_async_thread_state_get_stack_direction(current) == MShxcrash_async_thread_stack_direction_up;
  // Example on a downward stack: with sp 0x7ffc1000, a next sp of 0x7ffc1010 advances, while a
  // next sp equal to or below 0x7ffc1000 passes only if the current frame is the trampoline.
  if (up ? nextSp < sp : nextSp > sp) return true;
  return isSignalTrampoline(task, current);
}

// Whether address lies in one of the ELF image's loadable executable segments, read from its
// program headers in the task's memory (checked copies, a bounded count).
template <class Ehdr, class Phdr>
bool inElfExecutableSegment(vx::task_t task, const MShxcrash_async_macho* image, std::uint64_t address) {
  // A linker writes a dozen or so; a damaged header must not make the look long.
  constexpr unsigned kMaxProgramHeaders = 256;
  Ehdr ehdr;
  if (MShxcrash_async_read_addr(task, image->header_addr, &ehdr, sizeof ehdr) != vx::KERN_SUCCESS) return false;
  // Before any program header is read, rejects an entry size that differs from this class's Phdr,
  // an empty table, or more than 256 entries.
  if (ehdr.e_phentsize != sizeof(Phdr) || ehdr.e_phnum == 0 || ehdr.e_phnum > kMaxProgramHeaders) return false;
  // The slide is added to each segment's link-time address to get where the segment is loaded.
  const auto bias = static_cast<std::uint64_t>(image->vmaddr_slide);
  // Headers are read 16 at a time into a fixed buffer, so stack use stays bounded; 40 headers take
  // batches of 16, 16 and 8.
  Phdr batch[16];
  for (unsigned first = 0; first < ehdr.e_phnum; first += 16) {
    const unsigned count = ehdr.e_phnum - first < 16 ? ehdr.e_phnum - first : 16;
    // Each batch starts at header_addr plus e_phoff plus the size of the entries already read.
    if (MShxcrash_async_read_addr(task, image->header_addr + ehdr.e_phoff + first * sizeof(Phdr), batch,
                                  count * sizeof(Phdr)) != vx::KERN_SUCCESS) {
      return false;
    }
    for (unsigned i = 0; i < count; ++i) {
      const Phdr& phdr = batch[i];
      if (phdr.p_type != PT_LOAD || (phdr.p_flags & PF_X) == 0) continue;
      // Example: a start of 0x400000 with p_memsz 0x2000 accepts 0x400000 to 0x401fff, while
      // 0x3ff000 wraps to a huge difference and is rejected.
      const std::uint64_t start = bias + phdr.p_vaddr;
      if (address - start < phdr.p_memsz) return true;  // unsigned: also false below start
    }
  }
  return false;
}

// Whether code lies at address: in an ELF image's executable segment, or in a Mach-O image's
// text (all of it executable).
bool inImageCode(vx::task_t task, MShxcrash_async_image_list* image_list, std::uint64_t address) {
  // The image lookup is bracketed by the reading state, which is reset before returning on every
  // path.
  MShxcrash_async_image_list_set_reading(image_list, true);
  bool code = false;
  if (const MShxcrash_async_macho* image = MShxcrash_async_image_containing_address(image_list, address)) {
    // A Mach-O image counts as code anywhere in it; an ELF image is checked against its program
    // headers, with the class picked by m64.
    if (image->format == MShxcrash_async_image_format_macho) {
      code = true;
    } else if (image->m64) {
      code = inElfExecutableSegment<Elf64_Ehdr, Elf64_Phdr>(task, image, address);
    } else {
      code = inElfExecutableSegment<Elf32_Ehdr, Elf32_Phdr>(task, image, address);
    }
  }
  MShxcrash_async_image_list_set_reading(image_list, false);
  return code;
}

}  // namespace

MSplframe_error_t MSplframe_cursor_read_return_at_sp(vx::task_t task, MShxcrash_async_image_list* image_list,
                                                     const hxcrash_async_thread_state* current_frame,
                                                     const hxcrash_async_thread_state* previous_frame,
                                                     hxcrash_async_thread_state* next_frame) {
  // Only the frame a walk starts at can be the instant after a call: any caller's pc is a
  // return address some reader found.
  if (previous_frame != nullptr || image_list == nullptr ||
      !MShxcrash_async_thread_state_has_reg(current_frame, MSHXCRASH_REG_IP) ||
      !MShxcrash_async_thread_state_has_reg(current_frame, MSHXCRASH_REG_SP) ||
      MShxcrash_async_thread_state_get_stack_direction(current_frame) != MShxcrash_async_thread_stack_direction_down) {
    return MSPLFRAME_NOT_SUPPORTED;
  }
  // Applies only to a first frame whose pc lies in no loaded image; a pc inside an image is left
  // to the other readers.
  const std::uint64_t pc = MShxcrash_async_thread_state_get_reg(current_frame, MSHXCRASH_REG_IP);
  // The lookup is bracketed by the reading state, which is cleared before any return below.
  MShxcrash_async_image_list_set_reading(image_list, true);
  const bool inImage = MShxcrash_async_image_containing_address(image_list, pc) != nullptr;
  MShxcrash_async_image_list_set_reading(image_list, false);
  if (inImage) return MSPLFRAME_NOT_SUPPORTED;

  const std::size_t wordSize = MShxcrash_async_thread_state_get_greg_size(current_frame);
  // Any other size, such as the 0 of a record whose CPU type init rejected, ends the attempt.
  if (wordSize != 4 && wordSize != 8) return MSPLFRAME_NOT_SUPPORTED;
  const std::uint64_t sp = MShxcrash_async_thread_state_get_reg(current_frame, MSHXCRASH_REG_SP);
  std::uint64_t returnAddress = 0;
  // A 4-byte word is zero-extended into the 64-bit return address.
  if (wordSize == 4) {
    std::uint32_t narrow = 0;
    if (MShxcrash_async_read_addr(task, sp, &narrow, sizeof narrow) != vx::KERN_SUCCESS) {
      return MSPLFRAME_NOT_SUPPORTED;
    }
    returnAddress = narrow;
  } else if (MShxcrash_async_read_addr(task, sp, &returnAddress, sizeof returnAddress) != vx::KERN_SUCCESS) {
    return MSPLFRAME_NOT_SUPPORTED;
  }
  // The call instruction ends just before the return address.
  if (returnAddress <= 0x1000 || !inImageCode(task, image_list, returnAddress - 1)) {
    // Example: a word of 0x401005 is taken as a return address only if 0x401004 lies in an image's
    // code; any value of 0x1000 or less never is.
    MSHXCF_DEBUG("The word at the stack pointer above a pc in no image is not a return address: 0x%llx",
                 static_cast<unsigned long long>(returnAddress));
    return MSPLFRAME_NOT_SUPPORTED;
  }
  // The caller keeps every other register of the current frame as valid, and popping the word
  // gives its pc and sp: with sp 0x7ffd0000 and 8-byte words, the caller's sp is 0x7ffd0008.
  MShxcrash_async_thread_state_copy(next_frame, current_frame);
  MShxcrash_async_thread_state_set_reg(next_frame, MSHXCRASH_REG_IP, returnAddress);
  MShxcrash_async_thread_state_set_reg(next_frame, MSHXCRASH_REG_SP, sp + wordSize);
  return MSPLFRAME_OK;
}

MSplframe_error_t MSplframe_cursor_init(MSplframe_cursor* cursor, vx::task_t task,
                                        const hxcrash_async_thread_state* state,
                                        MShxcrash_async_image_list* image_list) {
  // Depth 0 makes the first next() report this starting frame without reading anything.
  cursor->depth = 0;
  cursor->task = task;
  cursor->image_list = image_list;
  // Adds one send-right reference to the task, which free drops again; the result of the call is
  // not checked.
  vx::mach_port_mod_refs(vx::mach_task_self(), task, vx::MACH_PORT_RIGHT_SEND, 1);
  MShxcrash_async_thread_state_copy(&cursor->frame, state);
  // prev_frame stays zeroed until the first successful step; while depth is 1, next passes null
  // instead of it.
  MShxcrash_async_memset(&cursor->prev_frame, 0, sizeof cursor->prev_frame);
  // The cache is reset for each walk, so entries from an earlier walk are not reused.
  hxcrash::MS::async::hxcrash_dwarf_walk_cache_reset(&cursor->dwarf_walk);
  return MSPLFRAME_OK;
}

hxcrash_error_t MSplframe_cursor_thread_init(MSplframe_cursor* cursor, vx::task_t task, vx::thread_t thread,
                                             MShxcrash_async_image_list* image_list) {
  hxcrash_async_thread_state state;
  // On failure the cursor is not initialized and holds no task reference.
  const hxcrash_error_t err = MShxcrash_async_thread_state_mach_thread_init(&state, thread);
  if (err != hxcrash_error_none) return err;
  // init always returns MSPLFRAME_OK, so its result is dropped.
  MSplframe_cursor_init(cursor, task, &state, image_list);
  return hxcrash_error_none;
}

MSplframe_error_t MSplframe_cursor_next_with_readers(MSplframe_cursor* cursor,
                                                     const MSplframe_cursor_frame_reader_t* readers,
                                                     std::size_t reader_count) {
  // The first call yields the starting frame itself; the readers run from the second call on.
  if (cursor->depth == 0) {
    cursor->depth = 1;
    return MSPLFRAME_OK;
  }
  if (reader_count == 0) return MSPLFRAME_INVALID_ARG;

  hxcrash_async_thread_state next;
  // Depth 1 means the current frame is the starting one, so readers get null and treat its pc as
  // exact rather than as a return address.
  const hxcrash_async_thread_state* previous = cursor->depth == 1 ? nullptr : &cursor->prev_frame;
  MSplframe_error_t result = MSPLFRAME_UNKNOWN;
  for (std::size_t i = 0; i < reader_count; ++i) {
    // The DWARF reader gets the walk's cache: the same result, sooner.
    if (readers[i] == MSplframe_cursor_read_dwarf_unwind) {
      result = MSplframe_cursor_read_dwarf_unwind_in_walk(cursor->task, cursor->image_list, &cursor->frame, previous,
                                                          &next, &cursor->dwarf_walk);
    } else {
      result = readers[i](cursor->task, cursor->image_list, &cursor->frame, previous, &next);
    }
    // A frame that does not advance is turned into BAD_FRAME and the next reader is asked; if
    // every reader ends that way, BAD_FRAME is returned.
    if (result == MSPLFRAME_OK && !advances(cursor->task, &cursor->frame, &next)) {
      MSHXCF_DEBUG("Frame reader %zu did not advance the stack; asking the next reader", i);
      result = MSPLFRAME_BAD_FRAME;
      continue;
    }
    // The first reader that both succeeds and advances wins, and later readers are not asked.
    if (result == MSPLFRAME_OK) break;
  }
  // Otherwise the caller sees the error of the last reader.
  if (result != MSPLFRAME_OK) return result;

  if (!MShxcrash_async_thread_state_has_reg(&next, MSHXCRASH_REG_IP)) {
    MSHXCF_DEBUG("Missing expected IP value in successfully read frame");
    return MSPLFRAME_NO_FRAME;
  }
  // A pc at or below 0x1000, such as a zero return address, ends the walk as NO_FRAME.
  if (MShxcrash_async_thread_state_get_reg(&next, MSHXCRASH_REG_IP) <= 0x1000) {
    return MSPLFRAME_NO_FRAME;
  }
  // The order matters: the old current frame becomes the previous one before it is overwritten, so
  // the next step can pass it to the readers.
  MShxcrash_async_thread_state_copy(&cursor->prev_frame, &cursor->frame);
  MShxcrash_async_thread_state_copy(&cursor->frame, &next);
  cursor->depth += 1;
  return MSPLFRAME_OK;
}

MSplframe_error_t MSplframe_cursor_next(MSplframe_cursor* cursor) {
  // The static order decides precedence: the instant after a call first, then compact unwind, then
  // DWARF, with frame pointers last.
  static const MSplframe_cursor_frame_reader_t readers[] = {
      MSplframe_cursor_read_return_at_sp,
      MSplframe_cursor_read_compact_unwind,
      MSplframe_cursor_read_dwarf_unwind,
      MSplframe_cursor_read_frame_ptr,
  };
  return MSplframe_cursor_next_with_readers(cursor, readers, sizeof readers / sizeof readers[0]);
}

MSplframe_error_t MSplframe_cursor_get_reg(MSplframe_cursor* cursor, hxcrash_regnum_t regnum, std::uint64_t* value) {
  // An invalid register is reported as NOT_SUPPORTED, and value is left untouched.
  if (!MShxcrash_async_thread_state_has_reg(&cursor->frame, regnum)) {
    return MSPLFRAME_NOT_SUPPORTED;
  }
  *value = MShxcrash_async_thread_state_get_reg(&cursor->frame, regnum);
  return MSPLFRAME_OK;
}

const char* MSplframe_cursor_get_regname(MSplframe_cursor* cursor, hxcrash_regnum_t regnum) {
  // An id at or above the frame's register count stops the process inside the name lookup.
  return MShxcrash_async_thread_state_get_reg_name(&cursor->frame, regnum);
}

std::size_t MSplframe_cursor_get_regcount(MSplframe_cursor* cursor) {
  return MShxcrash_async_thread_state_get_reg_count(&cursor->frame);
}

void MSplframe_cursor_free(MSplframe_cursor* cursor) {
  // A task of 0 holds no reference to drop; task itself is not reset here.
  if (cursor->task != 0) {
    vx::mach_port_mod_refs(vx::mach_task_self(), cursor->task, vx::MACH_PORT_RIGHT_SEND, -1);
  }
}

MSplframe_error_t MSplframe_cursor_read_frame_ptr(vx::task_t task, MShxcrash_async_image_list*,
                                                  const hxcrash_async_thread_state* current_frame,
                                                  const hxcrash_async_thread_state* previous_frame,
                                                  hxcrash_async_thread_state* next_frame) {
  if (!MShxcrash_async_thread_state_has_reg(current_frame, MSHXCRASH_REG_FP)) {
    MSHXCF_DEBUG("The frame pointer is unavailable, can't read saved register.");
    return MSPLFRAME_BAD_FRAME;
  }
  const std::uint64_t fp = MShxcrash_async_thread_state_get_reg(current_frame, MSHXCRASH_REG_FP);
  // A zero frame pointer ends the walk as NO_FRAME.
  if (fp == 0) return MSPLFRAME_NO_FRAME;

  // Checked only when the previous frame has a frame pointer: on a downward stack, an fp below the
  // previous one fails and an equal one passes.
  if (previous_frame != nullptr && MShxcrash_async_thread_state_has_reg(previous_frame, MSHXCRASH_REG_FP)) {
    const std::uint64_t prevFp = MShxcrash_async_thread_state_get_reg(previous_frame, MSHXCRASH_REG_FP);
    const auto direction = MShxcrash_async_thread_state_get_stack_direction(current_frame);
    if ((direction == MShxcrash_async_thread_stack_direction_down && fp < prevFp) ||
        (direction == MShxcrash_async_thread_stack_direction_up && fp > prevFp)) {
      MSHXCF_DEBUG("Stack growing in wrong direction, terminating stack walk");
      return MSPLFRAME_BAD_FRAME;
    }
  }

  const std::size_t wordSize = MShxcrash_async_thread_state_get_greg_size(current_frame);
  std::uint64_t words[2] = {0, 0};
  std::uint64_t savedFp = 0;
  std::uint64_t returnAddress = 0;
  // Reads two words at fp, the saved frame pointer and then the return address above it. For
  // 4-byte registers only 8 bytes are read into words, and the memcpy below splits them.
  const vx::kern_return_t kr = MShxcrash_async_read_addr(task, fp, words, wordSize * 2);
  if (kr != vx::KERN_SUCCESS) {
    MSHXCF_DEBUG("Failed to read frame: %d", kr);
    return MSPLFRAME_BAD_FRAME;
  }
  if (wordSize == 4) {
    std::uint32_t narrow[2];
    MShxcrash_async_memcpy(narrow, words, sizeof narrow);
    savedFp = narrow[0];
    returnAddress = narrow[1];
  } else {
    savedFp = words[0];
    returnAddress = words[1];
  }
  // The copy keeps the width, flavor and stack direction; clearing the bitmask then leaves only fp
  // and ip valid, so the caller frame has no stack pointer.
  MShxcrash_async_thread_state_copy(next_frame, current_frame);
  MShxcrash_async_thread_state_clear_all_regs(next_frame);
  MShxcrash_async_thread_state_set_reg(next_frame, MSHXCRASH_REG_FP, savedFp);
  MShxcrash_async_thread_state_set_reg(next_frame, MSHXCRASH_REG_IP, returnAddress);
  return MSPLFRAME_OK;
}

MSplframe_error_t MSplframe_cursor_find_frame_image(MShxcrash_async_image_list* image_list,
                                                    const hxcrash_async_thread_state* current_frame,
                                                    const hxcrash_async_thread_state* previous_frame, std::uint64_t* pc,
                                                    std::uint64_t* lookup_pc, MShxcrash_async_macho** image) {
  // Without a pc, no image can be found for the frame.
  if (!MShxcrash_async_thread_state_has_reg(current_frame, MSHXCRASH_REG_IP)) {
    MSHXCF_DEBUG("Frame is missing a valid IP register, skipping this unwind reader");
    return MSPLFRAME_BAD_FRAME;
  }
  *pc = MShxcrash_async_thread_state_get_reg(current_frame, MSHXCRASH_REG_IP);
  // After a call that does not return, the return address can be the next function's first byte.
  *lookup_pc = (previous_frame != nullptr && *pc > 0) ? *pc - 1 : *pc;

  // On success the reading state is left on and the caller must reset it once it is done with the
  // image; on failure it is reset here. In a caller frame, pc 0x401000 is looked up as 0x400fff.
  MShxcrash_async_image_list_set_reading(image_list, true);
  *image = MShxcrash_async_image_containing_address(image_list, *lookup_pc);
  if (*image == nullptr) {
    MSHXCF_DEBUG("Could not find a loaded image for the current frame pc: 0x%llx",
                 static_cast<unsigned long long>(*pc));
    MShxcrash_async_image_list_set_reading(image_list, false);
    return MSPLFRAME_NOT_SUPPORTED;
  }
  return MSPLFRAME_OK;
}
