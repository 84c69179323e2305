// The rule table that a DWARF CFA program builds (the canonical frame address rule and one
// rule per saved register, with the DW_CFA_remember_state stack), the evaluator of CFA
// programs and the step that applies a table to a register state to give the caller's
// registers. Templates over the target's unsigned and signed machine words (arithmetic wraps at
// that width) and, for the program, over the memory-access type of HXCrashAsyncDwarfPrimitives.h.
//
// Safe at crash time: fixed-capacity tables on the caller's stack (6 levels, 100 register
// entries, 14 buckets per level), bounded reads; no allocation, no locks. Failures return
// hxcrash_error_t and are logged.
#pragma once

#include "crash-engine/dwarf/HXCrashAsyncDwarfCIE.h"
#include "crash-engine/dwarf/DwarfExpression.h"
#include "crash-engine/dwarf/DwarfWalkCache.h"
#include "crash-engine/thread/ThreadState.h"

namespace hxcrash::MS::async {

// How apply_state finds the canonical frame address. UNDEFINED makes apply_state fail. EXPRESSION
// evaluates the bytes at expression_address. The two register kinds are computed alike: the stored
// offset is added to the register at word width. A negative signed offset stored as its
// two's-complement word therefore subtracts. For example, -16 on a 64-bit target is stored as
// 0xfffffffffffffff0, and with a register value of 0x7ff0 the CFA is 0x7fe0.
enum dwarf_cfa_state_cfa_type : std::uint8_t {
  DWARF_CFA_STATE_CFA_TYPE_UNDEFINED = 0,
  DWARF_CFA_STATE_CFA_TYPE_EXPRESSION = 1,
  DWARF_CFA_STATE_CFA_TYPE_REGISTER = 2,
  DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED = 3,
};

// What a rule entry's value means. OFFSET and VAL_OFFSET hold an already-scaled offset from the
// CFA. REGISTER holds the source DWARF register number. Both expression kinds hold the task
// address of the ULEB128 length that precedes the expression bytes. SAME_VALUE stores 0. A
// register with no entry has no rule, and apply_state writes nothing for it.
enum hxcrash_dwarf_cfa_reg_rule_t : std::uint8_t {
  HXCRASH_DWARF_CFA_REG_RULE_OFFSET = 0,
  HXCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET = 1,
  HXCRASH_DWARF_CFA_REG_RULE_REGISTER = 2,
  HXCRASH_DWARF_CFA_REG_RULE_EXPRESSION = 3,
  HXCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION = 4,
  HXCRASH_DWARF_CFA_REG_RULE_SAME_VALUE = 5,
};

// ULEB128 register numbers are read as 64-bit values. Any above this limit are rejected so that
// they fit the 32-bit regnum fields without truncation.
inline constexpr std::uint64_t DWARF_CFA_STATE_REGNUM_MAX = 0xffffffffu;

// Fields not used by the chosen cfa_type are stored as zero by every setter.
template <typename machine_ptr>
struct dwarf_cfa_rule {
  dwarf_cfa_state_cfa_type cfa_type;
  std::uint32_t reg_num;             // register types
  machine_ptr offset;                // register types; the signed type reads it as signed
  std::uint64_t expression_address;  // expression type: task address of the expression bytes
  std::uint64_t expression_length;
};

// Declared ahead so that dwarf_cfa_state can make the iterator a friend that walks its private
// chains.
template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state_iterator;

// Instructions one CFA program may execute before it fails.
inline constexpr std::size_t HXCRASH_DWARF_CFA_PROGRAM_MAX_STEPS = 65536;

// One pool of entries is shared by all levels. Each level has its own CFA rule, rule count and
// bucket heads. A rule is chained into bucket regnum % kBuckets by 8-bit indexes into entries_.
// Only the level at table_depth_ is read or written, so remembered levels stay frozen until
// pop_state makes them current again.
template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state {
 public:
  // Level 0 is the working row, and levels 1 to 5 hold DW_CFA_remember_state copies.
  static constexpr std::uint8_t kLevels = 6;
  // Shared by all levels together, so a level copied by push_state consumes entries as well.
  static constexpr std::uint8_t kEntries = 100;
  static constexpr std::uint8_t kBuckets = 14;
  // Marks the end of a chain or of the free list. Entry indexes stop at 99, so this value never
  // names a real entry.
  static constexpr std::uint8_t kEnd = 255;

  // Built once per frame: entries are handed out from never_used_ on and only released ones go
  // to the free list, and levels above 0 are cleared when pushed, so nothing else is set up.
  dwarf_cfa_state() {
    free_list_ = kEnd;
    never_used_ = 0;
    table_depth_ = 0;
    // Only level 0's bucket heads are set here; the arrays for higher levels hold nothing
    // meaningful until push_state resets them.
    reset_level(0);
  }

  // Sets (or replaces) the register's rule on the current level; false when no entry is free.
  bool set_register(std::uint32_t regnum, hxcrash_dwarf_cfa_reg_rule_t rule, machine_ptr value) {
    // link points at the slot that holds the next index, not at an entry. When the register is
    // absent, the loop leaves link at the chain's final next field (or at the empty bucket head),
    // so the new entry is appended there. Each chain therefore keeps insertion order.
    std::uint8_t* link = &buckets_[table_depth_][regnum % kBuckets];
    while (*link != kEnd) {
      entry& e = entries_[*link];
      // A replaced rule keeps its place in the chain and does not change the level's count.
      if (e.regnum == regnum) {
        e.rule = rule;
        e.value = value;
        return true;
      }
      link = &e.next;
    }
    std::uint8_t index = kEnd;
    // Released entries are reused first, last released first. Only after that are indexes that
    // were never handed out consumed. For example, the first rule of a fresh table takes index 0
    // and never_used_ becomes 1.
    if (free_list_ != kEnd) {
      index = free_list_;
      free_list_ = entries_[index].next;
    } else if (never_used_ < kEntries) {
      index = never_used_++;
    } else {
      return false;
    }
    // The new entry becomes the chain's tail, so its next must be kEnd.
    entries_[index] = entry{value, regnum, rule, kEnd};
    *link = index;
    register_count_[table_depth_] += 1;
    return true;
  }

  // Looks only at the current level. When there is no rule, it returns false and leaves *rule and
  // *value untouched.
  bool get_register_rule(std::uint32_t regnum, hxcrash_dwarf_cfa_reg_rule_t* rule, machine_ptr* value) const {
    for (std::uint8_t i = buckets_[table_depth_][regnum % kBuckets]; i != kEnd; i = entries_[i].next) {
      if (entries_[i].regnum == regnum) {
        *rule = entries_[i].rule;
        *value = entries_[i].value;
        return true;
      }
    }
    return false;
  }

  // Unlinks the rule from the current level's chain and pushes its index onto the free list.
  // Removing a register that has no rule does nothing, so DW_CFA_undefined on such a register is
  // harmless.
  void remove_register(std::uint32_t regnum) {
    std::uint8_t* link = &buckets_[table_depth_][regnum % kBuckets];
    while (*link != kEnd) {
      const std::uint8_t index = *link;
      if (entries_[index].regnum == regnum) {
        *link = entries_[index].next;
        entries_[index].next = free_list_;
        free_list_ = index;
        register_count_[table_depth_] -= 1;
        return;
      }
      link = &entries_[index].next;
    }
  }

  std::uint8_t get_register_count() const { return register_count_[table_depth_]; }

  // Replaces the current level's whole CFA rule, clearing any expression fields left from an
  // earlier DW_CFA_def_cfa_expression.
  void set_cfa_register(std::uint32_t regnum, machine_ptr offset) {
    cfa_[table_depth_] = dwarf_cfa_rule<machine_ptr>{DWARF_CFA_STATE_CFA_TYPE_REGISTER, regnum, offset, 0, 0};
  }
  // The signed offset is kept as its unsigned word, and apply_state's word-width addition gives
  // the signed result. For example, -8 on a 64-bit target is stored as 0xfffffffffffffff8.
  void set_cfa_register_signed(std::uint32_t regnum, machine_ptr_s offset) {
    cfa_[table_depth_] = dwarf_cfa_rule<machine_ptr>{DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED, regnum,
                                                     static_cast<machine_ptr>(offset), 0, 0};
  }
  // Unlike register-rule expressions, address here points at the expression bytes themselves,
  // because eval_program reads the length before taking the position.
  void set_cfa_expression(std::uint64_t address, std::uint64_t length) {
    cfa_[table_depth_] = dwarf_cfa_rule<machine_ptr>{DWARF_CFA_STATE_CFA_TYPE_EXPRESSION, 0, 0, address, length};
  }
  dwarf_cfa_rule<machine_ptr> get_cfa_rule() const { return cfa_[table_depth_]; }

  // Remembers the current level: the new level starts as a copy of it. False when five levels
  // are already remembered or the entries run out.
  bool push_state() {
    // A push from depth 5 would need level 6, which does not exist, so at most five states are
    // remembered at once.
    if (table_depth_ + 1 >= kLevels) return false;
    // Free entries are the never-handed-out ones plus the free-list length. kEntries is 100, so
    // the count fits 8 bits.
    std::uint8_t freeCount = static_cast<std::uint8_t>(kEntries - never_used_);
    for (std::uint8_t i = free_list_; i != kEnd; i = entries_[i].next) ++freeCount;
    // Checked before any copying so that set_register cannot fail halfway and leave a partly built
    // level. For example, with 98 indexes handed out and one on the free list there are 3 free
    // entries, and a level holding 4 rules cannot be pushed.
    if (freeCount < register_count_[table_depth_]) return false;
    const std::uint8_t from = table_depth_;
    const std::uint8_t to = static_cast<std::uint8_t>(from + 1);
    // The target level may still hold heads and a count from an earlier push, so it is cleared
    // before the copy.
    reset_level(to);
    cfa_[to] = cfa_[from];
    // The depth is raised before copying because set_register writes into the current level. The
    // source chains are only read, so iterating them while new entries are linked into the new
    // level is sound.
    table_depth_ = to;
    for (std::uint8_t bucket = 0; bucket < kBuckets; ++bucket) {
      for (std::uint8_t i = buckets_[from][bucket]; i != kEnd; i = entries_[i].next) {
        // Copying bucket by bucket in chain order gives each new chain the same order as its
        // source.
        set_register(entries_[i].regnum, entries_[i].rule, entries_[i].value);
      }
    }
    return true;
  }

  // Only lowers the depth. The popped level's entries are not returned to the free list, and the
  // lower level's chains, untouched since the push, are current again. Fails on an empty stack.
  bool pop_state() {
    if (table_depth_ == 0) return false;
    table_depth_ -= 1;
    return true;
  }

  std::uint8_t depth() const { return table_depth_; }

  // Runs the CFA program at [base + offset, + length) of mem, applying the rows up to pc (every
  // row when pc is 0), from initial_location on. reader may be null. More than
  // HXCRASH_DWARF_CFA_PROGRAM_MAX_STEPS instructions fail with invalid_argument, and so does an
  // exhausted walk budget (walk_steps, when given, loses one per instruction).
  // location_moved (may be null) tells whether an instruction changed the location, i.e.
  // whether the result can depend on pc.
  template <typename Memory>
  hxcrash_error_t eval_program(const Memory& mem, machine_ptr pc, machine_ptr initial_location,
                               const hxcrash_async_dwarf_cie_info* cie, const gnu_ehptr_reader<machine_ptr>* reader,
                               const MShxcrash_async_byteorder* byteorder, hxcrash_vm_address_t base,
                               hxcrash_vm_off_t offset, hxcrash_vm_off_t length, std::uint64_t* walk_steps = nullptr,
                               bool* location_moved = nullptr);

  // Computes the caller's registers from this table and the current frame's registers. window
  // (may be null) serves the saved registers' words and is refilled as needed; walk_steps (may
  // be null) is the walk budget the rule expressions draw on; expressions that lie inside
  // section (may be null: the call-frame section, readable in place) are read there.
  hxcrash_error_t apply_state(vx::task_t task, const hxcrash_async_dwarf_cie_info* cie,
                              const hxcrash_async_thread_state* thread_state,
                              const MShxcrash_async_byteorder* byteorder, hxcrash_async_thread_state* new_thread_state,
                              hxcrash_dwarf_stack_window* window = nullptr, std::uint64_t* walk_steps = nullptr,
                              const buffer_memory* section = nullptr) const;

  // Keeps the base level's rules in out when the table can be rebuilt from them exactly (one
  // level, no released or dropped entries, few rules); false otherwise.
  bool save_rules(hxcrash_dwarf_cie_rules* out) const {
    // Saving is allowed only when the table is at depth 0, no entry was ever released, and every
    // handed-out entry belongs to level 0, which rules out an earlier push. The rules must also
    // fit the 24 slots. Under these conditions a fresh table fed the rules in iteration order
    // rebuilds the same chains.
    if (table_depth_ != 0 || free_list_ != kEnd || never_used_ != register_count_[0] ||
        register_count_[0] > hxcrash_dwarf_cie_rules::kRules) {
      return false;
    }
    const dwarf_cfa_rule<machine_ptr>& cfa = cfa_[0];
    out->cfa_type = cfa.cfa_type;
    out->cfa_reg = cfa.reg_num;
    // The offset word is widened to 64 bits here and narrowed back to the word width by
    // load_rules, so it round-trips unchanged.
    out->cfa_offset = cfa.offset;
    out->cfa_expression_address = cfa.expression_address;
    out->cfa_expression_length = cfa.expression_length;
    out->count = 0;
    // Stored in iterator order, so the rebuilt table's chains, the iterator and eval_program's
    // snapshot all see the same sequence.
    for (std::uint8_t bucket = 0; bucket < kBuckets; ++bucket) {
      for (std::uint8_t i = buckets_[0][bucket]; i != kEnd; i = entries_[i].next) {
        out->rules[out->count++] =
            hxcrash_dwarf_cie_rules::rule{entries_[i].value, entries_[i].regnum, entries_[i].rule};
      }
    }
    return true;
  }

  // Rebuilds, in a table just constructed, the rules save_rules kept.
  void load_rules(const hxcrash_dwarf_cie_rules& rules) {
    // Expects a freshly constructed table at depth 0. A saved set never holds more than 24 rules,
    // fewer than kEntries, so the set_register calls always find a free entry.
    cfa_[0] = dwarf_cfa_rule<machine_ptr>{static_cast<dwarf_cfa_state_cfa_type>(rules.cfa_type), rules.cfa_reg,
                                          static_cast<machine_ptr>(rules.cfa_offset), rules.cfa_expression_address,
                                          rules.cfa_expression_length};
    for (std::uint8_t i = 0; i < rules.count; ++i) {
      set_register(rules.rules[i].regnum, static_cast<hxcrash_dwarf_cfa_reg_rule_t>(rules.rules[i].kind),
                   static_cast<machine_ptr>(rules.rules[i].value));
    }
  }

 private:
  friend class dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s>;

  // next links the chain while the entry is in a bucket, and links the free list after
  // remove_register releases it.
  struct entry {
    machine_ptr value;
    std::uint32_t regnum;
    hxcrash_dwarf_cfa_reg_rule_t rule;
    std::uint8_t next;
  };

  // Clears only the level's CFA rule, count and bucket heads. Entries that were chained from it
  // are neither touched nor released.
  void reset_level(std::uint8_t level) {
    cfa_[level] = dwarf_cfa_rule<machine_ptr>{DWARF_CFA_STATE_CFA_TYPE_UNDEFINED, 0, 0, 0, 0};
    register_count_[level] = 0;
    for (std::uint8_t b = 0; b < kBuckets; ++b) buckets_[level][b] = kEnd;
  }

  dwarf_cfa_rule<machine_ptr> cfa_[kLevels];
  // The number of rules chained on each level. save_rules compares level 0's count against
  // never_used_ to detect entries held elsewhere.
  std::uint8_t register_count_[kLevels];
  std::uint8_t buckets_[kLevels][kBuckets];
  std::uint8_t table_depth_;
  // Head of the LIFO list of released entry indexes, or kEnd when the list is empty.
  std::uint8_t free_list_;
  // Entries at this index and above have never been handed out.
  std::uint8_t never_used_;
  entry entries_[kEntries];
};

// Visits the current level's rules: buckets 0 to 13, each chain in insertion order.
template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state_iterator {
 public:
  // Holds only a pointer to the table. The table must outlive the iterator and must not change
  // while it is in use.
  explicit dwarf_cfa_state_iterator(const dwarf_cfa_state<machine_ptr, machine_ptr_s>* state) : state_(state) {}

  // On the first call entry_ is kEnd, so nothing is followed and the first non-empty bucket head
  // is taken. Later calls follow next and move on to the next bucket when a chain ends. For
  // example, if only bucket 1 holds [a, b], the calls return a, then b, then false. Every call
  // after that also returns false, because bucket_ stays at 14.
  bool next(std::uint32_t* regnum, hxcrash_dwarf_cfa_reg_rule_t* rule, machine_ptr* value) {
    using table = dwarf_cfa_state<machine_ptr, machine_ptr_s>;
    if (entry_ != table::kEnd) entry_ = state_->entries_[entry_].next;
    while (entry_ == table::kEnd) {
      if (bucket_ >= table::kBuckets) return false;
      entry_ = state_->buckets_[state_->table_depth_][bucket_++];
    }
    const auto& e = state_->entries_[entry_];
    *regnum = e.regnum;
    *rule = e.rule;
    *value = e.value;
    return true;
  }

 private:
  std::uint8_t bucket_ = 0;
  std::uint8_t entry_ = 255;
  const dwarf_cfa_state<machine_ptr, machine_ptr_s>* state_;
};

// Snapshots the rules present on entry, then decodes one opcode per loop pass. Opcodes whose top
// two bits are set are the three compact forms with a 6-bit operand, and all others are matched as
// whole bytes. Every change goes to the table's current level.
template <typename machine_ptr, typename machine_ptr_s>
template <typename Memory>
hxcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::eval_program(
    const Memory& mem, machine_ptr pc, machine_ptr initial_location, const hxcrash_async_dwarf_cie_info* cie,
    const gnu_ehptr_reader<machine_ptr>* reader, const MShxcrash_async_byteorder* byteorder, hxcrash_vm_address_t base,
    hxcrash_vm_off_t offset, hxcrash_vm_off_t length, std::uint64_t* walk_steps, bool* location_moved) {
  // Cleared first, so a program that fails or never advances reports false.
  if (location_moved != nullptr) *location_moved = false;
  // The rules in force before the program: what DW_CFA_restore goes back to. A plain list (the
  // CIE's few rules, at most kEntries): building a whole table per program cost more than the
  // program.
  struct initial_rule {
    std::uint32_t regnum;
    hxcrash_dwarf_cfa_reg_rule_t rule;
    machine_ptr value;
  };
  // The snapshot holds whatever rules the table contains at the call. Later instructions change
  // the table, so DW_CFA_restore needs this copy to know the earlier rules.
  initial_rule initialRules[kEntries];
  std::size_t initialCount = 0;
  {
    dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
    std::uint32_t regnum = 0;
    hxcrash_dwarf_cfa_reg_rule_t rule{};
    machine_ptr value = 0;
    while (it.next(&regnum, &rule, &value)) {
      if (initialCount == kEntries) {
        MSHXCF_DEBUG("Hit register allocation limit while saving initial state");
        return hxcrash_error_no_memory;
      }
      initialRules[initialCount++] = initial_rule{regnum, rule, value};
    }
  }

  // A reader built only from the byte order. It is used when the caller gives none, so set_loc
  // operands are then read with DW_EH_PE_absptr.
  const gnu_ehptr_reader<machine_ptr> absolute(byteorder);
  std::uint8_t setLocEncoding = DW_EH_PE_absptr;
  // The CIE's augmentation pointer encoding is used only when a reader is supplied, because
  // relative encodings need the bases that such a reader holds.
  if (cie->has_eh_augmentation && reader != nullptr && cie->eh_augmentation.has_pointer_encoding) {
    setLocEncoding = cie->eh_augmentation.pointer_encoding;
  }
  const gnu_ehptr_reader<machine_ptr>* pointerReader = reader != nullptr ? reader : &absolute;

  // Only the overflow check matters here; the sum itself is discarded.
  if (!MShxcrash_async_address_apply_offset(base, offset, nullptr)) {
    MSHXCF_DEBUG("Offset overflows base address");
    return hxcrash_error_invalid_argument;
  }
  dwarf_opstream<Memory> stream;
  hxcrash_error_t err = stream.init(&mem, byteorder, base, offset, length);
  if (err != hxcrash_error_none) return err;

  // Location deltas are multiplied by this factor at word width. For example, a delta of 3 with a
  // code alignment factor of 4 moves the location by 12.
  const machine_ptr caf = static_cast<machine_ptr>(cie->code_alignment_factor);
  // Factored offsets wrap at the word width instead of overflowing a signed product.
  const std::uint64_t daf = static_cast<std::uint64_t>(cie->data_alignment_factor);
  // The data alignment factor is taken as its 64-bit two's-complement word, so signed factors
  // multiply correctly modulo 2^64. For example, with a factor of -8, a ULEB of 2 gives -16 as the
  // word, and an SLEB of -2 gives 16.
  auto scaled = [daf](std::uint64_t factor) { return static_cast<machine_ptr>(factor * daf); };
  // The address at which the current row starts. It is compared with pc before each instruction.
  machine_ptr location = initial_location;

// Failed LEB128 reads become invalid_argument, while fixed-size reads pass the stream's own error
// through.
#define HXC_ULEB(v)                                                \
  do {                                                             \
    if ((err = stream.read_uleb128(&(v))) != hxcrash_error_none) { \
      MSHXCF_DEBUG("Read of ULEB128 value failed");                \
      return hxcrash_error_invalid_argument;                       \
    }                                                              \
  } while (0)
#define HXC_SLEB(v)                                                \
  do {                                                             \
    if ((err = stream.read_sleb128(&(v))) != hxcrash_error_none) { \
      MSHXCF_DEBUG("Read of SLEB128 value failed");                \
      return hxcrash_error_invalid_argument;                       \
    }                                                              \
  } while (0)
#define HXC_FIXED(type, v)                                                                \
  do {                                                                                    \
    if ((err = stream.template read_fixed<type>(&(v))) != hxcrash_error_none) return err; \
  } while (0)
#define HXC_REGNUM(r)                                                                                              \
  do {                                                                                                             \
    if ((r) > DWARF_CFA_STATE_REGNUM_MAX) {                                                                        \
      MSHXCF_DEBUG("Register number %llu exceeds DWARF_CFA_STATE_REGNUM_MAX", static_cast<unsigned long long>(r)); \
      return hxcrash_error_not_supported;                                                                          \
    }                                                                                                              \
  } while (0)
// Checks the register number, then stores the rule. A full entry pool ends the program with
// no_memory.
#define HXC_SET(r, kind, v)                                                                \
  do {                                                                                     \
    HXC_REGNUM(r);                                                                         \
    if (!set_register(static_cast<std::uint32_t>(r), kind, static_cast<machine_ptr>(v))) { \
      MSHXCF_DEBUG("Exhausted available register slots while evaluating CFA opcodes");     \
      return hxcrash_error_no_memory;                                                      \
    }                                                                                      \
  } while (0)

  // HXC_REGNUM and HXC_SET return from this lambda, not from eval_program, so each caller passes
  // the error on. A register with a snapshot rule gets that rule back; any other register loses
  // its rule. For example, if the snapshot held an offset rule of -16 for register 6 and the
  // program changed it, a restore of register 6 brings back -16.
  auto restore = [&](std::uint64_t regnum) -> hxcrash_error_t {
    HXC_REGNUM(regnum);
    for (std::size_t i = 0; i < initialCount; ++i) {
      if (initialRules[i].regnum == regnum) {
        HXC_SET(regnum, initialRules[i].rule, initialRules[i].value);
        return hxcrash_error_none;
      }
    }
    remove_register(static_cast<std::uint32_t>(regnum));
    return hxcrash_error_none;
  };

  // The expression's bytes follow its ULEB128 length at the current position.
  auto expressionAt = [&](hxcrash_vm_address_t* address, const char* rangeText) -> hxcrash_error_t {
    const hxcrash_vm_off_t relative = stream.position();
    if (relative < 0) {
      MSHXCF_DEBUG("%s", rangeText);
      return hxcrash_error_not_supported;
    }
    if (!MShxcrash_async_address_apply_offset(stream.start_address(), relative, address)) {
      MSHXCF_DEBUG("Offset overflows base address");
      return hxcrash_error_invalid_argument;
    }
    return hxcrash_error_none;
  };
  auto skipExpression = [&](std::uint64_t exprLength) {
    if (exprLength <= stream.remaining()) stream.skip(static_cast<hxcrash_vm_off_t>(exprLength));
  };

  // Every instruction moves forward, so a program ends with its bytes; the budget also bounds
  // the time a huge (damaged) program can take at crash time.
  std::size_t steps = 0;
  while (true) {
    // A row applies until the next row's start passes pc, so the loop stops before the first
    // instruction that follows such an advance. For example, with pc 0x1008 and location 0x1000,
    // an advance of 4 (to 0x1004) keeps going, and a later advance of 8 (to 0x100c) stops the
    // program there. With pc 0, the whole program runs.
    if (pc != 0 && location > pc) break;
    if (stream.at_end()) break;
    // The per-program limit is checked before the walk-wide budget is drawn on.
    if (++steps > HXCRASH_DWARF_CFA_PROGRAM_MAX_STEPS) {
      MSHXCF_DEBUG("CFA program did not finish within %zu instructions", HXCRASH_DWARF_CFA_PROGRAM_MAX_STEPS);
      return hxcrash_error_invalid_argument;
    }
    if (!hxcrash_dwarf_walk_take_step(walk_steps)) return hxcrash_error_invalid_argument;
    std::uint8_t opcode = 0;
    HXC_FIXED(std::uint8_t, opcode);
    // Only meaningful for the three compact opcodes, where it is a location delta or a register
    // number.
    const std::uint8_t operand = opcode & 0x3f;
    switch (opcode & 0xc0) {
      case 0x40:  // DW_CFA_advance_loc
        if (location_moved != nullptr) *location_moved = true;
        // The operand is promoted and multiplied at word width, so a location near the top of the
        // address space wraps rather than overflows.
        location = static_cast<machine_ptr>(location + operand * caf);
        continue;
      case 0x80: {  // DW_CFA_offset
        std::uint64_t n = 0;
        HXC_ULEB(n);
        // Widened first: the register check compares against a 32-bit limit.
        const std::uint64_t r = operand;
        HXC_SET(r, HXCRASH_DWARF_CFA_REG_RULE_OFFSET, scaled(n));
        continue;
      }
      case 0xc0:  // DW_CFA_restore
        if ((err = restore(operand)) != hxcrash_error_none) return err;
        continue;
      // High bits 00 mean the whole byte is the opcode, which the second switch handles.
      default:
        break;
    }

    switch (opcode) {
      case 0x00:  // DW_CFA_nop
        break;
      case 0x01: {  // DW_CFA_set_loc
        if (location_moved != nullptr) *location_moved = true;
        // A nonzero segment size is refused because the target address would be preceded by a
        // segment selector that is not read.
        if (cie->segment_size != 0) {
          MSHXCF_DEBUG("Segment support has not been implemented");
          return hxcrash_error_not_supported;
        }
        machine_ptr target = 0;
        if (stream.read_gnueh_ptr(pointerReader, setLocEncoding, &target) != hxcrash_error_none) {
          MSHXCF_DEBUG("DW_CFA_set_loc failed to read the target pointer value");
          return hxcrash_error_invalid_argument;
        }
        location = target;
        break;
      }
      // DW_CFA_advance_loc1: a one-byte delta, scaled by the code alignment factor.
      case 0x02: {
        if (location_moved != nullptr) *location_moved = true;
        std::uint8_t delta = 0;
        HXC_FIXED(std::uint8_t, delta);
        location = static_cast<machine_ptr>(location + delta * caf);
        break;
      }
      // DW_CFA_advance_loc2: a two-byte delta read in the stream's byte order, then scaled.
      case 0x03: {
        if (location_moved != nullptr) *location_moved = true;
        std::uint16_t delta = 0;
        HXC_FIXED(std::uint16_t, delta);
        location = static_cast<machine_ptr>(location + delta * caf);
        break;
      }
      // DW_CFA_advance_loc4: a four-byte delta, then scaled.
      case 0x04: {
        if (location_moved != nullptr) *location_moved = true;
        std::uint32_t delta = 0;
        HXC_FIXED(std::uint32_t, delta);
        location = static_cast<machine_ptr>(location + delta * caf);
        break;
      }
      case 0x05: {  // DW_CFA_offset_extended
        std::uint64_t r = 0, n = 0;
        HXC_ULEB(r);
        HXC_ULEB(n);
        // The extended form takes a ULEB128 register number, so registers above 63 can be
        // described. The offset is still factored.
        HXC_SET(r, HXCRASH_DWARF_CFA_REG_RULE_OFFSET, scaled(n));
        break;
      }
      case 0x06: {  // DW_CFA_restore_extended
        std::uint64_t r = 0;
        HXC_ULEB(r);
        if ((err = restore(r)) != hxcrash_error_none) return err;
        break;
      }
      case 0x07: {  // DW_CFA_undefined
        std::uint64_t r = 0;
        HXC_ULEB(r);
        HXC_REGNUM(r);
        // With no rule left, apply_state writes nothing for this register in the caller's state.
        remove_register(static_cast<std::uint32_t>(r));
        break;
      }
      case 0x08: {  // DW_CFA_same_value
        std::uint64_t r = 0;
        HXC_ULEB(r);
        // The value is unused; apply_state copies the current frame's value of the register.
        HXC_SET(r, HXCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0);
        break;
      }
      case 0x09: {  // DW_CFA_register
        std::uint64_t r = 0, r2 = 0;
        HXC_ULEB(r);
        HXC_ULEB(r2);
        // The stored value is the source register's DWARF number, which apply_state maps to a
        // thread-state register.
        HXC_SET(r, HXCRASH_DWARF_CFA_REG_RULE_REGISTER, r2);
        break;
      }
      case 0x0a:  // DW_CFA_remember_state
        if (!push_state()) {
          MSHXCF_DEBUG("DW_CFA_remember_state exeeded the allocated CFA stack size");
          return hxcrash_error_no_memory;
        }
        break;
      case 0x0b:  // DW_CFA_restore_state
        if (!pop_state()) {
          MSHXCF_DEBUG("DW_CFA_restore_state was issued on an empty CFA stack");
          return hxcrash_error_invalid_argument;
        }
        break;
      // The offset is neither factored nor signed, unlike DW_CFA_def_cfa_sf.
      case 0x0c: {  // DW_CFA_def_cfa
        std::uint64_t r = 0, n = 0;
        HXC_ULEB(r);
        HXC_ULEB(n);
        HXC_REGNUM(r);
        set_cfa_register(static_cast<std::uint32_t>(r), static_cast<machine_ptr>(n));
        break;
      }
      // These three opcodes edit the current register-based CFA rule and fail after an expression
      // CFA or when no CFA is defined. def_cfa_register keeps the offset and the kind.
      // def_cfa_offset sets an unfactored offset and makes the kind plain register.
      // def_cfa_offset_sf sets a factored signed offset; for example, with a data alignment factor
      // of -8, an operand of -2 gives +16.
      case 0x0d:    // DW_CFA_def_cfa_register
      case 0x0e:    // DW_CFA_def_cfa_offset
      case 0x13: {  // DW_CFA_def_cfa_offset_sf
        std::uint64_t value = 0;
        std::int64_t signedValue = 0;
        if (opcode == 0x13) {
          HXC_SLEB(signedValue);
        } else {
          HXC_ULEB(value);
        }
        dwarf_cfa_rule<machine_ptr> rule = get_cfa_rule();
        if (rule.cfa_type != DWARF_CFA_STATE_CFA_TYPE_REGISTER &&
            rule.cfa_type != DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED) {
          MSHXCF_DEBUG("DW_CFA_def_cfa_register emitted for a non-register CFA rule state");
          return hxcrash_error_invalid_argument;
        }
        if (opcode == 0x0d) {
          HXC_REGNUM(value);
          rule.reg_num = static_cast<std::uint32_t>(value);
          cfa_[table_depth_] = rule;
        } else if (opcode == 0x0e) {
          set_cfa_register(rule.reg_num, static_cast<machine_ptr>(value));
        } else {
          set_cfa_register_signed(rule.reg_num,
                                  static_cast<machine_ptr_s>(scaled(static_cast<std::uint64_t>(signedValue))));
        }
        break;
      }
      case 0x0f: {  // DW_CFA_def_cfa_expression
        std::uint64_t exprLength = 0;
        HXC_ULEB(exprLength);
        // Lengths with the top bit set cannot be expressed as a signed offset later, so they are
        // refused.
        if (static_cast<std::int64_t>(exprLength) < 0) {
          MSHXCF_DEBUG(
              "DWARF expression length exceeds PL_VM_SIZE_MAX/PL_VM_OFF_MAX in "
              "DW_CFA_def_cfa_expression operand");
          return hxcrash_error_not_supported;
        }
        hxcrash_vm_address_t address = 0;
        if ((err = expressionAt(&address,
                                "DWARF expression position exceeds "
                                "PL_VM_ADDRESS_MAX/PL_VM_OFF_MAX in CFA opcode "
                                "stream")) != hxcrash_error_none) {
          return err;
        }
        // The rule records where the bytes lie. The program skips over them, and apply_state
        // evaluates them later.
        set_cfa_expression(address, exprLength);
        skipExpression(exprLength);
        break;
      }
      case 0x10:    // DW_CFA_expression
      case 0x16: {  // DW_CFA_val_expression
        std::uint64_t r = 0;
        HXC_ULEB(r);
        hxcrash_vm_address_t address = 0;
        if ((err = expressionAt(&address,
                                "DWARF expression position exceeds "
                                "PL_VM_ADDRESS_MAX/PL_VM_OFF_MAX in DW_CFA_expression "
                                "evaluation")) != hxcrash_error_none) {
          return err;
        }
        std::uint64_t exprLength = 0;
        HXC_ULEB(exprLength);
        // The rule keeps the address of the length, not of the bytes. apply_state reads the length
        // again from there before evaluating.
        HXC_SET(r, opcode == 0x10 ? HXCRASH_DWARF_CFA_REG_RULE_EXPRESSION : HXCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION,
                address);
        skipExpression(exprLength);
        break;
      }
      case 0x11: {  // DW_CFA_offset_extended_sf
        std::uint64_t r = 0;
        std::int64_t n = 0;
        HXC_ULEB(r);
        HXC_SLEB(n);
        // Same as DW_CFA_offset_extended, except that the factored offset is a signed LEB128.
        HXC_SET(r, HXCRASH_DWARF_CFA_REG_RULE_OFFSET, scaled(static_cast<std::uint64_t>(n)));
        break;
      }
      case 0x12: {  // DW_CFA_def_cfa_sf
        std::uint64_t r = 0;
        std::int64_t n = 0;
        HXC_ULEB(r);
        HXC_SLEB(n);
        HXC_REGNUM(r);
        // The SLEB128 offset is factored by the data alignment factor. For example, with a factor
        // of -4 and an operand of -4, the offset is 16.
        set_cfa_register_signed(static_cast<std::uint32_t>(r),
                                static_cast<machine_ptr_s>(scaled(static_cast<std::uint64_t>(n))));
        break;
      }
      case 0x14: {  // DW_CFA_val_offset
        std::uint64_t r = 0, n = 0;
        HXC_ULEB(r);
        HXC_ULEB(n);
        // The register's value in the caller is the CFA plus this offset itself, not a word loaded
        // from that address.
        HXC_SET(r, HXCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, scaled(n));
        break;
      }
      case 0x15: {  // DW_CFA_val_offset_sf
        std::uint64_t r = 0;
        std::int64_t n = 0;
        HXC_ULEB(r);
        HXC_SLEB(n);
        HXC_SET(r, HXCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, scaled(static_cast<std::uint64_t>(n)));
        break;
      }
      case 0x2e: {  // DW_CFA_GNU_args_size: outgoing argument bytes; nothing to unwind
        std::uint64_t ignored = 0;
        HXC_ULEB(ignored);
        break;
      }
      // An unknown opcode ends the program, because its operand length cannot be known and the
      // rest of the stream could not be decoded.
      default:
        MSHXCF_DEBUG("Unsupported opcode 0x%hhx", opcode);
        return hxcrash_error_not_supported;
    }
  }
#undef HXC_ULEB
#undef HXC_SLEB
#undef HXC_FIXED
#undef HXC_REGNUM
#undef HXC_SET
  // Success means either reaching pc or running out of bytes. The table's current level then holds
  // the row that apply_state uses.
  return hxcrash_error_none;
}

namespace detail {

// Maps [address, + length) of the task and evaluates the expression there. An expression inside
// section (bytes known readable in place, may be null) is read there instead: the same bytes,
// without mapping them.
template <typename machine_ptr, typename machine_ptr_s>
hxcrash_error_t eval_mapped_expression(vx::task_t task, const hxcrash_async_thread_state* thread_state,
                                       const MShxcrash_async_byteorder* byteorder, std::uint64_t address,
                                       std::uint64_t length, const machine_ptr* initial, std::size_t initial_count,
                                       machine_ptr* result, std::uint64_t* walk_steps, const buffer_memory* section) {
  // In-place reading needs the current task, a non-empty length that fits a signed offset, and a
  // non-null remap of the whole range from the section.
  if (section != nullptr && length != 0 && task == vx::mach_task_self() &&
      length <= static_cast<std::uint64_t>(INT64_MAX) && section->remap(address, 0, length) != nullptr) {
    return hxcrash_async_dwarf_expression_eval<machine_ptr, machine_ptr_s>(
        *section, task, thread_state, byteorder, address, 0, static_cast<hxcrash_vm_off_t>(length), initial,
        initial_count, result, walk_steps);
  }
  // Otherwise the range is mapped from the task. The mapping is freed after the evaluation,
  // whether or not the evaluation succeeded.
  hxcrash_async_mobject mobj;
  hxcrash_error_t err = MShxcrash_async_mobject_init(&mobj, task, address, length, true);
  if (err != hxcrash_error_none) {
    MSHXCF_DEBUG("Could not map CFA expression range");
    return err;
  }
  const mobject_memory mem{&mobj};
  err = hxcrash_async_dwarf_expression_eval<machine_ptr, machine_ptr_s>(mem, task, thread_state, byteorder, address, 0,
                                                                        static_cast<hxcrash_vm_off_t>(length), initial,
                                                                        initial_count, result, walk_steps);
  MShxcrash_async_mobject_free(&mobj);
  return err;
}

}  // namespace detail

// First the CFA is computed and becomes the caller's SP. The words of all offset rules are then
// prefetched in one read where possible. Each rule is then applied in iterator order, and finally
// IP is filled from the return-address register if no rule set it.
template <typename machine_ptr, typename machine_ptr_s>
hxcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::apply_state(
    vx::task_t task, const hxcrash_async_dwarf_cie_info* cie, const hxcrash_async_thread_state* thread_state,
    const MShxcrash_async_byteorder* byteorder, hxcrash_async_thread_state* new_thread_state,
    hxcrash_dwarf_stack_window* window, std::uint64_t* walk_steps, const buffer_memory* section) const {
  // Starting from a copy of the current registers, after the volatile-register clear, leaves every
  // register without a rule as carried over.
  MShxcrash_async_thread_state_copy(new_thread_state, thread_state);
  MShxcrash_async_thread_state_clear_volatile_regs(new_thread_state);

  machine_ptr cfa = 0;
  const dwarf_cfa_rule<machine_ptr> rule = get_cfa_rule();
  switch (rule.cfa_type) {
    case DWARF_CFA_STATE_CFA_TYPE_UNDEFINED:
      MSHXCF_DEBUG("No canonical frame address specified in the CFA state; can't apply state");
      return hxcrash_error_invalid_argument;
    case DWARF_CFA_STATE_CFA_TYPE_REGISTER:
    case DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED: {
      hxcrash_regnum_t regnum = 0;
      if (!MShxcrash_async_thread_state_map_dwarf_to_reg(thread_state, rule.reg_num, &regnum)) {
        MSHXCF_DEBUG("CFA rule references an unsupported DWARF register: 0x%x", static_cast<unsigned>(rule.reg_num));
        return hxcrash_error_not_supported;
      }
      if (!MShxcrash_async_thread_state_has_reg(thread_state, regnum)) {
        MSHXCF_DEBUG(
            "CFA rule references a register that is not available from the current "
            "thread state: %s",
            MShxcrash_async_thread_state_get_reg_name(thread_state, regnum));
        return hxcrash_error_not_found;
      }
      // The register value is narrowed to the word width before the offset is added. For example,
      // on a 64-bit target an SP of 0x7ff0 with an offset of 16 gives a CFA of 0x8000.
      cfa = static_cast<machine_ptr>(
          static_cast<machine_ptr>(MShxcrash_async_thread_state_get_reg(thread_state, regnum)) + rule.offset);
      break;
    }
    case DWARF_CFA_STATE_CFA_TYPE_EXPRESSION: {
      // A CFA expression starts with an empty stack, unlike register-rule expressions, which
      // receive the CFA.
      const hxcrash_error_t err = detail::eval_mapped_expression<machine_ptr, machine_ptr_s>(
          task, thread_state, byteorder, rule.expression_address, rule.expression_length, nullptr, 0, &cfa, walk_steps,
          section);
      if (err != hxcrash_error_none) return err;
      break;
    }
  }
  // Set before the rules are applied, so a rule for the register that SP maps to overwrites it.
  MShxcrash_async_thread_state_set_reg(new_thread_state, MSHXCRASH_REG_SP, cfa);

  const std::size_t gregSize = MShxcrash_async_thread_state_get_greg_size(thread_state);

  // The registers saved at offsets from the CFA usually lie within a few words of each other:
  // they are read in one checked copy instead of one system call each. A walk's window keeps
  // the bytes above them too, where the callers' saved registers usually are.
  constexpr std::uint64_t kWindowBytes = 256;
  std::uint8_t ownWindow[kWindowBytes];
  const std::uint8_t* windowBytes = ownWindow;
  std::uint64_t windowStart = 0;
  std::uint64_t windowLength = 0;
  {
    dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
    std::uint32_t dwarfReg = 0;
    hxcrash_dwarf_cfa_reg_rule_t kind{};
    machine_ptr value = 0;
    // The span covers the words of every offset rule. For example, with a CFA of 0x1000, offsets
    // -16 and -8 and 8-byte registers, low is 0xff0, high is 0x1000, and 16 bytes are needed.
    std::uint64_t low = ~std::uint64_t{0};
    std::uint64_t high = 0;
    while (it.next(&dwarfReg, &kind, &value)) {
      if (kind != HXCRASH_DWARF_CFA_REG_RULE_OFFSET) continue;
      const std::uint64_t address = static_cast<machine_ptr>(cfa + value);
      if (address < low) low = address;
      if (address + gregSize > high) high = address + gregSize;
    }
    // When the walk supplies a window, only it is tried. If cover fails, it empties the window and
    // every word falls back to its own task read.
    if (high > low && window != nullptr) {
      if (window->cover(task, low, high)) {
        windowBytes = window->bytes;
        windowStart = window->start;
        windowLength = window->length;
      }
    } else if (high > low && high - low <= kWindowBytes &&
               MShxcrash_async_task_memcpy(task, low, 0, ownWindow, high - low) == hxcrash_error_none) {
      windowStart = low;
      windowLength = high - low;
    }
  }
  // A word is served from the window only when it lies wholly inside. The test is written as a
  // difference so that at + gregSize cannot wrap. For example, with start 0xff0, length 16 and
  // 8-byte words, 0xff8 is served from the window, while 0xffc (12 > 8) is read from the task.
  auto readWord = [&](machine_ptr address, machine_ptr* out) -> hxcrash_error_t {
    std::uint64_t word = 0;
    const std::uint64_t at = address;
    if (windowLength >= gregSize && at >= windowStart && at - windowStart <= windowLength - gregSize) {
      const std::uint8_t* local = windowBytes + (at - windowStart);
      word =
          gregSize == 4 ? detail::load_unaligned<std::uint32_t>(local) : detail::load_unaligned<std::uint64_t>(local);
      *out = static_cast<machine_ptr>(word);
      return hxcrash_error_none;
    }
    // *out is written even when the read fails, and the caller then returns err.
    const hxcrash_error_t err = MShxcrash_async_task_memcpy(task, address, 0, &word, gregSize);
    *out = static_cast<machine_ptr>(word);
    return err;
  };

  dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
  std::uint32_t dwarfReg = 0;
  hxcrash_dwarf_cfa_reg_rule_t kind{};
  machine_ptr value = 0;
  while (it.next(&dwarfReg, &kind, &value)) {
    hxcrash_regnum_t target = 0;
    // An unmapped DWARF register is accepted only when it is the CIE's return-address column,
    // whose value then goes straight to IP.
    if (!MShxcrash_async_thread_state_map_dwarf_to_reg(thread_state, dwarfReg, &target)) {
      if (dwarfReg != cie->return_address_register) {
        MSHXCF_DEBUG("Register rule references an unsupported DWARF register: 0x%llx",
                     static_cast<unsigned long long>(dwarfReg));
        return hxcrash_error_invalid_argument;
      }
      target = MSHXCRASH_REG_IP;
    }
    machine_ptr result = 0;
    hxcrash_error_t err = hxcrash_error_none;
    switch (kind) {
      case HXCRASH_DWARF_CFA_REG_RULE_OFFSET:
        err = readWord(static_cast<machine_ptr>(cfa + value), &result);
        if (err != hxcrash_error_none) {
          MSHXCF_DEBUG("Failed to read offset(N) register value: %d", static_cast<int>(err));
          return err;
        }
        break;
      case HXCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
        result = static_cast<machine_ptr>(cfa + value);
        break;
      case HXCRASH_DWARF_CFA_REG_RULE_REGISTER: {
        hxcrash_regnum_t source = 0;
        // For a register rule, the value holds the source DWARF register number, not a word.
        if (!MShxcrash_async_thread_state_map_dwarf_to_reg(thread_state, value, &source)) {
          MSHXCF_DEBUG("Register rule references an unsupported DWARF register: 0x%llx",
                       static_cast<unsigned long long>(value));
          return hxcrash_error_invalid_argument;
        }
        if (!MShxcrash_async_thread_state_has_reg(thread_state, source)) {
          MSHXCF_DEBUG(
              "Register rule references a register that is not available from the "
              "current thread state: %s",
              MShxcrash_async_thread_state_get_reg_name(thread_state, source));
          return hxcrash_error_not_found;
        }
        result = static_cast<machine_ptr>(MShxcrash_async_thread_state_get_reg(thread_state, source));
        break;
      }
      case HXCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
      case HXCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
        std::uint64_t exprLength = 0;
        hxcrash_vm_size_t lengthSize = 0;
        // From the section when it holds the whole number, else (also for one cut at the
        // section's end) from the task, as before.
        err = hxcrash_error_invalid_argument;
        // The length is read from the section only when the process reads its own memory and the
        // first byte is within the section. Otherwise, or if the section read fails, it is read
        // from the task.
        if (section != nullptr && task == vx::mach_task_self() && section->remap(value, 0, 1) != nullptr) {
          err = hxcrash_async_dwarf_read_uleb128(*section, value, 0, &exprLength, &lengthSize);
        }
        if (err != hxcrash_error_none) {
          err = hxcrash_async_dwarf_read_task_uleb128(task, value, 0, &exprLength, &lengthSize);
        }
        if (err != hxcrash_error_none) {
          MSHXCF_DEBUG("Failed to read uleb128 length header for rule expression");
          return err;
        }
        hxcrash_vm_address_t start = 0;
        // The expression bytes start immediately after the ULEB128 length.
        if (!MShxcrash_async_address_apply_offset(value, static_cast<hxcrash_vm_off_t>(lengthSize), &start)) {
          MSHXCF_DEBUG("Overflow applying the ULEB128 length to our expression base address");
          return hxcrash_error_invalid_argument;
        }
        // Register-rule expressions begin with the CFA already on their stack.
        const machine_ptr initial[1] = {cfa};
        machine_ptr exprResult = 0;
        // The evaluation width follows the thread state's register size, not machine_ptr. On
        // 4-byte registers the CFA is truncated to 32 bits, and the result is zero-extended back.
        if (gregSize == 4) {
          std::uint32_t narrow = 0;
          const std::uint32_t narrowInitial[1] = {static_cast<std::uint32_t>(cfa)};
          err = detail::eval_mapped_expression<std::uint32_t, std::int32_t>(
              task, thread_state, byteorder, start, exprLength, narrowInitial, 1, &narrow, walk_steps, section);
          exprResult = narrow;
        } else {
          std::uint64_t wide = 0;
          const std::uint64_t wideInitial[1] = {static_cast<std::uint64_t>(initial[0])};
          err = detail::eval_mapped_expression<std::uint64_t, std::int64_t>(
              task, thread_state, byteorder, start, exprLength, wideInitial, 1, &wide, walk_steps, section);
          exprResult = static_cast<machine_ptr>(wide);
        }
        if (err != hxcrash_error_none) return err;
        // DW_CFA_expression yields an address whose word is loaded, while val_expression yields
        // the value itself.
        if (kind == HXCRASH_DWARF_CFA_REG_RULE_EXPRESSION) {
          err = readWord(exprResult, &result);
          if (err != hxcrash_error_none) {
            MSHXCF_DEBUG("Failed to read register value from expression result: %d", static_cast<int>(err));
            return err;
          }
        } else {
          result = exprResult;
        }
        break;
      }
      case HXCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
        // The value is copied from the current frame's mapped register, which must be present.
        if (!MShxcrash_async_thread_state_has_reg(thread_state, target)) {
          MSHXCF_DEBUG(
              "Same-value rule references a register that is not available from the "
              "current thread state");
          return hxcrash_error_not_found;
        }
        result = static_cast<machine_ptr>(MShxcrash_async_thread_state_get_reg(thread_state, target));
        break;
    }
    MShxcrash_async_thread_state_set_reg(new_thread_state, target, result);
    // When the return-address column maps to an ordinary register, the recovered value is written
    // both there and to IP.
    if (dwarfReg == cie->return_address_register && target != MSHXCRASH_REG_IP) {
      MShxcrash_async_thread_state_set_reg(new_thread_state, MSHXCRASH_REG_IP, result);
    }
  }

  // When IP is already present in the new state, from a rule or from the copy, nothing more is
  // needed.
  if (MShxcrash_async_thread_state_has_reg(new_thread_state, MSHXCRASH_REG_IP)) {
    return hxcrash_error_none;
  }
  // Otherwise IP takes the current frame's value of the return-address register, which must be
  // mapped and present.
  hxcrash_regnum_t raReg = 0;
  if (!MShxcrash_async_thread_state_map_dwarf_to_reg(thread_state, cie->return_address_register, &raReg)) {
    MSHXCF_DEBUG("Return address register value references an unsupported DWARF register: 0x%llx",
                 static_cast<unsigned long long>(cie->return_address_register));
    return hxcrash_error_invalid_argument;
  }
  if (!MShxcrash_async_thread_state_has_reg(thread_state, raReg)) {
    MSHXCF_DEBUG(
        "CIE return_address_register references a register that is not available from "
        "the current thread state: %s",
        MShxcrash_async_thread_state_get_reg_name(thread_state, raReg));
    return hxcrash_error_invalid_argument;
  }
  MShxcrash_async_thread_state_set_reg(new_thread_state, MSHXCRASH_REG_IP,
                                       MShxcrash_async_thread_state_get_reg(thread_state, raReg));
  return hxcrash_error_none;
}

}  // namespace hxcrash::MS::async
