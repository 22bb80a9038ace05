// The trace as JSON Lines: one object per record, {"t":NS,"ev":KIND,...fields}, written
// through a large buffer and flushed when the run ends. The same run gives the same file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "sim/core/machine.h"

namespace sim {

class JsonLinesTrace final : public TraceSink {
 public:
  // Opens (truncates) the file; ok() tells whether that worked.
  explicit JsonLinesTrace(const std::string& path);
  ~JsonLinesTrace() override;
  JsonLinesTrace(const JsonLinesTrace&) = delete;
  JsonLinesTrace& operator=(const JsonLinesTrace&) = delete;

  bool ok() const { return file_ != nullptr; }
  // errno of the first write that failed (disk full, closed pipe), 0 while none did;
  // nothing more is written after it.
  int write_error() const { return error_; }
  void record(Nanos t, std::string_view ev, std::string_view fields) override;
  void flush();

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::unique_ptr<char[]> buffer_;
  std::string line_;
  int error_ = 0;
};

}  // namespace sim
