// Where the module model's "show rssi" readings come from: the world's radio model
// implements RssiSource; until there is one, a fixed reading or a scripted list serves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::wifly {

class RssiSource {
 public:
  virtual ~RssiSource() = default;
  // The signal strength in dBm (negative, larger is better) at the current virtual time,
  // read once for each "show rssi" the module answers.
  virtual int read_rssi_dbm() = 0;
};

class FixedRssi final : public RssiSource {
 public:
  // Above the firmware's threshold of -50, so that a run without a world does not start
  // an endless coverage search.
  static constexpr int kDefaultDbm = -45;
  explicit FixedRssi(int dbm = kDefaultDbm) : dbm_(dbm) {}
  int read_rssi_dbm() override { return dbm_; }

 private:
  int dbm_;
};

// The given readings in order, then the last one again and again.
class ScriptedRssi final : public RssiSource {
 public:
  explicit ScriptedRssi(std::vector<int> readings);
  int read_rssi_dbm() override;
  std::size_t readings_taken() const { return taken_; }

 private:
  std::vector<int> readings_;
  std::size_t taken_ = 0;
};

// Parses "-62,-55,-48": at least one integer, comma-separated. On failure returns nullopt
// and puts a message for the user into *error.
std::optional<std::vector<int>> parse_rssi_list(std::string_view text, std::string* error);

}  // namespace sim::wifly
