#pragma once
// The sign-in accounts aimed at the loopback sign-in peer: an in-memory credential store,
// a clock the waits advance, and background tasks on the test's runtime.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/providers/accounts/accounts.h"
#include "app/providers/transport.h"
#include "app/settings/credentials.h"
#include "tests/providers/helpers.h"
#include "tests/support/sign_in_peers.h"

namespace qv::test {

inline constexpr std::string_view kHostId = "urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427";

struct FixedHostIdentity final : providers::accounts::HostIdentity {
  Result<std::string> host_id() const override { return std::string(kHostId); }
};

// The sign-ins' clock in whole Unix seconds: each wait is recorded and moves it on by its
// whole seconds at once. `sleeper` replaces the instant waits; `real_waits` uses real timers
// (the clock still stands until a wait moves it).
class SignInClock final : public TimeSource {
 public:
  std::atomic<std::uint64_t>& clock;
  std::function<Task<void>(std::chrono::milliseconds)> sleeper;
  bool real_waits = false;

  explicit SignInClock(std::atomic<std::uint64_t>& clock) : clock(clock) {}
  std::uint64_t unix_ms() const override { return clock.load() * 1000; }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    if (real_waits) {
      co_await system_time().sleep(d);
      co_return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    if (sleeper) {
      co_await sleeper(ms);
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      waits_.push_back(ms);
    }
    clock += static_cast<std::uint64_t>(ms.count() / 1000);
  }
  void wait(std::chrono::nanoseconds d) const override { system_time().wait(d); }

  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::milliseconds> waits_;
};

struct AccountsHarness {
  AsyncRuntime rt{2, 2};
  FixedHostIdentity host;
  std::shared_ptr<MemoryCredentials> store = std::make_shared<MemoryCredentials>();
  SignInPeer peer;
  std::shared_ptr<providers::accounts::Accounts> accounts = std::make_shared<providers::accounts::Accounts>();
  std::atomic<std::uint64_t> clock{1'800'000'000};
  SignInClock time{clock};

  AccountsHarness() {
    accounts->credentials = settings::Credentials(store);
    accounts->transport = providers::make_provider_transport(rt);
    accounts->host = &host;
    accounts->time = &time;
    accounts->runtime = &rt;
    accounts->config.google_cloud_project.reset();
    auto& c = accounts->config;
    const std::string b = peer.base();
    for (auto* f : {&c.copilot_api, &c.kimi_api, &c.openai_api, &c.xai_api, &c.meta_api, &c.code_assist_production,
                    &c.code_assist_daily, &c.github_login, &c.meta_oidc, &c.meta_key_api, &c.xai_auth, &c.kimi_auth,
                    &c.openai_auth})
      *f = b;
    c.openai_api = b + "/v1";
    c.google_authorize = b + "/authorize";
    c.google_token = b + "/token";
    c.github_client_id = "gh-client";
    c.kimi_client_id = "kimi-client";
    c.muse_client_id = "1234567890123456";
    c.xai_client_id = "xai-client";
    c.gemini_cli_client_id = "gemini-client";
    c.gemini_cli_client_secret = "gemini-secret";
    c.antigravity_client_id = "antigravity-client";
    c.antigravity_client_secret = "antigravity-secret";
    c.openai_port = c.gemini_cli_port = c.antigravity_port = 0;
  }
  ~AccountsHarness() {
    rt.stop();
    accounts->transport.reset();
  }

  std::vector<std::chrono::milliseconds> recorded_waits() { return time.waits(); }

  // The provider's status once its sign-in is no longer pending.
  Json settled_status(std::string_view provider) {
    Json status;
    eventually_true([&] {
      auto s = providers::accounts::oauth_account_status(*accounts, provider);
      if (!s.ok()) return false;
      status = Json::parse(dump_json(*s));
      return !status["pending"].get<bool>();
    });
    return status;
  }

  static void eventually_true(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

}  // namespace qv::test
