// The stack analyser on small call graphs written as the compiler writes them.
#include "call_graph.h"

#include <gtest/gtest.h>

namespace {

using rover_tools::CallGraph;

// task (24) -> parse (340) -> snprintf (library, 400)
//           -> log (16)    -> send (8)
// helper is a static function in both files, with different frames.
constexpr std::string_view kTaskFile = R"ci(graph: { title: "task.cpp"
node: { title: "Task" label: "void Task(void*)\ntask.cpp:3:6\n24 bytes (static)" }
node: { title: "_ZL5parsePc" label: "int parse(char*)\ntask.cpp:9:12\n340 bytes (static)" }
node: { title: "snprintf" label: ")\n/usr/include/newlib/stdio.h:266:5" shape : ellipse }
node: { title: "_Z3logPKc" label: "void log(const char*)" shape : ellipse }
node: { title: "_ZL6helperv" label: "void helper()\ntask.cpp:20:13\n100 bytes (static)" }
edge: { sourcename: "Task" targetname: "_ZL5parsePc" label: "task.cpp:4:3" }
edge: { sourcename: "_ZL5parsePc" targetname: "snprintf" label: "task.cpp:10:3" }
edge: { sourcename: "Task" targetname: "_Z3logPKc" label: "task.cpp:5:3" }
edge: { sourcename: "Task" targetname: "_ZL6helperv" label: "task.cpp:6:3" }
}
)ci";

// Defines the log that task.cpp only declares, and a second helper under the same mangled name, so
// that the two files together test both joining and keeping apart.
constexpr std::string_view kLogFile = R"ci(graph: { title: "log.cpp"
node: { title: "_Z3logPKc" label: "void log(const char*)\nlog.cpp:3:6\n16 bytes (static)" }
node: { title: "_Z4sendv" label: "void send()\nlog.cpp:8:6\n8 bytes (static)" }
node: { title: "_ZL6helperv" label: "void helper()\nlog.cpp:20:13\n900 bytes (static)" }
edge: { sourcename: "_Z3logPKc" targetname: "_Z4sendv" label: "log.cpp:4:3" }
edge: { sourcename: "_Z4sendv" targetname: "_ZL6helperv" label: "log.cpp:9:3" }
}
)ci";

// The graph joins the files by mangled name: log is an ellipse without a frame in task.cpp's graph
// and takes its 16 bytes and its call to send from log.cpp's.
CallGraph two_files() {
  CallGraph g;
  g.add_file("task.cpp.ci", kTaskFile);
  g.add_file("log.cpp.ci", kLogFile);
  return g;
}

TEST(CallGraph, DeepestPathCountsLibraryFormattingAsMeasured) {
  const CallGraph g = two_files();
  const auto path = g.worst_path(g.find("Task"));
  // Task 24 + max(parse 340 + snprintf 400, log 16 + send 8 + log.cpp's helper 900, task.cpp's helper 100)
  EXPECT_EQ(path.bytes, 24u + 16 + 8 + 900);
  ASSERT_EQ(path.chain.size(), 4u);
  EXPECT_EQ(path.chain[0], "Task (24)");
  EXPECT_EQ(path.chain[3], "helper (900)");
  // The assumed set covers what was reached, not just the deepest chain: snprintf lies on the
  // parse branch, which loses with 24 + 340 + 400 = 764 against 948.
  EXPECT_EQ(path.assumed.count("snprintf 400"), 1u);
}

TEST(CallGraph, StaticFunctionsOfTheSameNameStayApart) {
  CallGraph g;
  g.add_file("task.cpp.ci", kTaskFile);
  const auto path = g.worst_path(g.find("Task"));
  // Without log.cpp, log is a function without stack data (64 by default).
  EXPECT_EQ(path.bytes, 24u + 340 + 400);
  // The log branch comes to only 24 + 64 = 88 bytes, yet its assumed frame is still reported.
  EXPECT_EQ(path.assumed.count("_Z3logPKc 64"), 1u);
}

TEST(CallGraph, FindsRootsBySymbolOrSourceName) {
  const CallGraph g = two_files();
  EXPECT_EQ(g.find("_Z4sendv"), "_Z4sendv");
  EXPECT_EQ(g.find("send"), "_Z4sendv");
  // A static function's key carries its file's name and a #, which keeps equal mangled names in
  // two files apart; an external one is keyed by the symbol alone, so calls from other files reach
  // it.
  EXPECT_EQ(g.find("parse"), "task.cpp.ci#_ZL5parsePc");
  // An unknown name gives an empty string, not an exception.
  EXPECT_EQ(g.find("missing"), "");
}

TEST(CallGraph, TemplateInstancesAreFoundByTheirName) {
  CallGraph g;
  g.add_file("t.ci", R"ci(node: { title: "_ZN12_GLOBAL__N_19ServePortI16LPC_UART_TypeDefEEvPT_" label: "void {anonymous}::ServePort(UartBlock*) [with UartBlock = LPC_UART_TypeDef]\nuart.cpp:40:6\n8 bytes (static)" }
)ci");
  // The plain name has to be picked out of the label, between the namespace and the parameter list
  // with its [with ...] suffix. The key has the file prefix because a function in an anonymous
  // namespace is local to its file.
  EXPECT_EQ(g.find("ServePort"), "t.ci#_ZN12_GLOBAL__N_19ServePortI16LPC_UART_TypeDefEEvPT_");
}

TEST(CallGraph, HandWrittenCallsAndFramesAreFollowed) {
  CallGraph g = two_files();
  constexpr std::string_view kPort = R"ci(graph: { title: "port.cpp"
node: { title: "xPortPendSVHandler" label: "void xPortPendSVHandler()\nport.cpp:3:6\n0 bytes (static)" }
}
)ci";
  g.add_file("port.cpp.ci", kPort);
  // The graph gives the handler 0 bytes and no edges, so its frame and its call are supplied by
  // hand. Both go in after add_file, and the callee may be given by its source name.
  g.set_frame("xPortPendSVHandler", 8);
  g.add_call("xPortPendSVHandler", "send");
  EXPECT_EQ(g.worst_path(g.find("xPortPendSVHandler")).bytes, 8u + 8 + 900);
}

TEST(CallGraph, RecursionHasNoBoundAndIsRefused) {
  CallGraph g;
  g.add_file("r.ci", R"ci(node: { title: "a" label: "void a()\nr.cpp:1:1\n8 bytes (static)" }
node: { title: "b" label: "void b()\nr.cpp:2:1\n8 bytes (static)" }
edge: { sourcename: "a" targetname: "b" label: "r.cpp:1:2" }
edge: { sourcename: "b" targetname: "a" label: "r.cpp:2:2" }
)ci");
  // The cycle runs through two functions, so looking for a direct self-call alone would not catch
  // it.
  EXPECT_THROW(g.worst_path("a"), std::runtime_error);
}

TEST(CallGraph, SelfRecursionCountsItsDeclaredDepth) {
  CallGraph g;
  g.add_file("m.ci", R"ci(node: { title: "_Z12MotorControli" label: "uint32_t MotorControl(int)\nm.cpp:1:1\n16 bytes (static)" }
node: { title: "step" label: "void step()\nm.cpp:2:1\n40 bytes (static)" }
edge: { sourcename: "_Z12MotorControli" targetname: "_Z12MotorControli" label: "m.cpp:1:2" }
edge: { sourcename: "_Z12MotorControli" targetname: "step" label: "m.cpp:1:3" }
)ci");
  EXPECT_THROW(g.worst_path("_Z12MotorControli"), std::runtime_error);
  g.set_recursion_bound("MotorControl", 3);
  const auto path = g.worst_path("_Z12MotorControli");
  // Three nested frames of 16 bytes and one of step, below the innermost: 48 + 40 = 88. Until the
  // bound is set, the same graph is refused.
  EXPECT_EQ(path.bytes, 3u * 16 + 40);
  EXPECT_EQ(path.recursion.count("_Z12MotorControli x3"), 1u);
  // A bound for a function the graph lacks throws, so a misspelt or renamed function does not go
  // unnoticed.
  EXPECT_THROW(g.set_recursion_bound("NoSuchFunction", 2), std::runtime_error);
}

TEST(CallGraph, IndirectCallsAndDynamicFramesAreReported) {
  CallGraph g;
  g.add_file("i.ci", R"ci(node: { title: "a" label: "void a()\ni.cpp:1:1\n8 bytes (static)" }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
node: { title: "v" label: "void v(int)\ni.cpp:5:1\n16 bytes (dynamic)" }
edge: { sourcename: "a" targetname: "__indirect_call" label: "i.cpp:1:2" }
edge: { sourcename: "a" targetname: "v" label: "i.cpp:1:3" }
)ci");
  const auto path = g.worst_path("a");
  // 8 + 16: the indirect call adds no bytes and v counts with its stated 16 only. The total is
  // therefore a lower limit, and the indirect and unbounded sets name the functions that make it
  // so.
  EXPECT_EQ(path.bytes, 24u);
  EXPECT_EQ(path.indirect.count("a"), 1u);
  EXPECT_EQ(path.unbounded.count("v"), 1u);
}

TEST(CallGraph, MalformedLinesAreRejected) {
  CallGraph g;
  // The node has a label but no title, and so nothing to key it by.
  EXPECT_THROW(g.add_file("bad.ci", "node: { label: \"x\" }\n"), std::runtime_error);
}

TEST(TaskBudget, OverheadGuardAndMarginDecide) {
  const CallGraph g = two_files();
  // Task needs 948 bytes of call tree.
  struct Case {
    std::uint32_t stack, overhead, guard, margin;
    bool ok;
  };
  // The margin is inclusive: 948 + 68 + 20 = 1036, and 64 more makes exactly 1100, so 1099 fails
  // by one byte. A stack of 960 holds the bare call tree with 12 bytes to spare, but not the
  // overhead and guard.
  for (const Case c : {Case{1100, 68, 20, 64, true}, Case{1099, 68, 20, 64, false}, Case{960, 0, 0, 0, true},
                       Case{960, 68, 20, 64, false}}) {
    const auto line = rover_tools::task_budget(g, "Task", c.stack, c.overhead, c.guard, c.margin);
    // The margin is not part of needed; it only weighs in ok().
    EXPECT_EQ(line.needed, 948u + c.overhead + c.guard);
    EXPECT_EQ(line.ok(), c.ok) << "stack " << c.stack;
  }
  // A root that is not found must throw: find's empty string must not pass as a task that needs no
  // stack.
  EXPECT_THROW(rover_tools::task_budget(g, "NoSuchTask", 960, 68, 20, 64), std::runtime_error);
}

}  // namespace
