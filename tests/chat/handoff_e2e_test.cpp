// Hand-off of long work through the real quonvelli binary: a turn that runs long is reminded
// that it may hand off, its next answer tells the person what is left, and the rest of the
// work runs as a background task of the conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCompanion = "quon";
constexpr std::string_view kLeft = "I still need to compare the two fares; that takes a few more minutes.";

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

// (acknowledgment, status) of the program's background tasks.
std::vector<std::pair<std::string, std::string>> tasks(const test::ProgramHome& home) {
  std::vector<std::pair<std::string, std::string>> out;
  auto db = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare("SELECT acknowledgment, status FROM background_tasks ORDER BY created_at, id");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.emplace_back(st->text(0), st->text(1));
  }
  return out;
}

TEST(HandOffEndToEnd, ALongTurnTellsThePersonWhatIsLeftAndItsWorkFinishesInTheBackground) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (has(request.body, "was handed to you because it takes a while"))
      return test::FakeProvider::chat_completion("The cheapest train leaves at nine.");
    // Only the turn's own requests offer tools; a side call gets nothing useful.
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    if (has(request.body, "the person is still waiting"))
      return test::FakeProvider::chat_tool_calls({{"c-left", "tool_output_read", R"({"id":"none"})"}},
                                                 std::string(kLeft));
    // Each step of the inline work takes a while, so the turn passes its hand-off point.
    static std::atomic<int> step{0};
    auto slow = test::FakeProvider::chat_tool_calls(
        {{"c-" + std::to_string(++step), "tool_output_read", R"({"id":"none"})"}});
    slow.stall_before_head = 8s;
    return slow;
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;

  const long long send = island->send(
      "chat_send", {{"query", "Find me the cheapest train to Porto"}, {"context", nullptr}, {"companionId", kCompanion}});
  const Json answered = island->answer(send, 90s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["text"], kLeft);

  std::vector<std::pair<std::string, std::string>> found;
  ASSERT_TRUE(test::eventually(
      [&] {
        found = tasks(home);
        return found.size() == 1 && found[0].second == "completed";
      },
      60s))
      << (found.empty() ? std::string("no task") : found[0].first + " / " + found[0].second);
  EXPECT_EQ(found[0].first, kLeft);

  // The reminder went out once, with the request after the inline run passed the point.
  int reminded = 0;
  for (const auto& r : peer.requests())
    if (has(r.body, "the person is still waiting")) ++reminded;
  EXPECT_EQ(reminded, 1);
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
