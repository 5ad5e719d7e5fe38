// What a companion remembers reaches its turns outside the chat path through the real
// quonvelli binary: a room turn and a side task of a split message send the provider the
// saved preference and the fact their message touches, and a chat turn sends them once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreferences = "The user's saved preferences follow.";
constexpr std::string_view kFacts = "Relevant past user statements for this companion follow.";
constexpr std::string_view kFactLine = "] My sister Lena lives in Porto (conversation c1)";

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The system text of Quon's first turn whose person's text holds `person`, or none yet.
std::optional<std::string> system_for(const test::FakeProvider& peer, std::string_view person) {
  for (const auto& r : peer.requests()) {
    if (test::is_quick_line_request(r)) continue;
    test::SentTurn s = test::sent_turn(r);
    if (s.user.find(person) != std::string::npos &&
        s.system.find("You are Quon, a Quonvelli companion.") != std::string::npos)
      return s.system;
  }
  return std::nullopt;
}

void expect_remembered_once(const std::string& system) {
  EXPECT_EQ(count(system, kPreferences), 1u) << system;
  EXPECT_NE(system.find("] Answers in short lines"), std::string::npos) << system;
  EXPECT_EQ(count(system, kFacts), 1u) << system;
  EXPECT_EQ(count(system, kFactLine), 1u) << system;
}

TEST(MemoryFactsEndToEnd, RoomTurnsAndSideTasksCarryTheCompanionsFactsAndChatTurnsCarryThemOnce) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    if (r.body.find("You split a chat message into independent tasks.") != std::string::npos)
      return test::FakeProvider::chat_completion(
          "{\"tasks\":[\"Book a table for Lena\",\"Call my mom\"],\"note\":\"Started both.\"}");
    return test::FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback-facts-5e6f7a8b", true);
  ASSERT_TRUE(started.island && started.workspace);
  auto& workspace = *started.workspace;
  {
    // What earlier turns left: a preference for every prompt and a fact about Lena.
    auto db = Db::open(home.memory_db());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->run("INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) "
                        "VALUES ('quon','c1','Answers in short lines','preference',5,5,'active'),"
                        "('quon','c1','My sister Lena lives in Porto','fact',5,5,'active')"));
  }

  const Json room = workspace.call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {"quon"}}}}});
  ASSERT_TRUE(room.contains("ok")) << room.dump();
  const Json posted = workspace.call(
      "room_send", {{"roomId", room["ok"]["id"]}, {"prompt", "Is Lena coming to the launch?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(posted.contains("ok")) << posted.dump();
  const auto room_system = system_for(peer, "Is Lena coming to the launch?");
  ASSERT_TRUE(room_system) << "no room turn reached the provider";
  {
    SCOPED_TRACE("room turn");
    expect_remembered_once(*room_system);
  }

  // The chat path's own turn takes the same facts from its memory observer, not twice.
  ASSERT_TRUE(started.island->call("chat_send", test::quon_chat_send_args("Where does Lena live now?"), 60s)
                  .contains("ok"));
  const auto chat_system = system_for(peer, "Where does Lena live now?");
  ASSERT_TRUE(chat_system);
  {
    SCOPED_TRACE("chat turn");
    expect_remembered_once(*chat_system);
  }

  const Json split = workspace.call(
      "chat_submit", {{"query", "Book a table for Lena and call my mom"}, {"context", nullptr}, {"companionId", "quon"}});
  ASSERT_TRUE(split.contains("ok")) << split.dump();
  EXPECT_EQ(split["ok"]["outcome"], "delegated");
  ASSERT_TRUE(test::eventually([&] { return system_for(peer, "Book a table for Lena").has_value(); }, 30s));
  {
    SCOPED_TRACE("side task");
    expect_remembered_once(*system_for(peer, "Book a table for Lena"));
  }
  // The other part touches no fact: the preferences alone.
  ASSERT_TRUE(test::eventually([&] { return system_for(peer, "Call my mom").has_value(); }, 30s));
  const std::string other = *system_for(peer, "Call my mom");
  EXPECT_EQ(count(other, kPreferences), 1u) << other;
  EXPECT_EQ(count(other, kFacts), 0u) << other;
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
