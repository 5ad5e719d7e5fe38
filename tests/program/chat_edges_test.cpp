// The real quonvelli binary with a chat turn against a loopback provider: what a stop signal
// does to a turn that waits, and what of a provider's error reaches the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/companions/companions.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGatewayKey = "sk-loopback-9f8e7d6c5b4a39281706";

using Home = test::ProgramHome;
using Program = test::RunningProgram;

// A running program with the gateway key stored and the island connected.
struct Running {
  Home home;
  std::unique_ptr<Program> program;
  std::unique_ptr<test::WsClient> island;

  explicit Running(const test::FakeProvider& peer) {
    test::point_quon_at_gateway(home, peer.base_url());
    auto started = test::start_with_gateway_key(home, std::string(kGatewayKey));
    program = std::move(started.program);
    island = std::move(started.island);
  }
};

TEST(ChatEdges, ATermSignalWhileATurnWaitsForItsProviderEndsTheProgramCleanly) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) {
    auto reply = test::FakeProvider::chat_completion("never sent");
    reply.stall_before_head = 30s;
    return reply;
  });
  Running run(peer);
  ASSERT_TRUE(run.island);
  run.island->send("chat_send", test::quon_chat_send_args("Think about this for a long time"));
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() > 0; }, 15s)) << "the provider was never asked";

  run.program->signal(SIGTERM);
  auto code = run.program->wait(20s);
  ASSERT_TRUE(code) << "quonvelli did not stop on SIGTERM while a turn waited";
  EXPECT_EQ(*code, 0);
  // The turn unwound before the state went, rather than the exit giving up on it.
  auto log = read_file(run.home.log());
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->find("still running"), std::string::npos) << *log;
}

TEST(ChatEdges, AProviderErrorThatEchoesTheKeyReachesTheWindowRedacted) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) {
    return test::FakeProvider::error(401, std::string("Incorrect API key provided: ") + std::string(kGatewayKey) +
                                              " (Bearer " + std::string(kGatewayKey) + ")");
  });
  Running run(peer);
  ASSERT_TRUE(run.island);
  const Json answer = run.island->call("chat_send", test::quon_chat_send_args("Hello"), 20s);
  ASSERT_GT(peer.request_count(), 0u) << answer.dump();
  const std::string text = answer.dump();
  EXPECT_EQ(text.find(kGatewayKey), std::string::npos) << text;
  EXPECT_EQ(text.find(kGatewayKey.substr(0, 16)), std::string::npos) << text;
  EXPECT_EQ(run.program->stop(), 0);
}

// A provider's refusal names its status the way HTTP does, whatever the status.
TEST(ChatEdges, AProviderStatusReachesTheWindowWithItsStandardWords) {
  struct Case {
    int status;
    const char* words;
  };
  const Case cases[] = {{410, "410 Gone"},
                        {406, "406 Not Acceptable"},
                        {418, "418 I'm a teapot"},
                        {451, "451 Unavailable For Legal Reasons"},
                        {505, "505 HTTP Version Not Supported"},
                        {404, "404 Not Found"}};
  auto status = std::make_shared<std::atomic<int>>(0);
  test::FakeProvider peer;
  peer.set_handler([status](const test::RecordedRequest&) {
    return test::FakeProvider::error(status->load(), "this model is retired");
  });
  Running run(peer);
  ASSERT_TRUE(run.island);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status->store(c.status);
    const Json answer = run.island->call("chat_send", test::quon_chat_send_args("Hello"), 20s);
    EXPECT_NE(answer.dump().find(std::string(c.words) + ": this model is retired"), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(run.program->stop(), 0);
}

}  // namespace
}  // namespace qv
