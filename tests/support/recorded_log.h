#pragma once
// A log sink that keeps the lines it was given, for a test to read back.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/log.h"

namespace qv::test {

class RecordedLog final : public LogSink {
 public:
  void line(std::string_view text) const override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

}  // namespace qv::test
