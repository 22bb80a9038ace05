// The operator page's script names the command codes by their place in a list: that list
// is the protocol's, code by code.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "protocol/command_code.h"

namespace {

TEST(Protocol, TheOperatorPageNamesEachCommandCodeAsTheProtocolDoes) {
  std::ifstream in(ROVER_OPERATOR_SCRIPT);
  ASSERT_TRUE(in) << ROVER_OPERATOR_SCRIPT;
  std::stringstream text;
  text << in.rdbuf();
  const std::string script = text.str();
  std::smatch names;
  ASSERT_TRUE(std::regex_search(script, names, std::regex(R"(const COMMAND_NAMES = \[([^\]]*)\];)")))
      << "the script no longer lists COMMAND_NAMES";
  std::string expected;
  for (int code = protocol::kFirstCommandCode; code <= protocol::kLastCommandCode; ++code) {
    if (!expected.empty()) expected += ", ";
    expected += "'" + std::string(protocol::command_name(static_cast<protocol::CommandCode>(code))) + "'";
  }
  EXPECT_EQ(names[1].str(), expected);
}

}  // namespace
