// When a robot will next fetch a command, from its own rhythm. The firmware fetches only
// between its cycles: a fetch, then for a command its motion and a motor status report,
// then an RSSI reading and its report, then the next fetch. A coverage search (after a
// reading at or below the threshold) fetches nothing until it reports a reading above it.
// So the next fetch follows the last RSSI report by the robot's usual gap, or the last
// fetch by the usual length of a cycle of that kind (idle, or the command it took); both
// are measured from the robot's own requests, with the firmware's timing until there are
// measurements.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace rover::web {

enum class RobotActivity { unknown, idle, moving, searching };
const char* to_string(RobotActivity activity);

// Cycle lengths the firmware's timing gives (milliseconds), used until measured: a fetch
// exchange of 12 s, a report exchange of 12 s each, a reading of 1 s, the motion of each
// code (stop 1 s, forward and back 3 s, the turns 6 s).
struct FirmwareTiming {
  std::int64_t idle_cycle_ms = 25'200;
  std::array<std::int64_t, 5> command_cycle_ms{38'200, 40'200, 43'200, 43'200, 40'200};
  std::int64_t rssi_report_to_fetch_ms = 12'200;
};

// What a robot's cadence says now.
struct CadenceForecast {
  RobotActivity activity = RobotActivity::unknown;
  std::int64_t next_fetch_at = 0;  // 0: not known (searching: after the search ends; never heard)
  std::int64_t interval_ms = 0;    // the expected length of the robot's current cycle
  std::int64_t late_at = 0;        // no fetch by then: late (0: does not apply)
  std::int64_t offline_at = 0;     // no fetch by then: offline (0: does not apply)
  bool measured = false;           // from the robot's own requests, not the firmware's timing
};

class RobotCadence {
 public:
  // A late fetch is half a cycle past its time; an offline robot missed two more cycles.
  static constexpr double late_after_cycles = 0.5;
  static constexpr double offline_after_cycles = 2.0;
  static constexpr std::size_t samples_kept = 8;

  explicit RobotCadence(FirmwareTiming timing = {}) : timing_(timing) {}

  // The robot's requests, in the order they arrived. `delivered`: the code handed out.
  void fetched(std::int64_t at, std::optional<int> delivered);
  void reported_status(std::int64_t at);
  // `starts_search`: the reading is at or below the threshold; `ends_search`: it ended one.
  void reported_rssi(std::int64_t at, bool starts_search);
  // The service decided the search is over without a report (the robot started over).
  void search_abandoned() { searching_ = false; }

  CadenceForecast forecast() const;
  // When each of the queued commands (their codes, next first) is expected to be fetched;
  // 0 for all while a search is under way or the robot was never heard.
  std::vector<std::int64_t> expected_fetches(const std::vector<int>& queued_codes) const;
  // How long past its expected fetch a command counts as overdue.
  std::int64_t overdue_margin_ms() const;

  std::int64_t last_fetch_at() const { return last_fetch_at_; }

 private:
  struct Samples {
    std::array<std::int64_t, samples_kept> values{};
    std::size_t count = 0, next = 0;
    void add(std::int64_t v);
    std::optional<std::int64_t> median() const;
  };
  std::int64_t cycle_ms(std::optional<int> code, bool* measured) const;

  FirmwareTiming timing_;
  Samples idle_cycles_;
  std::array<Samples, 5> command_cycles_;
  Samples rssi_to_fetch_;
  std::int64_t last_fetch_at_ = 0;
  std::optional<int> last_fetch_code_;
  std::int64_t last_rssi_at_ = 0;  // the last RSSI report after the last fetch, else 0
  bool searching_ = false;
  bool searched_this_cycle_ = false;  // a search's length is no cycle's
};

}  // namespace rover::web
