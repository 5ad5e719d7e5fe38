#pragma once
// The fake `docker` and `podman` programs of tests/support/fake_engine.py, first on PATH for
// the test's lifetime, with the rules they answer by and the runs they recorded.

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/temp_dir.h"

namespace qv::computers::test {

class FakeEngine {
 public:
  FakeEngine();
  void rules(const Json& rules) const;
  // Every recorded run, oldest first.
  std::vector<Json> calls() const;
  // The argument lists of the recorded runs.
  std::vector<std::vector<std::string>> argvs() const;
  const std::filesystem::path& folder() const { return dir_.path(); }
  // PATH with the fakes first, as a program started by the test needs it.
  std::string path_value() const { return path_; }

 private:
  qv::test::TempDir dir_;
  std::string path_;
  qv::test::ScopedEnv path_env_;
  qv::test::ScopedEnv state_env_;
};

// The fixture file's text (tests/computers/fixtures).
std::string fixture_text(const std::string& name);
Json fixture(const std::string& name);

}  // namespace qv::computers::test
