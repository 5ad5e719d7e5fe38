// Through the real quonvelli binary and the Telegram stand-in: the owner writing from a
// paired chat meets the same companion and the same memory as at the desk (its saved
// preferences, the decision advice, and the tools that keep what it learns), while a guest
// the owner approved meets none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/settings/settings.h"
#include "app/skills/store.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/skill_advice.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

// Each id is passed twice to push_message, and its decimal text goes into the pairing data, so
// both forms must stay the same number for the person to be recognised.
constexpr std::int64_t kOwner = 4242;
constexpr std::int64_t kGuest = 5151;
constexpr std::string_view kPreferences = "The user's saved preferences follow.";
// The leading "] " ties the match to the fact printed after a bracketed prefix, so the same words
// elsewhere in the prompt do not count.
constexpr std::string_view kPreference = "] Answers in short lines";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The decision model's answer to the advice question: the first of the companion's skills.
// The companion's turn whose newest person's text is `asked`: its body.
std::optional<Json> turn_for(const FakeProvider& model, std::string_view asked) {
  // Overwritten on each match, so the latest matching request wins. It stays empty when no request
  // matches.
  std::optional<Json> found;
  for (const auto& r : model.requests()) {
    // Requests without a tools list are the program's other model calls, not a companion's turn.
    if (!has(r.body, "\"tools\"") || !has(r.body, asked)) continue;
    // Parsing without exceptions gives a discarded value on bad JSON, which the is_object test
    // below then skips.
    const Json body = Json::parse(r.body, nullptr, false);
    if (body.is_object() && body["messages"].is_array()) found = body;
  }
  return found;
}

// A body without "tools" gives an empty list, and an entry without "function" is skipped.
std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.value("tools", Json::array()))
    if (t.contains("function")) names.push_back(t["function"].value("name", ""));
  return names;
}

TEST(TelegramMemoryEndToEnd, AnOwnersTurnHasTheCompanionsMemoryAndAGuestsHasNone) {
  FakeProvider model;
  // Calls without tools get a bare "-". The two turn replies differ, so the text that reaches a
  // chat shows whose turn was answered.
  model.set_handler([](const test::RecordedRequest& request) {
    if (!has(request.body, "\"tools\"")) return FakeProvider::chat_completion("-");
    return FakeProvider::chat_completion(has(request.body, "guest-asks") ? "Hello guest." : "Hello owner.");
  });
  // A provider of its own, so that advice requests can be counted apart from the companion's
  // turns.
  FakeProvider decisions;
  test::TelegramPeer bot;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  std::string first_skill, second_skill;
  {
    // Seeding happens in this process, so its data folders point at the program's home for this
    // block, before the program starts.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    std::tie(first_skill, second_skill) = test::seed_planning_skills();
    test::route_advice_to_decision_model();
    // The seeding above can record a failure without returning one; this stops the test before the
    // program runs on half-made data.
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  // Set only now because the reply needs both skill names. The handler holds them by reference,
  // and they are declared before the program, so they outlive it.
  decisions.set_handler(
      [&](const test::RecordedRequest&) { return FakeProvider::json(200, test::skill_advice_reply(first_skill, second_skill)); });
  test::RunningProgram program(
      home, {"QUONVELLI_TELEGRAM_URL=" + bot.base_url(), "QUONVELLI_DECISION_HOST=" + decisions.base_url()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  ASSERT_TRUE(settings->call("secret_set", {{"key", "provider-openrouter"}, {"value", "sk-or"}}).contains("ok"));
  {
    // A preference saved at the desk.
    auto db = Db::open(home.memory_db());
    ASSERT_TRUE(db) << db.error().message;
    // The fact belongs to companion 'quon', the companionId of the channel below. Conversation
    // 'c1' is not the Telegram chat, so the fact can reach that chat only through the companion.
    ASSERT_TRUE(db->run("INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) "
                        "VALUES ('quon','c1','Answers in short lines','preference',5,5,'active')"));
  }
  const Json draft{{"provider", "telegram"}, {"name", "Home bot"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", Json::object()}, {"secrets", {{"token", bot.token()}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  // Pairing needs the connection id, so it follows the saving of the channel.
  test::allow_owner(home, id, std::to_string(kOwner));
  {
    // The store is opened in this process, outside the program, so APPDATA must point at the same
    // home again.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("INSERT INTO channel_allowed (connection_id, sender_id, role, sender_name) VALUES (?1, ?2, "
                        "'guest', 'Gus')",
                        id, std::to_string(kGuest))
                    .ok());
  }

  struct Case {
    const char* name;
    std::int64_t chat;
    std::string text;
    std::string reply;
    bool memory;  // the preference, the advice and the memory tools
  };
  // The part before the colon marks the case: the model's handler, turn_for and the advice check
  // all search for it, so the markers must differ.
  const Case cases[] = {
      {"the owner", kOwner, "owner-asks: what should I plant this week?", "Hello owner.", true},
      {"a guest", kGuest, "guest-asks: what should I plant this week?", "Hello guest.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the push, so the advice check looks only at requests made from this message on.
    const std::size_t decisions_before = decisions.request_count();
    bot.push_message(c.chat, c.chat, c.text);
    // The reply in the chat proves that the turn is over, so the model's recorded requests can be
    // read afterwards.
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const auto& t : bot.texts_to(c.chat))
            if (t == c.reply) return true;
          return false;
        },
        60s));
    const std::optional<Json> turn = turn_for(model, c.text.substr(0, c.text.find(':')));
    ASSERT_TRUE(turn);
    const std::string system = (*turn)["messages"][0].value("content", "");
    EXPECT_EQ(has(system, kPreferences) && has(system, kPreference), c.memory) << system;
    // The memory comes before the framing of the chat.
    if (c.memory) {
      EXPECT_LT(system.find(kPreferences), system.find("This turn is your owner writing to you"));
    }
    const auto tools = tool_names(*turn);
    // Each of these tools must be offered to the owner and missing from the guest's turn.
    for (const char* tool : {"remember", "task_control", "wiki"})
      EXPECT_EQ(std::find(tools.begin(), tools.end(), tool) != tools.end(), c.memory) << tool;
    // The advice request has to carry this message's marker; another request to the decision model
    // does not count as advice.
    bool advised = false;
    for (std::size_t i = decisions_before; i < decisions.requests().size(); ++i)
      advised = advised || has(decisions.requests()[i].body, c.text.substr(0, c.text.find(':')));
    EXPECT_EQ(advised, c.memory);
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
