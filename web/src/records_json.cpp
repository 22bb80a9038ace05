// The JSON forms of the records the page and the API show.
#include "records_json.h"

namespace rover::web {

using nlohmann::json;

// Builds the JSON objects for a command, a report and the store's health, with one overload for
// each. Keys that belong to a state, such as a delivery or an RSSI reading, are added only in that
// state. Once such a key is present, a time of 0 or an error that does not apply comes out as
// null. The functions keep no state.
json to_json(const Command& command) {
  json j = {{"id", command.id},
            {"code", command.code},
            {"queued_at", command.queued_at},
            {"robot", command.robot},
            {"emergency", command.emergency}};
  // An undelivered command lacks these four keys; a delivered one has them all, so a null
  // `confirmed_at` means delivered but not confirmed.
  if (command.delivered_at != 0) {
    j["delivered_at"] = command.delivered_at;
    j["delivered_to"] = command.delivered_to;
    j["confirmed_at"] = command.confirmed_at == 0 ? json(nullptr) : json(command.confirmed_at);
    j["unconfirmed_at"] = command.unconfirmed_at == 0 ? json(nullptr) : json(command.unconfirmed_at);
  }
  return j;
}

json to_json(const Report& report) {
  json j = {{"id", report.id},   {"kind", to_string(report.kind)}, {"value", report.value},
            {"at", report.at},   {"peer", report.peer},            {"robot", report.robot}};
  if (report.kind == ReportKind::rssi) {
    j["no_reading"] = report.no_reading;
    if (report.after_search) {
      // A search started at 1000 and ended by a report at 61000 gives a `duration_ms` of 60000.
      j["after_search"] = {{"started_at", report.after_search->started_at},
                           {"start_value", report.after_search->start_value},
                           {"duration_ms", report.at - report.after_search->started_at}};
    } else {
      j["after_search"] = nullptr;
    }
  }
  if (report.kind == ReportKind::telemetry) {
    j["nid"] = report.nid;
    j["ip"] = report.ip;
    j["app"] = report.app;
  }
  return j;
}

json to_json(const StoreHealth& health) {
  // `ok` and `unheard_since` are judged separately: a store that writes well can still have lost
  // touch with the others.
  return {{"ok", health.ok},
          {"error", health.ok ? json(nullptr) : json(health.error)},
          {"failing_since", health.ok ? json(nullptr) : json(health.failing_since)},
          {"failed_writes", health.failed_writes},
          {"others_unheard_since", health.unheard_since == 0 ? json(nullptr) : json(health.unheard_since)},
          {"others_unheard_error", health.unheard_since == 0 ? json(nullptr) : json(health.unheard_error)}};
}

}  // namespace rover::web
