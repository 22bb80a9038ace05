/*
 * Turns trace records into JSON trace events and streams them to the file through a large buffer.
 * The constructor writes the array's opening and the track metadata, record() chooses track and
 * name by the record's kind, and flush() closes the array, once. Task records are the only ones
 * with state between them: running_ remembers the open slice, so that the next switch or flush()
 * can end it. The other kinds become self-contained events, built in event_ and sent by
 * write_event().
 */
#include "sim/trace/perfetto_trace.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "sim/trace/exception_names.h"
#include "sim/trace/trace_fields.h"

namespace sim {
namespace {

constexpr std::size_t kBufferBytes = 1 << 20;
constexpr int kPid = 1;

// The format's timestamps are microseconds; three decimals keep every nanosecond.
void append_micros(std::string& out, Nanos t) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, t / 1000).ptr);
  // The fraction is padded to three digits, or small values would be read wrongly: 1234567 ns
  // becomes 1234.567, and 1000005 ns becomes 1000.005, not 1000.5.
  const auto fraction = static_cast<unsigned>(t % 1000);
  const char decimals[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10)};
  out.append(decimals, sizeof decimals);
}

// Joins the pieces in one buffer (GCC 12 at -O3 misreads "literal" + std::string as an overlap).
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

int tid(PerfettoTrace::Track track) { return static_cast<int>(track); }
// Track ids are written as one digit.
static_assert(static_cast<int>(PerfettoTrace::Track::kRun) < 10);

}  // namespace

PerfettoTrace::PerfettoTrace(const std::string& path)
    : file_(std::fopen(path.c_str(), "w")), buffer_(std::make_unique<char[]>(kBufferBytes)) {
  if (!file_) return;
  std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferBytes);
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", file_.get());
  // The array's first element, and the only one without a comma before it. Because it is always
  // there, each later event can start with ",\n" without asking whether it is the first.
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
    begin_event();
    // The sort index repeats the track id, which asks the viewer to show the tracks in the enum's
    // order.
    std::fprintf(file_.get(),
                 "{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":{\"sort_index\":%d}}",
                 kPid, tid(track), tid(track));
  }
  check_stream();
}

PerfettoTrace::~PerfettoTrace() { flush(); }

void PerfettoTrace::begin_event() { std::fputs(",\n", file_.get()); }

void PerfettoTrace::write_event() {
  if (std::fwrite(event_.data(), 1, event_.size(), file_.get()) != event_.size()) check_stream();
}

void PerfettoTrace::check_stream() {
  // The stream's error flag stays set, so one check after several fputs() and fprintf() calls
  // covers them all. The first error is kept, and EIO is used when errno tells nothing.
  if (error_ == 0 && std::ferror(file_.get()) != 0) error_ = errno != 0 ? errno : EIO;
}

// ",\n{...,"ts":T,"pid":1,"tid":N" with `head` before the time; the caller closes it.
void PerfettoTrace::start_event(std::string_view head, Nanos t, Track track) {
  event_.assign(",\n{").append(head).append("\"ts\":");
  append_micros(event_, t);
  event_.append(",\"pid\":1,\"tid\":").push_back(static_cast<char>('0' + tid(track)));
}

// `quoted_name` is pasted in as JSON and must bring its own quotes; `args` is an object body
// without braces, which a record's fields already are. The scope "t" ties the instant to its own
// track.
void PerfettoTrace::instant(Nanos t, Track track, std::string_view quoted_name, std::string_view args) {
  event_.assign(",\n{\"name\":").append(quoted_name).append(",\"ph\":\"i\",\"s\":\"t\",\"ts\":");
  append_micros(event_, t);
  event_.append(",\"pid\":1,\"tid\":").push_back(static_cast<char>('0' + tid(track)));
  event_.append(",\"args\":{").append(args).append("}}");
  write_event();
}

void PerfettoTrace::end_slice(Nanos t, std::string_view state) {
  // With no slice open, an end event would have no begin to match.
  if (running_.empty()) return;
  start_event("\"ph\":\"E\",", t, Track::kTasks);
  event_.append(",\"args\":{\"state\":\"").append(state).append("\"}}");
  write_event();
  running_.clear();
}

void PerfettoTrace::on_task(Nanos t, std::string_view fields) {
  // Taken raw, quotes included, because running_ holds names in that form and the name is pasted
  // into the event unchanged.
  const std::string_view name = trace_field_raw(fields, "name");
  const auto state = trace_field_text(fields, "state");
  if (name.empty() || !state) return;
  if (*state != "running") {
    // The task that leaves the CPU ends its slice, with the state it leaves in.
    if (name == running_) end_slice(t, *state);
    return;
  }
  if (name == running_) return;
  // A slice still open here belongs to a task that had no record of leaving. If A runs from 1000
  // ns and B's "running" record comes at 5000 ns, A ends at 5.000 as "preempted" and B begins at
  // the same time, so slices never overlap.
  end_slice(t, "preempted");
  event_.assign(",\n{\"name\":").append(name).append(",\"ph\":\"B\",\"ts\":");
  append_micros(event_, t);
  event_.append(",\"pid\":1,\"tid\":").push_back(static_cast<char>('0' + tid(Track::kTasks)));
  event_.push_back('}');
  write_event();
  // Copies the name, since `name` is only a view into the caller's fields.
  running_ = name;
}

void PerfettoTrace::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (!file_ || closed_ || error_ != 0) return;
  // Set before any kind is sorted out, so that serial bytes, though not drawn, still extend the
  // last task slice that flush() ends.
  last_time_ = t;
  if (ev == "uart") return;
  if (ev == "task") return on_task(t, fields);
  if (ev == "irq") {
    const auto n = trace_field_unsigned(fields, "n");
    // The number indexes the name table, so a missing one or one above 255 drops the record.
    if (!n || *n >= quoted_exception_names_.size()) return;
    std::string& name = quoted_exception_names_[*n];
    // An empty entry means not made yet, as a finished name has at least its quotes.
    if (name.empty()) name = concat({"\"", exception_name(static_cast<int>(*n)), "\""});
    return instant(t, Track::kExceptions, name, fields);
  }
  if (ev == "wifly_http") {
    const std::string_view request = trace_field_raw(fields, "request");
    // A request string is already quoted in its raw form; the fallback literal carries quotes to
    // match.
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
    // Port 0, pin 22 and level 1 give the name "P0.22=1".
    const std::string name = concat({"\"P", trace_field_raw(fields, "port"), ".", trace_field_raw(fields, "pin"), "=",
                                     trace_field_raw(fields, "level"), "\""});
    return instant(t, Track::kGpio, name, fields);
  }
  if (ev == "rssi") {
    const std::string_view dbm = trace_field_raw(fields, "dbm");
    // Without a value the event would read "dbm":} and break the JSON of the whole file.
    if (dbm.empty()) return;
    event_.assign(",\n{\"name\":\"RSSI\",\"ph\":\"C\",\"ts\":");
    append_micros(event_, t);
    // No thread id here: the format keeps counters per process and name, so RSSI gets a track of
    // its own.
    event_.append(",\"pid\":1,\"args\":{\"dbm\":").append(dbm).append("}}");
    write_event();
    return;
  }
  if (ev == "register") {
    // The track is named when the first access comes: runs without them keep their tracks.
    if (!registers_named_) {
      registers_named_ = true;
      begin_event();
      std::fprintf(file_.get(), "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"args\":{\"name\":\"registers\"}}",
                   kPid, tid(Track::kRegisters));
    }
    const auto op = trace_field_text(fields, "op");
    // Both texts are taken without their quotes, because they are joined inside one quoted name.
    const std::string name = concat({"\"", op.value_or("?"), " ", trace_field_text(fields, "name").value_or("?"), "\""});
    return instant(t, Track::kRegisters, name, fields);
  }
  if (ev == "pose") return instant(t, Track::kWorld, "\"pose\"", fields);
  if (ev == "world") return instant(t, Track::kWorld, "\"room\"", fields);
  // Every other kind (power_on, end, halt, and kinds added later) on the run's track.
  instant(t, Track::kRun, concat({"\"", ev, "\""}), fields);
}

void PerfettoTrace::flush() {
  // closed_ makes a second call harmless, as when the destructor follows an explicit flush();
  // another "]}" would spoil the file.
  if (!file_ || closed_ || error_ != 0) return;
  // Comes before the bracket, because the end event must still lie inside the array.
  end_slice(last_time_, "end");
  std::fputs("\n]}\n", file_.get());
  // Buffered bytes may reach the file only now, so a full disk can first show here.
  if (std::fflush(file_.get()) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
  check_stream();
  closed_ = true;
}

}  // namespace sim
