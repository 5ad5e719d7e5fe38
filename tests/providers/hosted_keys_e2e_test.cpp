// The real program against Anthropic's own host, played over TLS inside a private network:
// a key saved under the entry's older name ("anthropic-api-key") is the provider's key for
// the chat turn, the model picker's live list and the provider list, as Settings shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/hosted_provider.h"
#include "tests/support/private_network.h"
#include "tests/support/seeded_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

const Json* provider_entry(const Json& list, std::string_view id) {
  for (const auto& e : list)
    if (e.value("id", "") == id) return &e;
  return nullptr;
}

TEST(ProviderHostsEndToEnd, AKeySavedUnderItsOlderNameIsTheProvidersKey) {
  if (auto why = test::PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::HostedProviderProgram run(
      "api.anthropic.com",
      [](const test::RecordedRequest& r) {
        if (r.method == "GET" && r.path() == "/v1/models") return FakeProvider::model_list({"claude-live-1", "claude-opus-4-5"});
        if (r.path() == "/v1/messages") return FakeProvider::as_asked(r, FakeProvider::anthropic_message("Hello from Claude."));
        return FakeProvider::error(404, "not here");
      },
      [](const test::ProgramHome& home) {
        test::seed_companion(home, {.chat_provider = "anthropic", .provider = "anthropic", .model = "claude-opus-4-6"});
      });
  auto settings = run.connect("settings");
  auto island = run.connect("island");
  ASSERT_TRUE(settings && island);

  ASSERT_TRUE(settings->call("secret_set", {{"key", "anthropic-api-key"}, {"value", "sk-ant-older"}}).contains("ok"));
  EXPECT_EQ(settings->call("secret_present", {{"key", "provider-anthropic"}})["ok"], true);
  const Json providers = island->call("chat_providers");
  ASSERT_TRUE(providers.contains("ok")) << providers.dump();
  const Json* row = provider_entry(providers["ok"], "anthropic");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["keyPresent"], true) << row->dump();

  const Json answer = island->call("chat_send", test::quon_chat_send_args("Hello there"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << run.log();
  EXPECT_EQ(answer["ok"]["text"], "Hello from Claude.");

  const Json models = settings->call("chat_models", {{"id", "anthropic"}}, 30s);
  ASSERT_TRUE(models.contains("ok")) << models.dump();
  EXPECT_NE(models["ok"].dump().find("claude-live-1"), std::string::npos) << models.dump();
  // A model the roster knows carries its reasoning controls, their keys in the picker's order.
  const OrderedJson listed_models = settings->call_ordered("chat_models", {{"id", "anthropic"}}, 30s);
  bool roster_row = false;
  for (const auto& entry : listed_models.value("ok", OrderedJson::array()))
    if (entry.at(0) == "claude-opus-4-5") {
      roster_row = true;
      EXPECT_EQ(dump_json(entry.at(2)),
                R"({"mode":"anthropic-budget-effort","efforts":["minimal","low","medium","high","xhigh"],"default":"medium"})");
    }
  EXPECT_TRUE(roster_row) << dump_json(listed_models);

  bool chatted = false, listed = false;
  for (const auto& r : run.provider().requests()) {
    EXPECT_EQ(r.header("x-api-key"), "sk-ant-older") << r.method << " " << r.target;
    chatted = chatted || r.path() == "/v1/messages";
    listed = listed || r.path() == "/v1/models";
  }
  EXPECT_TRUE(chatted && listed);
  EXPECT_EQ(run.program().stop(), 0);
}

}  // namespace
}  // namespace qv
