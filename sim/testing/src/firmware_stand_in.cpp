// The firmware's three paths answered from a command source.
#include "sim/testing/firmware_stand_in.h"

#include <memory>

#include "protocol/command_page.h"
#include "protocol/firmware_paths.h"

namespace sim::testing {

FirmwareStandIn::Commands FirmwareStandIn::scripted(std::deque<int> codes) {
  // Copies of the returned function share one deque through the pointer, so they advance together.
  // With {3, 1} the fetches get 3, 1, 1, 1, since the last element is never popped.
  auto left = std::make_shared<std::deque<int>>(std::move(codes));
  return [left](unsigned long) -> std::optional<int> {
    if (left->empty()) return 0;
    const int code = left->front();
    if (left->size() > 1) left->pop_front();
    return code;
  };
}

FirmwareStandIn::Commands FirmwareStandIn::cycling(unsigned long without) {
  return [without](unsigned long fetch) -> std::optional<int> {
    // A page without a code still uses up its turn: with `without` = 3 the fetches get 0, 1, none,
    // 3, 4, none, 1.
    if (without != 0 && fetch % without == without - 1) return std::nullopt;
    return static_cast<int>(fetch % 5);
  };
}

FirmwareStandIn::FirmwareStandIn(Commands commands) : commands_(std::move(commands)) {
  server_.answer(std::string(protocol::kCommandPagePath), [this](const std::string&) { return command_page(); });
  const auto report = [this](const std::string&) {
    std::lock_guard lock(mutex_);
    ++reports_;
    return std::string(protocol::kReportAnswer);
  };
  // Both report paths count into the one reports_.
  server_.answer(std::string(protocol::kStatusReportPath), report);
  server_.answer(std::string(protocol::kRssiReportPath), report);
}

std::string FirmwareStandIn::command_page() {
  std::lock_guard lock(mutex_);
  // Runs with mutex_ held, which keeps the source's state and the count in step; a source that
  // calls fetches(), reports() or script() on this object would deadlock.
  const std::optional<int> code = commands_(fetches_++);
  return code ? protocol::command_page_body(*code) : std::string(protocol::kPageWithoutCode);
}

void FirmwareStandIn::script(std::deque<int> codes) {
  std::lock_guard lock(mutex_);
  commands_ = scripted(std::move(codes));
  fetches_ = 0;
  reports_ = 0;
  server_.clear_targets();
}

unsigned long FirmwareStandIn::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

unsigned long FirmwareStandIn::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace sim::testing
