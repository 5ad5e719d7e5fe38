// What each kind of message to a companion turns on, through the real quonvelli binary: the
// tools its turn is offered, the private mark of its stored message, the learning capture,
// the goal block and the goal check after it, and the decision advice. Each message runs in
// a fresh conversation with an active goal, against a loopback provider and decision model.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/meetings/meeting_store.h"
#include "app/settings/settings.h"
#include "app/skills/store.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/skill_advice.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/vault/account_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

// The loopback provider tells requests apart by these phrases, found as plain substrings. They
// must match the program's prompt text word for word: if the checker prompt were reworded, its
// request would get the ordinary chat reply and the goal check would look as if it never ran.
constexpr std::string_view kChecker = "You are an independent goal checker.";
constexpr std::string_view kPersona = "a Quonvelli companion. Speak as yourself.";
constexpr std::string_view kGoalBlock = "The user started a goal for this conversation";

// A pair in `extra` overwrites a default with the same key. An empty list leaves just the
// companion and provider, which is all a new conversation needs here.
Json goal_args(std::initializer_list<std::pair<const std::string, Json>> extra) {
  Json a = {{"companionId", "quon"}, {"provider", "custom"}};
  for (const auto& [k, v] : extra) a[k] = v;
  return a;
}

// The decision model's answer to the advice question: the first of the companion's skills.
struct Stored {
  // Stays empty when the stored JSON has no id, so the reply case asserts it is filled before
  // quoting it. An absent mark likewise reads as false below.
  std::string id;
  bool private_mark = false;
  bool shared = false;
};

// The stored user message of the companion's thread whose text holds `marker`.
std::optional<Stored> stored_user_message(const test::ProgramHome& home, const std::string& marker) {
  // Read-only, because the running program is using this database. Failing to open it gives
  // nullopt, the same as finding no message, and the callers assert on that.
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return std::nullopt;
  // The order matters: the loop keeps overwriting its result, so the newest match wins. In the
  // reply case "flag-reply" is also found inside the earlier message's "flag-reply-earlier", and
  // the sequence order is what selects the later message.
  auto st = db->prepare("SELECT message FROM messages WHERE provider='quon:conversation' ORDER BY seq");
  if (!st) return std::nullopt;
  std::optional<Stored> found;
  while (true) {
    auto row = st->step();
    // A step error ends the scan just as the last row does, and whatever matched up to then is
    // returned.
    if (!row || !*row) break;
    // With exceptions turned off, bad JSON parses to a discarded value, which is not an object and
    // is skipped on the next line.
    const Json m = Json::parse(st->text(0), nullptr, false);
    // Searching the whole dumped message finds the marker whatever shape the content has. Markers
    // are plain letters and hyphens, which JSON escaping leaves alone.
    if (!m.is_object() || m.value("role", "") != "user" || m.dump().find(marker) == std::string::npos) continue;
    found = Stored{m.value("quonvelli_message_id", ""), m.value("quonvelli_private", false),
                   m.value("quonvelli_shared_memory_allowed", false)};
  }
  return found;
}

bool captured(const test::ProgramHome& home, const std::string& marker) {
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return false;
  // The marker is bound as a parameter but still read as a LIKE pattern, so it must hold no "%" or
  // "_".
  auto st = db->prepare("SELECT count(*) FROM memory_excerpts WHERE text LIKE '%' || ?1 || '%'");
  if (!st) return false;
  st->bind(1, marker);
  auto row = st->step();
  return row && *row && st->int64(0) > 0;
}

// Every switch defaults to off, so a case names only what it turns on, and an expectation left out
// is checked as false. Designated initializers must follow the order of the fields.
struct Case {
  std::string name;
  std::string text;  // holds the case's marker
  bool at_meetings_first = false;  // the message replies to an earlier "@meetings" message
  bool vault = false;
  bool attachment = false;
  // When set, the value is sent as voiceLanguage; when empty, the argument is left out of the
  // call.
  std::optional<std::string> voice;
  // What the message meets:
  bool tools = false;
  bool private_mark = false;
  bool capture = false;
  bool goal_block = false;
  bool goal_check = false;
  bool advice = false;
  bool shared = false;  // the person allowed shared memory for it
};

TEST(ChatFlagsEndToEnd, EachKindOfMessageGetsItsToolsMarksCaptureGoalAndAdvice) {
  test::AccountPeers peers;
  FakeProvider peer;
  std::mutex mu;
  peer.set_handler([&](const test::RecordedRequest& request) {
    // Side requests for short lines are answered first, so they never receive the turn's reply,
    // and the counts further down leave the quick ones out.
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return FakeProvider::chat_completion("-");
    // The checker needs the person, so the goal pauses and no step follows the turn.
    if (request.body.find(kChecker) != std::string::npos)
      return FakeProvider::chat_completion(R"({"status":"needs_user","reason":"Asked the person."})");
    return FakeProvider::chat_completion("Noted, I will keep that in mind.");
  });
  // A separate server from the chat provider, so that its request count by itself shows whether
  // advice was asked for.
  FakeProvider decision_peer;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  std::string first_skill, second_skill;
  {
    // The setup calls in this block run inside the test process and take no home argument, so the
    // environment has to lead them to the folders the program will use.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    companions::CompanionSettings cs;
    cs.chat_provider = "custom";
    auto companion = companions::load_companion(companions::CompanionsStore(), "quon", cs);
    ASSERT_TRUE(companion.ok());
    // Saved before the program starts. The cases that expect no tools therefore show the message
    // kind withholding them, not a companion without any.
    companion->coding_tools = true;
    ASSERT_TRUE(companions::save_companion(companions::CompanionsStore(), *companion, cs).ok());
    std::tie(first_skill, second_skill) = test::seed_planning_skills();
    test::route_advice_to_decision_model();
    // A fatal assertion inside a helper only returns from that helper, so recorded failures are
    // checked here before going on.
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto meetings = meetings::open_meetings_db();
    ASSERT_TRUE(meetings.ok()) << meetings.error().message;
    ASSERT_TRUE(meetings->run("INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
                              "VALUES ('m1', 'Budget', '', 0, 1, 2, 1)"));
    // Gives the meeting above one spoken line about the budget, the subject both "@meetings"
    // messages ask about.
    ASSERT_TRUE(meetings->run(
        "INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
        "translated_source, translated_language) VALUES ('m1', 's7', 'mic', 0, 1, 'the budget is due friday', '', '', "
        "'')"));
  }
  // The handler reads both skill names by reference, so it is set after seeding has filled them
  // and before the program can ask.
  decision_peer.set_handler([&](const test::RecordedRequest&) {
    return FakeProvider::json(200, test::skill_advice_reply(first_skill, second_skill));
  });
  std::vector<std::string> env = peers.env();
  env.push_back("QUONVELLI_DECISION_HOST=" + decision_peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback", false, env);
  ASSERT_TRUE(started.island);
  auto& island = *started.island;
  ASSERT_TRUE(started.settings->call("secret_set", {{"key", "provider-openrouter"}, {"value", "sk-or"}}).contains("ok"));
  // The answer has to be in place before the unlock call below, which depends on it.
  peers.answer({"right-pass"});
  ASSERT_EQ(island.call("vault_unlock", Json::object(), 60s)["ok"]["unlocked"], true);
  // The empty id and revision go with an item not yet stored; the save call returns the id that
  // the vault case later asks a grant for.
  Json login = {{"id", ""}, {"kind", "login"}, {"title", "Library card"}, {"notes", ""},
                {"fields", {{"username", "reader-ana"}, {"password", "pw-secret-3"}}}, {"revision", ""}};
  const std::string item = island.call("vault_save", {{"item", login}})["ok"]["id"];
  ASSERT_FALSE(item.empty());
  const auto notes = home.local().parent_path() / "notes.txt";
  test::write_peer_file(notes, "The garden needs water on Tuesdays.\n");

  const std::vector<Case> cases = {
      {.name = "plain", .text = "My favourite colour is teal, flag-plain.",
       .tools = true, .capture = true, .goal_block = true, .goal_check = true, .advice = true, .shared = true},
      {.name = "@-leading", .text = "@nobody my favourite colour is teal, flag-at.",
       .tools = true, .goal_block = true, .goal_check = true, .advice = true},
      // White space before the "@" is any Unicode white space, a no-break space too.
      {.name = "@-leading after a no-break space", .text = "\u00a0@nobody my favourite colour is teal, flag-nbsp.",
       .tools = true, .goal_block = true, .goal_check = true, .advice = true},
      // A meetings request is about the meetings alone; a reply to a private message keeps the
      // goal, though nothing of it is checked against the goal afterwards.
      {.name = "@meetings", .text = "@meetings what did we agree on the budget, flag-meet?",
       .private_mark = true},
      {.name = "reply to a private message", .text = "And my favourite colour is teal, flag-reply.",
       .at_meetings_first = true, .private_mark = true, .goal_block = true},
      {.name = "vault grant", .text = "What is my library user name, flag-vault?", .vault = true,
       .private_mark = true},
      {.name = "attachment", .text = "When does the garden need water, flag-file?", .attachment = true,
       .tools = true, .goal_block = true, .goal_check = true},
      {.name = "voice", .text = "My favourite colour is teal, flag-voice.", .voice = "English",
       .tools = true, .capture = true, .goal_block = true, .goal_check = true, .advice = true, .shared = true},
  };
  // An ASSERT in this body ends the whole test, not just the current case, while an EXPECT lets
  // the remaining checks and cases run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cuts from "flag-" up to the last character that is not "." or "?". In the plain case "flag-"
    // starts at index 29 and the last kept character is at 38, so the length is 38 + 1 - 29 = 10,
    // giving "flag-plain".
    const std::string marker = c.text.substr(c.text.find("flag-"), c.text.find_last_not_of(".?") + 1 - c.text.find("flag-"));
    ASSERT_TRUE(island.call("chat_conversation_new", goal_args({})).contains("ok"));
    // Started after the new conversation, so the goal belongs to it. Cases expecting no goal block
    // get a goal too, which makes its absence the effect of the message.
    ASSERT_TRUE(island.call("goal_action", goal_args({{"action", "start"}, {"objective", "Plan the garden"}}))
                    .contains("ok"));
    Json args = test::quon_chat_send_args(c.text);
    if (c.at_meetings_first) {
      const std::string earlier = "@meetings when is the budget due, " + marker + "-earlier?";
      ASSERT_TRUE(island.call("chat_send", test::quon_chat_send_args(earlier), 60s).contains("ok"));
      // Looked up before the reply is sent, by the longer marker that only the earlier message
      // carries.
      auto quoted = stored_user_message(home, marker + "-earlier");
      ASSERT_TRUE(quoted && !quoted->id.empty());
      ASSERT_TRUE(quoted->private_mark) << "a meetings request is stored private";
      args["replyTo"] = quoted->id;
    }
    if (c.vault) {
      Json grant = island.call("vault_prepare_chat", {{"itemId", item}, {"companionId", "quon"}, {"includeSecrets", false}});
      ASSERT_TRUE(grant.contains("ok")) << grant.dump();
      args["vaultGrant"] = grant["ok"];
    }
    if (c.attachment) args["context"] = {{"kind", "file"}, {"name", "notes.txt"}, {"path", notes.string()}};
    if (c.voice) args["voiceLanguage"] = *c.voice;
    // Both servers keep counting across cases, so the baselines are taken here, after any earlier
    // "@meetings" message, to leave its requests out of this case's results.
    const std::size_t requests_before = test::without_quick_lines(peer.requests()).size();
    const std::size_t decisions_before = decision_peer.request_count();
    const Json answer = island.call("chat_send", args, 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();

    const auto requests = test::without_quick_lines(peer.requests());
    std::optional<Json> turn;
    bool checked = false;
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      if (requests[i].body.find(kChecker) != std::string::npos) checked = true;
      if (test::is_step_line_request(requests[i])) continue;
      const Json body = Json::parse(requests[i].body, nullptr, false);
      if (!body.is_object() || !body.contains("messages")) continue;
      const std::string system = body["messages"][0].value("content", Json("")).dump();
      // Persona and marker together single out the companion's own turn. If several requests
      // match, the last one is kept.
      if (system.find(kPersona) != std::string::npos && requests[i].body.find(marker) != std::string::npos)
        turn = body;
    }
    ASSERT_TRUE(turn) << "the turn reached the model";
    // A missing, non-array or empty "tools" all count as no tools offered.
    const bool tools = turn->contains("tools") && (*turn)["tools"].is_array() && !(*turn)["tools"].empty();
    EXPECT_EQ(tools, c.tools);
    EXPECT_EQ((*turn)["messages"][0].dump().find(kGoalBlock) != std::string::npos, c.goal_block);
    EXPECT_EQ(checked, c.goal_check);
    auto stored = stored_user_message(home, marker);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->private_mark, c.private_mark);
    EXPECT_EQ(stored->shared, c.shared);
    EXPECT_EQ(captured(home, marker), c.capture);
    EXPECT_EQ(decision_peer.request_count() > decisions_before, c.advice);
    // The companion's part keeps its order: the goal, the voice note, then the advice last,
    // before the paragraph that follows the part.
    const std::string system = (*turn)["messages"][0].dump();
    // A phrase that is not found gives npos, the largest value, so comparing it as less than
    // after_part fails. For voice, the chain voice before advice before after_part catches a
    // missing note, which the goal comparison alone would let through.
    const auto goal_at = system.find(kGoalBlock);
    const auto voice_at = system.find("This turn came from a voice call");
    const auto advice_at = system.find("Optional decision advice");
    // The search runs on dumped JSON, where a line break is a backslash followed by "n", hence the
    // doubled backslashes.
    const auto after_part = system.find("\\n\\nLanguage: write every message");
    ASSERT_NE(after_part, std::string::npos) << system;
    if (c.goal_block) {
      EXPECT_LT(goal_at, after_part);
    }
    if (c.goal_block && c.voice) {
      EXPECT_LT(goal_at, voice_at);
    }
    // The cases that expect advice all expect the goal block too, so goal_at is a real position
    // here.
    if (c.advice) {
      EXPECT_LT(goal_at, advice_at);
      if (c.voice) {
        EXPECT_LT(voice_at, advice_at);
      }
      EXPECT_LT(advice_at, after_part);
    }
  }
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
