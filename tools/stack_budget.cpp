// Worst-case stack depth of each task and of the main stack, from the compiler's call
// graph with frame sizes (.ci files), against the stacks the firmware gives them. Prints
// every figure with its deepest path and fails the build when a budget is exceeded.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "call_graph.h"
#include "elf_image.h"

namespace {

// Splits at the last '=', so the name may contain one: "a=b=512" gives "a=b" and 512. The digits
// are checked first because std::stoul would accept "12abc" or "-1". The same parser serves
// priorities and recursion depths, though its message speaks of bytes.
std::pair<std::string, std::uint32_t> name_and_bytes(const std::string& setting) {
  const auto eq = setting.rfind('=');
  if (eq == std::string::npos || eq == 0) throw std::runtime_error("expected NAME=BYTES, got " + setting);
  const std::string number = setting.substr(eq + 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("expected a number after '=' in " + setting);
  return {setting.substr(0, eq), static_cast<std::uint32_t>(std::stoul(number))};
}

// Whether the linked image defines a function of that name (plain or mangled).
bool image_defines(const rover_tools::ElfImage& image, const std::string& name) {
  // C++ mangling writes a name's length in front of it. For "idle" this looks for "4idle", which
  // _Z4idlev contains and _Z7my_idlev does not, so a longer name with the same ending does not
  // match.
  const std::string mangled = std::to_string(name.size()) + name;
  return std::any_of(image.symbols().begin(), image.symbols().end(), [&](const rover_tools::ElfSymbol& s) {
    return s.name == name || (s.name.starts_with("_Z") && s.name.find(mangled) != std::string::npos);
  });
}

void print_path(const rover_tools::StackPath& path) {
  std::string chain;
  for (const auto& step : path.chain) chain += (chain.empty() ? "" : " > ") + step;
  std::printf("    deepest: %s\n", chain.c_str());
  if (!path.assumed.empty()) {
    std::string assumed;
    for (const auto& a : path.assumed) assumed += (assumed.empty() ? "" : ", ") + a;
    std::printf("    assumed, no stack data (bytes): %s\n", assumed.c_str());
  }
  // A call through a pointer adds nothing to the figure by itself; a --call setting is the way to
  // tell the graph about its target.
  for (const auto& f : path.indirect) std::printf("    note: %s calls through a pointer, not followed\n", f.c_str());
  for (const auto& f : path.recursion) std::printf("    recursion counted as declared: %s\n", f.c_str());
  for (const auto& f : path.unbounded) std::printf("    WARNING: %s has a dynamic frame\n", f.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stack budgets of the firmware from the compiler's call graph"};
  std::vector<std::string> dirs;
  std::vector<std::string> tasks;
  std::vector<std::string> isrs;
  std::vector<std::string> calls;
  std::vector<std::string> frames;
  std::vector<std::string> libraries;
  std::vector<std::string> recursions;
  std::string main_root = "main";
  std::string elf;
  std::uint32_t main_stack = 2048;
  std::uint32_t library_default = 64;
  std::uint32_t task_overhead = 68;
  std::uint32_t isr_overhead = 36;
  std::uint32_t guard = 20;
  std::uint32_t margin = 64;
  app.add_option("--ci-dir", dirs, "directory searched for .ci files (repeatable)")->required();
  app.add_option("--elf", elf, "linked image: a task it does not contain is reported, not checked");
  app.add_option("--task", tasks, "task function and its stack, NAME=BYTES (repeatable)");
  app.add_option("--isr", isrs, "interrupt handler and its priority, NAME=PRIORITY (repeatable)");
  app.add_option("--call", calls, "a call the compiler does not see, FROM=TO (repeatable)");
  app.add_option("--frame", frames, "frame size of hand-written code, NAME=BYTES (repeatable)");
  app.add_option("--library", libraries, "stack of a C library function, NAME=BYTES (repeatable)");
  app.add_option("--recursion", recursions, "a function calling itself at most DEPTH deep, NAME=DEPTH (repeatable)");
  app.add_option("--library-default", library_default, "stack assumed for other library functions");
  app.add_option("--main", main_root, "function that runs on the main stack before the scheduler");
  app.add_option("--main-stack", main_stack, "bytes kept for the main stack");
  app.add_option("--task-overhead", task_overhead, "exception frame and saved registers on a task stack");
  app.add_option("--isr-overhead", isr_overhead, "exception frame with alignment per interrupt level");
  app.add_option("--guard", guard, "bytes at a task stack's end that must stay untouched");
  app.add_option("--margin", margin, "bytes of every stack kept in reserve");
  CLI11_PARSE(app, argc, argv);

  try {
    std::optional<rover_tools::ElfImage> image;
    // Without --elf the image stays empty, and a task that the graph lacks is then handed to
    // task_budget instead of being passed over.
    if (!elf.empty()) image = rover_tools::ElfImage::load(elf);
    rover_tools::CallGraph graph;
    graph.set_library_default(library_default);
    std::size_t files = 0;
    for (const auto& dir : dirs) {
      if (!std::filesystem::is_directory(dir)) throw std::runtime_error("no such directory: " + dir);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.path().extension() != ".ci") continue;
        const auto bytes = rover_tools::read_file(entry.path());
        graph.add_file(entry.path().string(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        ++files;
      }
    }
    // An empty graph must not count as a pass: handlers and a main function that the graph lacks
    // are only reported further down, and would add 0 bytes.
    if (files == 0) throw std::runtime_error("no .ci files found: build with -fcallgraph-info=su");
    // The settings go in after all .ci files are read and before the first figure is computed, so
    // every figure below is worked out with the same complete graph.
    for (const auto& setting : frames) {
      const auto [name, bytes] = name_and_bytes(setting);
      graph.set_frame(name, bytes);
    }
    for (const auto& setting : calls) {
      // Here the first '=' splits, so anything after it, another '=' included, belongs to TO.
      const auto eq = setting.find('=');
      if (eq == std::string::npos) throw std::runtime_error("expected FROM=TO, got " + setting);
      graph.add_call(setting.substr(0, eq), setting.substr(eq + 1));
    }
    for (const auto& setting : recursions) {
      const auto [name, depth] = name_and_bytes(setting);
      graph.set_recursion_bound(name, depth);
    }
    for (const auto& setting : libraries) {
      const auto [name, bytes] = name_and_bytes(setting);
      graph.set_library_cost(name, bytes);
    }

    bool all_ok = true;
    std::printf("stack budgets from %zu call-graph files\n", files);
    for (const auto& setting : tasks) {
      const auto [root, bytes] = name_and_bytes(setting);
      // A task is passed over only if the graph lacks it, an image was given, and that image does
      // not define it either. One that the image does define goes on to task_budget, even with no
      // entry in the graph.
      if (graph.find(root).empty() && image && !image_defines(*image, root)) {
        std::printf("budget stack task %s: not in the image yet, nothing to check\n", root.c_str());
        continue;
      }
      const auto line = rover_tools::task_budget(graph, root, bytes, task_overhead, guard, margin);
      std::printf("budget stack task %s: %u bytes (call tree %u + frames %u + guard %u) of %u, limit %u (margin %u) %s\n",
                  root.c_str(), line.needed, line.path.bytes, task_overhead, guard, bytes, line.limit, margin,
                  line.ok() ? "ok" : "EXCEEDED");
      print_path(line.path);
      // A dynamic frame fails the task even when the sum fits, because its real size can exceed
      // the figure counted for it.
      all_ok = all_ok && line.ok() && line.path.unbounded.empty();
    }

    // The main stack: main's own tree before the scheduler, with one handler of each
    // priority level nested on it (handlers of one level never interrupt each other).
    std::map<std::uint32_t, std::uint32_t> deepest_per_level;
    for (const auto& setting : isrs) {
      const auto [name, level] = name_and_bytes(setting);
      const std::string key = graph.find(name);
      // Such a handler adds nothing to the main stack and does not fail the run.
      if (key.empty()) {
        std::printf("budget stack handler %s: not in the call graph (default handler)\n", name.c_str());
        continue;
      }
      const auto path = graph.worst_path(key);
      std::printf("budget stack handler %s (priority %u): %u bytes\n", name.c_str(), level, path.bytes);
      print_path(path);
      all_ok = all_ok && path.unbounded.empty();
      // A new level starts at 0 in the map. The overhead is part of what is compared: handlers of
      // 100 and 140 bytes on one level, with 36 of overhead, leave 176 for that level.
      deepest_per_level[level] = std::max(deepest_per_level[level], path.bytes + isr_overhead);
    }
    std::uint32_t main_bytes = 0;
    if (const std::string key = graph.find(main_root); !key.empty()) {
      const auto path = graph.worst_path(key);
      main_bytes = path.bytes;
      std::printf("budget stack %s: %u bytes\n", main_root.c_str(), path.bytes);
      print_path(path);
    } else {
      std::printf("budget stack %s: not in the call graph\n", main_root.c_str());
    }
    std::uint32_t total = main_bytes;
    // The worst case has every level active at once, so levels add up while handlers within a
    // level do not. A main of 600 bytes with levels of 176 and 136 gives 912.
    for (const auto& [level, bytes] : deepest_per_level) total += bytes;
    // The test keeps the unsigned subtraction from wrapping to a huge limit when the margin is as
    // large as the stack. The defaults give 2048 - 64 = 1984; a limit of 0 lets only a total of 0
    // pass.
    const std::uint32_t limit = main_stack > margin ? main_stack - margin : 0;
    std::printf("budget stack main stack: %u bytes (%s %u + one handler per priority level) of %u, limit %u %s\n", total,
                main_root.c_str(), main_bytes, main_stack, limit, total <= limit ? "ok" : "EXCEEDED");
    all_ok = all_ok && total <= limit;
    // Reached after all figures are printed, so an exceeded task does not hide the ones after it.
    return all_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "stack_budget: " << e.what() << "\n";
    return 1;
  }
}
