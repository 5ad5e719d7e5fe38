// A companion on a Cursor model in the real program: signed in with a stored grant, its turn
// runs as a Cursor agent run against the loopback Connect service; the model's tool call is
// run by the chat loop and answered inside the same run, which then finishes the reply.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/cursor/connect.h"
#include "app/cursor/protobuf.h"
#include "app/platform/credentials.h"
#include "app/providers/accounts/accounts.h"
#include "app/settings/credentials.h"
#include "tests/cursor/connect_fake.h"
#include "tests/cursor/run_fixture.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kQuestion = "When do trains leave for Lisbon?";

// The tests share one session keyring and its one Cursor entry: each holds it from storing the
// sign-in until the entry is deleted, so one test's delete never meets another's program.
class KeyringEntryHold {
 public:
  KeyringEntryHold() : fd_(::open("/tmp/qv-test-keyring-oauth-cursor.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  ~KeyringEntryHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyringEntryHold(const KeyringEntryHold&) = delete;
  KeyringEntryHold& operator=(const KeyringEntryHold&) = delete;

 private:
  int fd_;
};

// The sign-in as the last run left it, in the session's keyring.
void store_cursor_grant(const settings::Credentials& credentials) {
  providers::accounts::Grant grant;
  grant.access = "cursor-e2e-access";
  grant.refresh = "cursor-e2e-refresh";
  grant.expires_at = providers::accounts::kNeverExpires;
  ASSERT_TRUE(providers::accounts::save_account_grant(credentials, "cursor", grant));
}

// The program's environment: Cursor's service at the fake, the session's keyring.
std::vector<std::string> cursor_program_env(const test::ConnectFake& fake, const char* bus) {
  const Json config = {{"cursor_api", fake.base()}};
  return {"QUONVELLI_ACCOUNTS_CONFIG=" + config.dump(), std::string("DBUS_SESSION_BUS_ADDRESS=") + bus};
}

TEST(CursorEndToEnd, ACompanionOnACursorModelAnswersThroughOneParkedRun) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  const KeyringEntryHold hold;
  settings::Credentials credentials(platform::open_credential_store());
  store_cursor_grant(credentials);

  std::mutex mu;
  std::string asking_run;            // the run of the companion's turn
  std::vector<std::string> results;  // tool results that reached that run
  std::atomic<int> runs{0};
  test::ConnectFake fake([&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    auto [member, body] = test::client_member(a.message);
    std::lock_guard lock(mu);
    if (member == 1) {
      ++runs;
      const auto text = test::run_start_user_text(a.message);
      // The quick line's own run quotes the question after "user: ".
      if (text && text->find(kQuestion) != std::string::npos && text->find("user: ") == std::string::npos &&
          asking_run.empty()) {
        asking_run = a.run;
        s.send(test::text_update("Checking the trains."));
        s.send(test::expected_update(1));
        s.send(test::tool_call_request(1, "exec-1", "call_1", "update_plan", OrderedJson{{"items", OrderedJson::array()}}));
      } else {
        s.send(test::text_update("-"));
        s.end();
      }
    } else if (member == 2 && a.run == asking_run) {
      results.push_back(test::tool_result_text(a.message));
      s.send(test::text_update("Trains leave every hour."));
      s.send(test::usage_update(40, 8));
      s.end();
    }
  });

  test::ProgramHome home;
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "anthropic", .provider = "cursor", .model = "gpt-5"}));
  test::RunningProgram program(home, cursor_program_env(fake, bus));
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);

  const Json answer = island->call("chat_send", test::quon_chat_send_args(kQuestion), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Trains leave every hour.");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("\"ok\""), std::string::npos) << results[0];
  }
  // The turn's run was opened once and carried the tool result in its own append sequence.
  std::size_t streams_of_turn = 0;
  for (const auto& c : fake.calls())
    if (c.path == cursor::kRunSsePath && c.body.size() >= 5 && c.body.substr(5) == asking_run) ++streams_of_turn;
  EXPECT_EQ(streams_of_turn, 1u);
  std::vector<std::uint64_t> sequences;
  for (const auto& a : fake.appends())
    if (a.run == asking_run && test::client_member(a.message).first != 7) sequences.push_back(a.sequence);
  ASSERT_GE(sequences.size(), 2u);
  EXPECT_EQ(sequences.front(), 0u);
  for (const auto& a : fake.appends()) EXPECT_EQ(a.authorization, "Bearer cursor-e2e-access");
  // The token reaches no log line.
  std::ifstream log(home.log());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("cursor-e2e-access"), std::string::npos);
  EXPECT_EQ(program.stop(), 0);
  settings::delete_chunked_credential(credentials, "oauth-cursor");
}

// What the person writes while the run's tool waits on an approval card reaches the parked
// run with the tool's result, in the order it was written.
TEST(CursorEndToEnd, LinesWrittenDuringAToolCallReachTheRunInTheirOrder) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  const KeyringEntryHold hold;
  settings::Credentials credentials(platform::open_credential_store());
  store_cursor_grant(credentials);

  std::mutex mu;
  std::string asking_run;
  std::vector<std::string> results;
  test::ConnectFake fake([&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    auto [member, body] = test::client_member(a.message);
    std::lock_guard lock(mu);
    if (member == 1) {
      const auto text = test::run_start_user_text(a.message);
      // The quick line's own run quotes the message after "user: ".
      if (text && text->find("allow git status") != std::string::npos && text->find("user: ") == std::string::npos &&
          asking_run.empty()) {
        asking_run = a.run;
        s.send(test::expected_update(1));
        s.send(test::tool_call_request(1, "exec-1", "call_1", "approval_rules",
                                       OrderedJson{{"action", "add"}, {"effect", "allow"}, {"class", "terminal"},
                                                   {"target", "git status"}}));
      } else {
        s.send(test::text_update("-"));
        s.end();
      }
    } else if (member == 2 && a.run == asking_run) {
      results.push_back(test::tool_result_text(a.message));
      s.send(test::text_update("Saved, on staging, briefly."));
      s.end();
    }
  });

  test::ProgramHome home;
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "anthropic", .provider = "cursor", .model = "gpt-5"}));
  test::RunningProgram program(home, cursor_program_env(fake, bus));
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && workspace);

  const long long asked = island->send("chat_send", test::quon_chat_send_args("please allow git status"));
  auto card = island->next_event_named("approval-card", 60s);
  ASSERT_TRUE(card);
  for (const char* line : {"Use the staging server", "Keep the reply short"}) {
    const Json steered = workspace->call("chat_submit", {{"query", line}, {"context", nullptr}, {"companionId", "quon"}});
    ASSERT_EQ(steered["ok"].value("outcome", ""), "steered") << steered.dump();
  }
  EXPECT_TRUE(island->call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})["ok"].is_null());
  const Json answer = island->answer(asked, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Saved, on staging, briefly.");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("\n\n<system-reminder>\nUse the staging server\n\nKeep the reply short\n</system-reminder>"),
              std::string::npos)
        << results[0];
  }
  EXPECT_EQ(program.stop(), 0);
  settings::delete_chunked_credential(credentials, "oauth-cursor");
}

}  // namespace
}  // namespace qv
