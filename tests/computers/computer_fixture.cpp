/*
 * Builds a `Computers` around sources the test controls: keys, variables, clock, log, companions
 * and the signal that a device was given back. Keys, variables, time and log lines live in the
 * fixture itself, and the small source classes reach them through a bare pointer under `mu_`,
 * because the runtime's threads read them while the test changes them. The constructor hands these
 * sources over before `Computers` is made, then hooks up the given-back signal, which needs the
 * finished object. The destructor undoes this in the opposite direction, after the runtime has
 * stopped.
 */
#include "tests/computers/computer_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/computers/store.h"

namespace qv::computers::test {

using namespace std::chrono_literals;

// The fixture's stored keys, set by the test.
class ComputerFixture::FixtureKeys final : public StoredKeys {
 public:
  explicit FixtureKeys(const ComputerFixture* fixture) : fixture_(fixture) {}
  std::optional<std::string> get(std::string_view entry) const override {
    std::lock_guard lock(fixture_->mu_);
    auto it = fixture_->keys_.find(entry);
    if (it == fixture_->keys_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const ComputerFixture* fixture_;
};

// The clock the test moves: each wait is counted, moves it while `ticking`, calls `on_wait`
// and lets a little real time pass.
class ComputerFixture::FixtureTime final : public TimeSource {
 public:
  explicit FixtureTime(ComputerFixture* fixture) : f_(fixture) {}
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  SteadyClock::time_point steady() const override { return f_->now(); }
  // The count rises before the clock moves, and `on_wait` runs with `mu_` free, so the callback
  // may itself call `advance` or `set_key`. A 30 s sleep moves `now_` by 30 s at once and costs
  // about 2 ms of real time.
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    ++f_->waits_;
    if (f_->ticking) f_->advance(d);
    if (f_->on_wait) f_->on_wait();
    co_await sleep_for(2ms);
  }
  // Unlike `sleep`, this moves the clock whatever `ticking` says, and neither counts the wait nor
  // calls `on_wait`.
  void wait(std::chrono::nanoseconds d) const override { f_->advance(d); }

 private:
  ComputerFixture* f_;
};

// The variables set by the test, never the process's.
class ComputerFixture::FixtureEnvironment final : public CloudEnvironment {
 public:
  explicit FixtureEnvironment(const ComputerFixture* fixture) : f_(fixture) {}
  std::optional<std::string> get(std::string_view name) const override {
    std::lock_guard lock(f_->mu_);
    auto it = f_->env_.find(name);
    if (it == f_->env_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const ComputerFixture* f_;
};

class ComputerFixture::FixtureLog final : public LogSink {
 public:
  explicit FixtureLog(ComputerFixture* fixture) : f_(fixture) {}
  void line(std::string_view text) const override {
    std::lock_guard lock(f_->mu_);
    f_->log_.emplace_back(text);
  }

 private:
  ComputerFixture* f_;
};

// A turn's end restarts the computer's idle clock.
class ComputerFixture::FixtureEnds final : public bots::DeviceUseEnds {
 public:
  explicit FixtureEnds(Computers* c) : c_(c) {}
  void given_back(std::string_view companion_id) const override { c_->turn_ended(companion_id); }

 private:
  Computers* c_;
};

namespace {
// Every companion exists but "gone".
class FixtureCompanions final : public CompanionCheck {
 public:
  Result<void> exists(std::string_view id) const override {
    if (id == "gone") return fail("Companion no longer exists.");
    return ok();
  }
};
}  // namespace

ComputerFixture::ComputerFixture(CloudAccess cloud, bool watchers)
    : time_(std::make_unique<FixtureTime>(this)),
      env_source_(std::make_unique<FixtureEnvironment>(this)),
      log_sink_(std::make_unique<FixtureLog>(this)) {
  ComputerServices s;
  s.cloud = std::move(cloud);
  // Set after the caller's `cloud` is moved in, so an environment or keys it carried are replaced.
  s.cloud.env = env_source_.get();
  s.cloud.keys = std::make_shared<FixtureKeys>(this);
  s.runtime = &runtime_;
  s.idle_watchers = watchers;
  s.companions = std::make_shared<FixtureCompanions>();
  s.uses = &uses_;
  s.time = time_.get();
  s.log = log_sink_.get();
  computers_ = std::make_unique<Computers>(std::move(s));
  // Made after `computers_`, whose bare pointer it keeps.
  ends_ = std::make_unique<FixtureEnds>(computers_.get());
  uses_.devices().set_given_back(ends_.get());
}

ComputerFixture::~ComputerFixture() {
  // Comes first so that running tasks get up to 5 s to end while everything they use still exists.
  runtime_.shutdown(5s);
  // Unhooked before `computers_` goes, or a late give-back would call into a destroyed object.
  uses_.devices().set_given_back(nullptr);
  computers_.reset();
}

std::vector<std::string> ComputerFixture::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void ComputerFixture::set_env(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  env_.insert_or_assign(std::move(name), std::move(value));
}

void ComputerFixture::set_key(std::string entry, std::string value) {
  std::lock_guard lock(mu_);
  keys_.insert_or_assign(std::move(entry), std::move(value));
}

SteadyClock::time_point ComputerFixture::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ComputerFixture::advance(SteadyClock::duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

bool ComputerFixture::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Measured on the real clock; the fixture's `now_` jumps with each wait and would cut the limit
  // short.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so a condition that came true during the final 5 ms sleep still counts.
  return done();
}

void ComputerFixture::configure(std::string runtime, bool enabled) {
  // A failed assertion leaves just this helper; the calling test goes on.
  ASSERT_TRUE(store_bot_computer({std::string(kCompanion), enabled, std::move(runtime)}).ok());
}

Json ComputerFixture::inspect_rule(bool running, const std::string& engine) {
  Json records = fixture(engine + "_inspect.json");
  records[0]["State"]["Running"] = running;
  // The records go in as text, since the rule's `stdout` is what the engine prints.
  return {{"args", {"container", "inspect"}}, {"stdout", records.dump()}};
}

}  // namespace qv::computers::test
