// What the database gives back after a restart: the state the operator page shows.
#include <gtest/gtest.h>

#include "http_probe.h"
#include "store.h"

namespace rover::web {
namespace {

TEST(Store, StateComesBackAfterARestart) {
  test::TempDir dir;
  auto file = dir.path() / "state.db";
  {
    Store store{file};
    EventHub hub;
    RoverService service{store, hub, 30'000};
    service.record_status(2, "127.0.0.1");
    for (int rssi : {-70, -55, -48}) service.record_rssi(rssi, "127.0.0.2");
    service.record_telemetry(7, "10.0.0.9", "qeltun", 42, "127.0.0.3");
    service.set_telemetry_value(99);
    service.queue_command(3);
    store.flush();
  }
  Store store{file};
  StoredState state = store.load(50, 2);
  ASSERT_TRUE(state.last_status);
  EXPECT_EQ(state.last_status->value, 2);
  ASSERT_EQ(state.rssi_history.size(), 2u);  // the newest two, oldest first
  EXPECT_EQ(state.rssi_history[0].value, -55);
  EXPECT_EQ(state.rssi_history[1].value, -48);
  ASSERT_EQ(state.recent.size(), 5u);
  EXPECT_EQ(state.recent.back().kind, ReportKind::telemetry);
  EXPECT_EQ(state.recent.back().ip, "10.0.0.9");
  EXPECT_EQ(state.telemetry_value, 99);
  EXPECT_EQ(state.last_heard_peer, "127.0.0.2");
  ASSERT_EQ(state.pending.size(), 1u);
  EXPECT_EQ(state.pending[0].code, 3);
  EXPECT_EQ(state.next_command_id, 2);
}

TEST(Store, DatabaseIsInWalMode) {
  test::TempDir dir;
  auto file = dir.path() / "wal.db";
  { Store store{file}; }
  // journal_mode is a property of the file once set.
  EXPECT_EQ(test::query_number(file, "SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
}

TEST(Store, UnopenableFileIsAClearError) {
  try {
    Store store{"/nonexistent-dir/rover.db"};
    FAIL() << "opened a file in a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string{e.what()}.find("/nonexistent-dir/rover.db"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace rover::web
