// Line and function coverage of the image by a run, as an lcov tracefile: the blocks the
// core executed, counted, laid over the image's DWARF line table and its functions (read
// with elfutils' libdw), so that lcov's genhtml makes the usual report. A line counts as
// often as the most executed first instruction of its address ranges; a function as often
// as its first instruction, and so does the line it begins on where no code belongs to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cpu/block_observer.h"

namespace sim::cpu {

class CoverageRecorder final : public BlockObserver {
 public:
  // Reads the line table and functions of the ELF; throws std::runtime_error naming the
  // file when it has no DWARF line table.
  explicit CoverageRecorder(const std::filesystem::path& elf);

  void block_runs(std::uint32_t address, std::uint32_t size, std::uint64_t cycles, CoreAccess& core) override;
  void block_cut(std::uint32_t at) override;

  struct Totals {
    std::size_t lines = 0, lines_hit = 0, functions = 0, functions_hit = 0;
  };
  // Writes the tracefile (test name `test_name`); throws std::runtime_error when it cannot.
  Totals write(const std::filesystem::path& out, const std::string& test_name) const;

 private:
  struct Range {
    std::uint32_t begin, end;  // [begin, end) of code for one source line
    std::uint32_t file;        // index into files_
    int line;
  };
  struct Function {
    std::string name;
    std::uint32_t file;
    int line;
    std::uint32_t entry;
  };
  std::uint64_t executions(std::uint32_t address) const;
  std::uint32_t file_index(const std::string& path);

  std::vector<std::string> files_;
  std::unordered_map<std::string, std::uint32_t> file_indices_;
  std::vector<Range> ranges_;
  std::vector<Function> functions_;
  // Executions of each block, keyed by address << 16 | size; expanded to halfwords at the end.
  std::unordered_map<std::uint64_t, std::uint64_t> blocks_;
  std::uint64_t last_key_ = ~std::uint64_t{0};
  std::uint64_t* last_count_ = nullptr;
  std::uint32_t block_start_ = 0, block_end_ = 0;  // the block told last
};

}  // namespace sim::cpu
