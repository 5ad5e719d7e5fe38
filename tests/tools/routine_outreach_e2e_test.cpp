// The real quonvelli binary: a chat turn whose scripted provider manages a routine (each
// change waits for the island's decision and tells the windows), and one that lists the
// companion's channel contacts and keeps a note on one of them in channels.db.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Launches the program against a fake chat provider, talks to it over WebSocket as its windows do,
// and reads its SQLite files once it has stopped. A query goes to the program and on to the
// provider, which picks a tool call from a fixed table; the program runs the tool and sends the
// result back, and the provider echoes it as the reply, so the test sees the tool's own JSON. Rows
// a test needs are written before the program starts.
struct Ask {
  const char* words;
  const char* tool;
  const char* arguments;
};
// The first entry whose words occur in the person's message wins, with case counting, so no query
// may hold the words of an earlier entry. The odd spaces and capitals in the last arguments show
// that the tool tidies them.
constexpr Ask kAsks[] = {
    {"make a digest routine", "routine",
     R"({"action":"create","name":"Digest","prompt":"Summarise my mail","schedule":"0 9 * * 1-5"})"},
    {"list my routines", "routine", R"({"action":"list"})"},
    {"pause the digest", "routine", R"({"action":"pause","name":"Digest"})"},
    {"who can I reach", "channel_contacts", R"({"query":"ANN"})"},
    {"note that Ann is a customer", "update_contact",
     R"({"contact":" conn-1/ann-7 ","add_tags":["  VIP   Customer "],"append_note":"Prefers mornings"})"},
};

// A tool result after the last assistant message is echoed as the reply; otherwise the
// person's message after it names the call to make.
void script_provider(test::FakeProvider& peer) {
  // Keeps no state between requests: the answer depends only on the history the program sends, so
  // a repeated request gets the same reply.
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const Json& messages = body["messages"];
    // Read from the end, a tool message met before any assistant message means that a tool has
    // just run. For user, assistant, tool the last one is echoed; for user, assistant, user the
    // loop stops at the assistant and a new call is chosen.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string role = it->value("role", "");
      if (role == "tool") return test::FakeProvider::chat_completion("tool said " + it->value("content", ""));
      if (role == "assistant") break;
    }
    // The person's message comes first after the last assistant message; the program's notes
    // follow it and may quote earlier requests.
    auto first = messages.end();
    while (first != messages.begin() && std::prev(first)->value("role", "") != "assistant") --first;
    while (first != messages.end() && first->value("role", "") != "user") ++first;
    if (first != messages.end()) {
      // Dumping the content gives searchable text whether it is a plain string or a list of parts.
      const std::string text = (*first)["content"].dump();
      // Each call has an id of its own: the history keeps results by call id.
      for (std::size_t i = 0; i < std::size(kAsks); ++i)
        if (text.find(kAsks[i].words) != std::string::npos)
          return test::FakeProvider::chat_tool_calls({{fmt::format("call-{}", i), kAsks[i].tool, kAsks[i].arguments}});
    }
    // Requests that match no entry still get a completion without a tool call.
    return test::FakeProvider::chat_completion("nothing to do");
  });
}

std::string reply_text(const Json& answer) {
  // An answer without ok is returned whole, so a failed comparison prints it.
  if (!answer.contains("ok")) return answer.dump();
  return answer["ok"].value("text", "");
}

// The tool result the reply echoes.
Json echoed(const Json& answer) {
  const std::string text = reply_text(answer);
  const std::string prefix = "tool said ";
  // A reply that echoes no tool becomes a JSON string, which fails the caller's object checks and
  // shows its text in the message.
  if (!text.starts_with(prefix)) return Json(text);
  return Json::parse(text.substr(prefix.size()), nullptr, false);
}

Json send(test::WsClient& island, const std::string& query) {
  // Blocks until the turn has ended, so it suits turns that raise no approval card. A turn that
  // waits for a decision must be sent without waiting, or nobody would be free to answer the card.
  return island.call("chat_send", {{"query", query}, {"context", nullptr}, {"companionId", "quon"}}, 60s);
}

class RoutineOutreachEndToEnd : public ::testing::Test {
 protected:
  // Its order matters: the provider is scripted and the home points at it before the program
  // launches, and the key is stored through a settings connection before the island connects. A
  // fatal failure only leaves this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void start() {
    script_provider(peer);
    test::point_quon_at_gateway(home, peer.base_url());
    program.emplace(home);
    ASSERT_TRUE(program->started());
    auto settings = program->connect("settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(test::store_gateway_key(*settings));
    island = program->connect("island");
    ASSERT_TRUE(island);
  }

  // Members are destroyed in reverse order: the island's connection goes first, then the program,
  // and only then the home it writes to and the provider it calls.
  test::FakeProvider peer;
  test::ProgramHome home;
  std::optional<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> island;
};

TEST_F(RoutineOutreachEndToEnd, ARoutineChangeWaitsForTheIslandAndTellsTheWindows) {
  ASSERT_NO_FATAL_FAILURE(start());
  const long long first = island->send(
      "chat_send", {{"query", "please make a digest routine"}, {"context", nullptr}, {"companionId", "quon"}});
  // The turn is still open here. The provider has asked for the routine tool and the program holds
  // the call until the card is decided.
  auto card = island->next_event_named("approval-card");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["tool"], "routine");
  EXPECT_EQ((*card)["display"], "Save a routine");
  EXPECT_EQ((*card)["detail"], "Digest · 0 9 * * 1-5");
  // Ties the decision to this card.
  const std::string id = (*card)["requestId"];
  EXPECT_TRUE(
      island->call("approval_decision", {{"requestId", id}, {"decision", "allow"}, {"reason", nullptr}})["ok"].is_null());
  // Now the first request can finish. Its reply is fetched by the id kept from sending it.
  const Json created = echoed(island->answer(first, 60s));
  ASSERT_TRUE(created.is_object()) << created.dump();
  EXPECT_EQ(created["ok"], true) << created.dump();
  EXPECT_EQ(created["note"], "The routine was saved.");
  const std::string routine_id = created["routine"]["id"];
  EXPECT_TRUE(routine_id.starts_with("routine-"));
  EXPECT_EQ(created["routine"]["companionId"], "quon");
  EXPECT_TRUE(created["routine"]["nextRunAt"].is_number());
  auto changed = island->next_event_named("routine-changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, Json({{"companionId", "quon"}}));

  // Listing asks nobody.
  const Json listed = echoed(send(*island, "now list my routines"));
  ASSERT_TRUE(listed.contains("routines")) << listed.dump();
  ASSERT_EQ(listed["routines"].size(), 1u);
  EXPECT_EQ(listed["routines"][0]["id"], routine_id);
  // The listing leaves the prompt out, though the stored row holds it.
  EXPECT_FALSE(listed["routines"][0].contains("prompt"));

  // A declined pause changes nothing; the card names the routine by its id and schedule.
  const long long pause = island->send(
      "chat_send", {{"query", "pause the digest please"}, {"context", nullptr}, {"companionId", "quon"}});
  auto pause_card = island->next_event_named("approval-card");
  ASSERT_TRUE(pause_card);
  EXPECT_EQ((*pause_card)["display"], "Pause a routine") << pause_card->dump();
  // The scripted call gave only the name "Digest", so the id and schedule on the card were looked
  // up from the saved routine.
  EXPECT_EQ((*pause_card)["request"]["id"], routine_id);
  EXPECT_EQ((*pause_card)["request"]["schedule"], "0 9 * * 1-5");
  EXPECT_TRUE(island->call("approval_decline", {{"requestId", (*pause_card)["requestId"]}})["ok"].is_null());
  const Json declined = echoed(island->answer(pause, 60s));
  // Declining does not break the turn: the tool's result carries an error, and the provider echoes
  // it like any other.
  EXPECT_TRUE(declined.contains("error")) << declined.dump();

  // Stopped first, so the file is read after the program's last write.
  program->stop();
  auto db = Db::open(home.data() / "Quonvelli" / "routines.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT id,companion_id,name,prompt,schedule,enabled,last_status FROM companion_routines");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), routine_id);
  EXPECT_EQ(st->text(1), "quon");
  EXPECT_EQ(st->text(2), "Digest");
  EXPECT_EQ(st->text(3), "Summarise my mail");
  EXPECT_EQ(st->text(4), "0 9 * * 1-5");
  // Still enabled, which shows that the declined pause never reached the store.
  EXPECT_EQ(st->int64(5), 1);
  // No run has been recorded for the routine.
  EXPECT_TRUE(st->is_null(6));
  // A single row: listing and the declined pause added none.
  EXPECT_FALSE(*st->step());
}

TEST_F(RoutineOutreachEndToEnd, TheCompanionListsItsContactsAndKeepsANoteOnOne) {
  {
    // Creates the database where the program will look for it. The block closes this connection
    // before the program starts.
    auto db = channels::ChannelsStore().open_at(home.data() / "Quonvelli" / "channels.db");
    ASSERT_TRUE(db) << db.error().message;
    // Of the three senders only "Ann Lee" matches the scripted query "ANN", hence a total of 1.
    // The preference row switches outreach on for quon; without a known mode the tools refuse.
    ASSERT_TRUE(db->exec(
        "INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES ('conn-1','telegram','Shop "
        "bot','quon',1);"
        "INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES ('conn-1','ann-7','guest',"
        "'Ann Lee'),('conn-1','bob-2','blocked','Bob'),('conn-1','cy-3','guest','Cy');"
        "INSERT INTO channel_prefs VALUES ('outreach:quon','ask');"));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  // No card is answered before this reply: in the owner's own chat the mode "ask" does not hold up
  // a listing.
  EXPECT_EQ(reply_text(send(*island, "who can I reach about Ann")),
            "tool said "
            R"({"contacts":[{"contact":"conn-1/ann-7","name":"Ann Lee","channel":"Telegram","connection":"Shop bot","role":"guest","lastMessageAt":null,"reachable":true}],"total":1})");

  // The outreach tools are offered in their order.
  std::vector<std::string> offered;
  // Starts over at each request that carries tools, so the check below is about the latest one.
  // Collecting over all of them would repeat the names.
  for (const auto& r : peer.requests()) {
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("tools")) continue;
    offered.clear();
    for (const auto& tool : body["tools"]) {
      // Takes the name from either layout of a tool entry, nested under function or directly on
      // the entry.
      const std::string name = tool.contains("function") ? tool["function"].value("name", "") : tool.value("name", "");
      if (name == "channel_contacts" || name == "message_contacts" || name == "update_contact") offered.push_back(name);
    }
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"channel_contacts", "message_contacts", "update_contact"}));

  // The id " conn-1/ann-7 " was trimmed, and the tag "  VIP   Customer " became "vip customer".
  EXPECT_EQ(reply_text(send(*island, "please note that Ann is a customer")),
            "tool said "
            R"({"contact":"conn-1/ann-7","name":"Ann Lee","tags":["vip customer"],"notes":"Prefers mornings","report":"Tell the owner what happened in the language of their request."})");

  program->stop();
  auto db = Db::open(home.data() / "Quonvelli" / "channels.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT connection_id,chat_key,tags,notes FROM channel_contact_profiles");
  ASSERT_TRUE(st);
  // No profile was seeded, so this row comes from the update. The id has been split at the slash
  // into the connection and the chat key.
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "conn-1");
  EXPECT_EQ(st->text(1), "ann-7");
  EXPECT_EQ(st->text(2), "vip customer");
  EXPECT_EQ(st->text(3), "Prefers mornings");
}

}  // namespace
}  // namespace qv
