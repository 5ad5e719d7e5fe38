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

struct AccountsHarness {
  AsyncRuntime rt{2, 2};
  FixedHostIdentity host;
  std::shared_ptr<MemoryCredentials> store = std::make_shared<MemoryCredentials>();
  SignInPeer peer;
  std::shared_ptr<providers::accounts::Accounts> accounts = std::make_shared<providers::accounts::Accounts>();
  std::atomic<std::uint64_t> clock{1'800'000'000};
  std::mutex waits_mu;
  std::vector<std::chrono::milliseconds> waits;

  AccountsHarness() {
    accounts->credentials = settings::Credentials(store);
    accounts->transport = providers::make_provider_transport(rt);
    accounts->host = &host;
    accounts->now_secs = [this] { return clock.load(); };
    accounts->sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      {
        std::lock_guard lock(waits_mu);
        waits.push_back(d);
      }
      clock += static_cast<std::uint64_t>(d.count() / 1000);
      co_return;
    };
    accounts->env = [](const char*) { return std::optional<std::string>(); };
    accounts->spawn = [this](Task<void> t) { rt.spawn(std::move(t), "test sign-in"); };
    accounts->runtime = &rt;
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

  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard lock(waits_mu);
    return waits;
  }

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
