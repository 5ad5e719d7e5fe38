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

ComputerFixture::ComputerFixture(CloudAccess cloud) {
  ComputerServices s;
  s.cloud = std::move(cloud);
  s.cloud.env = [this](std::string_view name) -> std::optional<std::string> {
    std::lock_guard lock(mu_);
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    return it->second;
  };
  s.cloud.keys = std::make_shared<FixtureKeys>(this);
  s.runtime = &runtime_;
  s.companions = std::make_shared<FixtureCompanions>();
  s.uses = &uses_;
  s.now = [this] { return now(); };
  s.sleep = [this](SteadyClock::duration d) -> Task<void> {
    ++waits_;
    if (ticking) advance(d);
    if (on_wait) on_wait();
    co_await sleep_for(2ms);
  };
  s.spawn = [this](Task<void> task) {
    if (watchers) runtime_.spawn(std::move(task), "idle watcher");
  };
  s.log = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    log_.emplace_back(line);
  };
  computers_ = std::make_unique<Computers>(std::move(s));
  uses_.devices().set_given_back([c = computers_.get()](std::string_view id) { c->turn_ended(id); });
}

ComputerFixture::~ComputerFixture() {
  runtime_.shutdown(5s);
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
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void ComputerFixture::configure(std::string runtime, bool enabled) {
  ASSERT_TRUE(store_bot_computer({std::string(kCompanion), enabled, std::move(runtime)}).ok());
}

Json ComputerFixture::inspect_rule(bool running, const std::string& engine) {
  Json records = fixture(engine + "_inspect.json");
  records[0]["State"]["Running"] = running;
  return {{"args", {"container", "inspect"}}, {"stdout", records.dump()}};
}

}  // namespace qv::computers::test
