// rover-sim --image FILE --gdb PORT as a debugger meets it: first through the protocol's
// own packets (registers, memory, breakpoints, stepping, watchpoints, Ctrl-C, detach,
// kill), then with Debian's gdb-multiarch in batch mode. A debugged run's trace is the
// undebugged run's, byte for byte: while the debugger holds the CPU, virtual time stands still.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "web_stand_in.h"
#include "sim/cpu/firmware_image.h"
#include "sim/cpu/gdb_packet.h"
#include "sim/testing/firmware_stand_in.h"

namespace {

using namespace std::chrono_literals;
using gdb_test::ChildProcess;
using gdb_test::WebServer;
namespace gdb = sim::cpu::gdb;

std::vector<std::string> rover_sim(const WebServer& web, const std::string& trace, bool gdb,
                                   const std::string& image = ROVER_FIRMWARE_ELF) {
  std::vector<std::string> argv = {ROVER_SIM_PATH, "--image", image, "--speed", "max", "--duration", "45s",
                                   "--rssi", "-45", "--web-server", web.address(), "--trace", trace};
  if (gdb) {
    argv.insert(argv.end(), {"--gdb", "0"});
  } else {
    argv.push_back("--interrupts-at-instructions");  // as the debugged core runs
  }
  return argv;
}

std::optional<int> gdb_port(ChildProcess& sim) {
  if (!sim.wait_for_error_text("waiting for the debugger", 60s)) return std::nullopt;
  std::smatch m;
  const std::string err = sim.err();
  if (!std::regex_search(err, m, std::regex("GDB remote on 127\\.0\\.0\\.1:([0-9]+)"))) return std::nullopt;
  return std::stoi(m[1]);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A minimal remote-protocol client: one packet out, its reply back, every wait bounded.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  void send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Sends a packet and returns the reply's payload ("?" when none came in time).
  std::string ask(const std::string& payload, std::chrono::milliseconds within = 30s) {
    send_raw(gdb::frame(payload));
    return reply(within);
  }
  std::string reply(std::chrono::milliseconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      while (auto item = reader_.next()) {
        if (item->kind == gdb::Incoming::Kind::Packet) {
          send_raw("+");
          return item->payload;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "?";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "?";
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "?";
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  gdb::PacketReader reader_;
};

std::string hex_address(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", a);
  return text;
}

std::uint32_t register_of(const std::string& g, int n) {
  return gdb::register_value(g.substr(static_cast<std::size_t>(n) * 8, 8)).value_or(0xDEADBEEF);
}

TEST(GdbRemote, ThePacketsOfADebuggerAreServed) {
  WebServer web;
  const auto image = sim::cpu::FirmwareImage::load(ROVER_FIRMWARE_ELF);
  const std::string trace = ::testing::TempDir() + "gdb_packets_" + std::to_string(getpid()) + ".jsonl";
  ChildProcess sim(rover_sim(web, trace, true));
  ASSERT_TRUE(sim.started());
  const auto port = gdb_port(sim);
  ASSERT_TRUE(port) << sim.err();
  Client c(*port);
  ASSERT_TRUE(c.connected());

  EXPECT_NE(c.ask("qSupported:swbreak+").find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(c.ask("qXfer:features:read:target.xml:0,fff").find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  EXPECT_EQ(c.ask("?"), "S05");
  // Held at reset: the stack pointer and the PC the vector table gives.
  const std::string g = c.ask("g");
  ASSERT_EQ(g.size(), 23u * 8) << g;
  EXPECT_EQ(register_of(g, 13), image.word(0));
  EXPECT_EQ(register_of(g, 15), image.word(4) & ~1u);
  EXPECT_EQ(c.ask("pf"), g.substr(15 * 8, 8));
  // Memory: the flash as the image holds it; SRAM written and read back; peripherals refused.
  std::vector<std::uint8_t> vectors(image.flash().begin(), image.flash().begin() + 16);
  EXPECT_EQ(c.ask("m0,10"), gdb::to_hex(vectors));
  EXPECT_EQ(c.ask("M10007000,4:a1b2c3d4"), "OK");
  EXPECT_EQ(c.ask("m10007000,4"), "a1b2c3d4");
  EXPECT_EQ(c.ask("m4000c000,4"), "E14");
  EXPECT_EQ(c.ask("P0=78563412"), "OK");
  EXPECT_EQ(c.ask("p0"), "78563412");

  // A breakpoint at MotorControl, then continue: the core stops there, with code 1 in r0.
  const auto motor = image.symbol("_Z12MotorControli");
  ASSERT_TRUE(motor);
  EXPECT_EQ(c.ask("Z0," + hex_address(motor->address) + ",2"), "OK");
  // Stop replies name the thread: the Status task's control block, where pxCurrentTCB points.
  const auto current_tcb = image.symbol("pxCurrentTCB");
  ASSERT_TRUE(current_tcb);
  const std::string stop = c.ask("c");
  const std::string status_task = c.ask("m" + hex_address(current_tcb->address) + ",4");
  ASSERT_EQ(status_task.size(), 8u) << status_task;
  const std::string thread = "thread:" + hex_address(register_of(status_task, 0)) + ";";
  EXPECT_EQ(stop, "T05" + thread + "swbreak:;");
  const std::string at_motor = c.ask("g");
  EXPECT_EQ(register_of(at_motor, 15), motor->address);
  EXPECT_EQ(register_of(at_motor, 0), 1u);
  // One step: the PC moves on, the breakpoint does not fire again where it stood.
  EXPECT_EQ(c.ask("s"), "T05" + thread);
  EXPECT_NE(register_of(c.ask("g"), 15), motor->address);
  EXPECT_EQ(c.ask("z0," + hex_address(motor->address) + ",2"), "OK");

  // A write watchpoint on the motor port's transmit-empty flag: the send clears it.
  const auto flag = image.symbol("UART1TxEmpty");
  ASSERT_TRUE(flag);
  EXPECT_EQ(c.ask("Z2," + hex_address(flag->address) + ",1"), "OK");
  EXPECT_EQ(c.ask("c"), "T05" + thread + "watch:" + hex_address(flag->address) + ";");
  EXPECT_EQ(c.ask("m" + hex_address(flag->address) + ",1"), "00");
  EXPECT_EQ(c.ask("z2," + hex_address(flag->address) + ",1"), "OK");

  // Ctrl-C while it runs: it stops with SIGINT.
  c.send_raw(gdb::frame("c"));
  c.send_raw("\x03");
  EXPECT_TRUE(std::regex_match(c.reply(), std::regex("T02thread:[0-9a-f]+;")));
  EXPECT_EQ(c.ask("D"), "OK");
  // Let go, the run goes on to its end by itself.
  EXPECT_EQ(sim.wait(120s), 0) << sim.err();
  std::remove(trace.c_str());
}

TEST(GdbRemote, KillEndsTheRun) {
  WebServer web;
  const std::string trace = ::testing::TempDir() + "gdb_kill_" + std::to_string(getpid()) + ".jsonl";
  ChildProcess sim(rover_sim(web, trace, true));
  const auto port = gdb_port(sim);
  ASSERT_TRUE(port) << sim.err();
  Client c(*port);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask("?"), "S05");
  c.send_raw(gdb::frame("k"));
  EXPECT_EQ(sim.wait(60s), 0);
  EXPECT_NE(sim.err().find("the debugger ended the run"), std::string::npos) << sim.err();
  std::remove(trace.c_str());
}

TEST(GdbRemote, GdbMultiarchInBatchModeDebugsTheImageAndVirtualTimeStandsStill) {
  ASSERT_EQ(access(GDB_MULTIARCH_PATH, X_OK), 0) << GDB_MULTIARCH_PATH << " is not there: scripts/setup installs gdb-multiarch";
  WebServer web;
  const std::string debugged = ::testing::TempDir() + "gdb_batch_" + std::to_string(getpid()) + ".jsonl";
  const std::string plain = ::testing::TempDir() + "gdb_plain_" + std::to_string(getpid()) + ".jsonl";
  ChildProcess sim(rover_sim(web, debugged, true));
  const auto port = gdb_port(sim);
  ASSERT_TRUE(port) << sim.err();
  ChildProcess gdb_run({GDB_MULTIARCH_PATH, "-batch", "-nx", "-ex", "set pagination off", "-ex",
                        "target remote 127.0.0.1:" + std::to_string(*port), "-ex", "break MotorControl", "-ex",
                        "continue", "-ex", "print buffTx", "-ex", "step", "-ex", "continue", "-ex", "detach",
                        ROVER_FIRMWARE_ELF});
  ASSERT_TRUE(gdb_run.started());
  EXPECT_EQ(gdb_run.wait(120s), 0) << gdb_run.out() << gdb_run.err();
  const std::string out = gdb_run.out();
  // The first stop is code 1's command; buffTx was cleared after the fetch's last command;
  // the step goes to the forward step's line; the next stop is the stop command within it.
  EXPECT_NE(out.find("Breakpoint 1, MotorControl (Control=1)"), std::string::npos) << out;
  EXPECT_NE(out.find("$1 = '\\000' <repeats 319 times>"), std::string::npos) << out;
  EXPECT_NE(out.find("MotorStep(\"Adelante\\n\\n\""), std::string::npos) << out;
  // (GDB may name the argument by its value on entry.)
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1, MotorControl \(Control=(Control@entry=)?0\))"))) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out << gdb_run.err();
  EXPECT_EQ(sim.wait(120s), 0) << sim.err();

  ChildProcess again(rover_sim(web, plain, false));
  EXPECT_EQ(again.wait(120s), 0) << again.err();
  const std::string a = slurp(debugged), b = slurp(plain);
  EXPECT_GT(a.size(), 100000u);
  EXPECT_TRUE(a == b) << "the debugged run's trace differs from the undebugged run's";
  std::remove(debugged.c_str());
  std::remove(plain.c_str());
}

// The kernel's tasks as gdb's threads, read from the kernel's lists: on our kernel and on
// the image built against the stand-in V6.1.1 tree. At Control's first fetch the Status
// task waits for the queue; its registers come from the frame the port saved on its stack.
class GdbTaskThreads : public ::testing::TestWithParam<const char*> {};

TEST_P(GdbTaskThreads, InfoThreadsListsTheTasksAndABlockedTasksBacktraceReachesItsFunction) {
  const std::string elf = GetParam();
  ASSERT_EQ(access(GDB_MULTIARCH_PATH, X_OK), 0) << GDB_MULTIARCH_PATH << " is not there: scripts/setup installs gdb-multiarch";
  ASSERT_EQ(access(elf.c_str(), R_OK), 0) << elf << " is not built (scripts/test builds it before the host)";
  WebServer web;
  const std::string trace = ::testing::TempDir() + "gdb_threads_" + std::to_string(getpid()) + ".jsonl";
  ChildProcess sim(rover_sim(web, trace, true, elf));
  const auto port = gdb_port(sim);
  ASSERT_TRUE(port) << sim.err();
  std::vector<std::string> gdb_argv = {GDB_MULTIARCH_PATH, "-batch", "-nx"};
  for (const std::string& command :
       {std::string("set pagination off"), "target remote 127.0.0.1:" + std::to_string(*port),
        std::string("info threads"), std::string("break TelvoraGetDato"), std::string("continue"),
        std::string("print (char*)0"), std::string("print pxCurrentTCB->xEventListItem.pvContainer"),
        std::string("info line *0"), std::string("info threads"), std::string("thread 4"), std::string("bt"),
        std::string("frame 1"), std::string("info registers sp"), std::string("kill")})
    gdb_argv.insert(gdb_argv.end(), {"-ex", command});
  gdb_argv.push_back(elf);
  ChildProcess gdb_run(gdb_argv);
  ASSERT_TRUE(gdb_run.started());
  EXPECT_EQ(gdb_run.wait(120s), 0) << gdb_run.out() << gdb_run.err();
  const std::string out = gdb_run.out();
  // A null pointer names no function: the linker dropped some, and their debugging
  // information must not claim address 0, where the flash starts. What is at 0 is the
  // vector table, and gdb may name that; no line of code is there.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\$1 = 0x0( <g_pfnVectors>)?\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\$2 = \(void \*\) 0x0( <g_pfnVectors>)?\n)"))) << out;
  EXPECT_FALSE(std::regex_search(out, std::regex(R"(0x0 <(?!g_pfnVectors>))"))) << out;
  EXPECT_NE(out.find("No line number information available"), std::string::npos) << out;
  // Before the scheduler runs, the core is one thread.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\* 1 +Thread 1 "main" \(running\) +ResetISR)"))) << out;
  // Then the tasks by name, state and priority; the one on the core is current.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\* 2 +Thread [0-9]+ "Control" \(running, priority 1\) +TelvoraGetDato)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n +3 +Thread [0-9]+ "IDLE" \(ready, priority 0\) +)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n +4 +Thread [0-9]+ "Status" \(blocked, priority 2\) +vPortYield)")))
      << out;
  // The blocked task's backtrace: the yield inside the queue's receive, called from the task
  // function's wait for a code.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(#1 +xQueueGenericReceive \(pxQueue=0x[0-9a-f]+)"))) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(#2 +0x[0-9a-f]+ in \(anonymous namespace\)::MakeControlAndStatusTelvora \(.*\) at [^\n]*main\.cpp:[0-9]+)")))
      << out;
  // Past the task function only the kernel's task-exit handler, where a returning task
  // goes, marked as the outermost frame: the backtrace ends there, with no bogus caller.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n#3 +0x[0-9a-f]+ in \(anonymous namespace\)::prvTaskExitError \(\) at [^\n]*port\.c(pp)?:[0-9]+\n)")))
      << out;
  EXPECT_EQ(out.find("\n#4 "), std::string::npos) << out;
  EXPECT_EQ(out.find("corrupt stack"), std::string::npos) << out;
  // Its stack pointer is the saved one plus the frame: inside the kernel's heap, not the main stack.
  std::smatch sp;
  ASSERT_TRUE(std::regex_search(out, sp, std::regex(R"(\nsp +0x([0-9a-f]+))"))) << out;
  const auto image = sim::cpu::FirmwareImage::load(elf);
  const auto heap = image.symbol("_ZN12_GLOBAL__N_16ucHeapE");
  ASSERT_TRUE(heap);
  const auto sp_value = static_cast<std::uint32_t>(std::stoul(sp[1], nullptr, 16));
  EXPECT_GE(sp_value, heap->address);
  EXPECT_LT(sp_value, heap->address + heap->size);
  EXPECT_EQ(sim.wait(60s), 0) << sim.err();
  std::remove(trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kernels, GdbTaskThreads, ::testing::Values(ROVER_FIRMWARE_ELF, ROVER_KERNEL_TREE_FIRMWARE_ELF),
                         [](const auto& param_info) { return param_info.index == 0 ? "OurKernel" : "KernelTree"; });

// The editor's debug configuration, run as the editor runs it: the task of .vscode/tasks.json
// that starts rover-sim (on a free port instead of 3333, as tests share the machine), then
// gdb-multiarch as Cortex-Debug's external-server mode drives it: the executable, the
// target selection of gdbTarget, then the launch commands.
TEST(GdbRemote, TheEditorsLaunchConfigurationDebugsTheImage) {
  const auto jsonc = [](const std::string& path) { return nlohmann::json::parse(slurp(path), nullptr, true, true); };
  const auto tasks = jsonc(std::string(ROVER_SOURCE_DIR) + "/.vscode/tasks.json");
  const auto launch = jsonc(std::string(ROVER_SOURCE_DIR) + "/.vscode/launch.json");
  const auto& config = launch["configurations"][0];
  ASSERT_EQ(config["servertype"], "external");
  ASSERT_EQ(config["gdbPath"], "gdb-multiarch");
  nlohmann::json task;
  for (const auto& t : tasks["tasks"])
    if (t["label"] == config["preLaunchTask"]) task = t;
  ASSERT_TRUE(task.is_object()) << "no task " << config["preLaunchTask"];
  ASSERT_NE(task["command"].get<std::string>().find("/rover-sim"), std::string::npos);
  // The editor's build/target is the image this build tests: the target preset's build, or
  // the one a host build alone makes for itself.
  const auto workspace = [](std::string text) {
    const std::string var = "${workspaceFolder}/", target = "build/target/";
    const bool in_workspace = text.rfind(var, 0) == 0;
    if (in_workspace) text.erase(0, var.size());
    if (text.rfind(target, 0) == 0)
      return std::filesystem::path(ROVER_FIRMWARE_ELF).parent_path().string() + "/" + text.substr(target.size());
    return in_workspace || text.rfind("build/", 0) == 0 ? std::string(ROVER_SOURCE_DIR) + "/" + text : text;
  };
  std::vector<std::string> argv = {ROVER_SIM_PATH};
  bool port_next = false;
  for (const auto& a : task["args"]) {
    argv.push_back(port_next ? "0" : workspace(a.get<std::string>()));
    port_next = a == "--gdb";
  }
  const std::string target = config["gdbTarget"];
  ASSERT_EQ(target.rfind("127.0.0.1:", 0), 0u) << target;

  ChildProcess sim(argv);
  const auto port = gdb_port(sim);
  ASSERT_TRUE(port) << sim.err();
  std::vector<std::string> gdb_argv = {GDB_MULTIARCH_PATH, "-batch", "-nx", "-ex", "set pagination off", "-ex",
                                       "target extended-remote 127.0.0.1:" + std::to_string(*port)};
  const std::string console = "interpreter-exec console \"";
  for (const auto& c : config["overrideLaunchCommands"]) {
    std::string command = c;
    if (command.rfind(console, 0) == 0) command = command.substr(console.size(), command.size() - console.size() - 1);
    gdb_argv.insert(gdb_argv.end(), {"-ex", command});
  }
  gdb_argv.insert(gdb_argv.end(), {"-ex", "info threads", "-ex", "kill", workspace(config["executable"])});
  ChildProcess gdb_run(gdb_argv);
  ASSERT_TRUE(gdb_run.started());
  EXPECT_EQ(gdb_run.wait(120s), 0) << gdb_run.out() << gdb_run.err();
  const std::string out = gdb_run.out();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1, main \(\) at [^\n]*application/main\.cpp)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\* 1 +Thread 1 "main" \(running\) +main \(\))"))) << out;
  EXPECT_EQ(sim.wait(60s), 0) << sim.err();
}

}  // namespace
