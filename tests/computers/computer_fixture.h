#pragma once
// A `Computers` on a real runtime, the fake engine first on PATH, the data folders in a
// temporary home and a clock the test moves: every wait of the computers advances it.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/bots/device_uses.h"
#include "app/computers/computers.h"
#include "tests/computers/fake_engine.h"

namespace qv::computers::test {

inline constexpr std::string_view kCompanion = "fixture-companion";

class ComputerFixture {
 public:
  // `cloud` carries the services' addresses and HTTP options; its environment and keys are
  // the fixture's own (`set_env`, `set_key`), never the process's.
  // `watchers`: whether the computers' idle watchers start (their waits move the clock too).
  explicit ComputerFixture(CloudAccess cloud = {}, bool watchers = false);
  ~ComputerFixture();

  // Runs a task to its end on the runtime.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }

  Computers& computers() { return *computers_; }
  FakeEngine& engine() { return engine_; }
  bots::DeviceUses& uses() { return uses_; }
  std::vector<std::string> log() const;
  SteadyClock::time_point now() const;
  void advance(SteadyClock::duration d);
  // How many waits the computers made; while `ticking` is false a wait does not move the clock.
  int waits() const { return waits_.load(); }
  std::atomic<bool> ticking{true};
  // Called with each wait after the clock moved (the test's own workspace renewing a hold).
  std::function<void()> on_wait;
  // Waits (in real time, at most `limit`) until `done` holds.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

  void set_env(std::string name, std::string value);
  void set_key(std::string entry, std::string value);

  // Stores the companion's row.
  void configure(std::string runtime, bool enabled = true);
  // The inspect rule answering the docker fixture, with `running` as its state.
  static Json inspect_rule(bool running, const std::string& engine = "docker");

 private:
  class FixtureKeys;
  class FixtureTime;
  class FixtureEnvironment;
  class FixtureLog;
  class FixtureEnds;
  qv::test::TempAppDirs dirs_;
  FakeEngine engine_;
  AsyncRuntime runtime_{2, 4};
  bots::DeviceUses uses_;
  mutable std::mutex mu_;
  SteadyClock::time_point now_ = SteadyClock::time_point() + std::chrono::hours(1);
  std::vector<std::string> log_;
  std::map<std::string, std::string, std::less<>> env_;
  std::map<std::string, std::string, std::less<>> keys_;
  std::atomic<int> waits_{0};
  std::unique_ptr<FixtureTime> time_;
  std::unique_ptr<FixtureEnvironment> env_source_;
  std::unique_ptr<FixtureLog> log_sink_;
  std::unique_ptr<FixtureEnds> ends_;
  std::unique_ptr<Computers> computers_;
};

}  // namespace qv::computers::test
