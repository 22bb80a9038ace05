// The firmware's call graph with each function's stack frame, read from the compiler's
// -fcallgraph-info=su output (one .ci file per object), and the deepest path from a
// root. Functions without a frame of their own (the C library, which ships no stack
// data) cost what they are assumed to cost, and every such assumption is reported.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rover_tools {

struct StackPath {
  std::uint32_t bytes = 0;
  std::vector<std::string> chain;                 // the deepest path, root first, "name (bytes)"
  std::set<std::string> assumed;                  // functions without stack data on any path
  std::set<std::string> indirect;                 // functions that call through a pointer
  std::set<std::string> unbounded;                // functions with a dynamic frame
  std::set<std::string> recursion;                // self-recursive functions, with their bound
};

class CallGraph {
 public:
  CallGraph();

  // Adds one .ci file's nodes and edges; throws std::runtime_error on a malformed line.
  void add_file(std::string_view file_name, std::string_view text);
  // Calls the compiler cannot see (from assembly) and frames it gets wrong (naked code).
  void add_call(const std::string& from, const std::string& to);
  void set_frame(const std::string& function, std::uint32_t bytes);
  // Cost of a function that has no stack data (by its symbol name).
  void set_library_cost(const std::string& function, std::uint32_t bytes) { library_cost_[function] = bytes; }
  void set_library_default(std::uint32_t bytes) { library_default_ = bytes; }
  // A function that calls itself at most `depth` levels deep (recursion through other
  // functions stays refused).
  void set_recursion_bound(const std::string& function, std::uint32_t depth);

  // The node key of a function given by symbol or by source name; empty when none.
  std::string find(const std::string& name) const;
  // Deepest stack from `root` (a key from find). Throws std::runtime_error on recursion.
  StackPath worst_path(const std::string& root) const;

 private:
  struct Node {
    std::string symbol;
    std::string source_name;
    std::uint32_t frame = 0;
    bool has_frame = false;
    bool dynamic = false;
    std::uint32_t recursion_bound = 0;  // 0: must not call itself
    std::vector<std::string> callees;
  };

  std::string key_for(std::string_view file, const std::string& symbol) const;
  Node& node(const std::string& key, const std::string& symbol);
  struct Memo {
    std::uint32_t bytes;
    std::string next;
  };
  std::uint32_t visit(const std::string& key, std::map<std::string, Memo>& memo, std::vector<std::string>& stack,
                      StackPath& facts) const;

  std::map<std::string, Node> nodes_;
  std::map<std::string, std::uint32_t> library_cost_;
  std::uint32_t library_default_ = 64;
};

// Whether a task or the main stack fits, with the figures that decide it.
struct BudgetLine {
  std::string what;
  StackPath path;
  std::uint32_t needed = 0;  // path plus the fixed overheads
  std::uint32_t limit = 0;   // the stack minus the margin
  bool ok() const { return needed <= limit; }
};

// A task's stack holds its call tree, the exception frame an interrupt pushes on it and
// the registers the switch saves (overhead), and the kernel's untouched guard words.
BudgetLine task_budget(const CallGraph& graph, const std::string& root, std::uint32_t stack_bytes,
                       std::uint32_t overhead, std::uint32_t guard, std::uint32_t margin);

}  // namespace rover_tools
