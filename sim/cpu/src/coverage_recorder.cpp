#include "sim/cpu/coverage_recorder.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

#include "sim/cpu/firmware_image.h"

namespace sim::cpu {
namespace {

// Closes the ELF's DWARF session and file on every way out.
struct DwarfFile {
  int fd = -1;
  Dwarf* dwarf = nullptr;
  explicit DwarfFile(const std::filesystem::path& elf) {
    fd = ::open(elf.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error(elf.string() + ": cannot open it for its line table");
    dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (dwarf == nullptr) {
      ::close(fd);
      throw std::runtime_error(elf.string() + ": no DWARF debugging information (build the image with -g)");
    }
  }
  ~DwarfFile() {
    dwarf_end(dwarf);
    ::close(fd);
  }
  DwarfFile(const DwarfFile&) = delete;
  DwarfFile& operator=(const DwarfFile&) = delete;
};

struct FunctionVisit {
  std::vector<std::tuple<std::string, std::string, int, std::uint32_t>>* out;
};

int visit_function(Dwarf_Die* die, void* arg) {
  auto& out = *static_cast<FunctionVisit*>(arg)->out;
  Dwarf_Addr low = 0;
  // The linker leaves discarded functions at address 0 (the image's build moves them to
  // 0xFFFFFFFF): not code of the image.
  if (dwarf_lowpc(die, &low) != 0 || low == 0 || low >= kFlashSize) return DWARF_CB_OK;
  Dwarf_Attribute a;
  const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &a));
  const char* name = linkage != nullptr ? linkage : dwarf_diename(die);
  const char* file = dwarf_decl_file(die);
  int line = 0;
  dwarf_decl_line(die, &line);
  if (name != nullptr && file != nullptr) out.emplace_back(name, file, line, static_cast<std::uint32_t>(low));
  return DWARF_CB_OK;
}

}  // namespace

std::uint32_t CoverageRecorder::file_index(const std::string& path) {
  const auto [it, added] = file_indices_.try_emplace(path, static_cast<std::uint32_t>(files_.size()));
  if (added) files_.push_back(path);
  return it->second;
}

CoverageRecorder::CoverageRecorder(const std::filesystem::path& elf) {
  DwarfFile f(elf);
  Dwarf_Off offset = 0, next = 0;
  std::size_t header = 0;
  std::vector<std::tuple<std::string, std::string, int, std::uint32_t>> found;
  while (dwarf_nextcu(f.dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(f.dwarf, offset + header, &cu) != nullptr) {
      Dwarf_Lines* lines = nullptr;
      std::size_t count = 0;
      if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
        // A sequence the linker dropped starts at 0 (as GNU ld leaves it) or at the
        // tombstone 0xFFFFFFFF the image's build writes there; what follows may wrap.
        bool discarded = false;
        bool sequence_start = true;
        for (std::size_t i = 0; i + 1 < count; ++i) {
          Dwarf_Line* row = dwarf_onesrcline(lines, i);
          Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
          Dwarf_Addr begin = 0, end = 0;
          bool end_sequence = false;
          dwarf_lineaddr(row, &begin);
          dwarf_lineaddr(after, &end);
          dwarf_lineendsequence(row, &end_sequence);
          if (sequence_start) discarded = begin == 0 || begin >= kFlashSize;
          sequence_start = end_sequence;
          if (end_sequence || discarded || end <= begin || end > kFlashSize) continue;
          int line = 0;
          dwarf_lineno(row, &line);
          const char* file = dwarf_linesrc(row, nullptr, nullptr);
          if (file == nullptr || line <= 0) continue;
          ranges_.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), file_index(file), line});
        }
      }
      FunctionVisit visit{&found};
      dwarf_getfuncs(&cu, visit_function, &visit, 0);
    }
    offset = next;
  }
  if (ranges_.empty()) throw std::runtime_error(elf.string() + ": no DWARF line table for the image's code");
  std::set<std::uint32_t> entries;
  for (auto& [name, file, line, entry] : found) {
    if (!entries.insert(entry).second) continue;  // one function, declared in several units
    functions_.push_back({name, file_index(file), line, entry});
  }
}

void CoverageRecorder::block_runs(std::uint32_t address, std::uint32_t size, std::uint64_t, CoreAccess&) {
  const std::uint64_t key = (static_cast<std::uint64_t>(address) << 16) | (size & 0xFFFFu);
  if (key != last_key_) {
    last_count_ = &blocks_[key];  // the map's values stay where they are as it grows
    last_key_ = key;
  }
  ++*last_count_;
  block_start_ = address;
  block_end_ = address + size;
}

void CoverageRecorder::block_cut(std::uint32_t at) {
  if (last_count_ == nullptr || at < block_start_ || at >= block_end_) return;
  // What ran of it: the part before `at`, as a block of its own.
  --*last_count_;
  last_key_ = ~std::uint64_t{0};
  if (at > block_start_) ++blocks_[(static_cast<std::uint64_t>(block_start_) << 16) | ((at - block_start_) & 0xFFFFu)];
  block_end_ = at;
}

CoverageRecorder::Totals CoverageRecorder::write(const std::filesystem::path& out, const std::string& test_name) const {
  // Executions of every halfword of the flash.
  std::vector<std::uint64_t> halfwords(kFlashSize / 2, 0);
  for (const auto& [key, n] : blocks_) {
    const auto address = static_cast<std::uint32_t>(key >> 16);
    const auto size = static_cast<std::uint32_t>(key & 0xFFFFu);
    for (std::uint32_t a = address; a < address + size && a < kFlashSize; a += 2) halfwords[a / 2] += n;
  }
  // file -> line -> count
  std::vector<std::map<int, std::uint64_t>> lines(files_.size());
  for (const auto& r : ranges_) {
    auto& count = lines[r.file][r.line];
    count = std::max(count, halfwords[r.begin / 2]);
  }
  std::vector<std::vector<const Function*>> functions(files_.size());
  for (const auto& f : functions_) {
    functions[f.file].push_back(&f);
    // lcov 2's genhtml files each function under the category of its first line and stops
    // on a function whose line holds no DA record; gcc's prologue often belongs to the
    // first statement, so the line table may have nothing there. As gcov does, that line
    // then counts the function's entries.
    if (f.line > 0) lines[f.file].try_emplace(f.line, halfwords[f.entry / 2]);
  }

  std::ofstream o(out);
  if (!o) throw std::runtime_error(out.string() + ": cannot write the coverage tracefile");
  Totals totals;
  std::vector<std::size_t> order(files_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files_[a] < files_[b]; });
  for (const std::size_t i : order) {
    // Sources not on this machine (the C library's, as its build named them) are left out:
    // genhtml could not show them.
    std::error_code ec;
    if ((lines[i].empty() && functions[i].empty()) || !std::filesystem::exists(files_[i], ec)) continue;
    o << "TN:" << test_name << "\nSF:" << files_[i] << "\n";
    std::size_t hit_functions = 0;
    for (const Function* f : functions[i]) o << "FN:" << f->line << "," << f->name << "\n";
    for (const Function* f : functions[i]) {
      const std::uint64_t n = halfwords[f->entry / 2];
      hit_functions += n > 0;
      o << "FNDA:" << n << "," << f->name << "\n";
    }
    o << "FNF:" << functions[i].size() << "\nFNH:" << hit_functions << "\n";
    std::size_t hit_lines = 0;
    for (const auto& [line, n] : lines[i]) {
      hit_lines += n > 0;
      o << "DA:" << line << "," << n << "\n";
    }
    o << "LF:" << lines[i].size() << "\nLH:" << hit_lines << "\nend_of_record\n";
    totals.lines += lines[i].size();
    totals.lines_hit += hit_lines;
    totals.functions += functions[i].size();
    totals.functions_hit += hit_functions;
  }
  if (!o.flush()) throw std::runtime_error(out.string() + ": cannot write the coverage tracefile");
  return totals;
}

}  // namespace sim::cpu
