// The web application as the robot meets it, for the image runs of these tests: its paths,
// every command page carrying 1; stops in bounded time even when a test fails before it
// served anything.
#pragma once

#include <gtest/gtest.h>

#include "sim/testing/firmware_stand_in.h"

namespace gdb_test {

class WebServer : public sim::testing::FirmwareStandIn {
 public:
  WebServer() : FirmwareStandIn(scripted({1})) { EXPECT_TRUE(start()) << "the stand-in web server did not start"; }
};

}  // namespace gdb_test
