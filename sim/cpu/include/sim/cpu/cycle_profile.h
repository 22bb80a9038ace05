// Where the core's cycles went, per function and per call stack, written as a speedscope
// profile (its JSON file format, weights in core cycles). The stacks are followed block by
// block: a block at a function's first instruction with a new return address in LR is a
// call, a block at a frame's return address its return. Each task is a root of its own
// ("task Status", "task IDLE"; "main" before the scheduler runs), each exception handler
// too, one per exception number ("exception 15: xPortSysTickHandler"), and the cycles of skipped busy waits are a
// frame "[skipped wait]" under the function that waits.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cpu/block_observer.h"
#include "sim/cpu/firmware_image.h"
#include "sim/cpu/task_threads.h"

namespace sim::cpu {

class CycleProfile final : public BlockObserver {
 public:
  explicit CycleProfile(const FirmwareImage& image);

  void block_runs(std::uint32_t address, std::uint32_t size, std::uint64_t cycles, CoreAccess& core) override;
  void waits_skipped(std::uint32_t address, std::uint64_t cycles, std::uint64_t skipped, CoreAccess& core) override;
  void run_ends(std::uint64_t cycles) override;

  // Writes the speedscope file; throws std::runtime_error when it cannot.
  void write(const std::filesystem::path& out, const std::string& name) const;
  // Cycles per root and per function (inclusive of callees), for reports and tests.
  std::map<std::string, std::uint64_t> cycles_by_root() const;
  std::uint64_t total_cycles() const;

 private:
  struct Frame {
    std::uint32_t function;  // index into functions_
    std::uint32_t return_address;
    std::uint32_t node;  // the call-tree node of the stack up to this frame
  };
  struct Context {
    std::uint32_t root_node;
    std::vector<Frame> frames;
  };
  struct Node {
    std::uint32_t parent;
    std::uint32_t frame;  // index into frame_names_
    std::uint64_t cycles = 0;
  };

  std::uint32_t function_at(std::uint32_t address) const;  // the function holding it, or kUnknown
  std::uint32_t frame_name(const std::string& name);
  std::uint32_t child(std::uint32_t parent, std::uint32_t frame);
  std::uint32_t function_node(std::uint32_t parent, std::uint32_t function);
  Context& context(std::uint32_t address, CoreAccess& core);
  std::uint32_t current_node(const Context& c) const { return c.frames.empty() ? c.root_node : c.frames.back().node; }
  void follow(Context& c, std::uint32_t address, CoreAccess& core);

  struct Function {
    std::uint32_t begin, end;
    std::uint32_t frame;  // its name's index into frame_names_
  };
  std::vector<Function> functions_;  // sorted by begin
  std::vector<std::string> frame_names_;
  std::unordered_map<std::string, std::uint32_t> frame_indices_;
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> children_;
  TaskThreads tasks_;
  std::uint32_t skipped_frame_ = 0, unknown_frame_ = 0;

  std::map<std::uint32_t, Context> threads_;  // by task control block; 0: main
  std::map<std::uint32_t, Context> handlers_;  // by exception number
  std::array<std::uint32_t, 64> vectors_{};     // the handlers' first instructions
  std::uint32_t vector_entry(std::uint32_t exception) const { return exception < vectors_.size() ? vectors_[exception] : 0; }
  std::uint32_t last_ipsr_ = 0;
  std::uint32_t last_node_ = 0;
  bool started_ = false;
  std::uint64_t last_cycles_ = 0;
  std::uint32_t skipped_at_ = 0;
  // The block at `address` runs at `cycles`: what ran since the last one goes to its stack.
  void at_block(std::uint32_t address, std::uint64_t cycles, CoreAccess& core);
};

}  // namespace sim::cpu
