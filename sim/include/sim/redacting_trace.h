// Keeps the Wi-Fi passphrase out of everything the simulator writes or shows. It sits in
// front of every other trace sink: the bytes that follow a passphrase command on a serial
// line (the command itself and the module's echo of it) reach them as '*', and any record
// that still holds the passphrase has it replaced.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "sim/machine.h"

namespace sim {

class RedactingTrace final : public TraceSink {
 public:
  RedactingTrace(TraceSink& next, std::string secret);
  void record(Nanos t, std::string_view ev, std::string_view fields) override;

 private:
  static constexpr std::string_view kSecretCommand = "set wlan phrase ";
  struct Stream {
    std::size_t matched = 0;  // bytes of kSecretCommand seen in a row
    bool masking = false;     // inside the passphrase, until the line ends
  };
  void on_uart(Nanos t, std::string_view fields);

  TraceSink& next_;
  std::string secret_;
  std::map<std::string, Stream, std::less<>> streams_;  // by "port/dir"
};

}  // namespace sim
