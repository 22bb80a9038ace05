// The documentation's simulator examples name the server they talk to: without
// --web-server the simulated module connects to 127.0.0.1:8080, the operator's rover-web
// when scripts/run is up, and a run meant for something else would take the operator's
// queued commands and report into the operator's robot. The scenario runner brings its
// own server. One example may drive the operator's robot, and says so by naming 8080.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

TEST(Documentation, SimulatorExamplesNameTheirServer) {
  const std::filesystem::path root{ROVER_SOURCE_DIR};
  std::vector<std::filesystem::path> files{root / "README.md", root / "web" / "README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  // A command line of an example (indented as a code block) that runs rover-sim; help and
  // scenario runs need no server.
  const std::regex run{R"(^\s{4,}(\S*/)?rover-sim\s)"};
  int examples = 0;
  for (const auto& file : files) {
    std::ifstream in{file};
    ASSERT_TRUE(in) << file;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (!std::regex_search(line, run)) continue;
      ++examples;
      const bool own_server = line.find("--web-server") != std::string::npos ||
                              line.find("--scenario") != std::string::npos ||
                              line.find("--help") != std::string::npos;
      EXPECT_TRUE(own_server) << file.filename().string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(examples, 0) << "no rover-sim example found: the pattern no longer matches the documentation";
}

}  // namespace
