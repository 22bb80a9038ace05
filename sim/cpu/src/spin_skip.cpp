/*
 * Finds the firmware's wait loops and works out how many of their passes can be jumped over.
 * find_skippable_loops() matches image symbols against kWaitPrimitives, disassembling the counting
 * ones for their head, counter and bound. LoopSkipper::at_head() expects to be called at each
 * arrival at a head; it compares the arrival with the previous one and grants a skip only once two
 * passes in a row cost the same.
 */
#include "sim/cpu/spin_skip.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim::cpu {
namespace {

// Relies on Capstone numbering r0 to r12 consecutively. Other registers give -1, which
// analyse_counting() treats as not found.
int reg_number(unsigned reg) {
  if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return static_cast<int>(reg - ARM_REG_R0);
  return -1;
}

// The start of a C++ symbol for a free function: "delay" gives "_Z5delay". Parameter types follow
// it, so a prefix match catches every overload.
std::string mangled(std::string_view name) { return "_Z" + std::to_string(name.size()) + std::string(name); }

// The counting loop of a function: its one backward branch gives the head; in the loop, an
// add or subtract of 1 to a register gives the counter, a compare of it the bound.
std::optional<SkippableLoop> analyse_counting(const FirmwareImage& image, const ImageSymbol& fn, std::string& why) {
  csh h = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) {
    why = "no disassembler";
    return std::nullopt;
  }
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  const auto& flash = image.flash();
  const std::uint32_t size = fn.size != 0 ? fn.size : 64;
  cs_insn* insn = nullptr;
  // A function reaching past the end of flash yields no instructions and so ends as "no backward
  // branch".
  const std::size_t n = fn.address + size <= flash.size() ? cs_disasm(h, flash.data() + fn.address, size, fn.address, 0, &insn) : 0;
  std::optional<std::uint32_t> head;
  std::uint64_t back_branch = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& in = insn[i];
    if ((in.id == ARM_INS_B) && in.detail->arm.op_count == 1 && in.detail->arm.operands[0].type == ARM_OP_IMM) {
      const auto target = static_cast<std::uint32_t>(in.detail->arm.operands[0].imm);
      // With several backward branches the last one wins, and head and back_branch are set
      // together so they describe one loop.
      if (target < in.address && target >= fn.address) {
        head = target;
        back_branch = in.address;
      }
    }
  }
  SkippableLoop loop;
  loop.kind = WaitKind::Counting;
  if (head) {
    loop.head = *head;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& in = insn[i];
      if (in.address < *head || in.address > back_branch) continue;
      const auto& arm = in.detail->arm;
      const bool add = in.id == ARM_INS_ADD, sub = in.id == ARM_INS_SUB;
      // Looking at the last operand accepts both the two-operand and the three-operand form, "adds
      // r3, #1" and "adds r3, r3, #1".
      if ((add || sub) && arm.op_count >= 2 && arm.operands[arm.op_count - 1].type == ARM_OP_IMM &&
          arm.operands[arm.op_count - 1].imm == 1 && arm.operands[0].type == ARM_OP_REG) {
        loop.counter_register = reg_number(static_cast<unsigned>(arm.operands[0].reg));
        loop.step = add ? 1 : -1;
      }
      if (in.id == ARM_INS_CMP && arm.op_count == 2 && arm.operands[0].type == ARM_OP_REG &&
          arm.operands[1].type == ARM_OP_REG)
        loop.bound_register = reg_number(static_cast<unsigned>(arm.operands[1].reg));
    }
  }
  if (insn != nullptr) cs_free(insn, n);
  cs_close(&h);
  if (!head) {
    why = "no backward branch";
    return std::nullopt;
  }
  // A loop counting up is refused without a bound register; one counting down may lack it.
  if (loop.counter_register < 0 || (loop.step > 0 && loop.bound_register < 0)) {
    why = "no pass counter in its loop";
    return std::nullopt;
  }
  return loop;
}

}  // namespace

std::vector<SkippableLoop> find_skippable_loops(const FirmwareImage& image, std::vector<std::string>& problems) {
  std::vector<SkippableLoop> loops;
  for (const auto& primitive : kWaitPrimitives) {
    const std::string prefix = mangled(primitive.name);
    for (const auto& s : image.symbols()) {
      if (s.name.rfind(prefix, 0) != 0 && s.name != primitive.name) continue;
      if (primitive.kind == WaitKind::Polling) {
        SkippableLoop loop;
        loop.kind = WaitKind::Polling;
        loop.head = s.address;
        loop.primitive = primitive.name;
        loops.push_back(loop);
        continue;
      }
      std::string why;
      if (auto loop = analyse_counting(image, s, why)) {
        loop->primitive = primitive.name;
        loops.push_back(*loop);
      } else {
        problems.push_back(std::string(primitive.name) + ": " + why + ": it runs stepped");
      }
    }
  }
  return loops;
}

// Example: with a steady 10 cycles per pass, 50 passes left and a budget of 205 cycles, it skips
// 20 passes and 200 cycles; a budget of 1000 is capped at 49 passes.
LoopSkipper::Skip LoopSkipper::at_head(std::uint64_t cycles_now, std::uint32_t counter, std::uint64_t passes_left,
                                       std::uint64_t budget_cycles) {
  Skip skip;
  const bool counting = loop_.kind == WaitKind::Counting;
  const bool one_pass_on = counting ? counter == last_counter_ + static_cast<std::uint32_t>(loop_.step) : true;
  // Requiring time to have advanced keeps the measured cost above 0, so it can serve as a divisor.
  if (measured_from_ && one_pass_on && cycles_now > last_cycles_) {
    const std::uint64_t measured = cycles_now - last_cycles_;
    // Only a pass that cost what the one before it cost is the loop's steady state: the
    // first passes after an interrupt wait for the flash lines the handler displaced.
    if (measured == cycles_per_pass_) {
      // The last pass is left to run stepped, so the loop leaves through its own exit.
      std::uint64_t passes = budget_cycles / cycles_per_pass_;
      if (passes_left == 0) passes = 0;
      if (passes_left > 0 && passes > passes_left - 1) passes = passes_left - 1;
      skip.passes = passes;
      skip.cycles = passes * cycles_per_pass_;
      skipped_ += passes;
    }
    cycles_per_pass_ = measured;
  } else {
    // Forgets the cost, so the next skip comes two arrivals later at the earliest.
    cycles_per_pass_ = 0;
  }
  measured_from_ = true;
  // Recorded as if the skipped passes had run, so the caller must apply the skip to both clock and
  // counter. Counter 5, step 1 and 20 passes store 25, and the next arrival must show 26.
  last_cycles_ = cycles_now + skip.cycles;
  last_counter_ = counting ? static_cast<std::uint32_t>(counter + static_cast<std::int64_t>(loop_.step) *
                                                                      static_cast<std::int64_t>(skip.passes))
                           : 0;
  return skip;
}

}  // namespace sim::cpu
