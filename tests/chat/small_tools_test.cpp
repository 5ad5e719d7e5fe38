// The small in-turn tools (remember, reactions, send_gif, plans) through the real turn loop
// against the scripted loopback provider, with the tool chain and the executors wired as the
// program wires them; GIPHY and Open-Meteo are loopback peers speaking their JSON.

#include <gtest/gtest.h>

#include <thread>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/gif_tool.h"
#include "app/chat/reaction_tool.h"
#include "app/chat/remember_tool.h"
#include "app/chat/tool_chain.h"
#include "app/chat/turn_loop.h"
#include "app/chat/turn_tools.h"
#include "app/chat/append.h"
#include "app/memory/memory.h"
#include "app/platform/credentials.h"
#include "app/settings/settings.h"
#include "app/tools/cards/cards.h"
#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"
#include "app/tools/plans.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/limit_clock.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using test::FakeProvider;
using Call = FakeProvider::ToolCallSpec;
// The part before the colon is the companion's id, the same as the companion_id given to each
// turn.
constexpr std::string_view kThread = "comp1:conversation";

OrderedJson user(std::string text) { return OrderedJson{{"role", "user"}, {"content", std::move(text)}}; }
OrderedJson assistant(std::string text) { return OrderedJson{{"role", "assistant"}, {"content", std::move(text)}}; }

// Three hours around the current one and two days, enough for the weather card to be built. The
// tests use it only to let a turn read something from outside.
std::string forecast_body() {
  return R"({"current":{"time":"2026-12-19T14:00","temperature_2m":21.5,"apparent_temperature":-0.5,"weather_code":61,"wind_speed_10m":12.4},
    "hourly":{"time":["2026-12-19T13:00","2026-12-19T14:00","2026-12-19T15:00"],"temperature_2m":[20.4,21.5,22.5],
      "precipitation_probability":[10,20,30],"weather_code":[0,61,95]},
    "daily":{"time":["2026-12-19","2026-12-20"],"temperature_2m_min":[11.5,12],"temperature_2m_max":[24.4,25],
      "precipitation_probability_max":[40,50],"weather_code":[61,3]}})";
}

// One fixture holds the store, the two loopback peers and the tool families. The list and the
// services refer to several members by raw pointer, so the order of declaration matters: the
// families stand before the list that points to them, and go after it.
class SmallTools : public ::testing::Test {
 protected:
  test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_shared<Chat>(std::move(*db));
    // The executor gets the same chat and event sink as the tools, so a test can read a call's
    // effects from the store and from the sink.
    tools.chain = tool_chain_executor(chat.get(), &h.sink);
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.time = &instant_time;
    services.plans = plans.get();

    // Points the GIF search at the loopback peer; without it the search would go to the public
    // service.
    gif->api_base = peer_http.url("");
    // The store looks at the fixture's `giphy_key` on each read, so a test changes the key by
    // assigning that member.
    gif->credentials = settings::Credentials(std::make_shared<GiphyKeyStore>(giphy_key));
    // Both weather services share the one peer, so a handler has to tell them apart by the
    // request's path.
    cards->services.geocoding = cards->services.forecast = peer_http.url("");
    cards->services.client.proxy = platform::SystemProxy{};

    remember_family = remember_tool_family(chat);
    reaction_family = reaction_tool_family(chat, rooms);
    // A fixed seed in place of chance, so the GIF that is picked can be worked out by hand.
    gif_family = gif_tool_family(chat, gif, [] { return std::uint64_t{7}; });
    plan_family = qv::tools::plan_tool_family(plans);
    remember_family->offer(list, {});
    // The list gets a bare pointer to the family, which stays owned by the fixture.
    list.add(reaction_tool_definition(), reaction_tool_traits(), reaction_family.get());
    list.add(send_gif_tool_definition(), send_gif_tool_traits(), gif_family.get());
    plan_family->offer(list, {});
    card_family->offer(list, {});
  }

  // Writes messages straight into the thread without running a turn, so a test decides exactly
  // what was said before.
  void say(std::vector<OrderedJson> messages) {
    for (auto& m : messages) append_message(*chat, kThread, std::move(m));
  }

  // One turn: each entry of `rounds` is one model answer asking for tools, then a closing
  // text. Gives every tool result the turn sent back, by call id.
  std::map<std::string, std::string> turn(std::vector<std::vector<Call>> rounds) {
    // Forgets the requests of earlier turns, so the counts and bodies a test reads belong to this
    // turn alone.
    peer.clear_requests();
    for (auto& calls : rounds) peer.enqueue(FakeProvider::chat_tool_calls(calls));
    // A text without tool calls ends the loop. A turn with n rounds therefore sends n + 1
    // requests, and the last one carries the results of round n.
    peer.enqueue(FakeProvider::chat_completion("Done."));
    TurnRequest r;
    r.chat = chat.get();
    r.thread_key = std::string(kThread);
    r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                         "gpt-test", std::nullopt, providers::kDialectOpenAi};
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    r.tools = list.definitions();
    // A copy made now: a tool removed from the fixture's list later is missing only from the turns
    // started after that.
    r.tool_list = std::make_shared<const qv::tools::ToolList>(list);
    auto outcome = test::run(h.rt, run_chat_turn(services, std::move(r)));
    EXPECT_TRUE(outcome) << outcome.error().message;
    std::map<std::string, std::string> results;
    // A later request repeats the results of earlier rounds, so the same id is simply written
    // again. Ids must be unique within a turn, or one result would hide another.
    for (const auto& request : peer.requests()) {
      // Parsing without exceptions gives a discarded value for a broken body, which the next line
      // skips.
      const Json body = Json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("messages")) continue;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool") results[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    }
    return results;
  }

  struct Fact {
    std::string text, kind, state;
  };
  // Reads the table directly, in all states, so pending and forgotten entries are seen too.
  // Ordered by id, index 0 is the entry saved first.
  std::vector<Fact> facts() {
    std::vector<Fact> out;
    auto st = chat->store.unguarded_connection()->prepare("SELECT text,kind,state FROM memory_facts ORDER BY id");
    EXPECT_TRUE(st);
    while (*st->step()) out.push_back({st->text(0), st->text(1), st->text(2)});
    return out;
  }
  // Puts an entry in place without the tool, so none of its checks on quote, text or limits apply.
  // The row uses up an id like any other.
  void insert_fact(const std::string& text, const std::string& kind, const std::string& state) {
    ASSERT_TRUE(chat->store.unguarded_connection()->run(
        "INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) VALUES "
        "('comp1','c',?1,?2,1,1,?3)",
        text, kind, state));
  }

  std::vector<OrderedJson> history() { return cached_thread_messages(*chat, kThread); }

  test::TempAppDirs dirs;
  FakeProvider peer;
  // Must be declared before anything that reads through a pointer to it, and is changed by the
  // tests in place.
  std::optional<std::string> giphy_key = "abc123";
  // A credential store whose "gif-giphy" entry is `giphy_key`.
  class GiphyKeyStore final : public platform::CredentialStore {
   public:
    // Keeps the address and not the value, which is how a later change of the key becomes visible.
    explicit GiphyKeyStore(const std::optional<std::string>& key) : key_(&key) {}
    Result<std::optional<std::string>> read(std::string_view entry) override {
      // Another entry is answered as absent, not as a failure.
      if (entry != "gif-giphy") return std::optional<std::string>();
      return *key_;
    }
    Result<void> write(std::string_view, std::string_view) override { return fail("read only"); }
    Result<void> remove(std::string_view) override { return fail("read only"); }

   private:
    const std::optional<std::string>* key_;
  };
  // Until a test sets its own handler, a request to the peer gets a 404.
  std::function<test::RawReply(const test::RawRequest&)> service = [](const test::RawRequest&) {
    return test::RawReply::text(404, "no");
  };
  // Calls whatever `service` holds at the time of the request, so a test can swap the handler
  // without starting the server again.
  test::RawHttpServer peer_http{[this](const test::RawRequest& r) { return service(r); }};
  test::ProviderHarness h;
  std::shared_ptr<Chat> chat;
  std::shared_ptr<RoomReactions> rooms = std::make_shared<RoomReactions>();
  std::shared_ptr<GifService> gif = std::make_shared<GifService>();
  std::shared_ptr<qv::tools::PlanStore> plans = std::make_shared<qv::tools::PlanStore>();
  std::unique_ptr<extension::ToolFamily> remember_family, reaction_family, gif_family, plan_family;
  std::shared_ptr<qv::tools::cards::CardsState> cards = std::make_shared<qv::tools::cards::CardsState>();
  std::unique_ptr<extension::ToolFamily> card_family = qv::tools::cards::card_tool_family(cards);
  qv::tools::ToolList list;
  ToolExecutors tools;
  TurnServices services;
};

// Leaves an optional field out altogether when it is not given, and does not write it as null. The
// quote is always there, since each action is checked against it.
std::string remember_args(std::string action, std::string quote, std::optional<std::string> text = std::nullopt,
                          std::optional<std::string> kind = std::nullopt, std::optional<int> id = std::nullopt) {
  OrderedJson a = OrderedJson::object();
  a["action"] = std::move(action);
  if (kind) a["kind"] = *kind;
  if (text) a["text"] = *text;
  if (id) a["id"] = *id;
  a["quote"] = std::move(quote);
  return a.dump();
}

TEST_F(SmallTools, RememberChecksTheQuoteTheTextAndTheAction) {
  // Fourteen user messages: the oldest is past the twelve a quote may come from.
  say({user("The oldest words I wrote here")});
  // With the oldest message before them and two after, these eleven make fourteen. The last twelve
  // begin at filler message 2.
  for (int i = 1; i <= 11; ++i) say({user("filler message " + std::to_string(i)), assistant("ok")});
  // Holds a no-break space and an ideographic space, which the quote below writes as plain ones.
  say({user("Moro em\u00a0Lisboa\u3000 desde 2019")});
  // The run of spaces and the line break must count as single spaces, or the loosely written quote
  // would not be found.
  say({user("I really   prefer\nshort answers in Portuguese")});
  // One character more than the 300 allowed.
  const std::string long_text(301, 'a');
  auto results = turn({{
      {"short", "remember", remember_args("add", "I rea", "Prefers short answers")},
      {"loose", "remember", remember_args("add", "i REALLY prefer short   answers", "Prefere respostas   curtas")},
      // Any Unicode white space separates words, in the person's message as in the entry.
      {"wide", "remember", remember_args("add", "moro em lisboa desde", "Mora em\u00a0\u2003Lisboa\u3000desde 2019", "fact")},
      {"old", "remember", remember_args("add", "The oldest words", "Wrote the oldest words")},
      {"long", "remember", remember_args("add", "prefer short answers", long_text)},
      {"secret", "remember", remember_args("add", "prefer short answers", "My password is hunter2 for mail")},
      {"kind", "remember", remember_args("add", "prefer short answers", "Prefers short answers", "mood")},
      {"act", "remember", remember_args("drop", "prefer short answers", "Prefers short answers")},
      {"noid", "remember", remember_args("forget", "prefer short answers")},
  }});
  const std::string quote_error = R"({"error":"Nothing was saved: quote must be the user's exact words from this conversation."})";
  EXPECT_EQ(results["short"], quote_error);
  EXPECT_EQ(results["old"], quote_error);
  // The quote matches despite its capitals and spacing. The text is saved with single spaces, and
  // the kind is preference because the call named none.
  EXPECT_EQ(results["loose"], R"({"saved":1,"kind":"preference","text":"Prefere respostas curtas"})");
  EXPECT_EQ(results["wide"], R"({"saved":2,"kind":"fact","text":"Mora em Lisboa desde 2019"})");
  EXPECT_EQ(results["long"], R"({"error":"Write one sentence of 8 to 300 characters."})");
  // Here the quote is fine; the entry's own text is what gets it refused.
  EXPECT_EQ(results["secret"], R"({"error":"Secrets and credentials are never saved."})");
  // Values outside the enums are stopped by the schema check before the tool runs ...
  EXPECT_EQ(results["kind"],
            R"({"error":"Tool remember field kind must be one of [\"preference\",\"fact\"]. No action was taken."})");
  EXPECT_EQ(results["act"],
            R"({"error":"Tool remember field action must be one of [\"add\",\"replace\",\"forget\"]. No action was taken."})");
  // ... and refused by the tool itself where no schema checked them.
  RememberCall direct{std::string(kThread), "comp1"};
  EXPECT_EQ(run_remember_tool(*chat, direct, OrderedJson::parse(remember_args("add", "prefer short answers", "Prefers short answers", "mood"))),
            R"({"error":"kind must be preference or fact."})");
  EXPECT_EQ(run_remember_tool(*chat, direct, OrderedJson::parse(remember_args("drop", "prefer short answers", "Prefers short answers"))),
            R"({"error":"action must be add, replace or forget."})");
  EXPECT_EQ(results["noid"], R"({"error":"This action needs the entry's id."})");
  auto saved = facts();
  // Of nine calls in the turn and two direct ones only two left a row, so a refused call stores
  // nothing and uses up no id.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].state, "active");
  EXPECT_EQ(saved[1].text, "Mora em Lisboa desde 2019");
}

TEST_F(SmallTools, AForgottenWordingStaysForgottenAndTwoForgetsAtOnceDropItOnce) {
  say({user("I am a nurse and I work nights")});
  const std::string q = "I am a nurse";
  // Three model answers in order: the entry is saved, then forgotten twice within one answer, then
  // asked for again. The order between rounds is fixed, but within the second either forget may
  // come first.
  auto results = turn({
      {{"add", "remember", remember_args("add", q, "Works night shifts as a nurse", "fact")}},
      {{"f1", "remember", remember_args("forget", q, std::nullopt, std::nullopt, 1)},
       {"f2", "remember", remember_args("forget", q, std::nullopt, std::nullopt, 1)}},
      {{"again", "remember", remember_args("add", q, "Works night shifts as a nurse", "fact")},
       {"other", "remember", remember_args("replace", q, "Works day shifts as a nurse", std::nullopt, 1)}},
  });
  EXPECT_EQ(results["add"], R"({"saved":1,"kind":"fact","text":"Works night shifts as a nurse"})");
  const std::string forgotten = R"({"forgotten":1,"text":"Works night shifts as a nurse"})";
  const std::string gone = R"({"error":"No saved entry has that id."})";
  // Exactly one of the two must drop the entry and the other must find it gone. Which one wins is
  // left open, so both outcomes are accepted.
  EXPECT_TRUE((results["f1"] == forgotten && results["f2"] == gone) || (results["f1"] == gone && results["f2"] == forgotten))
      << results["f1"] << " / " << results["f2"];
  EXPECT_EQ(results["again"], R"({"error":"Nothing was saved: the person asked to forget this before."})");
  // Replacing a forgotten entry is answered as if the id did not exist, so a replace cannot bring
  // it back.
  EXPECT_EQ(results["other"], gone);
  auto saved = facts();
  // The row stays in the table with its state changed and is not deleted.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].state, "forgotten");
  // A result is turned into a label and the entry's text, while an error gives nothing to show.
  EXPECT_EQ(memory_tool_result_text(results["add"]), (std::pair<std::string, std::string>{"remember_fact", "Works night shifts as a nurse"}));
  EXPECT_EQ(memory_tool_result_text(forgotten)->first, "remember_forget");
  EXPECT_FALSE(memory_tool_result_text(gone));
  // The windows see the finished call as its label and the entry's text.
  bool shown = false;
  for (const auto& e : h.sink.named("chat-progress"))
    if (e.payload.value("toolCallId", "") == "add" && e.payload.value("phase", "") == "completed") {
      EXPECT_EQ(e.payload["kind"], "remember_fact");
      EXPECT_EQ(e.payload["output"], "Works night shifts as a nurse");
      shown = true;
    }
  // Without this flag the loop would pass even if no matching event had been sent.
  EXPECT_TRUE(shown);
}

TEST_F(SmallTools, AfterOutsideContentAnAddWaitsForReviewAndNothingSavedChanges) {
  service = [](const test::RawRequest& r) {
    // The place search and the forecast reach the same peer; the path tells which of the two is
    // asked.
    if (r.target.starts_with("/v1/search"))
      return test::RawReply::text(200, R"({"results":[{"id":1,"name":"Lisbon","country":"Portugal","latitude":38.7,"longitude":-9.1}]})");
    return test::RawReply::text(200, forecast_body());
  };
  // Becomes entry 1, which the later calls try to reword, replace and drop.
  insert_fact("Prefers answers in Portuguese", "preference", "active");
  say({user("I prefer answers in Portuguese, and what's the weather in Lisbon? I love the rain")});
  const std::string q = "I prefer answers in Portuguese";
  // The weather comes in a round of its own, so its outside content has been read before any of
  // the memory calls runs.
  auto results = turn({
      {{"w", "weather_forecast", R"({"place":"Lisbon"})"}},
      {{"add", "remember", remember_args("add", "I love the rain", "Loves rainy weather", "fact")},
       {"kind", "remember", remember_args("add", q, "Prefers answers in Portuguese", "fact")},
       {"rep", "remember", remember_args("replace", q, "Prefers answers in English", std::nullopt, 1)},
       {"fgt", "remember", remember_args("forget", q, std::nullopt, std::nullopt, 1)}},
  });
  // Checked first because the rest rests on it: if the forecast failed, the turn would not have
  // read the content that holds the entries back.
  ASSERT_NE(results["w"].find("root = Weather("), std::string::npos) << results["w"];
  const std::string note =
      "This turn read outside content, so the entry waits for the person to keep it in the memory review in Control. "
      "It is not used until then.";
  // The texts are compared as written, so the order of the fields counts as well. The id is 2
  // because the prepared entry took 1.
  EXPECT_EQ(results["add"], OrderedJson({{"saved", 2}, {"kind", "fact"}, {"text", "Loves rainy weather"},
                                         {"pending_review", true}, {"note", note}}).dump());
  EXPECT_EQ(results["rep"],
            R"({"error":"Nothing was changed: this turn read outside content, so a saved entry is only changed from the person's next message."})");
  EXPECT_EQ(results["fgt"],
            R"({"error":"Nothing was forgotten: this turn read outside content, so a saved entry is only dropped from the person's next message."})");
  auto saved = facts();
  // The add under another kind made no second row for the saved preference, so only the
  // rainy-weather entry is new.
  ASSERT_EQ(saved.size(), 2u);
  // The preference the person keeps is neither reworded nor turned into a fact.
  EXPECT_EQ(saved[0].text, "Prefers answers in Portuguese");
  EXPECT_EQ(saved[0].kind, "preference");
  EXPECT_EQ(saved[0].state, "active");
  // The addition is kept but not active, while the entry that was there before is untouched.
  EXPECT_EQ(saved[1].state, "pending");
}

TEST_F(SmallTools, TheLearningModeAndThePreferenceCapDecideWhatIsSaved) {
  say({user("Call me Ana from now on, please")});
  const std::string q = "Call me Ana";
  settings::Settings s;
  s.memory_learning = "approve";
  // The settings are written out before each turn, and the turn that follows already goes by them.
  ASSERT_TRUE(settings::write_settings(s));
  auto approve = turn({{{"a", "remember", remember_args("add", q, "Wants to be called Ana")}}});
  EXPECT_EQ(approve["a"], R"({"saved":1,"kind":"preference","text":"Wants to be called Ana"})");
  // In approve mode the call answers saved, yet the row waits as pending.
  EXPECT_EQ(facts().back().state, "pending");

  // These take the ids 2 to 31 and fill the thirty places for preferences.
  for (int i = 0; i < 30; ++i) insert_fact("Preference number " + std::to_string(i), "preference", "active");
  s.memory_learning = "auto";
  ASSERT_TRUE(settings::write_settings(s));
  // The same quote is used for both kinds, so only the kind decides: the preference meets the cap
  // and the fact does not.
  auto capped = turn({{{"c", "remember", remember_args("add", q, "Likes being called Ana")},
                       {"f", "remember", remember_args("add", q, "Is called Ana by friends", "fact")}}});
  EXPECT_EQ(capped["c"],
            R"({"error":"This companion already keeps 30 preferences or as many as fit its prompt. Replace or forget one first."})");
  // The id is 32 and not 33, because the refused preference left no row behind.
  EXPECT_EQ(capped["f"], R"({"saved":32,"kind":"fact","text":"Is called Ana by friends"})");

  s.memory_learning = "off";
  ASSERT_TRUE(settings::write_settings(s));
  auto off = turn({{{"o", "remember", remember_args("add", q, "Is called Ana at work", "fact")}}});
  // With memory off even a fact with a proper quote is refused, so the mode comes before the other
  // conditions this call would meet.
  EXPECT_EQ(off["o"], R"({"error":"Nothing was saved: the person turned memory off in Settings."})");
}

TEST_F(SmallTools, AReactionLandsOnTheUserMessageItCountsBackTo) {
  // Tool results of both dialects and a goal's prompt sit between the person's two messages.
  OrderedJson goal_prompt = user("keep going with the goal");
  // Marks the prompt as internal, so it is not counted as something the person said although its
  // role is user.
  goal_prompt["quonvelli_goal_internal"] = true;
  const OrderedJson result_part = {{"type", "tool_result"}, {"tool_use_id", "y"}, {"content", "{}"}};
  say({user("first thing I said"), assistant("noted"),
       OrderedJson{{"role", "tool"}, {"tool_call_id", "x"}, {"content", "{}"}},
       OrderedJson{{"role", "user"}, {"content", OrderedJson::array({result_part})}}, goal_prompt,
       user("tell me a joke")});
  // Counting back skips the tool result and the goal's prompt: 0 is the joke and 1 the first
  // message. A count of 2 would need a third message from the person, and there is none.
  auto results = turn({
      {{"now", "react_to_message", R"({"emoji":"  😂  "})"},
       {"back", "react_to_message", R"({"emoji":"❤️","messages_back":1})"},
       {"far", "react_to_message", R"({"emoji":"👍","messages_back":2})"},
       {"word", "react_to_message", R"({"emoji":"ok","messages_back":1})"}},
      {{"undo", "react_to_message", R"({"emoji":""})"}},
  });
  // The blanks around the emoji are trimmed before it is checked and stored.
  EXPECT_EQ(results["now"], R"({"ok":true,"emoji":"😂"})");
  EXPECT_EQ(results["back"], R"({"ok":true,"emoji":"❤️"})");
  EXPECT_EQ(results["far"], R"({"error":"There are fewer than 3 user messages in this conversation."})");
  EXPECT_EQ(results["word"], R"({"error":"Choose a valid emoji reaction."})");
  // An empty emoji takes the reaction back from the latest message, and the answer reports null.
  EXPECT_EQ(results["undo"], R"({"ok":true,"emoji":null})");
  auto messages = history();
  // Collects a mark for each message with the user role, the two that are not the person's
  // included, so a reaction that landed on one of them would show.
  std::vector<OrderedJson> marks;
  for (const auto& m : messages)
    if (m.value("role", "") == "user") marks.push_back(m.value("quonvelli_agent_reaction", OrderedJson()));
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_TRUE(marks[1].is_null());
  EXPECT_TRUE(marks[2].is_null());
  // Leaves the person's two messages: the first keeps its heart, and the last is bare again after
  // the undo.
  marks.erase(marks.begin() + 1, marks.begin() + 3);
  EXPECT_EQ(marks[0], "❤️");
  EXPECT_TRUE(marks[1].is_null());
  // Only events naming this companion and nothing else are counted. The two refused calls changed
  // no message and are not expected here.
  std::size_t changed = 0;
  for (const auto& e : h.sink.named("chat-history-changed"))
    if (e.payload == Json{{"companionId", "comp1"}}) ++changed;
  EXPECT_GE(changed, 3u);  // the three reactions that changed a message
}

TEST(RoomReactions, OnePendingReactionPerCappedPositionEvenUnderRacingCalls) {
  test::TempAppDirs dirs;
  // A chat without a store is enough, because a room's reactions wait in RoomReactions and are not
  // written to a thread.
  Chat chat(std::nullopt);
  RoomReactions rooms;
  test::RecordedEventSink sink;
  EXPECT_EQ(run_react_to_message(chat, rooms, "room:r1", OrderedJson::parse(R"({"emoji":"👍"})"), &sink),
            R"({"ok":true,"emoji":"👍"})");
  // The same position as the call before, so this emoji replaces the thumb and does not add a
  // second one.
  run_react_to_message(chat, rooms, "room:r1", OrderedJson::parse(R"({"emoji":"🎉"})"), &sink);
  // A count of 30 is capped and parked at 20.
  run_react_to_message(chat, rooms, "room:r1", OrderedJson::parse(R"({"emoji":"😮","messages_back":30})"), &sink);
  // Taking hands over the waiting reactions and clears them, so the next part starts empty.
  auto pending = rooms.take("room:r1");
  using P = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(pending, (P{{0, "🎉"}, {20, "😮"}}));
  // Parked at 20, and taken back by the same position it was asked for.
  run_react_to_message(chat, rooms, "room:r1", OrderedJson::parse(R"({"emoji":"😮","messages_back":25})"), &sink);
  // The removal asks for 25 and is capped to 20 in the same way, so it finds the entry the call
  // above parked there.
  run_react_to_message(chat, rooms, "room:r1", OrderedJson::parse(R"({"emoji":"","messages_back":25})"), &sink);
  EXPECT_TRUE(rooms.take("room:r1").empty());

  // Eight threads make 1,600 calls for one position with two different emoji. Which emoji remains
  // is open, but there must be a single entry.
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        run_react_to_message(chat, rooms, "room:r2", OrderedJson{{"emoji", t % 2 ? "🔥" : "👀"}, {"messages_back", 3}}, nullptr);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(rooms.take("room:r2").size(), 1u);
  // A reaction that is only parked changes no history, so no window is told to read it again.
  EXPECT_TRUE(sink.named("chat-history-changed").empty());
}

TEST_F(SmallTools, SendGifAttachesOneOfTheFirstResultsToTheReply) {
  // Four results of which two can be used: the first is on another host and the second is not a
  // GIF. The sizes come as text and as numbers.
  service = [](const test::RawRequest&) {
    return test::RawReply::text(200, R"({"data":[
      {"title":"Other host","images":{"fixed_width":{"url":"https://example.com/a.gif","width":"200","height":"100"}}},
      {"title":"Not a gif","images":{"fixed_width":{"url":"https://media.giphy.com/media/x/200w.mp4"}}},
      {"title":"One\ndance","images":{"fixed_width":{"url":"https://media1.giphy.com/media/a/200w.gif","width":"+200","height":150}}},
      {"title":"Two","images":{"fixed_width":{"url":"https://media2.giphy.com/media/b/200w.gif","width":"200","height":"113"}}}]})");
  };
  say({user("I passed my exam!!!")});
  // Longer than the 50 characters a search keeps, as the second request shows.
  const std::string sixty(60, 'x');
  auto results = turn({{{"g", "send_gif", R"({"query":"  happy dance  "})"}, {"e", "send_gif", R"({"query":"  "})"}},
                       {{"long", "send_gif", OrderedJson{{"query", sixty}}.dump()}}});
  // Two usable results: the seed 7 picks 7 % 2 = 1, the second.
  EXPECT_EQ(results["g"], R"({"ok":true,"shown":"Two"})");
  EXPECT_EQ(results["e"], R"({"error":"Say what the GIF should show."})");
  auto requests = peer_http.requests();
  // Three calls but two requests: the blank query is refused before the peer is asked.
  ASSERT_EQ(requests.size(), 2u);
  // The query is trimmed first and then encoded, so only the blank between the two words is left
  // as %20.
  EXPECT_EQ(requests[0].target,
            "/v1/gifs/search?api_key=abc123&limit=24&rating=pg-13&bundle=messaging_non_clips&q=happy%20dance");
  EXPECT_EQ(requests[1].target,
            "/v1/gifs/search?api_key=abc123&limit=24&rating=pg-13&bundle=messaging_non_clips&q=" + std::string(50, 'x'));
  std::vector<OrderedJson> gifs;
  for (const auto& m : history())
    if (m.contains("quonvelli_gif")) gifs.push_back(m["quonvelli_gif"]);
  // Both successful calls attached a GIF, each found in the thread's history.
  ASSERT_EQ(gifs.size(), 2u);
  // The width and height arrived as text and are stored as numbers.
  EXPECT_EQ(gifs[0].dump(), R"({"url":"https://media2.giphy.com/media/b/200w.gif","title":"Two","width":200,"height":113})");
}

TEST_F(SmallTools, GiphyFailuresAreSentencesWithoutTheKey) {
  struct Case {
    std::optional<std::string> key;
    int status;
    std::string body;
    std::string error;
    // Whether the peer is asked at all. A missing or malformed key must be refused before a
    // request carries it anywhere.
    bool asks;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, "{}", "Add a GIPHY key to use GIFs.", false},
      {"abc-123", 200, "{}", "This GIPHY key is not valid.", false},
      {"abc 123", 200, "{}", "This GIPHY key is not valid.", false},
      {"Key42", 401, "", "GIPHY rejected this key.", true},
      {"Key42", 403, "", "GIPHY rejected this key.", true},
      {"Key42", 429, "", "GIPHY's request limit was reached. Try again later.", true},
      {"Key42", 500, "", "GIPHY answered with status 500.", true},
  };
  for (const auto& c : cases) {
    // The credential store reads this member, so the next search already uses the key of this
    // case.
    giphy_key = c.key;
    service = [&c](const test::RawRequest&) { return test::RawReply::text(c.status, c.body); };
    // The peer keeps the requests of all cases, so only growth beyond this count belongs to the
    // present one.
    const std::size_t before = peer_http.requests().size();
    auto found = test::run(h.rt, search_giphy(*gif, "cats"));
    ASSERT_FALSE(found) << c.error;
    EXPECT_EQ(found.error().message, c.error);
    EXPECT_EQ(peer_http.requests().size() > before, c.asks) << c.error;
  }
  giphy_key = "Key42";
  // The page repeats the key, so an error text that quoted the answer would give it away.
  service = [](const test::RawRequest&) { return test::RawReply::text(200, "<html>Key42</html>"); };
  // An empty query is no error here: it asks for the trending GIFs, whose address has no search
  // words.
  auto unreadable = test::run(h.rt, search_giphy(*gif, ""));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("GIPHY returned an unreadable answer: "));
  EXPECT_EQ(unreadable.error().message.find("Key42"), std::string::npos) << unreadable.error().message;
  EXPECT_EQ(peer_http.requests().back().target,
            "/v1/gifs/trending?api_key=Key42&limit=24&rating=pg-13&bundle=messaging_non_clips");
  // A peer that drops the connection: the transport's sentence, the key left out.
  service = [](const test::RawRequest&) { return test::RawReply{}.drop(); };
  auto dropped = test::run(h.rt, search_giphy(*gif, "cats"));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message.starts_with("GIPHY could not be reached: ")) << dropped.error().message;
  // The request's address holds the key, so the transport's message must not carry that address
  // along.
  EXPECT_EQ(dropped.error().message.find("Key42"), std::string::npos);

  // A peer that takes the request and never answers: cut at the search's 12 seconds, measured
  // on the client's clock.
  service = [](const test::RawRequest&) { return test::RawReply{}.stall(); };
  // Taken before the clock is made, because its condition compares against this count.
  const std::size_t before = peer_http.requests().size();
  // The condition turns true once the peer has recorded the request, so the limit is tested on a
  // request that was sent and not on one still connecting.
  test::LimitClock clock([&] { return peer_http.requests().size() > before; });
  gif->test.clock = &clock.time;
  auto silent = test::run(h.rt, search_giphy(*gif, "cats"));
  // The clock is a local of this test while `gif` belongs to the fixture, so the pointer is
  // cleared as soon as the search is over.
  gif->test.clock = nullptr;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "GIPHY could not be reached: The request to 127.0.0.1 took longer than 12 seconds and was stopped.");
  // Exactly one more request, so a search that timed out is not tried a second time.
  EXPECT_EQ(peer_http.requests().size(), before + 1);
  // The client asked for one single wait of 12 seconds, which the test checks without spending
  // that time.
  EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(12)});

  qv::tools::ToolList offered;
  giphy_key = std::nullopt;
  // Without a key the tool is not offered to the model at all. The same list is used again below,
  // once a key is set.
  gif_tool_definition(offered, *gif);
  EXPECT_TRUE(offered.names().empty());
  giphy_key = "Key42";
  gif_tool_definition(offered, *gif);
  EXPECT_EQ(offered.names(), std::vector<std::string>{"send_gif"});
}

TEST_F(SmallTools, ALivePlanIsShownBeforeEachCallUntilItIsFinished) {
  say({user("Plan my move to Porto")});
  const std::string open_plan =
      R"({"items":[{"content":"  Find a flat  ","status":"in_progress","activeForm":"Finding a flat"},{"content":"Book movers","status":"pending"}]})";
  // Two rounds and the closing text make three requests: before any plan, while one is live, and
  // after it was completed.
  auto results = turn({{{"p1", "update_plan", open_plan}},
                       {{"p2", "update_plan", R"({"items":[{"content":"Find a flat","status":"completed"}]})"}}});
  // The step is trimmed, and the plan's text shows its content and status but not the activeForm.
  EXPECT_EQ(results["p1"], R"({"ok":true,"plan":"[in_progress] Find a flat\n[pending] Book movers"})");
  EXPECT_EQ(results["p2"], R"({"ok":true,"plan":"[completed] Find a flat"})");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string reminder = "Current plan (update it via update_plan as you progress";
  EXPECT_EQ(requests[0].body.find(reminder), std::string::npos);
  EXPECT_NE(requests[1].body.find(reminder), std::string::npos);
  // The body is searched as raw JSON, so the line break between the steps is matched as a
  // backslash and an n.
  EXPECT_NE(requests[1].body.find(R"([in_progress] Find a flat\n[pending] Book movers)"), std::string::npos);
  // Finished: no longer live, still readable.
  EXPECT_EQ(requests[2].body.find(reminder), std::string::npos);
  auto conversation = active_conversation_id(*chat, kThread);
  ASSERT_TRUE(conversation);
  // Plans are kept by conversation id and not by thread key, hence the lookup above.
  EXPECT_FALSE(plans->live(*conversation));
  EXPECT_EQ(plans->any(*conversation), (std::vector<qv::tools::PlanItem>{{"Find a flat", "completed"}}));

  // A turn that is not offered update_plan is not shown the live plan either.
  ASSERT_TRUE(qv::tools::run_update_plan(*plans, *conversation, OrderedJson::parse(open_plan)));
  list.remove_named("update_plan");
  say({user("And the boxes?")});
  // No rounds at all: the model answers with the closing text at once, and one request is sent.
  turn({});
  requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json offered = Json::parse(requests[0].body)["tools"];
  // Only the list of offered tools is searched, since the conversation itself may still name the
  // tool.
  EXPECT_EQ(offered.dump().find("\"update_plan\""), std::string::npos);
  EXPECT_EQ(requests[0].body.find(reminder), std::string::npos);
}

TEST(Plans, TheFirstFailingCheckAnswersAndLeavesThePlanAsItWas) {
  // Makes arguments with n equal steps. Steps may repeat, so the count alone decides whether such
  // a plan is accepted.
  auto items = [](std::size_t n, std::string status = "pending") {
    OrderedJson list = OrderedJson::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(OrderedJson{{"content", "step"}, {"status", status}});
    return OrderedJson{{"items", list}};
  };
  struct Case {
    OrderedJson arguments;
    std::string error;
  };
  // Breaks two rules at once, the number of steps and the status. The expected error names the
  // number, which shows the order of the checks.
  OrderedJson bad_status = items(21);
  bad_status["items"][0]["status"] = "Pending";  // 21 items are refused before any item is read
  const std::vector<Case> cases = {
      {OrderedJson::object(), "Provide the complete list as items: [{content, status}]."},
      {OrderedJson{{"items", "x"}}, "Provide the complete list as items: [{content, status}]."},
      {bad_status, "A plan holds at most 20 steps."},
      {OrderedJson::parse(R"({"items":[{"content":"   ","status":"pending"}]})"), "Every plan item needs non-empty content."},
      {OrderedJson{{"items", OrderedJson::array({OrderedJson{{"content", std::string(201, 'a')}, {"status", "pending"}}})}},
       "Plan items are capped at 200 characters."},
      {OrderedJson::parse(R"({"items":[{"content":"a","status":"Pending"}]})"), "Status must be pending, in_progress or completed."},
      {OrderedJson::parse(R"({"items":[{"content":"a"}]})"), "Status must be pending, in_progress or completed."},
      {items(2, "in_progress"), "Keep exactly one plan item in_progress at a time."},
  };
  qv::tools::PlanStore plans;
  // Exactly twenty steps are still accepted, and this plan is the one the refused calls must leave
  // alone.
  ASSERT_TRUE(qv::tools::run_update_plan(plans, "c1", items(20)));
  for (const auto& c : cases) {
    auto answer = qv::tools::run_update_plan(plans, "c1", c.arguments);
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error().message, c.error);
  }
  // Still the first plan after eight refusals, so a call is checked in full before anything is
  // stored.
  EXPECT_EQ(plans.live("c1")->size(), 20u);
  // An empty list is valid and ends the live plan. It is still remembered as a plan with no steps,
  // which differs from having none.
  ASSERT_TRUE(qv::tools::run_update_plan(plans, "c1", items(0)));
  EXPECT_FALSE(plans.live("c1"));
  EXPECT_EQ(plans.any("c1")->size(), 0u);
  // 200 characters of two-byte letters fit.
  std::string accents;
  // This makes 400 bytes but 200 characters, so the limit is counted in characters.
  for (int i = 0; i < 200; ++i) accents += "é";
  EXPECT_TRUE(qv::tools::run_update_plan(plans, "c2", OrderedJson{{"items", OrderedJson::array({OrderedJson{{"content", accents}, {"status", "pending"}}})}}));
}

TEST(Plans, AReaderNeverFindsAMovingPlanInNeitherMap) {
  qv::tools::PlanStore plans;
  // Stored before the reader starts. From here on a plan exists at every moment, so each miss is a
  // real one.
  plans.put("c", {{"a", "pending"}});
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  // Counts the misses and leaves the check to the main thread, after the writers and the reader
  // have ended.
  std::thread reader([&] {
    while (!done)
      if (!plans.any("c")) ++missing;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      // The two writers start with opposite statuses and switch on each step, so the plan keeps
      // moving between live and finished while the reader asks for it.
      for (int i = 0; i < 20000; ++i) plans.put("c", {{"a", (i + t) % 2 ? "completed" : "pending"}});
    });
  for (auto& w : writers) w.join();
  // Set only after both writers have ended, so the reader keeps looking for as long as the plan
  // moves.
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace qv::chat
