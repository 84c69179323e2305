// The register record, its register tables, the frame cursor and the frame-pointer reader.
#include "crash-engine/unwind/FrameCursor.h"
#include "crash-engine/thread/ThreadState.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a freshly initialised register record for the given CPU type. It uses EXPECT rather than
// ASSERT so it can return a value, which means a failed init is reported but the test keeps
// running on the returned record.
hxcrash_async_thread_state make(std::int32_t cpu) {
  hxcrash_async_thread_state state;
  EXPECT_EQ(MShxcrash_async_thread_state_init(&state, cpu), hxcrash_error_none);
  return state;
}

// Init picks the 32-bit or the 64-bit register block from the CPU type and fills in its flavor and
// count headers, and it starts with no register marked valid.
TEST(ThreadStateTest, InitSetsFlavorsCountsAndWidth) {
  const hxcrash_async_thread_state s64 = make(MShxcrash_CPU_TYPE_X86_64);
  EXPECT_EQ(s64.x86_state.tsh.flavor, 4u);
  EXPECT_EQ(s64.x86_state.tsh.count, 42u);
  EXPECT_EQ(s64.x86_exception.esh.flavor, 6u);
  EXPECT_EQ(s64.x86_exception.esh.count, 4u);
  EXPECT_EQ(MShxcrash_async_thread_state_get_greg_size(&s64), 8u);
  // The register count is the table size used by the cursor (21 ids for the 64-bit CPU, 16 for the
  // 32-bit one). It is not the count word stored in the header.
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg_count(&s64), 21u);
  EXPECT_EQ(MShxcrash_async_thread_state_get_stack_direction(&s64), MShxcrash_async_thread_stack_direction_down);
  EXPECT_EQ(s64.valid_regs, 0u);

  const hxcrash_async_thread_state s32 = make(MShxcrash_CPU_TYPE_X86);
  EXPECT_EQ(s32.x86_state.tsh.flavor, 1u);
  EXPECT_EQ(s32.x86_state.tsh.count, 16u);
  EXPECT_EQ(s32.x86_exception.esh.flavor, 3u);
  EXPECT_EQ(s32.x86_exception.esh.count, 3u);
  EXPECT_EQ(MShxcrash_async_thread_state_get_greg_size(&s32), 4u);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg_count(&s32), 16u);

  hxcrash_async_thread_state other;
  // Any CPU type other than the two x86 ones is refused with not_supported.
  EXPECT_EQ(MShxcrash_async_thread_state_init(&other, 0x100000c), hxcrash_error_not_supported);
}

TEST(ThreadStateTest, NamesAndDwarfNumbers) {
  const hxcrash_async_thread_state s64 = make(MShxcrash_CPU_TYPE_X86_64);
  const std::vector<std::string> names64 = {"rip", "rbp", "rsp", "rax",    "rbx", "rcx", "rdx",
                                            "rdi", "rsi", "r8",  "r9",     "r10", "r11", "r12",
                                            "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};
  // Each register id indexes the name table directly, so the order of names64 is the id order used
  // everywhere else in this file.
  for (hxcrash_regnum_t id = 0; id < names64.size(); ++id) {
    EXPECT_EQ(MShxcrash_async_thread_state_get_reg_name(&s64, id), names64[id]);
  }
  // Each pair is (DWARF number, register id), and the loop checks both directions. For example,
  // DWARF 6 maps to id 1, which the name table calls "rbp".
  const std::vector<std::pair<std::uint64_t, hxcrash_regnum_t>> dwarf64 = {
      {6, 1}, {7, 2}, {0, 3},   {3, 4},   {2, 5},   {1, 6},   {5, 7},
      {4, 8}, {8, 9}, {15, 16}, {49, 17}, {51, 18}, {54, 19}, {55, 20}};
  for (const auto& [dwarf, id] : dwarf64) {
    hxcrash_regnum_t got = 99;
    ASSERT_TRUE(MShxcrash_async_thread_state_map_dwarf_to_reg(&s64, dwarf, &got)) << dwarf;
    EXPECT_EQ(got, id);
    std::uint64_t back = 99;
    ASSERT_TRUE(MShxcrash_async_thread_state_map_reg_to_dwarf(&s64, id, &back));
    EXPECT_EQ(back, dwarf);
  }
  hxcrash_regnum_t got = 0;
  // DWARF number 16 has no register id in the 64-bit table, so the lookup fails and leaves got
  // unchecked.
  EXPECT_FALSE(MShxcrash_async_thread_state_map_dwarf_to_reg(&s64, 16, &got));
  std::uint64_t dwarf = 0;
  // The instruction pointer id has no DWARF number, so mapping it back fails. The row table below
  // records the same fact as dwarf -1.
  EXPECT_FALSE(MShxcrash_async_thread_state_map_reg_to_dwarf(&s64, MSHXCRASH_REG_IP, &dwarf));

  const hxcrash_async_thread_state s32 = make(MShxcrash_CPU_TYPE_X86);
  // The 32-bit table uses its own id order, with id 4 naming edx and id 10 naming trapno. This
  // differs from the 64-bit table, where id 4 is rbx.
  EXPECT_STREQ(MShxcrash_async_thread_state_get_reg_name(&s32, 4), "edx");
  EXPECT_STREQ(MShxcrash_async_thread_state_get_reg_name(&s32, 10), "trapno");
  ASSERT_TRUE(MShxcrash_async_thread_state_map_dwarf_to_reg(&s32, 8, &got));
  EXPECT_EQ(got, MSHXCRASH_X86_EIP);
  ASSERT_TRUE(MShxcrash_async_thread_state_map_dwarf_to_reg(&s32, 4, &got));
  EXPECT_EQ(got, MSHXCRASH_X86_EBP);
  ASSERT_TRUE(MShxcrash_async_thread_state_map_dwarf_to_reg(&s32, 5, &got));
  EXPECT_EQ(got, MSHXCRASH_X86_ESP);
  // DWARF 9 has no 32-bit register, even though the 32-bit numbering reaches 8 for eip.
  EXPECT_FALSE(MShxcrash_async_thread_state_map_dwarf_to_reg(&s32, 9, &got));
}

// set_reg stores through the chosen register's own field width and marks it valid in one step.
// get_reg then reads that narrowed field back.
TEST(ThreadStateTest, SetTruncatesToTheRegisterWidthAndMarksValid) {
  hxcrash_async_thread_state s32 = make(MShxcrash_CPU_TYPE_X86);
  MShxcrash_async_thread_state_set_reg(&s32, MSHXCRASH_X86_EAX, 0x1122334455667788u);
  // Only the low 32 bits of 0x1122334455667788 survive in eax, which gives 0x55667788.
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&s32, MSHXCRASH_X86_EAX), 0x55667788u);
  EXPECT_EQ(s32.x86_state.uts.ts32.eax, 0x55667788u);
  // The trapno field is narrower than eax: 0x12345 comes back as 0x2345, so only 16 bits are kept.
  MShxcrash_async_thread_state_set_reg(&s32, MSHXCRASH_X86_TRAPNO, 0x12345);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&s32, MSHXCRASH_X86_TRAPNO), 0x2345u);
  EXPECT_TRUE(MShxcrash_async_thread_state_has_reg(&s32, MSHXCRASH_X86_TRAPNO));
  // Clearing drops the valid bit but does not say whether the stored value is touched. The
  // clear_all check below shows that the value itself stays.
  MShxcrash_async_thread_state_clear_reg(&s32, MSHXCRASH_X86_TRAPNO);
  EXPECT_FALSE(MShxcrash_async_thread_state_has_reg(&s32, MSHXCRASH_X86_TRAPNO));

  hxcrash_async_thread_state s64 = make(MShxcrash_CPU_TYPE_X86_64);
  MShxcrash_async_thread_state_set_reg(&s64, MSHXCRASH_X86_64_R15, 0x1122334455667788u);
  EXPECT_EQ(s64.x86_state.uts.ts64.r15, 0x1122334455667788u);
  // The generic IP id writes the rip field of the 64-bit block.
  MShxcrash_async_thread_state_set_reg(&s64, MSHXCRASH_REG_IP, 0x401000);
  EXPECT_EQ(s64.x86_state.uts.ts64.rip, 0x401000u);
  hxcrash_async_thread_state copy;
  MShxcrash_async_thread_state_copy(&copy, &s64);
  // The copy is a whole-record copy, so a byte compare of the two structs matches exactly.
  EXPECT_EQ(std::memcmp(&copy, &s64, sizeof copy), 0);
  MShxcrash_async_thread_state_clear_all_regs(&copy);
  EXPECT_EQ(copy.valid_regs, 0u);
  // clear_all_regs only resets the valid mask; the stored rip value of 0x401000 stays in place.
  EXPECT_EQ(copy.x86_state.uts.ts64.rip, 0x401000u);
}

TEST(ThreadStateTest, ClearingVolatileRegistersKeepsTheCalleeSavedOnes) {
  hxcrash_async_thread_state s64 = make(MShxcrash_CPU_TYPE_X86_64);
  // Marks every id valid first, so the mask left afterwards shows exactly which ids
  // clear_volatile_regs spares.
  for (hxcrash_regnum_t id = 0; id < 21; ++id) MShxcrash_async_thread_state_set_reg(&s64, id, id);
  MShxcrash_async_thread_state_clear_volatile_regs(&s64);
  // By the name table these bits are rbx, rsp, rbp and r12 through r15 (ids 4, 2, 1 and 13 to 16).
  // Every other id loses its valid bit.
  EXPECT_EQ(s64.valid_regs, (1u << 4) | (1u << 2) | (1u << 1) | (1u << 13) | (1u << 14) | (1u << 15) | (1u << 16));
  hxcrash_async_thread_state s32 = make(MShxcrash_CPU_TYPE_X86);
  for (hxcrash_regnum_t id = 0; id < 16; ++id) MShxcrash_async_thread_state_set_reg(&s32, id, id);
  MShxcrash_async_thread_state_clear_volatile_regs(&s32);
  // In the 32-bit table five ids survive: 1, 2, 6, 7 and 8.
  EXPECT_EQ(s32.valid_regs, (1u << 6) | (1u << 1) | (1u << 7) | (1u << 8) | (1u << 2));
}

// mcontext_init reads a signal's Linux machine context into the 64-bit block and the exception
// block. Each greg is seeded with 0x100 plus its index, so a value read back shows which slot it
// came from.
TEST(ThreadStateTest, MachineContextFillsEveryRegisterAndTheExceptionState) {
  mcontext_t context;
  std::memset(&context, 0, sizeof context);
  for (int i = 0; i < NGREG; ++i) context.gregs[i] = 0x100 + i;
  // The packed word holds cs in bits 0 to 15, gs in bits 16 to 31 and fs in bits 32 to 47. Here
  // that gives cs 0x33, gs 0 and fs 0x2b, as the checks below expect.
  context.gregs[REG_CSGSFS] = 0x0000002b00000033;  // fs 0x2b, gs 0, cs 0x33
  context.gregs[REG_TRAPNO] = 14;
  context.gregs[REG_ERR] = 6;
  context.gregs[REG_CR2] = 0xdead;
  hxcrash_async_thread_state state;
  ASSERT_EQ(MShxcrash_async_thread_state_mcontext_init(&state, &context), hxcrash_error_none);
  // Every bit of the 64-bit valid mask is set, not only the 21 that have register ids.
  EXPECT_EQ(state.valid_regs, ~std::uint64_t{0});
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_REG_IP), 0x100u + REG_RIP);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_REG_SP), 0x100u + REG_RSP);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_REG_FP), 0x100u + REG_RBP);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_X86_64_RAX), 0x100u + REG_RAX);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_X86_64_R8), 0x100u + REG_R8);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_X86_64_RFLAGS), 0x100u + REG_EFL);
  // The segment registers are split out of the packed word rather than copied from it whole.
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_X86_64_CS), 0x33u);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_X86_64_FS), 0x2bu);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, MSHXCRASH_X86_64_GS), 0u);
  // The trap number, error code and fault address are copied from the TRAPNO, ERR and CR2 gregs
  // into the exception block.
  EXPECT_EQ(state.x86_exception.ues.es64.trapno, 14);
  EXPECT_EQ(state.x86_exception.ues.es64.err, 6u);
  EXPECT_EQ(state.x86_exception.ues.es64.faultvaddr, 0xdeadu);
}

// Every general register of a signal's context: its id, name, DWARF number, the field of the
// 64-bit block it lands in, and the value read back by id, each set to a distinct value.
TEST(ThreadStateTest, EveryGeneralRegisterKeepsItsNameNumberAndValue) {
  // One row per general register: the greg slot it is read from, the id the record uses, the
  // expected name and DWARF number, and the member pointer of the field it must land in.
  struct Row {
    int greg;
    hxcrash_regnum_t id;
    const char* name;
    int dwarf;  // -1: no DWARF number
    // A pointer to a member of the 64-bit block, used with .* so one loop can check each row's
    // field.
    std::uint64_t MShxcrash_x86_thread_state64::*field;
  };
  const Row rows[] = {
      {REG_RIP, MSHXCRASH_X86_64_RIP, "rip", -1, &MShxcrash_x86_thread_state64::rip},
      {REG_RBP, MSHXCRASH_X86_64_RBP, "rbp", 6, &MShxcrash_x86_thread_state64::rbp},
      {REG_RSP, MSHXCRASH_X86_64_RSP, "rsp", 7, &MShxcrash_x86_thread_state64::rsp},
      {REG_RAX, MSHXCRASH_X86_64_RAX, "rax", 0, &MShxcrash_x86_thread_state64::rax},
      {REG_RBX, MSHXCRASH_X86_64_RBX, "rbx", 3, &MShxcrash_x86_thread_state64::rbx},
      {REG_RCX, MSHXCRASH_X86_64_RCX, "rcx", 2, &MShxcrash_x86_thread_state64::rcx},
      {REG_RDX, MSHXCRASH_X86_64_RDX, "rdx", 1, &MShxcrash_x86_thread_state64::rdx},
      {REG_RDI, MSHXCRASH_X86_64_RDI, "rdi", 5, &MShxcrash_x86_thread_state64::rdi},
      {REG_RSI, MSHXCRASH_X86_64_RSI, "rsi", 4, &MShxcrash_x86_thread_state64::rsi},
      {REG_R8, MSHXCRASH_X86_64_R8, "r8", 8, &MShxcrash_x86_thread_state64::r8},
      {REG_R9, MSHXCRASH_X86_64_R9, "r9", 9, &MShxcrash_x86_thread_state64::r9},
      {REG_R10, MSHXCRASH_X86_64_R10, "r10", 10, &MShxcrash_x86_thread_state64::r10},
      {REG_R11, MSHXCRASH_X86_64_R11, "r11", 11, &MShxcrash_x86_thread_state64::r11},
      {REG_R12, MSHXCRASH_X86_64_R12, "r12", 12, &MShxcrash_x86_thread_state64::r12},
      {REG_R13, MSHXCRASH_X86_64_R13, "r13", 13, &MShxcrash_x86_thread_state64::r13},
      {REG_R14, MSHXCRASH_X86_64_R14, "r14", 14, &MShxcrash_x86_thread_state64::r14},
      {REG_R15, MSHXCRASH_X86_64_R15, "r15", 15, &MShxcrash_x86_thread_state64::r15},
      {REG_EFL, MSHXCRASH_X86_64_RFLAGS, "rflags", 49, &MShxcrash_x86_thread_state64::rflags},
  };
  mcontext_t context;
  std::memset(&context, 0, sizeof context);
  for (const Row& row : rows) {
    // Each value sets high bits (0x1111 << 48) plus a step of 0x1010 per slot. Any truncation or
    // swapped slot therefore shows up as a mismatch. For example, a slot of 2 yields
    // 0x1111000000002020.
    context.gregs[row.greg] = static_cast<greg_t>(0x1111000000000000u + 0x1010u * row.greg);
  }
  hxcrash_async_thread_state state;
  ASSERT_EQ(MShxcrash_async_thread_state_mcontext_init(&state, &context), hxcrash_error_none);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto expected = static_cast<std::uint64_t>(context.gregs[row.greg]);
    EXPECT_STREQ(MShxcrash_async_thread_state_get_reg_name(&state, row.id), row.name);
    // Checks the raw field and the id-based read separately, so a wrong id-to-field mapping cannot
    // hide behind a matching get_reg.
    EXPECT_EQ(state.x86_state.uts.ts64.*row.field, expected);
    EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&state, row.id), expected);
    std::uint64_t dwarf = 99;
    if (row.dwarf < 0) {
      EXPECT_FALSE(MShxcrash_async_thread_state_map_reg_to_dwarf(&state, row.id, &dwarf));
      continue;
    }
    ASSERT_TRUE(MShxcrash_async_thread_state_map_reg_to_dwarf(&state, row.id, &dwarf));
    EXPECT_EQ(dwarf, static_cast<std::uint64_t>(row.dwarf));
    hxcrash_regnum_t id = 99;
    // The round trip through DWARF must return the same id, so the two mapping tables have to stay
    // inverse for every row that has a number.
    ASSERT_TRUE(MShxcrash_async_thread_state_map_dwarf_to_reg(&state, dwarf, &id));
    EXPECT_EQ(id, row.id);
    // Setting by id writes the named field and nothing else.
    hxcrash_async_thread_state edited;
    MShxcrash_async_thread_state_copy(&edited, &state);
    // 0x5a5a fits in every 64-bit field, so a later mismatch points to a wrong field rather than
    // to truncation.
    MShxcrash_async_thread_state_set_reg(&edited, id, 0x5a5a);
    EXPECT_EQ(edited.x86_state.uts.ts64.*row.field, 0x5a5au);
    for (const Row& other : rows) {
      if (other.id == row.id) continue;
      // Every other field must equal the unedited record's value, so a set that wrote into a
      // neighbouring slot would fail here.
      EXPECT_EQ(edited.x86_state.uts.ts64.*other.field, state.x86_state.uts.ts64.*other.field) << other.name;
    }
  }
}

TEST(FrameCursorTest, ErrorTexts) {
  const std::vector<std::string> texts = {"No error",        "Unknown error",           "No frames are available",
                                          "Corrupted frame", "Operation not supported", "Invalid argument",
                                          "Internal error",  "Invalid register"};
  // Error codes 0 to 7 map in order to the eight texts.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(MSplframe_strerror(static_cast<MSplframe_error_t>(i)), texts[i]);
  }
  // Any code past the last known one falls back to a fixed text rather than indexing out of range.
  EXPECT_STREQ(MSplframe_strerror(static_cast<MSplframe_error_t>(8)), "Unhandled error code");
}

// Scripted readers: each answers from a table and counts its calls.
int gCalls[3];
// Globals steer the scripted readers: the IP the next frame gets, and whether it gets one at all.
// The fixture's SetUp resets them because they outlive each test.
std::uint64_t gNextIp = 0x2000;
bool gGiveIp = true;

template <int N, MSplframe_error_t Result>
MSplframe_error_t scripted(vx::task_t, MShxcrash_async_image_list*, const hxcrash_async_thread_state* current,
                           const hxcrash_async_thread_state* previous, hxcrash_async_thread_state* next) {
  gCalls[N] += 1;
  // A reader instantiated with a non-OK result returns it at once and leaves next untouched.
  if (Result != MSPLFRAME_OK) return Result;
  // Register id 0 is rip, and only the fixture's first frame has rip 0x5000. The cursor must
  // therefore pass a null previous state exactly when unwinding from the initial frame.
  EXPECT_EQ(previous == nullptr, MShxcrash_async_thread_state_get_reg(current, 0) == 0x5000);
  MShxcrash_async_thread_state_copy(next, current);
  // The next frame starts as a copy of the current one with nothing marked valid. Only the IP is
  // then set, so every other register reads as absent.
  MShxcrash_async_thread_state_clear_all_regs(next);
  if (gGiveIp) MShxcrash_async_thread_state_set_reg(next, MSHXCRASH_REG_IP, gNextIp);
  return MSPLFRAME_OK;
}

class FrameCursorScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls[0] = gCalls[1] = gCalls[2] = 0;
    gNextIp = 0x2000;
    gGiveIp = true;
    state_ = make(MShxcrash_CPU_TYPE_X86_64);
    MShxcrash_async_thread_state_set_reg(&state_, MSHXCRASH_REG_IP, 0x5000);
    // The cursor copies no more than it is given. Only the IP is valid here, which is why SP reads
    // as not supported in the first test.
    MSplframe_cursor_init(&cursor_, vx::mach_task_self(), &state_, nullptr);
  }
  void TearDown() override { MSplframe_cursor_free(&cursor_); }

  hxcrash_async_thread_state state_;
  MSplframe_cursor cursor_;
};

TEST_F(FrameCursorScriptTest, FirstStepYieldsTheInitialStateWithoutAskingReaders) {
  const MSplframe_cursor_frame_reader_t readers[] = {scripted<0, MSPLFRAME_OK>};
  // The first step reports the state the cursor was initialised with, so no reader is consulted.
  ASSERT_EQ(MSplframe_cursor_next_with_readers(&cursor_, readers, 1), MSPLFRAME_OK);
  EXPECT_EQ(gCalls[0], 0);
  std::uint64_t ip = 0;
  ASSERT_EQ(MSplframe_cursor_get_reg(&cursor_, MSHXCRASH_REG_IP, &ip), MSPLFRAME_OK);
  EXPECT_EQ(ip, 0x5000u);
  // RSP was never set on the initial state, so reading it through the cursor fails with not
  // supported rather than returning a stale value.
  EXPECT_EQ(MSplframe_cursor_get_reg(&cursor_, MSHXCRASH_REG_SP, &ip), MSPLFRAME_NOT_SUPPORTED);
  EXPECT_STREQ(MSplframe_cursor_get_regname(&cursor_, 2), "rsp");
  EXPECT_EQ(MSplframe_cursor_get_regcount(&cursor_), 21u);
  // An empty reader list is an invalid argument, even after a successful step.
  EXPECT_EQ(MSplframe_cursor_next_with_readers(&cursor_, readers, 0), MSPLFRAME_INVALID_ARG);
}

TEST_F(FrameCursorScriptTest, ReadersAreAskedInOrderUntilOneAnswers) {
  const MSplframe_cursor_frame_reader_t readers[] = {scripted<0, MSPLFRAME_NOT_SUPPORTED>, scripted<1, MSPLFRAME_OK>,
                                                     scripted<2, MSPLFRAME_OK>};
  ASSERT_EQ(MSplframe_cursor_next_with_readers(&cursor_, readers, 3), MSPLFRAME_OK);
  // The second step asks reader 0, which declines, then reader 1, which answers. The search stops
  // there, so reader 2 is never called and the depth becomes 2.
  ASSERT_EQ(MSplframe_cursor_next_with_readers(&cursor_, readers, 3), MSPLFRAME_OK);
  EXPECT_EQ(gCalls[0], 1);
  EXPECT_EQ(gCalls[1], 1);
  EXPECT_EQ(gCalls[2], 0);
  EXPECT_EQ(cursor_.depth, 2u);
  std::uint64_t ip = 0;
  MSplframe_cursor_get_reg(&cursor_, MSHXCRASH_REG_IP, &ip);
  EXPECT_EQ(ip, 0x2000u);

  const MSplframe_cursor_frame_reader_t failing[] = {scripted<0, MSPLFRAME_NOT_SUPPORTED>,
                                                     scripted<1, MSPLFRAME_BAD_FRAME>};
  // When every reader declines or fails, the last reader's error is returned and the depth stays
  // where it was.
  EXPECT_EQ(MSplframe_cursor_next_with_readers(&cursor_, failing, 2), MSPLFRAME_BAD_FRAME);
  EXPECT_EQ(cursor_.depth, 2u);
}

TEST_F(FrameCursorScriptTest, LowOrMissingInstructionPointersEndTheWalk) {
  const MSplframe_cursor_frame_reader_t readers[] = {scripted<0, MSPLFRAME_OK>};
  MSplframe_cursor_next_with_readers(&cursor_, readers, 1);
  // A frame whose IP is 0x1000 ends the walk with no_frame instead of being added, so the depth
  // stays at 1.
  gNextIp = 0x1000;
  EXPECT_EQ(MSplframe_cursor_next_with_readers(&cursor_, readers, 1), MSPLFRAME_NO_FRAME);
  EXPECT_EQ(cursor_.depth, 1u);
  gGiveIp = false;
  // A reader that answers OK but leaves no valid IP also ends the walk.
  EXPECT_EQ(MSplframe_cursor_next_with_readers(&cursor_, readers, 1), MSPLFRAME_NO_FRAME);
  gGiveIp = true;
  // 0x1001 passes the IP check, so the walk resumes after the two refused steps.
  gNextIp = 0x1001;
  EXPECT_EQ(MSplframe_cursor_next_with_readers(&cursor_, readers, 1), MSPLFRAME_OK);
  EXPECT_EQ(cursor_.depth, 2u);
}

// A reader's frame must move up the stack; otherwise the next reader is asked.
std::uint64_t gStepIp = 0;
std::uint64_t gStepSp = 0;  // 0: the frame has no stack pointer
std::uint64_t gStepFp = 0;  // 0: the frame has no frame pointer

// stepTo builds a frame from the gStep globals, setting SP and FP only when they are nonzero. This
// lets a case describe a frame that lacks them.
MSplframe_error_t stepTo(vx::task_t, MShxcrash_async_image_list*, const hxcrash_async_thread_state* current,
                         const hxcrash_async_thread_state*, hxcrash_async_thread_state* next) {
  gCalls[0] += 1;
  MShxcrash_async_thread_state_copy(next, current);
  MShxcrash_async_thread_state_clear_all_regs(next);
  MShxcrash_async_thread_state_set_reg(next, MSHXCRASH_REG_IP, gStepIp);
  if (gStepSp != 0) MShxcrash_async_thread_state_set_reg(next, MSHXCRASH_REG_SP, gStepSp);
  if (gStepFp != 0) MShxcrash_async_thread_state_set_reg(next, MSHXCRASH_REG_FP, gStepFp);
  return MSPLFRAME_OK;
}

// fallback always yields IP 0x7777 with no SP or FP. When it is the frame that gets reported, the
// first reader's frame was refused.
MSplframe_error_t fallback(vx::task_t, MShxcrash_async_image_list*, const hxcrash_async_thread_state* current,
                           const hxcrash_async_thread_state*, hxcrash_async_thread_state* next) {
  gCalls[1] += 1;
  MShxcrash_async_thread_state_copy(next, current);
  MShxcrash_async_thread_state_clear_all_regs(next);
  MShxcrash_async_thread_state_set_reg(next, MSHXCRASH_REG_IP, 0x7777);
  return MSPLFRAME_OK;
}

TEST(FrameCursorTest, FramesThatDoNotMoveUpTheStackAreRefused) {
  // The signal return trampoline as code the current frame stands on.
  static const std::uint8_t trampoline[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  // The same length as the trampoline but different in one byte, so the cursor must not treat it
  // as the trampoline.
  static const std::uint8_t other[] = {0x48, 0xc7, 0xc0, 0x3c, 0x00, 0x00, 0x00, 0x0f, 0x05};
  const auto atTrampoline = reinterpret_cast<std::uint64_t>(trampoline);
  const auto atOther = reinterpret_cast<std::uint64_t>(other);
  struct Case {
    const char* name;
    std::uint64_t ip, sp, fp;  // the current frame (sp, fp 0: absent)
    std::uint64_t nextIp, nextSp, nextFp;
    bool accepted;  // the first reader's frame is taken
  };
  // A frame is refused when its SP is not above the current SP, or when both its IP and FP equal
  // the current ones. With no SP on either side, a new IP or FP is enough. A lower SP is accepted
  // only when the current IP points at the trampoline bytes.
  const Case cases[] = {
      {"higher stack pointer", 0x5000, 0x8000, 0, 0x6000, 0x8008, 0, true},
      {"same stack pointer", 0x5000, 0x8000, 0, 0x6000, 0x8000, 0, false},
      {"lower stack pointer", 0x5000, 0x8000, 0, 0x6000, 0x7ff8, 0, false},
      {"the same frame again", 0x5000, 0x8000, 0x9000, 0x5000, 0x8000, 0x9000, false},
      {"same frame without a stack pointer", 0x5000, 0, 0x9000, 0x5000, 0, 0x9000, false},
      {"same instruction, higher frame", 0x5000, 0x8000, 0x9000, 0x5000, 0x8100, 0x9100, true},
      {"no stack pointer to compare", 0x5000, 0, 0x9000, 0x6000, 0, 0x9100, true},
      {"lower stack pointer above the trampoline", atTrampoline, 0x8000, 0, 0x6000, 0x100, 0, true},
      {"lower stack pointer above other code", atOther, 0x8000, 0, 0x6000, 0x100, 0, false},
  };
  // Listing fallback second is what turns a refusal into a visible 0x7777 frame instead of an
  // error.
  const MSplframe_cursor_frame_reader_t readers[] = {stepTo, fallback};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hxcrash_async_thread_state state = make(MShxcrash_CPU_TYPE_X86_64);
    MShxcrash_async_thread_state_set_reg(&state, MSHXCRASH_REG_IP, c.ip);
    if (c.sp != 0) MShxcrash_async_thread_state_set_reg(&state, MSHXCRASH_REG_SP, c.sp);
    if (c.fp != 0) MShxcrash_async_thread_state_set_reg(&state, MSHXCRASH_REG_FP, c.fp);
    gStepIp = c.nextIp;
    gStepSp = c.nextSp;
    gStepFp = c.nextFp;
    gCalls[0] = gCalls[1] = 0;
    MSplframe_cursor cursor;
    MSplframe_cursor_init(&cursor, vx::mach_task_self(), &state, nullptr);
    // The first step only yields the initial state, so the second step is the one that tests the
    // case.
    ASSERT_EQ(MSplframe_cursor_next_with_readers(&cursor, readers, 2), MSPLFRAME_OK);
    ASSERT_EQ(MSplframe_cursor_next_with_readers(&cursor, readers, 2), MSPLFRAME_OK);
    std::uint64_t ip = 0;
    MSplframe_cursor_get_reg(&cursor, MSHXCRASH_REG_IP, &ip);
    EXPECT_EQ(ip, c.accepted ? c.nextIp : 0x7777u);
    // fallback is called exactly when stepTo's frame was refused, and never otherwise.
    EXPECT_EQ(gCalls[1], c.accepted ? 0 : 1);
    // With no reader left the walk ends as a corrupted frame, where it was.
    MSplframe_cursor_free(&cursor);
    // Repeats each refused case with stepTo as the only reader.
    if (!c.accepted) {
      MSplframe_cursor_init(&cursor, vx::mach_task_self(), &state, nullptr);
      MSplframe_cursor_next_with_readers(&cursor, readers, 1);
      EXPECT_EQ(MSplframe_cursor_next_with_readers(&cursor, readers, 1), MSPLFRAME_BAD_FRAME);
      EXPECT_EQ(cursor.depth, 1u);
      MSplframe_cursor_free(&cursor);
    }
  }
}

// Cursor init adds one user reference to the task, and free must drop it. The counts are compared
// against a baseline taken before init, not against fixed numbers.
TEST(FrameCursorTest, CursorHoldsOneTaskReferenceUntilFreed) {
  const std::int32_t before = vx::task_self_user_references();
  hxcrash_async_thread_state state = make(MShxcrash_CPU_TYPE_X86_64);
  MSplframe_cursor cursor;
  MSplframe_cursor_init(&cursor, vx::mach_task_self(), &state, nullptr);
  EXPECT_EQ(vx::task_self_user_references(), before + 1);
  MSplframe_cursor_free(&cursor);
  EXPECT_EQ(vx::task_self_user_references(), before);
}

// With a null image list, the compact unwind reader answers not supported instead of failing, so
// the cursor can go on to the next reader.
TEST(FrameCursorTest, CompactUnwindAnswersNotSupportedOnElfImages) {
  hxcrash_async_thread_state state = make(MShxcrash_CPU_TYPE_X86_64);
  hxcrash_async_thread_state next;
  EXPECT_EQ(MSplframe_cursor_read_compact_unwind(vx::mach_task_self(), nullptr, &state, nullptr, &next),
            MSPLFRAME_NOT_SUPPORTED);
}

TEST(FramePointerReaderTest, FollowsTheSavedChainAndChecksItsDirection) {
  // Models a saved frame at frames[0]. Word 0 is the caller's FP (pointing at frames[2]), and word
  // 1 is the return address 0x401111.
  std::uint64_t frames[4] = {0, 0x401111, 0, 0x402222};
  frames[0] = reinterpret_cast<std::uint64_t>(&frames[2]);
  hxcrash_async_thread_state current = make(MShxcrash_CPU_TYPE_X86_64);
  MShxcrash_async_thread_state_set_reg(&current, MSHXCRASH_REG_FP, reinterpret_cast<std::uint64_t>(frames));
  MShxcrash_async_thread_state_set_reg(&current, MSHXCRASH_REG_SP, 0x1234);
  hxcrash_async_thread_state next;
  ASSERT_EQ(MSplframe_cursor_read_frame_ptr(vx::mach_task_self(), nullptr, &current, nullptr, &next), MSPLFRAME_OK);
  // The reader yields only IP and FP. The current SP of 0x1234 is not carried over, because the
  // next frame starts with every register cleared.
  EXPECT_EQ(next.valid_regs, (1u << MSHXCRASH_REG_IP) | (1u << MSHXCRASH_REG_FP));
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&next, MSHXCRASH_REG_IP), 0x401111u);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&next, MSHXCRASH_REG_FP), reinterpret_cast<std::uint64_t>(&frames[2]));

  // The previous frame's pointer above the current one: the stack grows the wrong way.
  hxcrash_async_thread_state previous = make(MShxcrash_CPU_TYPE_X86_64);
  // The previous FP at &frames[2] lies above the current FP at frames, while the stack grows down.
  // The reader refuses this as a corrupted frame.
  MShxcrash_async_thread_state_set_reg(&previous, MSHXCRASH_REG_FP, reinterpret_cast<std::uint64_t>(&frames[2]));
  EXPECT_EQ(MSplframe_cursor_read_frame_ptr(vx::mach_task_self(), nullptr, &current, &previous, &next),
            MSPLFRAME_BAD_FRAME);
  MShxcrash_async_thread_state_set_reg(&previous, MSHXCRASH_REG_FP, reinterpret_cast<std::uint64_t>(frames));
  // A previous FP equal to the current one is accepted, so only a strictly wrong direction is
  // refused.
  EXPECT_EQ(MSplframe_cursor_read_frame_ptr(vx::mach_task_self(), nullptr, &current, &previous, &next), MSPLFRAME_OK);

  // An FP of zero marks the end of the chain (no_frame), not a corruption.
  MShxcrash_async_thread_state_set_reg(&current, MSHXCRASH_REG_FP, 0);
  EXPECT_EQ(MSplframe_cursor_read_frame_ptr(vx::mach_task_self(), nullptr, &current, nullptr, &next),
            MSPLFRAME_NO_FRAME);
  // An FP of 0x10 is nonzero but cannot be read as a frame, so it yields bad_frame rather than
  // no_frame.
  MShxcrash_async_thread_state_set_reg(&current, MSHXCRASH_REG_FP, 0x10);
  EXPECT_EQ(MSplframe_cursor_read_frame_ptr(vx::mach_task_self(), nullptr, &current, nullptr, &next),
            MSPLFRAME_BAD_FRAME);
  // An FP with no valid bit is refused as bad_frame even though its stored value is still 0x10.
  MShxcrash_async_thread_state_clear_reg(&current, MSHXCRASH_REG_FP);
  EXPECT_EQ(MSplframe_cursor_read_frame_ptr(vx::mach_task_self(), nullptr, &current, nullptr, &next),
            MSPLFRAME_BAD_FRAME);
}

TEST(FramePointerReaderTest, ThirtyTwoBitFramesReadTwoFourByteWords) {
  // A page below 4 GiB, so its address fits a 32-bit frame pointer.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* words = static_cast<std::uint32_t*>(page);
  words[0] = 0x0badf00d;
  words[1] = 0x08041234;
  // words[2] is never read. If it showed up in the result, the reader would be using 8-byte words.
  words[2] = 0xffffffff;
  hxcrash_async_thread_state current = make(MShxcrash_CPU_TYPE_X86);
  MShxcrash_async_thread_state_set_reg(&current, MSHXCRASH_REG_FP, reinterpret_cast<std::uint64_t>(page));
  hxcrash_async_thread_state next;
  // For the 32-bit CPU the reader takes word 0 as the next FP and word 1 as the IP, each 4 bytes
  // wide.
  ASSERT_EQ(MSplframe_cursor_read_frame_ptr(vx::mach_task_self(), nullptr, &current, nullptr, &next), MSPLFRAME_OK);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&next, MSHXCRASH_REG_FP), 0x0badf00du);
  EXPECT_EQ(MShxcrash_async_thread_state_get_reg(&next, MSHXCRASH_REG_IP), 0x08041234u);
  munmap(page, 4096);
}

TEST(DwarfFrameReaderTest, FramesWithoutAnImageOrInstructionPointerAreRefused) {
  MShxcrash_async_image_list images;
  // The image list is built for this process's own task and freed at the end of the test.
  MShxcrash_nasync_image_list_init(&images, vx::mach_task_self());
  hxcrash_async_thread_state current = make(MShxcrash_CPU_TYPE_X86_64);
  hxcrash_async_thread_state next;
  // With no valid IP, the DWARF reader refuses the frame as bad_frame.
  EXPECT_EQ(MSplframe_cursor_read_dwarf_unwind(vx::mach_task_self(), &images, &current, nullptr, &next),
            MSPLFRAME_BAD_FRAME);
  // Once an IP of 0x10 is set, the answer changes to not supported, which lets the cursor try
  // other readers.
  MShxcrash_async_thread_state_set_reg(&current, MSHXCRASH_REG_IP, 0x10);
  EXPECT_EQ(MSplframe_cursor_read_dwarf_unwind(vx::mach_task_self(), &images, &current, nullptr, &next),
            MSPLFRAME_NOT_SUPPORTED);
  MShxcrash_nasync_image_list_free(&images);
}

}  // namespace
