#pragma once
// An Android SDK folder for the bot phone's tests: the fake adb and emulator scripts of
// tests/support/phone in their SDK places, the log of every run they made, and a home
// folder holding the emulator console's token.

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

class FakeSdk {
 public:
  FakeSdk();
  const std::filesystem::path& sdk() const { return sdk_; }
  const std::filesystem::path& home() const { return home_; }
  static constexpr const char* kToken = "s3cret-console-token";

  // Every logged entry in order: an argv (["adb", ...] or ["emulator", ...]) or a console
  // line ({"console": line}).
  std::vector<Json> calls() const;
  // The adb argvs, without "adb" and the "-s SERIAL" in front.
  std::vector<std::vector<std::string>> adb_runs() const;
  std::vector<std::string> console_lines() const;
  // A file in the SDK folder that steers the fakes ("booting", "screen.bin", "crash", "no-avds").
  void put(const std::string& name, const std::string& content = "") const;
  void remove(const std::string& name) const;

 private:
  TempDir dir_;
  std::filesystem::path sdk_, home_;
};

}  // namespace qv::test
