// The service's changes, each waiting for its outcome: for tests that drive the service
// directly instead of through HTTP.
#pragma once

#include <cstdint>
#include <string>

#include "blocking_call.h"
#include "rover_service.h"

namespace rover::web::test {

// Turns the service's callback-style changes into plain calls that a test can write in sequence. A
// helper hands the matching RoverService method a completion callback supplied by wait_for_outcome
// and returns the value that callback received. Changes to the command queue give a
// CommandOutcome, reports and the telemetry value a WriteResult. The lambdas capture the helper's
// arguments by reference, so they must run while the helper's frame still exists.
inline CommandOutcome deliver_next(RoverService& service, const std::string& peer) {
  return wait_for_outcome<CommandOutcome>([&](CommandDone done) { service.deliver_next(peer, std::move(done)); });
}

inline WriteResult record_status(RoverService& service, int code, const std::string& peer) {
  return wait_for_outcome<WriteResult>([&](WriteDone done) { service.record_status(code, peer, std::move(done)); });
}

inline WriteResult record_rssi(RoverService& service, int rssi, const std::string& peer) {
  return wait_for_outcome<WriteResult>([&](WriteDone done) { service.record_rssi(rssi, peer, std::move(done)); });
}

inline WriteResult record_telemetry(RoverService& service, std::int64_t nid, std::string ip, std::string app,
                                    std::int64_t data, const std::string& peer) {
  // The two strings were taken by value, so the lambda can move them on; a second run of it would
  // pass moved-from strings.
  return wait_for_outcome<WriteResult>([&](WriteDone done) {
    service.record_telemetry(nid, std::move(ip), std::move(app), data, peer, std::move(done));
  });
}

inline CommandOutcome queue_command(RoverService& service, const std::string& robot, int code) {
  return wait_for_outcome<CommandOutcome>(
      [&](CommandDone done) { service.queue_command(robot, code, std::move(done)); });
}

// The single robot's queue.
inline CommandOutcome queue_command(RoverService& service, int code) {
  // The third argument selects the overload above, so this is not recursion; that overload takes a
  // std::string, hence the conversion of the key.
  return queue_command(service, std::string{single_robot_key}, code);
}

inline CommandOutcome clear_commands(RoverService& service, const std::string& robot) {
  return wait_for_outcome<CommandOutcome>([&](CommandDone done) { service.clear_commands(robot, std::move(done)); });
}

inline CommandOutcome emergency_stop(RoverService& service, const std::string& robot) {
  return wait_for_outcome<CommandOutcome>([&](CommandDone done) { service.emergency_stop(robot, std::move(done)); });
}

inline WriteResult set_telemetry_value(RoverService& service, std::int64_t value) {
  return wait_for_outcome<WriteResult>([&](WriteDone done) { service.set_telemetry_value(value, std::move(done)); });
}

}  // namespace rover::web::test
