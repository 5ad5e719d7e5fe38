// The real quonvelli binary on Anthropic's own host, played over TLS inside a private network:
// the provider's own web search only ever takes the place of a local one, so a turn of an
// engine that refused tools sends none, the provider's search among them.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/hosted_provider.h"
#include "tests/support/private_network.h"
#include "tests/support/seeded_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

TEST(HostedSearchEndToEnd, AnEngineThatRefusedToolsGetsNoHostedSearchEither) {
  // Where the private network can't be set up the test is skipped with the reason, since the
  // program has to reach the provider under its real host name.
  if (auto why = test::PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The provider's handler fills this and the end of the test reads it, both under the mutex. It
  // is held by a shared pointer because the handler keeps its own copy.
  struct Seen {
    std::mutex mu;
    std::vector<Json> second;  // the requests of the second turn
  };
  auto seen = std::make_shared<Seen>();
  test::HostedProviderProgram run(
      "api.anthropic.com",
      [seen](const test::RecordedRequest& r) {
        const auto has = [&r](std::string_view text) { return r.body.find(text) != std::string::npos; };
        // Parsing without exceptions gives a discarded value for a body that is no JSON, hence the
        // check for an object before looking for tools.
        const Json body = Json::parse(r.body, nullptr, false);
        const bool tools = body.is_object() && body.contains("tools") && !body["tools"].empty();
        // The second question is looked for first, because a request of the second turn may also
        // carry the first question as history and would then be taken for the first turn.
        if (has("Second question about plums")) {
          std::lock_guard lock(seen->mu);
          seen->second.push_back(body);
        } else if (has("First question about kiwis") && tools) {
          return FakeProvider::json(
              400, R"({"type":"error","error":{"type":"invalid_request_error","message":"tools: this model does not support tool use"}})",
              {{"Content-Type", "application/json"}});
        }
        return FakeProvider::as_asked(r, FakeProvider::anthropic_message("Answered without tools."));
      },
      [](const test::ProgramHome& home) {
        test::seed_companion(home, {.chat_provider = "anthropic", .provider = "anthropic", .model = "claude-opus-4-6"});
      });
  auto settings = run.connect("settings");
  auto island = run.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_TRUE(settings->call("secret_set", {{"key", "provider-anthropic"}, {"value", "sk-ant"}}).contains("ok"));

  for (const char* question : {"First question about kiwis", "Second question about plums"}) {
    const Json answer =
        island->call("chat_send", {{"query", question}, {"context", nullptr}, {"companionId", "quon"}}, 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << run.log();
    // The first turn must end with this text as well. Its request with tools gets a 400, so the
    // answer can only come from asking again without them.
    EXPECT_EQ(answer["ok"]["text"], "Answered without tools.");
  }
  std::lock_guard lock(seen->mu);
  // Without this flag the loop would pass when no request of the second turn had arrived at all.
  bool turn_seen = false;
  for (const Json& body : seen->second) {
    if (!body.is_object() || !body.contains("messages")) continue;
    turn_seen = true;
    // The text after << is evaluated just when the check fails, and in that case the key "tools"
    // is there to be read.
    EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << body["tools"].dump();
  }
  EXPECT_TRUE(turn_seen) << "the second turn reached the provider";
  EXPECT_EQ(run.program().stop(), 0);
}

}  // namespace
}  // namespace qv
