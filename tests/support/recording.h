// Test helpers: a trace sink that keeps its records and a peer that keeps what the chip sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/chip/serial_device.h"

namespace sim_test {

struct RecordingTrace : sim::TraceSink {
  struct Record {
    sim::Nanos t;
    std::string ev;
    std::string fields;
  };
  std::vector<Record> records;
  void record(sim::Nanos t, std::string_view ev, std::string_view fields) override {
    records.push_back({t, std::string(ev), std::string(fields)});
  }
};

struct RecordingPeer : sim::SerialDevice {
  sim::SerialLine* line = nullptr;
  std::vector<std::pair<sim::Nanos, std::uint8_t>> received;
  void attach(sim::SerialLine& l) override { line = &l; }
  void on_byte_from_chip(std::uint8_t byte) override { received.emplace_back(sim::machine().now(), byte); }
};

// A peer whose receiver samples the line at a rate of its own, as the real devices do.
struct RatedPeer : RecordingPeer {
  explicit RatedPeer(std::uint32_t b) : baud(b) {}
  std::uint32_t baud;
  std::uint32_t receive_baud() const override { return baud; }
};

}  // namespace sim_test
