/*
 * Turns the simulator's trace records into a JSON trace-event document for Perfetto, with a named
 * track per kind of source. The constructor writes the head and the track names, record() chooses
 * the form of event by the kind of record, and flush() writes the closing brackets. Task records
 * become slices on one track, where at most one slice is open at a time and running_ holds its
 * task's name. flush() ends the document for good, so it belongs after the last record.
 */
#include "sim/perfetto_trace.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "sim/exception_names.h"
#include "sim/trace_fields.h"

namespace sim {
namespace {

constexpr std::size_t kBufferBytes = 1 << 20;
constexpr int kPid = 1;

// The format's timestamps are microseconds; three decimals keep every nanosecond.
struct Micros {
  char text[32];
  explicit Micros(Nanos t) {
    // For example, 1234567 ns becomes 1234.567. The zero padding matters: 1005 ns must read 1.005,
    // not 1.5.
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(t / 1000),
                  static_cast<unsigned long long>(t % 1000));
  }
};

// Joins the pieces in one buffer (GCC 12 at -O3 misreads "literal" + std::string as an overlap).
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

int tid(PerfettoTrace::Track track) { return static_cast<int>(track); }

}  // namespace

PerfettoTrace::PerfettoTrace(const std::string& path)
    : file_(std::fopen(path.c_str(), "w")), buffer_(std::make_unique<char[]>(kBufferBytes)) {
  if (!file_) return;
  std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferBytes);
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", file_.get());
  // The first element of the array, and the one event written without begin_event(), so that no
  // comma stands before it.
  std::fprintf(file_.get(), "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"args\":{\"name\":\"rover-sim\"}}",
               kPid);
  static constexpr std::array<std::pair<Track, const char*>, 7> kTracks = {{{Track::kTasks, "tasks"},
                                                                           {Track::kExceptions, "exceptions"},
                                                                           {Track::kWifi, "Wi-Fi module"},
                                                                           {Track::kMotor, "motor board"},
                                                                           {Track::kGpio, "GPIO"},
                                                                           {Track::kWorld, "world"},
                                                                           {Track::kRun, "run"}}};
  for (const auto& [track, name] : kTracks) {
    begin_event();
    std::fprintf(file_.get(), "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":{\"name\":\"%s\"}}",
                 kPid, tid(track), name);
    // The sort index repeats the track's number, so that the viewer can order the tracks by it.
    begin_event();
    std::fprintf(file_.get(),
                 "{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":{\"sort_index\":%d}}",
                 kPid, tid(track), tid(track));
  }
}

PerfettoTrace::~PerfettoTrace() { flush(); }

// Puts the comma before an event instead of after it, so the last event leaves none in front of
// the closing bracket, which JSON would not allow.
void PerfettoTrace::begin_event() { std::fputs(",\n", file_.get()); }

// The name must bring its own JSON quotes, and args must be JSON members without the braces; both
// are written unescaped.
void PerfettoTrace::instant(Nanos t, Track track, std::string_view quoted_name, std::string_view args) {
  begin_event();
  std::fprintf(file_.get(), "{\"name\":%.*s,\"ph\":\"i\",\"s\":\"t\",\"ts\":%s,\"pid\":%d,\"tid\":%d,\"args\":{%.*s}}",
               static_cast<int>(quoted_name.size()), quoted_name.data(), Micros(t).text, kPid, tid(track),
               static_cast<int>(args.size()), args.data());
}

// Does nothing when no slice is open. An "E" event carries no name: it closes the latest "B" on
// the same pid and tid, so the two must stay paired.
void PerfettoTrace::end_slice(Nanos t, std::string_view state) {
  if (running_.empty()) return;
  begin_event();
  std::fprintf(file_.get(), "{\"ph\":\"E\",\"ts\":%s,\"pid\":%d,\"tid\":%d,\"args\":{\"state\":\"%.*s\"}}",
               Micros(t).text, kPid, tid(Track::kTasks), static_cast<int>(state.size()), state.data());
  running_.clear();
}

// The name is kept raw, with its JSON quotes, both for writing it as the event's name and for
// comparing it with running_.
void PerfettoTrace::on_task(Nanos t, std::string_view fields) {
  const std::string_view name = trace_field_raw(fields, "name");
  const auto state = trace_field_text(fields, "state");
  if (name.empty() || !state) return;
  if (*state != "running") {
    // The task that leaves the CPU ends its slice, with the state it leaves in.
    if (name == running_) end_slice(t, *state);
    return;
  }
  // A repeated "running" for the same task leaves its slice as it is.
  if (name == running_) return;
  // If A's slice is still open when B starts running, A's ends as preempted at the same time stamp
  // at which B's begins; with no slice open this writes nothing.
  end_slice(t, "preempted");
  begin_event();
  std::fprintf(file_.get(), "{\"name\":%.*s,\"ph\":\"B\",\"ts\":%s,\"pid\":%d,\"tid\":%d}",
               static_cast<int>(name.size()), name.data(), Micros(t).text, kPid, tid(Track::kTasks));
  running_ = name;
}

void PerfettoTrace::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (!file_ || closed_) return;
  // Taken before any kind is skipped, so that flush() ends an open slice at the time of the last
  // record, even one that is not drawn.
  last_time_ = t;
  if (ev == "uart") return;
  if (ev == "task") return on_task(t, fields);
  if (ev == "irq") {
    const auto n = trace_field_unsigned(fields, "n");
    if (!n) return;
    // The name is a view of a temporary string, which lasts until instant() has written it.
    return instant(t, Track::kExceptions, concat({"\"", exception_name(static_cast<int>(*n)), "\""}), fields);
  }
  if (ev == "wifly_http") {
    const std::string_view request = trace_field_raw(fields, "request");
    // The raw request already has its quotes, so it can serve as the name unchanged.
    return instant(t, Track::kWifi, request.empty() ? "\"http\"" : request, fields);
  }
  if (ev == "wifly_mode") return instant(t, Track::kWifi, "\"mode\"", fields);
  if (ev == "motor") {
    // "motor 1 f 50", as the command the board read.
    const auto dir = trace_field_text(fields, "dir");
    const std::string name = concat({"\"motor ", trace_field_raw(fields, "motor"), " ", dir.value_or("?"), " ",
                                     trace_field_raw(fields, "speed"), "\""});
    return instant(t, Track::kMotor, name, fields);
  }
  if (ev == "motor_bad") return instant(t, Track::kMotor, "\"rejected\"", fields);
  if (ev == "gpio") {
    const std::string name = concat({"\"P", trace_field_raw(fields, "port"), ".", trace_field_raw(fields, "pin"), "=",
                                     trace_field_raw(fields, "level"), "\""});
    return instant(t, Track::kGpio, name, fields);
  }
  if (ev == "rssi") {
    const std::string_view dbm = trace_field_raw(fields, "dbm");
    // Without a value the event would read "dbm":} and break the whole document.
    if (dbm.empty()) return;
    begin_event();
    // A "C" event is a counter, drawn as a curve over time; it belongs to the process by its name
    // and needs no tid.
    std::fprintf(file_.get(), "{\"name\":\"RSSI\",\"ph\":\"C\",\"ts\":%s,\"pid\":%d,\"args\":{\"dbm\":%.*s}}",
                 Micros(t).text, kPid, static_cast<int>(dbm.size()), dbm.data());
    return;
  }
  if (ev == "pose") return instant(t, Track::kWorld, "\"pose\"", fields);
  // Every other kind (power_on, end, halt, and kinds added later) on the run's track.
  instant(t, Track::kRun, concat({"\"", ev, "\""}), fields);
}

// The slice has to end before the brackets are written. closed_ turns a second call, such as the
// destructor's after an explicit one, into a no-op and makes record() drop whatever comes later.
void PerfettoTrace::flush() {
  if (!file_ || closed_) return;
  end_slice(last_time_, "end");
  std::fputs("\n]}\n", file_.get());
  std::fflush(file_.get());
  closed_ = true;
}

}  // namespace sim
