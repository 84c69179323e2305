/*
 * Fills and edits the register record that the unwinders share: init sets the flavor, counts and
 * word size for a CPU type, mcontext_init copies a signal's machine context into the 64-bit block,
 * and mach_thread_init first fetches another thread's context through the capture layer and then
 * converts it the same way. Register ids reach struct fields through per-width index tables, so
 * get_reg and set_reg treat the thread block as an array of 8- or 4-byte words, and the valid_regs
 * bitmask records which ids hold values. Every accessor branches on the thread-state flavor, so a
 * record must pass through one of the init functions before use. Names, callee-saved sets and
 * DWARF numbers are per-width tables, indexed or searched by register id.
 */
#include "crash-engine/thread/ThreadState.h"

#include "crash-engine/thread/ThreadCapture.h"

namespace {

// Register id -> index of the 64-bit block's fields (rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp,
// r8-r15, rip, rflags, cs, fs, gs).
constexpr std::uint8_t kIndex64[MSHXCRASH_X86_64_REG_COUNT] = {16, 6,  7,  0,  1,  2,  3,  4,  5,  8, 9,
                                                               10, 11, 12, 13, 14, 15, 17, 18, 19, 20};
// Register id -> index of the 32-bit block's fields (eax, ebx, ecx, edx, edi, esi, ebp, esp,
// ss, eflags, eip, cs, ds, es, fs, gs); 0xff is the exception state's trap number.
constexpr std::uint8_t kIndex32[MSHXCRASH_X86_REG_COUNT] = {10, 6, 7, 0, 3, 2, 1, 5, 4, 9, 0xff, 11, 12, 13, 14, 15};

// Indexed directly by register id, so the order must follow the id enum: kNames64[2] is "rsp"
// because MSHXCRASH_X86_64_RSP is 2.
constexpr const char* kNames64[MSHXCRASH_X86_64_REG_COUNT] = {"rip", "rbp", "rsp", "rax",    "rbx", "rcx", "rdx",
                                                              "rdi", "rsi", "r8",  "r9",     "r10", "r11", "r12",
                                                              "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};
// The same rule holds for the 32-bit ids; entry 10 names the trap number, which lives in the
// exception state rather than in the thread block.
constexpr const char* kNames32[MSHXCRASH_X86_REG_COUNT] = {"eip", "ebp",    "esp",    "eax", "edx", "ecx", "ebx", "esi",
                                                           "edi", "eflags", "trapno", "cs",  "ds",  "es",  "fs",  "gs"};

// Pairs a DWARF register number with the engine's register id. The tables below are searched
// linearly in both directions, so when a number or an id appears twice in one table, only its
// first row is ever used.
struct DwarfRow {
  std::uint64_t dwarf;
  hxcrash_regnum_t reg;
};

constexpr DwarfRow kDwarf64[] = {
    {6, MSHXCRASH_X86_64_RBP},     {7, MSHXCRASH_X86_64_RSP},  {0, MSHXCRASH_X86_64_RAX},  {3, MSHXCRASH_X86_64_RBX},
    {2, MSHXCRASH_X86_64_RCX},     {1, MSHXCRASH_X86_64_RDX},  {5, MSHXCRASH_X86_64_RDI},  {4, MSHXCRASH_X86_64_RSI},
    {8, MSHXCRASH_X86_64_R8},      {9, MSHXCRASH_X86_64_R9},   {10, MSHXCRASH_X86_64_R10}, {11, MSHXCRASH_X86_64_R11},
    {12, MSHXCRASH_X86_64_R12},    {13, MSHXCRASH_X86_64_R13}, {14, MSHXCRASH_X86_64_R14}, {15, MSHXCRASH_X86_64_R15},
    {49, MSHXCRASH_X86_64_RFLAGS}, {51, MSHXCRASH_X86_64_CS},  {54, MSHXCRASH_X86_64_FS},  {55, MSHXCRASH_X86_64_GS},
};
// Twenty rows, one for each 64-bit register id except rip; the assert makes adding or dropping a
// row a build error.
static_assert(sizeof kDwarf64 / sizeof kDwarf64[0] == 20);

// DWARF numbers of the 32-bit registers; only these nine ids can be mapped, so flags, segments and
// the trap number get no DWARF number from this table.
constexpr DwarfRow kDwarf32[] = {
    {8, MSHXCRASH_X86_EIP}, {4, MSHXCRASH_X86_EBP}, {5, MSHXCRASH_X86_ESP},
    {0, MSHXCRASH_X86_EAX}, {2, MSHXCRASH_X86_EDX}, {1, MSHXCRASH_X86_ECX},
    {3, MSHXCRASH_X86_EBX}, {6, MSHXCRASH_X86_ESI}, {7, MSHXCRASH_X86_EDI},
};

// Registers a callee preserves across a call; clear_volatile_regs keeps only those of these that
// are already valid.
constexpr hxcrash_regnum_t kCalleeSaved64[] = {MSHXCRASH_X86_64_RBX, MSHXCRASH_X86_64_RSP, MSHXCRASH_X86_64_RBP,
                                               MSHXCRASH_X86_64_R12, MSHXCRASH_X86_64_R13, MSHXCRASH_X86_64_R14,
                                               MSHXCRASH_X86_64_R15};
// The 32-bit set; like the 64-bit one it omits the instruction pointer, so clear_volatile_regs
// invalidates it.
constexpr hxcrash_regnum_t kCalleeSaved32[] = {MSHXCRASH_X86_EBX, MSHXCRASH_X86_EBP, MSHXCRASH_X86_ESI,
                                               MSHXCRASH_X86_EDI, MSHXCRASH_X86_ESP};

// The flavor written by init or mcontext_init decides the width; a record with any other flavor,
// such as an all-zero one, takes the 32-bit paths.
bool is64(const hxcrash_async_thread_state* state) {
  return state->x86_state.tsh.flavor == MShxcrash_x86_THREAD_STATE64;
}

// Treats ts64 as an array of 21 words and picks the word that kIndex64 gives; for example id 2
// (rsp) maps to index 7, the eighth field, which is rsp. There is no bounds check here: get_reg
// and set_reg call checkRegnum first.
std::uint64_t* field64(hxcrash_async_thread_state* state, hxcrash_regnum_t regnum) {
  return reinterpret_cast<std::uint64_t*>(&state->x86_state.uts.ts64) + kIndex64[regnum];
}

// The same lookup for ts32 with 4-byte words: id 4 (edx) maps to index 3. The 0xff entry for the
// trap number must never reach this function, so both callers divert that id first.
std::uint32_t* field32(hxcrash_async_thread_state* state, hxcrash_regnum_t regnum) {
  return reinterpret_cast<std::uint32_t*>(&state->x86_state.uts.ts32) + kIndex32[regnum];
}

// Stops the process for an id at or above the count of the record's width (for example 16 on a
// 32-bit record), before it can index past the tables.
void checkRegnum(const hxcrash_async_thread_state* state, hxcrash_regnum_t regnum) {
  MSHXCF_ASSERT(regnum < MShxcrash_async_thread_state_get_reg_count(state), "register id outside the register count");
}

// Shared by init and mcontext_init, so both 64-bit paths set the same flavors and counts, an
// 8-byte register size and a downward stack.
void setup64(hxcrash_async_thread_state* state) {
  state->x86_state.tsh.flavor = MShxcrash_x86_THREAD_STATE64;
  state->x86_state.tsh.count = MShxcrash_x86_THREAD_STATE64_COUNT;
  state->x86_exception.esh.flavor = MShxcrash_x86_EXCEPTION_STATE64;
  state->x86_exception.esh.count = MShxcrash_x86_EXCEPTION_STATE64_COUNT;
  state->greg_size = 8;
  state->stack_direction = MShxcrash_async_thread_stack_direction_down;
}

}  // namespace

hxcrash_error_t MShxcrash_async_thread_state_init(hxcrash_async_thread_state* state, std::int32_t cpu_type) {
  // Zeroing first leaves valid_regs at 0, so a fresh record has no valid registers; on an
  // unsupported type the record stays all zero.
  MShxcrash_async_memset(state, 0, sizeof *state);
  if (cpu_type == MShxcrash_CPU_TYPE_X86) {
    state->x86_state.tsh.flavor = MShxcrash_x86_THREAD_STATE32;
    state->x86_state.tsh.count = MShxcrash_x86_THREAD_STATE32_COUNT;
    state->x86_exception.esh.flavor = MShxcrash_x86_EXCEPTION_STATE32;
    state->x86_exception.esh.count = MShxcrash_x86_EXCEPTION_STATE32_COUNT;
    state->greg_size = 4;
    state->stack_direction = MShxcrash_async_thread_stack_direction_down;
    return hxcrash_error_none;
  }
  if (cpu_type == MShxcrash_CPU_TYPE_X86_64) {
    setup64(state);
    return hxcrash_error_none;
  }
  // Any other CPU type is rejected without logging; the zeroed record's flavor then matches
  // neither width.
  return hxcrash_error_not_supported;
}

hxcrash_error_t MShxcrash_async_thread_state_mcontext_init(hxcrash_async_thread_state* state,
                                                           const mcontext_t* mcontext) {
  // The record is reset before it is filled, so no field of an earlier capture survives; the
  // result is always 64-bit, whatever the record held before.
  MShxcrash_async_memset(state, 0, sizeof *state);
  setup64(state);
  // gregs is indexed by the REG_* constants of the platform's ucontext header, so each field is
  // copied by name rather than by position.
  const greg_t* g = mcontext->gregs;
  MShxcrash_x86_thread_state64& ts = state->x86_state.uts.ts64;
  ts.rax = static_cast<std::uint64_t>(g[REG_RAX]);
  ts.rbx = static_cast<std::uint64_t>(g[REG_RBX]);
  ts.rcx = static_cast<std::uint64_t>(g[REG_RCX]);
  ts.rdx = static_cast<std::uint64_t>(g[REG_RDX]);
  ts.rdi = static_cast<std::uint64_t>(g[REG_RDI]);
  ts.rsi = static_cast<std::uint64_t>(g[REG_RSI]);
  ts.rbp = static_cast<std::uint64_t>(g[REG_RBP]);
  ts.rsp = static_cast<std::uint64_t>(g[REG_RSP]);
  ts.r8 = static_cast<std::uint64_t>(g[REG_R8]);
  ts.r9 = static_cast<std::uint64_t>(g[REG_R9]);
  ts.r10 = static_cast<std::uint64_t>(g[REG_R10]);
  ts.r11 = static_cast<std::uint64_t>(g[REG_R11]);
  ts.r12 = static_cast<std::uint64_t>(g[REG_R12]);
  ts.r13 = static_cast<std::uint64_t>(g[REG_R13]);
  ts.r14 = static_cast<std::uint64_t>(g[REG_R14]);
  ts.r15 = static_cast<std::uint64_t>(g[REG_R15]);
  ts.rip = static_cast<std::uint64_t>(g[REG_RIP]);
  ts.rflags = static_cast<std::uint64_t>(g[REG_EFL]);
  // cs, gs and fs share one word: cs in bits 0-15, gs in 16-31, fs in 32-47.
  const std::uint64_t segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  // Worked example: a segment word of 0x002b00000033 gives cs 0x33, gs 0 and fs 0x2b.
  ts.cs = segments & 0xffff;
  ts.gs = (segments >> 16) & 0xffff;
  ts.fs = (segments >> 32) & 0xffff;
  MShxcrash_x86_exception_state64& es = state->x86_exception.ues.es64;
  // The trap number is narrowed to 16 bits and the error code to 32 bits to fit the exception
  // block; cpu has no source in the context and stays 0.
  es.trapno = static_cast<std::uint16_t>(g[REG_TRAPNO]);
  es.cpu = 0;
  es.err = static_cast<std::uint32_t>(g[REG_ERR]);
  es.faultvaddr = static_cast<std::uint64_t>(g[REG_CR2]);
  // Sets all 64 bits, so has_reg answers true for every id, including ids beyond the width's
  // register count.
  state->valid_regs = ~std::uint64_t{0};
  return hxcrash_error_none;
}

hxcrash_error_t MShxcrash_async_thread_state_mach_thread_init(hxcrash_async_thread_state* state, vx::thread_t thread) {
  mcontext_t context;
  // A nonzero Mach-style code, such as KERN_FAILURE when the thread does not answer in time, is
  // logged and folded into hxcrash_error_internal, so callers never see the code itself.
  const int kr = MShxcrash_async_thread_capture_get_context(thread, &context);
  if (kr != 0) {
    MSHXCF_DEBUG("Fetch of x86 thread state failed with Mach error: %d", kr);
    return hxcrash_error_internal;
  }
  // On success the context goes through the same conversion as a signal's, so the record is always
  // 64-bit.
  return MShxcrash_async_thread_state_mcontext_init(state, &context);
}

// Called by the assembly routine with the machine context it built on its stack.
extern "C" hxcrash_error_t MShxcrash_async_thread_state_current_finish(
    const mcontext_t* mcontext, MShxcrash_async_thread_state_current_callback callback, void* context) {
  // The record lives only in this stack frame; the callback must copy it if it needs the values
  // after it returns.
  hxcrash_async_thread_state state;
  // mcontext_init always returns hxcrash_error_none, so its result is not checked.
  MShxcrash_async_thread_state_mcontext_init(&state, mcontext);
  return callback(&state, context);
}

void MShxcrash_async_thread_state_copy(hxcrash_async_thread_state* dest, const hxcrash_async_thread_state* source) {
  // The record holds no pointers, so a byte copy gives an independent duplicate, valid_regs
  // included.
  MShxcrash_async_memcpy(dest, source, sizeof *dest);
}

bool MShxcrash_async_thread_state_has_reg(const hxcrash_async_thread_state* state, hxcrash_regnum_t regnum) {
  // The bound keeps the shift below 64, where shifting a 64-bit value is undefined; ids past the
  // width's count are not rejected here.
  return regnum < 64 && (state->valid_regs & (std::uint64_t{1} << regnum)) != 0;
}

std::uint64_t MShxcrash_async_thread_state_get_reg(const hxcrash_async_thread_state* state, hxcrash_regnum_t regnum) {
  checkRegnum(state, regnum);
  // field64 and field32 take a mutable record; this function only reads through the pointer.
  auto* mutableState = const_cast<hxcrash_async_thread_state*>(state);
  if (is64(state)) return *field64(mutableState, regnum);
  // The 32-bit trap number sits in the exception state, so it is read there and never through
  // kIndex32's 0xff entry.
  if (regnum == MSHXCRASH_X86_TRAPNO) return state->x86_exception.ues.es32.trapno;
  // A 32-bit field comes back zero-extended: esp 0xbffff000 is returned as 0x00000000bffff000.
  return *field32(mutableState, regnum);
}

void MShxcrash_async_thread_state_set_reg(hxcrash_async_thread_state* state, hxcrash_regnum_t regnum,
                                          std::uint64_t value) {
  checkRegnum(state, regnum);
  if (is64(state)) {
    *field64(state, regnum) = value;
  } else if (regnum == MSHXCRASH_X86_TRAPNO) {
    // Only the low 16 bits are kept, so 0x1000e is stored as 0xe.
    state->x86_exception.ues.es32.trapno = static_cast<std::uint16_t>(value);
  } else {
    *field32(state, regnum) = static_cast<std::uint32_t>(value);
  }
  // The valid bit is set after the store, and checkRegnum has already limited the id to the
  // register count, so the shift stays in range.
  state->valid_regs |= std::uint64_t{1} << regnum;
}

void MShxcrash_async_thread_state_clear_reg(hxcrash_async_thread_state* state, hxcrash_regnum_t regnum) {
  // Ids of 64 and above are ignored instead of shifting out of range; nothing is asserted.
  if (regnum < 64) state->valid_regs &= ~(std::uint64_t{1} << regnum);
}

// The values stay in place and only the bitmask is cleared, so get_reg still returns the old value
// afterwards.
void MShxcrash_async_thread_state_clear_all_regs(hxcrash_async_thread_state* state) { state->valid_regs = 0; }

void MShxcrash_async_thread_state_clear_volatile_regs(hxcrash_async_thread_state* state) {
  const bool wide = is64(state);
  const hxcrash_regnum_t* saved = wide ? kCalleeSaved64 : kCalleeSaved32;
  const std::size_t savedCount =
      wide ? sizeof kCalleeSaved64 / sizeof kCalleeSaved64[0] : sizeof kCalleeSaved32 / sizeof kCalleeSaved32[0];
  const std::size_t count = MShxcrash_async_thread_state_get_reg_count(state);
  // Walks every id of the width and skips those already invalid; for each valid id, a linear
  // search of the saved list decides whether it survives. Example on a fully valid 64-bit record:
  // rbx, rsp, rbp and r12 to r15 stay valid, while rip, rax, rflags and the segment registers are
  // cleared.
  for (hxcrash_regnum_t id = 0; id < count; ++id) {
    if (!MShxcrash_async_thread_state_has_reg(state, id)) continue;
    bool keep = false;
    for (std::size_t i = 0; i < savedCount; ++i) {
      if (saved[i] == id) keep = true;
    }
    if (!keep) MShxcrash_async_thread_state_clear_reg(state, id);
  }
}

std::size_t MShxcrash_async_thread_state_get_reg_count(const hxcrash_async_thread_state* state) {
  // Gives 21 ids for a 64-bit record and 16 for any other flavor.
  return is64(state) ? MSHXCRASH_X86_64_REG_COUNT : MSHXCRASH_X86_REG_COUNT;
}

const char* MShxcrash_async_thread_state_get_reg_name(const hxcrash_async_thread_state* state,
                                                      hxcrash_regnum_t regnum) {
  // Logs the bad id and then stops the process through the assertion path, so the table lookup
  // below only ever runs with an id in range.
  if (regnum >= MShxcrash_async_thread_state_get_reg_count(state)) {
    MSHXCF_DEBUG("Missing register name for register id: %d", static_cast<int>(regnum));
    MShxcrash_async_assert_fail(__func__, __LINE__, "register id outside the register count");
  }
  return is64(state) ? kNames64[regnum] : kNames32[regnum];
}

MShxcrash_async_thread_stack_direction MShxcrash_async_thread_state_get_stack_direction(
    const hxcrash_async_thread_state* state) {
  // Stored as a plain 32-bit field; init and setup64 only ever store the downward direction.
  return static_cast<MShxcrash_async_thread_stack_direction>(state->stack_direction);
}

std::size_t MShxcrash_async_thread_state_get_greg_size(const hxcrash_async_thread_state* state) {
  // 8 for a 64-bit record, 4 for a 32-bit one, and 0 after init has rejected the CPU type.
  return static_cast<std::size_t>(state->greg_size);
}

bool MShxcrash_async_thread_state_map_dwarf_to_reg(const hxcrash_async_thread_state* state, std::uint64_t dwarf_reg,
                                                   hxcrash_regnum_t* regnum) {
  const bool wide = is64(state);
  const DwarfRow* rows = wide ? kDwarf64 : kDwarf32;
  const std::size_t count = wide ? sizeof kDwarf64 / sizeof kDwarf64[0] : sizeof kDwarf32 / sizeof kDwarf32[0];
  // A linear scan of the width's table in which the first row with that number wins, and regnum is
  // written only on a match. For example, DWARF 6 on a 64-bit record gives MSHXCRASH_X86_64_RBP
  // (id 1), and DWARF 8 on a 32-bit record gives MSHXCRASH_X86_EIP.
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].dwarf == dwarf_reg) {
      *regnum = rows[i].reg;
      return true;
    }
  }
  return false;
}

bool MShxcrash_async_thread_state_map_reg_to_dwarf(const hxcrash_async_thread_state* state, hxcrash_regnum_t regnum,
                                                   std::uint64_t* dwarf_reg) {
  const bool wide = is64(state);
  const DwarfRow* rows = wide ? kDwarf64 : kDwarf32;
  const std::size_t count = wide ? sizeof kDwarf64 / sizeof kDwarf64[0] : sizeof kDwarf32 / sizeof kDwarf32[0];
  // The reverse scan: id 4 (rbx) on a 64-bit record gives DWARF 3; an id with no row returns false
  // and leaves dwarf_reg untouched.
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].reg == regnum) {
      *dwarf_reg = rows[i].dwarf;
      return true;
    }
  }
  return false;
}
