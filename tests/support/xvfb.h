#pragma once
// An Xvfb per test, on a display number the server picks itself (-displayfd), so tests running
// in parallel never collide; killed with the test process.

#include <sys/types.h>

#include <optional>
#include <string>

namespace qv::test {

// The Xvfb program on PATH, if installed.
std::optional<std::string> find_xvfb();

class Xvfb {
 public:
  Xvfb();
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  void stop();
  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace qv::test

// Skips the test when Xvfb is missing; fails it when the server does not start.
#define START_XVFB(var)                                              \
  if (!::qv::test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed"; \
  ::qv::test::Xvfb var;                                              \
  ASSERT_FALSE(var.name().empty()) << "Xvfb did not start"
