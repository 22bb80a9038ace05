// A telemetry service for the probe's tests: a stand-in server on an ephemeral loopback
// port that answers the fetch with a value at the place the client reads it, and records
// the target of every request. It serves from start(), which a power-on calls once the
// board's child exists (PowerOnOptions::after_fork).
#pragma once

#include <string>
#include <string_view>

#include "sim/testing/stand_in_server.h"

namespace telemetry_test {

// The service's answer to the fetch: the value stands 26 characters after the first "Ca".
constexpr char kFeedBody[] = "Canal de telemetria, dato:41 grados";
static_assert(std::string_view(kFeedBody).substr(26, 2) == "41");

class TelemetryService : public sim::testing::StandInServer {
 public:
  TelemetryService() {
    answer("/rest/feed", [](const std::string&) { return std::string(kFeedBody); }, "text/plain");
    answer("/rest/stats", [](const std::string&) { return std::string("ok"); }, "text/plain");
  }
};

}  // namespace telemetry_test
