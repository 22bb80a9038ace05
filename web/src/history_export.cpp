// A robot's history over a time range, as JSON and as CSV: its reports, and the commands
// queued for it with their delivery and confirmation.
#include <ctime>
#include <sstream>

#include "protocol/command_code.h"
#include "records_json.h"
#include "rover_service.h"

namespace rover::web {

namespace {
using nlohmann::json;

// ISO 8601 in UTC with milliseconds; empty for 0 (not happened).
std::string iso_time(std::int64_t ms) {
  if (ms == 0) return {};
  // Seconds and milliseconds are formatted apart because strftime has no field for fractions: 1005
  // ms splits into second 1 and remainder 5, giving 1970-01-01T00:00:01.005Z.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return out;
}

// Text without a comma, quote or line break passes through bare. Otherwise it is wrapped in quotes
// with each inner quote doubled, so 5" arm becomes "5"" arm".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// The order of the tests decides: a command without a delivery time is "not delivered" whatever
// its other fields hold, and a confirmation outranks unconfirmed_at. Both exports run
// mark_unconfirmed over the list before they come here.
const char* confirmation(const Command& c) {
  if (c.delivered_at == 0) return "not delivered";
  if (c.confirmed_at != 0) return "confirmed";
  if (c.unconfirmed_at != 0) return "sent, not confirmed";
  return "awaiting the motor report";
}

}  // namespace

// The limit is passed to each query separately, so many reports do not crowd out the commands.
json RoverService::history_range_json(const std::string& key, std::int64_t from, std::int64_t to) {
  std::vector<Command> commands = store_.commands_between(key, from, to, range_limit);
  mark_unconfirmed(key, commands);
  json reports = json::array(), out_commands = json::array();
  for (const Report& r : store_.reports_between(key, from, to, range_limit)) reports.push_back(to_json(r));
  for (const Command& c : commands) {
    json j = to_json(c);
    // Added on top of to_json's fields, in the same words the CSV uses.
    j["confirmation"] = confirmation(c);
    out_commands.push_back(std::move(j));
  }
  return {{"robot", key}, {"from", from}, {"to", to}, {"reports", std::move(reports)},
          {"commands", std::move(out_commands)}};
}

// Both record types share one table of 16 columns, told apart by the first. All reports come
// first, then all commands, so a reader who wants one timeline must sort by the time column.
std::string RoverService::history_csv(const std::string& key, std::int64_t from, std::int64_t to) {
  std::vector<Command> commands = store_.commands_between(key, from, to, range_limit);
  mark_unconfirmed(key, commands);
  std::ostringstream csv;
  csv << "record,id,robot,time,kind,value,peer,queued_at,delivered_at,delivered_to,confirmed_at,confirmation,"
         "emergency,no_reading,search_started_at,search_start_value\r\n";
  for (const Report& r : store_.reports_between(key, from, to, range_limit)) {
    std::string value = std::to_string(r.value);
    // This suffix contains commas, so a telemetry value ends up quoted by csv_field.
    if (r.kind == ReportKind::telemetry) value += " (node " + std::to_string(r.nid) + ", " + r.ip + ", " + r.app + ")";
    // The seven commas after peer leave the six command columns, queued_at to emergency, empty and
    // land on no_reading. A new column has to be added to the header and to both row types.
    csv << "report," << r.id << ',' << csv_field(r.robot) << ',' << iso_time(r.at) << ',' << to_string(r.kind) << ','
        << csv_field(value) << ',' << csv_field(r.peer) << ",,,,,,," << (r.no_reading ? "yes" : "") << ','
        << (r.after_search ? iso_time(r.after_search->started_at) : "") << ','
        << (r.after_search ? std::to_string(r.after_search->start_value) : "") << "\r\n";
  }
  for (const Command& c : commands) {
    // The code is checked before the cast; an unknown one shows "?" as its kind, with the raw
    // number still in the value column.
    const bool known = protocol::is_command_code(c.code);
    // The queue time fills both time and queued_at. The confirmation goes through csv_field
    // because "sent, not confirmed" contains a comma.
    csv << "command," << c.id << ',' << csv_field(c.robot) << ',' << iso_time(c.queued_at) << ','
        << (known ? protocol::command_name(static_cast<protocol::CommandCode>(c.code)) : "?") << ',' << c.code << ",,"
        << iso_time(c.queued_at) << ',' << iso_time(c.delivered_at) << ',' << csv_field(c.delivered_to) << ','
        << iso_time(c.confirmed_at) << ',' << csv_field(confirmation(c)) << ',' << (c.emergency ? "yes" : "")
        << ",,,\r\n";
  }
  return csv.str();
}

}  // namespace rover::web
