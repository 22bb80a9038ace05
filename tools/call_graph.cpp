/*
 * Builds a graph of functions from compiler call-graph text and computes the deepest stack use
 * from a root. Node lines supply frames and edge lines supply callees, both stored under keys that
 * keep file-local symbols apart; manual calls, frames and recursion bounds amend the same nodes.
 * Names are resolved against what is loaded at that moment, so the files go in before the
 * amendments. A query then searches depth first, remembers each function's cost and deepest
 * callee, and follows those links to list the path.
 */
#include "call_graph.h"

#include <algorithm>
#include <regex>

namespace rover_tools {

namespace {

// The label pattern steps over backslash escapes, so an escaped quote does not end the label.
const std::regex kNodeLine(R"re(^node: \{ title: "([^"]*)" label: "((?:[^"\\]|\\.)*)")re");
const std::regex kEdgeLine(R"re(^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)")re");
const std::regex kFrame(R"re((\d+) bytes \(([a-z,]+)\))re");

constexpr std::string_view kIndirect = "__indirect_call";

// Internal-linkage C++ symbols (static functions, anonymous namespaces) may repeat in
// several objects: they are told apart by the file that defines them.
bool is_local(const std::string& symbol) {
  // Itanium mangling starts internal-linkage names with _ZL and spells an unnamed namespace
  // _GLOBAL__N.
  return symbol.starts_with("_ZL") || symbol.find("_GLOBAL__N") != std::string::npos;
}

// "void (anonymous namespace)::helper(char*, int)" -> "(anonymous namespace)::helper".
std::string source_name(std::string_view label) {
  // The label separates its lines with a backslash and the letter n, two characters rather than a
  // real newline.
  std::string_view first = label.substr(0, label.find("\\n"));
  first = first.substr(0, first.find(" [with "));  // a template's arguments
  if (first.empty() || first.back() != ')') return std::string(first);
  int depth = 0;
  std::size_t open = std::string_view::npos;
  // Searches from the right for the parenthesis that opens the parameter list, so the one in
  // "(anonymous namespace)" is not mistaken for it.
  for (std::size_t i = first.size(); i-- > 0;) {
    if (first[i] == ')') ++depth;
    if (first[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return std::string(first);
  std::string_view head = first.substr(0, open);
  depth = 0;
  std::size_t start = 0;
  // The name starts after the last space outside brackets. In "void (anonymous namespace)::helper"
  // the space inside the parentheses is at depth 1 and is passed over, leaving the cut after
  // "void".
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '(' || c == '<') ++depth;
    if (c == ')' || c == '>') --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

}  // namespace

CallGraph::CallGraph() {
  for (const char* f : {"sprintf", "snprintf", "vsprintf", "vsnprintf", "_svfprintf_r", "_vsnprintf_r", "_vsprintf_r",
                        "siprintf", "sniprintf"}) {
    library_cost_[f] = 400;  // measured for newlib-nano's formatting by stack painting
  }
}

std::string CallGraph::key_for(std::string_view file, const std::string& symbol) const {
  return is_local(symbol) ? std::string(file) + "#" + symbol : symbol;
}

CallGraph::Node& CallGraph::node(const std::string& key, const std::string& symbol) {
  auto [it, inserted] = nodes_.try_emplace(key);
  if (inserted) it->second.symbol = symbol;
  return it->second;
}

void CallGraph::add_file(std::string_view file_name, std::string_view text) {
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline ends at the text's size, and the step past it ends the loop.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    std::smatch m;
    if (line.starts_with("node:")) {
      if (!std::regex_search(line, m, kNodeLine))
        throw std::runtime_error(std::string(file_name) + ":" + std::to_string(line_no) + ": unreadable node");
      const std::string symbol = m[1];
      const std::string label = m[2];
      Node& n = node(key_for(file_name, symbol), symbol);
      std::smatch f;
      if (std::regex_search(label, f, kFrame)) {
        // An inline function emitted by several objects: keep its largest frame.
        n.frame = std::max(n.frame, static_cast<std::uint32_t>(std::stoul(f[1])));
        n.has_frame = true;
        // A "dynamic,bounded" frame has a known maximum and counts as a fixed one.
        n.dynamic = f[2].str().find("dynamic") != std::string::npos && f[2].str().find("bounded") == std::string::npos;
        n.source_name = source_name(label);
      }
    } else if (line.starts_with("edge:")) {
      if (!std::regex_search(line, m, kEdgeLine))
        throw std::runtime_error(std::string(file_name) + ":" + std::to_string(line_no) + ": unreadable edge");
      const std::string from = m[1];
      const std::string to = m[2];
      node(key_for(file_name, from), from).callees.push_back(key_for(file_name, to));
    }
  }
}

// Names that find cannot resolve become keys as they stand. A caller without a frame is costed
// like a library function and its callees are not followed, so an assembly caller also needs
// set_frame, before or after this call.
void CallGraph::add_call(const std::string& from, const std::string& to) {
  std::string from_key = find(from);
  std::string to_key = find(to);
  if (from_key.empty()) from_key = from;
  if (to_key.empty()) to_key = to;
  node(from_key, from).callees.push_back(to_key);
}

void CallGraph::set_recursion_bound(const std::string& function, std::uint32_t depth) {
  std::string key = find(function);
  if (key.empty()) throw std::runtime_error("recursion bound for " + function + ", which is not in the call graph");
  nodes_[key].recursion_bound = depth;
}

void CallGraph::set_frame(const std::string& function, std::uint32_t bytes) {
  std::string key = find(function);
  if (key.empty()) key = function;
  Node& n = node(key, function);
  n.frame = bytes;
  n.has_frame = true;
}

// An exact key wins; otherwise the first match in key order does. A shortened name must follow
// "::", so "run" finds "Task::run" but not "rerun". Nodes without a frame are passed over.
std::string CallGraph::find(const std::string& name) const {
  if (auto it = nodes_.find(name); it != nodes_.end() && it->second.has_frame) return name;
  for (const auto& [key, n] : nodes_) {
    if (!n.has_frame) continue;
    if (n.symbol == name || n.source_name == name ||
        (n.source_name.size() > name.size() + 2 && n.source_name.ends_with("::" + name)))
      return key;
  }
  return {};
}

// Returns the function's own frame plus its deepest callee's total. The stack holds the functions
// being visited, so meeting one again means a cycle; the memo holds finished ones, which keeps
// shared callees from being walked twice.
std::uint32_t CallGraph::visit(const std::string& key, std::map<std::string, Memo>& memo,
                               std::vector<std::string>& stack, StackPath& facts) const {
  if (auto m = memo.find(key); m != memo.end()) return m->second.bytes;
  if (std::find(stack.begin(), stack.end(), key) != stack.end()) {
    std::string cycle;
    for (auto it = std::find(stack.begin(), stack.end(), key); it != stack.end(); ++it) cycle += *it + " > ";
    throw std::runtime_error("recursion, no bounded stack depth: " + cycle + key +
                             " (a function that calls only itself may be given a bound)");
  }

  auto it = nodes_.find(key);
  // A call the object named but that no object defines: the C library, or a function
  // defined only in assembly.
  if (it == nodes_.end() || !it->second.has_frame) {
    const std::string symbol = it == nodes_.end() ? key : it->second.symbol;
    // A call through a pointer adds nothing itself, as its target is unknown; its caller is
    // reported in facts.indirect.
    if (symbol == kIndirect) {
      memo[key] = {0, {}};
      return 0;
    }
    const auto cost = library_cost_.find(symbol);
    const std::uint32_t bytes = cost != library_cost_.end() ? cost->second : library_default_;
    facts.assumed.insert(symbol + " " + std::to_string(bytes));
    memo[key] = {bytes, {}};
    return bytes;
  }

  const Node& n = it->second;
  if (n.dynamic) facts.unbounded.insert(n.symbol);
  stack.push_back(key);
  std::uint32_t deepest = 0;
  std::string next;
  bool calls_itself = false;
  for (const auto& callee : n.callees) {
    // With a bound of 0 the self-call goes on to visit, which finds the key on the stack and
    // throws.
    if (callee == key && n.recursion_bound > 0) {
      calls_itself = true;
      continue;
    }
    auto callee_node = nodes_.find(callee);
    if (callee_node != nodes_.end() && callee_node->second.symbol == kIndirect) facts.indirect.insert(n.symbol);
    const std::uint32_t depth = visit(callee, memo, stack, facts);
    // The first callee is recorded even at depth 0, and ties keep the earlier one.
    if (next.empty() || depth > deepest) {
      deepest = depth;
      next = callee;
    }
  }
  stack.pop_back();
  // Nested `bound` times, the innermost call then going deepest elsewhere.
  const std::uint32_t frames = calls_itself ? n.frame * n.recursion_bound : n.frame;
  // For example, a frame of 48 bound to 3 levels, with 100 bytes below, costs 48 * 3 + 100 = 244.
  if (calls_itself) facts.recursion.insert(n.symbol + " x" + std::to_string(n.recursion_bound));
  memo[key] = {frames + deepest, next};
  return frames + deepest;
}

StackPath CallGraph::worst_path(const std::string& root) const {
  StackPath path;
  std::map<std::string, Memo> memo;
  std::vector<std::string> stack;
  path.bytes = visit(root, memo, stack, path);
  for (std::string key = root; !key.empty();) {
    const auto m = memo.find(key);
    if (m == memo.end()) break;
    auto n = nodes_.find(key);
    std::string name = key;
    // For a function without a frame the remembered total is its assumed cost. One with a frame
    // shows a single frame, even where a recursion bound multiplied it in the total.
    std::uint32_t own = m->second.bytes;
    if (n != nodes_.end() && n->second.has_frame) {
      name = n->second.source_name.empty() ? n->second.symbol : n->second.source_name;
      own = n->second.frame;
    } else if (n != nodes_.end()) {
      name = n->second.symbol;
    }
    if (name != kIndirect) path.chain.push_back(name + " (" + std::to_string(own) + ")");
    key = m->second.next;
  }
  return path;
}

BudgetLine task_budget(const CallGraph& graph, const std::string& root, std::uint32_t stack_bytes,
                       std::uint32_t overhead, std::uint32_t guard, std::uint32_t margin) {
  BudgetLine line;
  line.what = root;
  const std::string key = graph.find(root);
  if (key.empty()) throw std::runtime_error("task function " + root + " is not in the call graph");
  line.path = graph.worst_path(key);
  line.needed = line.path.bytes + overhead + guard;
  // Clamped at 0, since an unsigned 256 - 300 would wrap to a huge limit that any task fits.
  line.limit = stack_bytes > margin ? stack_bytes - margin : 0;
  return line;
}

}  // namespace rover_tools
