/*
 * Serves one GDB debugger over a loopback TCP connection, so that it can stop, inspect and drive
 * the simulated core. before_instruction is where the core stops: the first call waits for the
 * debugger, and later ones look for a step, a watchpoint hit, a breakpoint or a Ctrl-C. A stop
 * enters hold, which blocks the caller and answers packets until one lets the core go on.
 * data_access just notes a watchpoint hit for the next before_instruction. If the image has a
 * kernel, its tasks appear as threads, and a task that is not running shows its saved registers.
 */
#include "sim/cpu/gdb_stub.h"

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "sim/cpu/gdb_packet.h"
#include "sim/cpu/task_threads.h"

namespace sim::cpu {
namespace {

using boost::asio::ip::tcp;

// The core as GDB's M-profile description names it; the order is CoreRegister's.
constexpr char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
  </feature>
  <feature name="org.rover.cortex-m3.masks">
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="basepri" bitsize="32" group="system"/>
    <reg name="faultmask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
</target>
)";

constexpr int kRegisters = static_cast<int>(CoreRegister::Count);
// Bounds the buffer for one m request. 4096 bytes make 8192 hex digits, well within the PacketSize
// of 0x4000 = 16384 told to GDB.
constexpr std::size_t kMaxMemoryRead = 4096;
// Instructions between two looks for a Ctrl-C from the debugger while the core runs.
constexpr int kInterruptPollEvery = 4096;
// The core's one thread before the kernel's scheduler runs (task ids are control blocks,
// in the SRAM).
constexpr std::uint32_t kCoreThread = 1;

struct Watchpoint {
  char kind;  // '2' write, '3' read, '4' access
  std::uint32_t address;
  std::uint32_t length;
  // Orders by all three fields, so watchpoints at one address with different kinds or lengths are
  // separate entries in the set.
  bool operator<(const Watchpoint& o) const {
    return kind != o.kind ? kind < o.kind : address != o.address ? address < o.address : length < o.length;
  }
};

// Empty parts are kept and there is at least one part: "a,,b" gives three, text without the
// separator gives itself. The callers rely on the count to reject malformed packets.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

// Holds the connection and the debugger's state behind GdbStub. It starts no thread: the socket
// calls block the thread that runs the core, which is what keeps the core still during hold. Once
// detached_ is set nothing clears it, so a run has at most one debugger.
class GdbStub::Session {
 public:
  // Listens at once, so that a port in use is reported here by an exception, while accepting waits
  // for the first instruction. Port 0 lets the system choose one, which port() then tells.
  Session(Machine& m, std::uint16_t port, const FirmwareImage* image) : m_(m), acceptor_(io_), socket_(io_) {
    if (image) {
      TaskThreads threads(*image);
      // Without a kernel that can be read, threads_ stays empty and the core is shown as a single
      // thread.
      if (threads.available()) threads_.emplace(std::move(threads));
    }
    boost::system::error_code ec;
    const tcp::endpoint where(boost::asio::ip::address_v4::loopback(), port);
    acceptor_.open(where.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first error at the
    // throw.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    tell_ = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  }

  // To be asked before a debugger connects: accept closes the acceptor, and local_endpoint throws
  // on a closed one.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void set_tell(std::function<void(std::string_view)> tell) { tell_ = std::move(tell); }

  // The order of the checks decides which reason is told when several apply, and a call holds at
  // most once.
  void before_instruction(std::uint32_t pc, CoreAccess& core) {
    if (stop_after_) {
      // Moved out and cleared first, so the callback runs once and may itself ask for another
      // stop. It runs after the debugger has let the core go, or right away if none is connected.
      const auto after = std::move(stop_after_);
      stop_after_ = nullptr;
      if (connected_) hold(core, "T05");
      after();
      return;
    }
    if (detached_) return;
    if (!connected_) {
      accept();
      hold(core, "S05");
      return;
    }
    // A breakpoint at the address the core was resumed from must not stop it again at once. The
    // flag is good for one call, so coming back to that address later does stop.
    const bool resumed_here = skip_breakpoint_ && pc == resume_pc_;
    skip_breakpoint_ = false;
    // Set by an s packet; the call that follows the resume ends the step. It is tested before the
    // breakpoints, so a step onto one is told as a plain T05.
    if (stepping_) {
      stepping_ = false;
      hold(core, "T05");
      return;
    }
    if (watch_hit_) {
      // A copy, because hold takes the reason by reference and detach resets watch_hit_ while hold
      // is running.
      const std::string reply = *watch_hit_;
      watch_hit_.reset();
      hold(core, reply);
      return;
    }
    // Breakpoints are stored with bit 0 clear, so pc has to come without the Thumb bit.
    if (!resumed_here && breakpoints_.contains(pc)) {
      hold(core, "T05swbreak:;");
      return;
    }
    // Looking at the socket is a system call, too slow to make for every instruction.
    if (--poll_countdown_ <= 0) {
      poll_countdown_ = kInterruptPollEvery;
      if (interrupt_requested()) hold(core, "T02");
    }
  }

  // Keeps the first hit until it has been told; accesses noted in between are passed over.
  void data_access(std::uint32_t address, unsigned size, bool write) {
    if (detached_ || watchpoints_.empty() || watch_hit_) return;
    for (const auto& w : watchpoints_) {
      // Skips ranges that do not overlap. A 4-byte write at 0x10000000 hits a 1-byte watch at
      // 0x10000003, but not one at 0x10000004.
      if (address + size <= w.address || address >= w.address + w.length) continue;
      // Kind '4' passes both tests, as it watches reads and writes alike.
      if ((w.kind == '2' && !write) || (w.kind == '3' && write)) continue;
      const char* name = w.kind == '2' ? "watch" : w.kind == '3' ? "rwatch" : "awatch";
      char reply[48];
      std::snprintf(reply, sizeof reply, "T05%s:%x;", name, address);
      watch_hit_ = reply;  // told after the instruction that made the access
      return;
    }
  }

  void run_ended(int status) {
    if (!connected_ || detached_) return;
    char reply[8];
    // The exit reply carries the low 8 bits of the status: 1 gives "W01", 256 gives "W00".
    std::snprintf(reply, sizeof reply, "W%02x", static_cast<unsigned>(status) & 0xFF);
    send(reply);
    close();
  }

  // Just stores the callback for the next before_instruction; a second call before that replaces
  // the first.
  void stop_then(std::function<void()> after) { stop_after_ = std::move(after); }

 private:
  void accept() {
    boost::system::error_code ec;
    // Blocks until a debugger connects, so the simulated run stands still meanwhile.
    acceptor_.accept(socket_, ec);
    if (ec) {
      tell_("--gdb: no debugger connected (" + ec.message() + "); the run goes on without one");
      detached_ = true;
      return;
    }
    // The protocol is many small requests and replies, which would otherwise wait to be merged
    // into larger segments.
    socket_.set_option(tcp::no_delay(true), ec);
    connected_ = true;
    acceptor_.close(ec);  // one debugger per run
    tell_("GDB connected; the core holds at its first instruction");
  }

  // Tells the debugger why the core stopped, then serves it until it lets the core go on.
  void hold(CoreAccess& core, const std::string& reason) {
    if (detached_) return;
    // Kept, with the thread added, to answer a later '?' with the same reason.
    last_stop_ = with_thread(reason, core);
    // The first stop after connecting is not sent: GDB asks for it with '?', and a reply it did
    // not request would be taken as the answer to something else.
    if (reason != "S05" || greeted_) send(last_stop_);
    greeted_ = true;
    while (!detached_) {
      const auto item = receive();
      if (!item) {
        tell_("the debugger went away; the run goes on");
        detach();
        break;
      }
      // Acknowledgements need no more work here, as receive has dealt with them, and a Ctrl-C has
      // nothing to stop in a held core.
      if (item->kind != gdb::Incoming::Kind::Packet) continue;
      if (handle(item->payload, core)) break;
    }
    m_.set_speed(m_.speed());  // the pacing starts again from here: held time is not caught up
  }

  // One packet; true when the core is to run again.
  bool handle(const std::string& p, CoreAccess& core) {
    // An empty reply is the protocol's way to say that a packet is not supported.
    if (p.empty()) {
      send("");
      return false;
    }
    const char command = p[0];
    const std::string_view args = std::string_view(p).substr(1);
    switch (command) {
      case '?':
        send(last_stop_);
        return false;
      case 'g': {
        const auto registers = thread_registers(core);
        if (!registers) {
          send("E14");
          return false;
        }
        std::string out;
        for (const std::uint32_t v : *registers) out += gdb::register_hex(v);
        send(out);
        return false;
      }
      case 'G': {
        // Eight hex digits per register, in CoreRegister order. A short packet is refused before
        // anything is written.
        if (args.size() < static_cast<std::size_t>(kRegisters) * 8) {
          send("E01");
          return false;
        }
        if (const auto tcb = other_task(core)) {
          // A task that does not run: what its saved frame holds.
          bool written = true;
          for (int r = 0; r < kRegisters; ++r) {
            const auto v = gdb::register_value(args.substr(static_cast<std::size_t>(r) * 8, 8));
            // A register without a place in the saved frame is skipped; the reply turns to an
            // error only when a memory write fails.
            const auto at = threads_->saved_register_address(*tcb, static_cast<CoreRegister>(r), reader(core));
            if (v && at) written &= write_word(core, *at, *v);
          }
          send(written ? "OK" : "E14");
          return false;
        }
        // The PC is left for last and written only if it differs, so sending back what g returned
        // does not redirect the core.
        for (int r = 0; r < kRegisters; ++r) {
          const auto v = gdb::register_value(args.substr(static_cast<std::size_t>(r) * 8, 8));
          if (v && r != static_cast<int>(CoreRegister::Pc)) core.write_register(static_cast<CoreRegister>(r), *v);
        }
        if (auto pc = gdb::register_value(args.substr(static_cast<std::size_t>(CoreRegister::Pc) * 8, 8)))
          if (*pc != core.read_register(CoreRegister::Pc)) core.write_register(CoreRegister::Pc, *pc);
        send("OK");
        return false;
      }
      case 'p': {
        // Register numbers are hex, as all numbers in these packets: "p10" asks for register 16.
        const auto n = gdb::parse_number(args);
        if (!n || *n >= static_cast<std::uint32_t>(kRegisters)) {
          send("E01");
          return false;
        }
        const auto registers = thread_registers(core);
        send(registers ? gdb::register_hex((*registers)[*n]) : "E14");
        return false;
      }
      case 'P': {
        const auto parts = split(args, '=');
        const auto n = parts.size() == 2 ? gdb::parse_number(parts[0]) : std::nullopt;
        const auto v = parts.size() == 2 ? gdb::register_value(parts[1]) : std::nullopt;
        if (!n || !v || *n >= static_cast<std::uint32_t>(kRegisters)) {
          send("E01");
          return false;
        }
        if (const auto tcb = other_task(core)) {
          const auto at = threads_->saved_register_address(*tcb, static_cast<CoreRegister>(*n), reader(core));
          // Unlike G, naming a single register that the frame does not hold is an error.
          send(at && write_word(core, *at, *v) ? "OK" : "E01");
          return false;
        }
        core.write_register(static_cast<CoreRegister>(*n), *v);
        send("OK");
        return false;
      }
      case 'm': {
        const auto parts = split(args, ',');
        const auto address = parts.size() == 2 ? gdb::parse_number(parts[0]) : std::nullopt;
        const auto length = parts.size() == 2 ? gdb::parse_number(parts[1]) : std::nullopt;
        // The limit is tested before the buffer is allocated from the debugger's number.
        if (!address || !length || *length > kMaxMemoryRead) {
          send("E01");
          return false;
        }
        std::vector<std::uint8_t> bytes(*length);
        send(core.read_memory(*address, bytes) ? gdb::to_hex(bytes) : "E14");
        return false;
      }
      case 'M': {
        const auto colon = args.find(':');
        const auto parts = split(args.substr(0, colon), ',');
        const auto address = parts.size() == 2 ? gdb::parse_number(parts[0]) : std::nullopt;
        const auto length = parts.size() == 2 ? gdb::parse_number(parts[1]) : std::nullopt;
        const auto bytes = colon != std::string_view::npos ? gdb::from_hex(args.substr(colon + 1)) : std::nullopt;
        // The stated length must match the bytes sent, or nothing is written.
        if (!address || !length || !bytes || bytes->size() != *length) {
          send("E01");
          return false;
        }
        send(core.write_memory(*address, *bytes) ? "OK" : "E14");
        return false;
      }
      case 'c':
      case 's': {
        if (!args.empty()) {
          // The optional address must be written before resume, which reads the PC to know where
          // the core goes on.
          if (const auto to = gdb::parse_number(args)) core.write_register(CoreRegister::Pc, *to);
        }
        // No reply is sent now: the answer to c and s is the next stop reply, or the exit reply if
        // the run ends first.
        resume(core, command == 's');
        return true;
      }
      case 'Z':
      case 'z':
        // The empty reply refuses a malformed request as well as an unknown kind.
        send(breakpoint(command == 'Z', args) ? "OK" : "");
        return false;
      case 'D':
        // The reply has to go out before detach closes the socket.
        send("OK");
        detach();
        return true;
      case 'k':
        // Closing first sets detached_, so run_ended sends nothing when the run then ends.
        close();
        core.end_run(RunEnd{RunEnd::Cause::kDebuggerEnded, 0, "the debugger ended the run"});
        return true;
      case 'H':
        // Hg picks the thread whose registers g and p read; the core runs as a whole, so
        // Hc changes nothing.
        if (!args.empty() && args[0] == 'g') general_thread_ = thread_id(args.substr(1));
        send("OK");
        return false;
      case 'T': {
        const auto id = thread_id(args);
        // Id 0 names no particular thread and counts as alive.
        bool alive = id == 0;
        for (const auto& t : thread_list(core)) alive |= t.id == id;
        send(alive ? "OK" : "E01");
        return false;
      }
      case 'q':
        query(p, core);
        return false;
      default:
        send("");  // not served (vCont, X, ...): GDB falls back to the plain packets
        return false;
    }
  }

  void query(const std::string& p, CoreAccess& core) {
    if (p.rfind("qSupported", 0) == 0) {
      send("PacketSize=4000;qXfer:features:read+;qXfer:threads:read+;swbreak+;hwbreak+");
    } else if (p == "qfThreadInfo") {
      // The whole list goes into this one reply, so qsThreadInfo, the request for more, can answer
      // "l" for the end.
      std::string out = "m";
      for (const auto& t : thread_list(core)) out += (out.size() > 1 ? "," : "") + hex(t.id);
      send(out);
    } else if (p == "qsThreadInfo") {
      send("l");
    } else if (p == "qC") {
      send("QC" + hex(current_thread(core)));
    } else if (p.rfind("qThreadExtraInfo,", 0) == 0) {
      // 17 is the length of the prefix with its comma; 20 and 31 below are likewise the lengths of
      // their prefixes.
      const auto id = thread_id(std::string_view(p).substr(17));
      for (const auto& t : thread_list(core))
        if (t.id == id) {
          const std::string text = t.name + " (" + t.extra + ")";
          send(gdb::to_hex(std::string_view(text)));
          return;
        }
      send("E01");
    } else if (p.rfind("qXfer:threads:read::", 0) == 0) {
      // Built anew for each piece that GDB asks for. The pieces fit together because the core is
      // held between them.
      std::string xml = "<?xml version=\"1.0\"?>\n<threads>\n";
      for (const auto& t : thread_list(core))
        xml += "<thread id=\"" + hex(t.id) + "\" name=\"" + xml_text(t.name) + "\">" + t.extra + "</thread>\n";
      xml += "</threads>\n";
      serve_chunk(xml, std::string_view(p).substr(20));
    } else if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
      serve_chunk(kTargetXml, std::string_view(p).substr(31));
    } else if (p == "qAttached") {
      // Says that the target was already running, so GDB detaches from it on quitting instead of
      // killing it.
      send("1");
    } else if (p.rfind("qSymbol", 0) == 0) {
      // No symbol lookups are wanted from the debugger.
      send("OK");
    } else {
      send("");
    }
  }

  // One piece of a qXfer object: "OFFSET,LENGTH".
  void serve_chunk(std::string_view object, std::string_view range) {
    const auto parts = split(range, ',');
    const auto offset = parts.size() == 2 ? gdb::parse_number(parts[0]) : std::nullopt;
    const auto length = parts.size() == 2 ? gdb::parse_number(parts[1]) : std::nullopt;
    if (!offset || !length) {
      send("E01");
    } else if (*offset >= object.size()) {
      send("l");
    } else {
      const auto chunk = object.substr(*offset, *length);
      // 'm' says that more follows, 'l' that this is the last piece. Of 5000 bytes, "0,fff" gets
      // 4095 with 'm', and "fff,fff" the other 905 with 'l'.
      send((*offset + chunk.size() >= object.size() ? "l" : "m") + std::string(chunk));
    }
  }

  struct Thread {
    std::uint32_t id;
    std::string name;
    std::string extra;
  };

  TaskThreads::ReadMemory reader(CoreAccess& core) {
    // Holds a reference to core, so the reader must not outlive the call it is made for.
    return [&core](std::uint32_t address, std::span<std::uint8_t> out) { return core.read_memory(address, out); };
  }

  // The kernel's tasks once its scheduler runs (ids: their control blocks); before, or in
  // an image without a kernel, the core alone as thread 1.
  std::vector<Thread> thread_list(CoreAccess& core) {
    std::vector<Thread> out;
    if (threads_) {
      for (const auto& t : threads_->tasks(reader(core)))
        out.push_back({t.tcb, t.name, std::string(t.state) + ", priority " + std::to_string(t.priority)});
    }
    // The list thus has at least one entry, under the same id that current_thread gives when no
    // task is running.
    if (out.empty()) out.push_back({kCoreThread, "main", core.in_handler() ? "handler" : "running"});
    return out;
  }

  std::uint32_t current_thread(CoreAccess& core) {
    const std::uint32_t tcb = threads_ ? threads_->current(reader(core)) : 0;
    return tcb != 0 ? tcb : kCoreThread;
  }

  // The task Hg chose when it is not the one on the core.
  std::optional<std::uint32_t> other_task(CoreAccess& core) {
    // In these cases, and whenever nullopt comes back, the callers work on the core's own
    // registers.
    if (!threads_ || general_thread_ == 0 || general_thread_ == kCoreThread) return std::nullopt;
    const std::uint32_t running = threads_->current(reader(core));
    // The running task's values are in the core; its saved frame is out of date.
    if (running == 0 || general_thread_ == running) return std::nullopt;
    // Looked up on each use, because the task may have been deleted since Hg chose it.
    for (const auto& t : threads_->tasks(reader(core)))
      if (t.tcb == general_thread_) return t.tcb;
    return std::nullopt;  // gone: the core's own registers
  }

  std::optional<CoreRegisters> thread_registers(CoreAccess& core) {
    CoreRegisters live{};
    for (int r = 0; r < kRegisters; ++r) live[static_cast<std::size_t>(r)] = core.read_register(static_cast<CoreRegister>(r));
    // Gives nullopt when the saved registers cannot be had, which g and p answer with E14.
    if (const auto tcb = other_task(core)) return threads_->saved_registers(*tcb, live, reader(core));
    return live;
  }

  bool write_word(CoreAccess& core, std::uint32_t address, std::uint32_t v) {
    // Lowest byte first, the target's order in memory.
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return core.write_memory(address, b);
  }

  // A stop reply names the thread that stopped.
  std::string with_thread(const std::string& reason, CoreAccess& core) {
    // An S reply has no room for fields. In a T reply the thread goes right after the signal:
    // "T05swbreak:;" on thread 1 becomes "T05thread:1;swbreak:;".
    if (reason.empty() || reason[0] != 'T') return reason;
    return reason.substr(0, 3) + "thread:" + hex(current_thread(core)) + ";" + reason.substr(3);
  }

  // A thread id as Hg, T and qThreadExtraInfo give it: 0 (any) and -1 (all) mean the core's.
  static std::uint32_t thread_id(std::string_view text) {
    if (text.empty() || text == "-1") return 0;
    return gdb::parse_number(text).value_or(0);
  }

  // Task names are free text, and one with '<' or '&' would break the XML of the thread list.
  static std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return out;
  }

  static std::string hex(std::uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }

  bool breakpoint(bool insert, std::string_view args) {
    // The arguments are kind, address and length, as in "0,1a4,2".
    const auto parts = split(args, ',');
    if (parts.size() < 3 || parts[0].size() != 1) return false;
    const auto address = gdb::parse_number(parts[1]);
    const auto length = gdb::parse_number(parts[2]);
    if (!address || !length) return false;
    const char kind = parts[0][0];
    // Software and hardware breakpoints are the same here: no code is patched, the address is just
    // compared with the pc. The length plays no part.
    if (kind == '0' || kind == '1') {
      if (insert)
        breakpoints_.insert(*address & ~1u);
      else
        breakpoints_.erase(*address & ~1u);
      return true;
    }
    if (kind < '2' || kind > '4') return false;
    // Removing a watchpoint takes the same kind, address and length as inserting it.
    const Watchpoint w{kind, *address, *length};
    if (insert)
      watchpoints_.insert(w);
    else
      watchpoints_.erase(w);
    return true;
  }

  void resume(CoreAccess& core, bool step) {
    stepping_ = step;
    resume_pc_ = core.read_register(CoreRegister::Pc);
    skip_breakpoint_ = true;
    poll_countdown_ = kInterruptPollEvery;
  }

  // Leaves stop_after_ alone, so a callback given to stop_then still runs without a debugger.
  void detach() {
    breakpoints_.clear();
    watchpoints_.clear();
    stepping_ = false;
    watch_hit_.reset();
    close();
  }

  // Errors are ignored, as the other side may be gone already. Setting detached_ ends the loop in
  // hold and turns the later checks off.
  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    detached_ = true;
  }

  // Whether the debugger sent Ctrl-C since the core went on (it may have come in the same
  // read as the packet that let the core go).
  bool interrupt_requested() {
    boost::system::error_code ec;
    // Reads only what has already arrived, since a blocking read would stall the running core.
    if (socket_.available(ec) > 0 && !ec) {
      char bytes[256];
      const std::size_t n = socket_.read_some(boost::asio::buffer(bytes), ec);
      if (!ec) reader_.feed(std::string_view(bytes, n));
    }
    // The queue is emptied, so several Ctrl-C bytes make one stop.
    bool interrupt = false;
    while (const auto item = reader_.next()) interrupt |= item->kind == gdb::Incoming::Kind::Interrupt;
    return interrupt;
  }

  std::optional<gdb::Incoming> receive() {
    for (;;) {
      // Items already buffered come first, as one read may bring several packets; the socket is
      // read only when no whole item is left.
      if (auto item = reader_.next()) {
        if (item->kind == gdb::Incoming::Kind::Packet) write_raw("+");
        if (item->kind == gdb::Incoming::Kind::BadPacket) write_raw("-");
        // The debugger got a damaged reply: the same frame goes out again.
        if (item->kind == gdb::Incoming::Kind::Nack && !last_sent_.empty()) write_raw(last_sent_);
        return item;
      }
      char bytes[4096];
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(bytes), ec);
      // A connection closed by the debugger ends up here too, and hold then detaches.
      if (ec) return std::nullopt;
      reader_.feed(std::string_view(bytes, n));
    }
  }

  void send(const std::string& payload) {
    last_sent_ = gdb::frame(payload);
    write_raw(last_sent_);
  }

  void write_raw(const std::string& bytes) {
    boost::system::error_code ec;
    // A failed write is not reported here; the next read on the broken connection shows it.
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }

  Machine& m_;
  // Must stay ahead of the acceptor and the socket: they are built on it and have to be destroyed
  // before it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  gdb::PacketReader reader_;
  std::function<void(std::string_view)> tell_;
  bool connected_ = false, detached_ = false, greeted_ = false;
  bool stepping_ = false, skip_breakpoint_ = false;
  std::uint32_t resume_pc_ = 0;
  std::optional<TaskThreads> threads_;
  std::uint32_t general_thread_ = 0;  // 0: the thread on the core
  int poll_countdown_ = kInterruptPollEvery;
  std::string last_stop_ = "S05";
  std::function<void()> stop_after_;
  std::string last_sent_;
  std::set<std::uint32_t> breakpoints_;
  std::set<Watchpoint> watchpoints_;
  std::optional<std::string> watch_hit_;
};

GdbStub::GdbStub(Machine& m, std::uint16_t port, const FirmwareImage* image)
    : session_(std::make_unique<Session>(m, port, image)) {}
// Defined here because deleting the Session needs its full type, which the header does not have.
GdbStub::~GdbStub() = default;
std::uint16_t GdbStub::port() const { return session_->port(); }
void GdbStub::set_tell(std::function<void(std::string_view)> tell) { session_->set_tell(std::move(tell)); }
void GdbStub::run_ended(int status) { session_->run_ended(status); }
void GdbStub::stop_then(std::function<void()> after) { session_->stop_then(std::move(after)); }
void GdbStub::before_instruction(std::uint32_t pc, CoreAccess& core) { session_->before_instruction(pc, core); }
void GdbStub::data_access(std::uint32_t address, unsigned size, bool write) { session_->data_access(address, size, write); }

}  // namespace sim::cpu
