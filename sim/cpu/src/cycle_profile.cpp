/*
 * Charges core cycles to call stacks rebuilt from block start addresses, LR and the exception
 * number. Each block start first bills the cycles since the previous one to the node that was
 * running, then context picks the task or exception, follow updates its frames, and the resulting
 * node waits for the next bill. Because billing lags by one block, run_ends has to close the last
 * interval before the totals or write are used. Nodes form trees linked by parent index, with a
 * task, main or an exception at each root, and hold only the cycles spent in themselves.
 */
#include "sim/cpu/cycle_profile.h"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace sim::cpu {
namespace {

// Stands for an address that no function covers, as an index into functions_; kNoParent below
// marks a root node. Neither can clash with a real index at any size these tables reach.
constexpr std::uint32_t kUnknown = ~std::uint32_t{0};
constexpr std::uint32_t kNoParent = ~std::uint32_t{0};
// How far down a return may skip frames the blocks did not show returning (a longjmp, a
// function left by a tail branch).
constexpr std::size_t kReturnSearchDepth = 8;
// Deeper than this the firmware cannot be on its stacks: stop pushing.
constexpr std::size_t kMaxDepth = 64;

// A name that is not a mangled C++ one makes the call fail and is returned unchanged. The buffer
// comes from malloc, hence std::free as the deleter.
std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : name;
}

// The low nine bits of xPSR: 0 in thread mode, otherwise the number of the active exception.
std::uint32_t ipsr_of(CoreAccess& core) { return core.read_register(CoreRegister::Xpsr) & 0x1FFu; }

}  // namespace

CycleProfile::CycleProfile(const FirmwareImage& image) : tasks_(image) {
  // Vectors carry the Thumb bit; it is cleared so that they compare equal to block addresses.
  for (std::uint32_t e = 0; e < vectors_.size(); ++e) vectors_[e] = image.word(4 * e) & ~1u;
  for (const auto& s : image.symbols()) {
    // Drops symbols that cover no code in flash, and the '$' mapping symbols, which mark code and
    // data regions and name no function.
    if (s.size == 0 || s.address == 0 || s.address >= kFlashSize || s.name.empty() || s.name[0] == '$') continue;
    functions_.push_back({s.address, s.address + s.size, frame_name(demangle(s.name))});
  }
  // function_at searches by bisection and frames store positions in this vector, so it has to stay
  // sorted and unchanged from here on.
  std::sort(functions_.begin(), functions_.end(), [](const Function& a, const Function& b) { return a.begin < b.begin; });
  skipped_frame_ = frame_name("[skipped wait]");
  unknown_frame_ = frame_name("[no symbol]");
}

// Gives each distinct name one index, which is also its position in the frame list that write puts
// out.
std::uint32_t CycleProfile::frame_name(const std::string& name) {
  const auto [it, added] = frame_indices_.try_emplace(name, static_cast<std::uint32_t>(frame_names_.size()));
  if (added) frame_names_.push_back(name);
  return it->second;
}

// The same frame under the same parent is always the same node, so repeated calls along one path
// add up in one place. Parent 2 and frame 5 make the key 0x0000000200000005.
std::uint32_t CycleProfile::child(std::uint32_t parent, std::uint32_t frame) {
  const std::uint64_t key = (static_cast<std::uint64_t>(parent) << 32) | frame;
  const auto [it, added] = children_.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
  if (added) nodes_.push_back({parent, frame});
  return it->second;
}

std::uint32_t CycleProfile::function_node(std::uint32_t parent, std::uint32_t function) {
  return child(parent, function == kUnknown ? unknown_frame_ : functions_[function].frame);
}

// Finds the last function starting at or before the address, then checks its end: with functions
// at 0x100 to 0x120 and from 0x140 on, 0x11E belongs to the first and 0x130 gives kUnknown.
std::uint32_t CycleProfile::function_at(std::uint32_t address) const {
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](std::uint32_t a, const Function& f) { return a < f.begin; });
  if (it == functions_.begin()) return kUnknown;
  --it;
  return address < it->end ? static_cast<std::uint32_t>(it - functions_.begin()) : kUnknown;
}

CycleProfile::Context& CycleProfile::context(std::uint32_t address, CoreAccess& core) {
  const std::uint32_t ipsr = ipsr_of(core);
  // Compares with the previous block's exception number and then replaces it, so context must run
  // exactly once per block followed.
  const bool from_handler = last_ipsr_ != 0;
  last_ipsr_ = ipsr;
  if (ipsr == 0) {
    const auto read = [&core](std::uint32_t a, std::span<std::uint8_t> out) { return core.read_memory(a, out); };
    // Tasks run on the process stack; thread mode on the main stack is main's code (until
    // the first task starts, even after the scheduler's flag is set).
    const bool on_task_stack = (core.read_register(CoreRegister::Control) & 2u) != 0;
    // Key 0 stands for main. The task list is read from memory only when a control block is first
    // seen, so the root keeps the name the task had then.
    const std::uint32_t tcb = on_task_stack ? tasks_.current(read) : 0;
    auto it = threads_.find(tcb);
    if (it == threads_.end()) {
      std::string root = "main";
      if (tcb != 0)
        for (const auto& t : tasks_.tasks(read))
          if (t.tcb == tcb) root = "task " + t.name;
      it = threads_.emplace(tcb, Context{child(kNoParent, frame_name(root)), {}}).first;
    }
    Context& c = it->second;
    // An exception return to a function's first instruction with LR outside the frame
    // below: the task starts (its stack so far was main's, before the scheduler started it).
    if (from_handler && !c.frames.empty()) {
      const std::uint32_t f = function_at(address);
      const std::uint32_t lr = core.read_register(CoreRegister::Lr) & ~1u;
      // LR tells a task start from an interrupt that hit between a call and the callee's first
      // instruction: in the latter LR still points into the caller, which is the top frame, and
      // the stack is kept.
      if (f != kUnknown && functions_[f].begin == address && function_at(lr) != c.frames.back().function) c.frames.clear();
    }
    return c;
  }
  // One context per exception number (none is active twice), started afresh at its
  // handler's first instruction.
  auto it = handlers_.find(ipsr);
  if (it == handlers_.end()) {
    const std::uint32_t entry = vector_entry(ipsr);
    const std::uint32_t f = function_at(entry);
    const std::string handler = f == kUnknown ? "?" : frame_names_[functions_[f].frame];
    const std::uint32_t root = child(kNoParent, frame_name("exception " + std::to_string(ipsr) + ": " + handler));
    it = handlers_.emplace(ipsr, Context{root, {}}).first;
  }
  // Frames left from the handler's last activation go here, because an exception return is not
  // seen by follow as a return from a function.
  if (address == vector_entry(ipsr)) it->second.frames.clear();
  return it->second;
}

void CycleProfile::follow(Context& c, std::uint32_t address, CoreAccess& core) {
  // A return: to one of the frames' return addresses.
  for (std::size_t i = c.frames.size(), n = 0; i-- > 0 && n < kReturnSearchDepth; ++n) {
    if (c.frames[i].return_address == address) {
      // Drops the returning frame and all above it. With return addresses 0, 0x200 and 0x300, a
      // block at 0x200 leaves only the bottom frame, the caller. If nothing is left, the code
      // below seats a new bottom frame.
      c.frames.resize(i);
      if (c.frames.empty()) break;
      return;
    }
  }
  const std::uint32_t f = function_at(address);
  if (c.frames.empty()) {
    // The bottom frame has no known caller, so its return address is 0.
    c.frames.push_back({f, 0, function_node(c.root_node, f)});
    return;
  }
  Frame& top = c.frames.back();
  if (f != kUnknown && functions_[f].begin == address) {
    const std::uint32_t lr = core.read_register(CoreRegister::Lr) & ~1u;
    if (lr == top.return_address) {
      // A tail branch: the callee returns where the caller would have.
      const std::uint32_t parent = c.frames.size() > 1 ? c.frames[c.frames.size() - 2].node : c.root_node;
      // The caller's frame is replaced rather than kept below, so the callee appears as its
      // sibling and the depth does not grow.
      top = {f, top.return_address, function_node(parent, f)};
    } else if (c.frames.size() < kMaxDepth) {
      // A call: a BL at 0x200 leaves 0x205 in LR, stored here as 0x204, the block address that
      // later marks the return. At kMaxDepth nothing is pushed and the cycles stay with the top
      // frame.
      c.frames.push_back({f, lr, function_node(top.node, f)});
    }
    return;
  }
  if (f != top.function) {
    // Reached without a call the blocks showed: the function that holds it takes the frame.
    const std::uint32_t parent = c.frames.size() > 1 ? c.frames[c.frames.size() - 2].node : c.root_node;
    // Keeps the return address, so the eventual return to the caller is still recognised.
    top = {f, top.return_address, function_node(parent, f)};
  }
}

void CycleProfile::at_block(std::uint32_t address, std::uint64_t cycles, CoreAccess& core) {
  // Must come before context and follow move on: if one block starts at cycle 100 and the next at
  // 112, the 12 cycles belong to the first. The count passed in must never go backwards, as the
  // difference is unsigned.
  if (started_) nodes_[last_node_].cycles += cycles - last_cycles_;
  Context& c = context(address, core);
  follow(c, address, core);
  last_node_ = current_node(c);
  started_ = true;
  last_cycles_ = cycles;
}

void CycleProfile::block_runs(std::uint32_t address, std::uint32_t, std::uint64_t cycles, CoreAccess& core) {
  // A block whose wait was just skipped at its head is already followed.
  if (started_ && cycles == last_cycles_ && address == skipped_at_) return;
  at_block(address, cycles, core);
}

void CycleProfile::waits_skipped(std::uint32_t address, std::uint64_t cycles, std::uint64_t skipped, CoreAccess& core) {
  at_block(address, cycles, core);
  // The skipped time gets a child of its own under the waiting function, and last_cycles_ moves
  // past it so that the next block does not bill it again. A skip of 500 at cycle 1000 leaves
  // last_cycles_ at 1500, the count at which block_runs recognises the same block.
  nodes_[child(last_node_, skipped_frame_)].cycles += skipped;
  last_cycles_ = cycles + skipped;
  skipped_at_ = address;
}

// Calling it again with the same count adds nothing, and before the first block there is no node
// to charge.
void CycleProfile::run_ends(std::uint64_t cycles) {
  if (!started_) return;
  nodes_[last_node_].cycles += cycles - last_cycles_;
  last_cycles_ = cycles;
}

// Equals the cycles from the first block seen to the last count billed, skipped waits included.
std::uint64_t CycleProfile::total_cycles() const {
  std::uint64_t sum = 0;
  for (const auto& n : nodes_) sum += n.cycles;
  return sum;
}

// Walks each node up to its root. Since a node holds no cycles of its children, nothing is counted
// twice.
std::map<std::string, std::uint64_t> CycleProfile::cycles_by_root() const {
  std::map<std::string, std::uint64_t> out;
  for (const auto& n : nodes_) {
    const Node* r = &n;
    while (r->parent != kNoParent) r = &nodes_[r->parent];
    out[frame_names_[r->frame]] += n.cycles;
  }
  return out;
}

void CycleProfile::write(const std::filesystem::path& out, const std::string& name) const {
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& f : frame_names_) frames.push_back({{"name", f}});
  nlohmann::json samples = nlohmann::json::array();
  nlohmann::json weights = nlohmann::json::array();
  std::uint64_t total = 0;
  for (const auto& n : nodes_) {
    // Nodes that were only passed through carry no weight of their own; they still appear in the
    // stacks of their descendants.
    if (n.cycles == 0) continue;
    std::vector<std::uint32_t> stack;
    for (const Node* r = &n;; r = &nodes_[r->parent]) {
      stack.push_back(r->frame);
      if (r->parent == kNoParent) break;
    }
    // The walk collected the frames from leaf to root, while a sampled profile lists each stack
    // root first.
    std::reverse(stack.begin(), stack.end());
    samples.push_back(stack);
    weights.push_back(n.cycles);
    total += n.cycles;
  }
  const nlohmann::json doc = {
      {"$schema", "https://www.speedscope.app/file-format-schema.json"},
      {"name", name},
      {"exporter", "rover-sim --profile"},
      {"activeProfileIndex", 0},
      {"shared", {{"frames", frames}}},
      {"profiles",
       nlohmann::json::array({{{"type", "sampled"},
                               {"name", name + " (core cycles)"},
                               {"unit", "none"},
                               {"startValue", 0},
                               {"endValue", total},
                               {"samples", samples},
                               {"weights", weights}}})}};
  std::ofstream o(out);
  if (!o) throw std::runtime_error(out.string() + ": cannot write the profile");
  o << doc.dump() << "\n";
  // Buffered output may fail only when it reaches the disk, so the stream is checked again after
  // the flush.
  if (!o.flush()) throw std::runtime_error(out.string() + ": cannot write the profile");
}

}  // namespace sim::cpu
