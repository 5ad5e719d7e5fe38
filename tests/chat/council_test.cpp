// The council of a turn against loopback voices (one quick, one slow, one failing) and a real
// chat store: what the voices read, what the speaker gets, the progress events and the record.

#include <gtest/gtest.h>

#include <thread>

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/council.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_loop.h"
#include "app/memory/memory.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

constexpr std::string_view kThread = "comp1:conversation";

// OrderedJson keeps keys in the order they were added, so role goes in before content to match the
// messages these tests compare against.
OrderedJson msg(std::string role, OrderedJson content) {
  OrderedJson m = OrderedJson::object();
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  return m;
}

// The list mixes messages a voice may read with ones it must not, and the expected transcript
// shows both the filtering and the merging of neighbours.
TEST(CouncilTranscript, WhatTheVoicesRead) {
  OrderedJson call = msg("assistant", nullptr);
  call["tool_calls"] = OrderedJson::array({{{"id", "c1"}, {"function", {{"name", "web_search"}}}}});
  // A private user message hides more than itself: the assistant and tool messages that follow it
  // are left out too, which is why "private answer" and "private tool output" are missing from the
  // expected list.
  OrderedJson secret = msg("user", "my vault code");
  secret["quonvelli_private"] = true;
  OrderedJson goal = msg("user", "internal goal step");
  goal["quonvelli_goal_internal"] = true;
  // Tool results can also arrive as blocks inside a user message. They count as tool output, so
  // they end up on the assistant's side of the transcript.
  OrderedJson results = msg("user", OrderedJson::array({{{"type", "tool_result"}, {"content", "42 trains"}}}));
  const std::vector<OrderedJson> messages = {
      msg("system", "You are a companion."),
      msg("assistant", "An opening line before any user message."),
      msg("user", "Find trains"),
      call,
      msg("tool", "three results"),
      secret,
      msg("assistant", "private answer"),
      msg("tool", "private tool output"),
      goal,
      msg("user", OrderedJson::array({{{"type", "image"}}})),
      results,
  };
  const auto out = council_transcript(messages);
  // The system text and the opening assistant line are gone. The tool call and its result are
  // joined into one assistant message, and since the transcript would otherwise end with the
  // assistant, the advisory prompt is added as a closing user message.
  const std::vector<OrderedJson> expected = {
      msg("user", "Find trains"),
      msg("assistant", "[called tool: web_search]\n[tool result: three results]"),
      msg("user", "[user sent non-text content]"),
      msg("assistant", "[tool result: 42 trains]"),
      msg("user", std::string(kAdvisoryPrompt)),
  };
  EXPECT_EQ(out, expected);

  // Texts are cut to 4000 characters, and the newest messages are kept up to 16000 bytes;
  // the window never starts with an assistant message.
  std::vector<OrderedJson> long_talk;
  // The character code picks the role: 'a', 'c' and 'e' are odd and become user messages, 'b' and
  // 'd' assistant ones. Cut to 4000 each, the newest four (b to e) fill 16000 bytes; b is an
  // assistant message and cannot open the window, so c, d and e remain.
  for (char c : std::string("abcde"))
    long_talk.push_back(msg(c % 2 == 1 ? "user" : "assistant", std::string(5'000, c)));
  const auto window = council_transcript(long_talk);
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[0], msg("user", std::string(4'000, 'c')));
  // The window ends with a user message, so no advisory prompt follows it.
  EXPECT_EQ(window[2], msg("user", std::string(4'000, 'e')));
}

// Builds a plan with no engines set, enough for the text functions. The turn fixture fills in an
// engine for each reference before it runs a turn.
providers::CouncilPlan plan_with(std::size_t voices) {
  providers::CouncilPlan plan;
  plan.preset_name = "trio";
  plan.speaker = providers::CouncilSlot{"custom", "speaker-model", "", true};
  plan.speaker_label = "Custom";
  for (std::size_t i = 0; i < voices; ++i) {
    providers::CouncilReference ref;
    ref.slot = providers::CouncilSlot{"custom", "voice-" + std::to_string(i), "", true};
    ref.label = "Custom";
    plan.references.push_back(ref);
  }
  return plan;
}

VoiceResult voice(std::string model, std::string status, std::string text, std::optional<std::string> error = {}) {
  VoiceResult r;
  r.provider = "custom";
  r.model = std::move(model);
  r.status = std::move(status);
  r.text = std::move(text);
  r.error = std::move(error);
  return r;
}

TEST(CouncilReference, UsableVoicesComeFirstAndEachIsCut) {
  const auto plan = plan_with(0);
  // When no voice gave usable advice there is no reference text at all, not a text made of
  // failures.
  EXPECT_FALSE(council_reference_text(plan, {voice("a", "failed", "", "down")}));
  // The input order is a, b, c, d, and the numbers are given after sorting: the usable b and d
  // become voices 1 and 2, then the unusable a and c become 3 and 4, each group in its original
  // order.
  const auto text = council_reference_text(
      plan, {voice("a", "failed", "", "down"), voice("b", "ok", std::string(3'000, 'x')), voice("c", "empty", "", "The voice returned no advice."),
             voice("d", "ok", "Check the fares first.")});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Mixture of Agents reference context]\nPreset: trio\nSpeaker/acting model: Custom · "
                                "speaker-model\n\n"));
  // Of the 3000 characters 2500 are kept, and the blank line follows at once, so no cut marker is
  // added. The next check makes sure that no longer run is left.
  EXPECT_NE(text->find("Voice 1 — Custom gateway · b:\n" + std::string(2'500, 'x') + "\n\n"), std::string::npos);
  EXPECT_EQ(text->find(std::string(2'501, 'x')), std::string::npos);
  EXPECT_NE(text->find("Voice 2 — Custom gateway · d:\nCheck the fares first.\n\n"), std::string::npos);
  EXPECT_NE(text->find("Voice 3 — Custom gateway · a: [unavailable: down]\n\n"), std::string::npos);
  EXPECT_NE(text->find("Voice 4 — Custom gateway · c: [unavailable: The voice returned no advice.]\n\n"), std::string::npos);
}

TEST(CouncilReference, AttachedByDialect) {
  std::vector<OrderedJson> openai = {msg("user", "hi")};
  // With the flag true, the advice becomes a user message of its own, even right after another
  // user message.
  attach_reference_text(openai, true, "advice");
  EXPECT_EQ(openai.back(), msg("user", "advice"));
  // Text of spaces alone attaches nothing, so the size stays at two.
  attach_reference_text(openai, true, "   ");
  EXPECT_EQ(openai.size(), 2u);

  std::vector<OrderedJson> anthropic = {msg("user", "hi")};
  // With the flag false, the advice joins the last user message instead: its plain string is
  // turned into a text block and the advice is added as a second block, so two user messages never
  // stand side by side here.
  attach_reference_text(anthropic, false, "advice");
  EXPECT_EQ(anthropic.back()["content"],
            (OrderedJson::array({{{"type", "text"}, {"text", "hi"}}, {{"type", "text"}, {"text", "advice"}}})));
  // After an assistant message there is no user message to join, so a new one is added, with its
  // content in block form.
  std::vector<OrderedJson> after_reply = {msg("assistant", "done")};
  attach_reference_text(after_reply, false, "advice");
  EXPECT_EQ(after_reply.back(), msg("user", OrderedJson::array({{{"type", "text"}, {"text", "advice"}}})));
}

// A fixture for whole turns: four loopback peers, one for the speaker and one for each voice, with
// a chat store that already holds one user message.
class CouncilTurnTest : public ::testing::Test {
 protected:
  test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    // The key is stored under the same credential name that engine_at puts into each engine.
    ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.time = &instant_time;
    // The tool does nothing of interest; a call to it makes the speaker send another request,
    // which gives the turn a further round.
    tools.by_name["echo"] = [](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      co_return tools::ToolResult{R"({"ok":true})", {}};
    };
    quick.set_handler([](const test::RecordedRequest&) {
      // The pair is the reported token usage; its 30 comes back as tokensIn in the record.
      return FakeProvider::chat_completion("Compare the fares before booking.", "stop", std::make_pair(30, 7));
    });
    slow.set_handler([](const test::RecordedRequest&) {
      auto late = FakeProvider::chat_completion("too late");
      // The stall is far longer than the one-second limit set in request(), so this voice runs out
      // of time unless a test raises the limit.
      late.stall_before_head = 30s;
      return late;
    });
    failing.set_handler([](const test::RecordedRequest&) { return FakeProvider::error(400, "unknown model"); });
    StoredMessage m = StoredMessage::object();
    m["role"] = "user";
    m["content"] = "Find me the cheapest train to Porto";
    append_message(*chat, kThread, std::move(m));
    ASSERT_TRUE(ensure_thread_conversation(*chat, kThread));
  }

  // Each peer has its own base URL, so its request count tells how often that one role was asked.
  providers::ResolvedEngine engine_at(const FakeProvider& peer, std::string model) {
    return providers::ResolvedEngine{"Custom", "custom", peer.base_url() + "/v1", "provider-custom",
                                     std::move(model), std::nullopt, providers::kDialectOpenAi};
  }

  TurnRequest request(providers::CouncilCadence cadence = providers::CouncilCadence::kUserTurn) {
    auto plan = std::make_shared<providers::CouncilPlan>(plan_with(3));
    plan->references[0].engine = engine_at(quick, "voice-0");
    plan->references[1].engine = engine_at(slow, "voice-1");
    // This label differs from the others to show where it is used: the timeout message names "Slow
    // gateway", while the voice's heading still reads "Custom gateway".
    plan->references[1].label = "Slow gateway";
    plan->references[2].engine = engine_at(failing, "voice-2");
    plan->reference_timeout_secs = 1;
    plan->cadence = cadence;
    // Set for each cadence, though the cadence test shows it matters for kEveryN alone: the other
    // two consult once and four times whatever this says.
    plan->every_n = 2;
    TurnRequest r;
    r.chat = chat.get();
    r.thread_key = std::string(kThread);
    r.engine = engine_at(speaker, "speaker-model");
    // Attaching the plan to the speaker's engine is what makes the turn consult the voices; the
    // engine itself stays an ordinary one.
    r.engine.council = plan;
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    r.tools.push_back({{"name", "echo"}, {"description", "echo"}, {"input_schema", {{"type", "object"}}}});
    return r;
  }

  TurnOutcome run(TurnRequest r) { return test::run(h.rt, run_chat_turn(services, std::move(r))); }

  // Members are destroyed in reverse order. The services go first, then the tools, the chat and
  // the harness they point to, and the directories go after the chat.
  test::TempAppDirs dirs;
  FakeProvider speaker, quick, slow, failing;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  ToolExecutors tools;
  TurnServices services;
};

TEST_F(CouncilTurnTest, VoicesAdviseTheSpeakerOnceForAUserMessageAndTheRecordIsStored) {
  // Two scripted replies make two rounds: a tool call first, then the final text.
  speaker.enqueue(FakeProvider::chat_tool_calls({{"c1", "echo", "{}"}}));
  speaker.enqueue(FakeProvider::chat_completion("The 9:00 train is cheapest."));
  auto out = run(request());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "The 9:00 train is cheapest.");

  // One consultation for the message; both speaker requests carry its reference text last.
  EXPECT_EQ(quick.request_count(), 1u);
  EXPECT_EQ(failing.request_count(), 1u);
  const Json voice_body = Json::parse(quick.requests()[0].body);
  EXPECT_EQ(voice_body["max_tokens"], 900);
  // A voice gets its own prompt as the first message, in place of the companion's system text, and
  // then the transcript.
  EXPECT_EQ(voice_body["messages"][0]["content"], kVoicePrompt);
  EXPECT_EQ(voice_body["messages"][1]["content"], "Find me the cheapest train to Porto");
  const auto sent = speaker.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    const Json body = Json::parse(r.body);
    const std::string last = body["messages"].back()["content"];
    EXPECT_TRUE(last.starts_with("[Mixture of Agents reference context]\nPreset: trio\n")) << last;
    EXPECT_NE(last.find("Voice 1 — Custom gateway · voice-0:\nCompare the fares before booking."), std::string::npos) << last;
    EXPECT_NE(last.find("Voice 2 — Custom gateway · voice-1: [unavailable: Slow gateway did not answer within 1 seconds.]"),
              std::string::npos)
        << last;
    // Only the start is checked here, since the rest of the reason comes from the provider's
    // error.
    EXPECT_NE(last.find("Voice 3 — Custom gateway · voice-2: [unavailable: "), std::string::npos) << last;
  }

  const auto events = h.sink.named("moa-progress");
  std::vector<std::string> phases;
  for (const auto& e : events) phases.push_back(e.payload["phase"]);
  // Each voice gives one event whether it answers or fails. The second round reuses the reference
  // text, so it adds no events.
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "voice", "voice", "voice", "aggregating"}));
  EXPECT_EQ(events.front().payload["total"], 3);
  EXPECT_EQ(events.front().payload["voices"][1]["status"], "waiting");
  // All three voices have finished by now, but "done" counts only the one that gave advice.
  EXPECT_EQ(events.back().payload["done"], 1);
  EXPECT_FALSE(events.back().payload["conversationId"].get<std::string>().empty());

  int records = 0;
  for (const auto& m : cached_thread_messages(*chat, kThread)) {
    if (m.value("customType", "") != "quonvelli.moa") continue;
    ++records;
    const auto& record = m["quonvelli_moa"];
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    // The keys are gathered in stored order, so this holds their order as well as their names; a
    // new or moved field must be added here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"preset", "aggregator", "voices", "fanout", "everyN", "elapsedMs",
                                              "redacted", "at"}));
    ASSERT_EQ(record["voices"].size(), 3u);
    EXPECT_EQ(record["voices"][0]["status"], "ok");
    EXPECT_EQ(record["voices"][0]["tokensIn"], 30);
    EXPECT_EQ(record["voices"][0]["excerpt"], "Compare the fares before booking.");
    EXPECT_EQ(record["voices"][1]["status"], "failed");
    EXPECT_EQ(record["voices"][2]["status"], "failed");
    EXPECT_EQ(record["fanout"], "userTurn");
  }
  EXPECT_EQ(records, 1);
}

TEST_F(CouncilTurnTest, TheCadenceDecidesWhenTheVoicesAreAskedAgain) {
  struct Case {
    providers::CouncilCadence cadence;
    std::size_t asked;  // consultations over four speaker requests after one message
  };
  const Case cases[] = {
      {providers::CouncilCadence::kUserTurn, 1},
      {providers::CouncilCadence::kPerIteration, 4},
      {providers::CouncilCadence::kEveryN, 2},  // every 2: the first and the third request
  };
  for (const auto& k : cases) {
    // The cases share one thread and one set of peers, so the count is reset before each turn.
    quick.clear_requests();
    // Three tool calls and a closing text make four speaker requests, the number the expected
    // counts are based on.
    for (int i = 0; i < 3; ++i) speaker.enqueue(FakeProvider::chat_tool_calls({{"c" + std::to_string(i), "echo", "{}"}}));
    speaker.enqueue(FakeProvider::chat_completion("Done."));
    auto out = run(request(k.cadence));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(quick.request_count(), k.asked) << static_cast<int>(k.cadence);
  }
  // However often a turn consults, it stores one record.
  int records = 0;
  for (const auto& m : cached_thread_messages(*chat, kThread))
    if (m.value("customType", "") == "quonvelli.moa") ++records;
  // Three turns ran with 1 + 4 + 2 = 7 consultations between them, yet the thread holds three
  // records.
  EXPECT_EQ(records, 3);
}

// Each consultation reads the request its round sends: the speaker's own messages of that
// round, less the reference text, give exactly the voice's transcript.
TEST_F(CouncilTurnTest, TheVoicesReadTheRequestTheRoundSends) {
  constexpr std::string_view kPng =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  // The result has two parts, the text and the picture. The checks at the end of the test follow
  // the two parts into the speaker's next request.
  tools.by_name["shot"] = [kPng](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
    co_return tools::ToolResult{R"({"window":"Fares"})", std::string(kPng)};
  };
  struct Case {
    const char* name;
    const char* tool;
    bool lost_call;  // the thread holds a tool call whose result was lost
    bool image_in_round;  // the round's own request carries the tool's picture after the results
  };
  // Both cases add to the same thread, so a stored lost call stays in the history of whatever runs
  // later; that case therefore comes last.
  const Case cases[] = {
      {"a tool's picture", "shot", false, true},
      {"a call whose result was lost", "echo", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    quick.clear_requests();
    speaker.clear_requests();
    if (k.lost_call) {
      // An assistant message with a call "gone" and no tool message to answer it, followed by a
      // new user message, as if the turn had broken off halfway.
      StoredMessage lost = StoredMessage::object();
      lost["role"] = "assistant";
      lost["content"] = "";
      lost["tool_calls"] = StoredMessage::array(
          {{{"id", "gone"}, {"type", "function"}, {"function", {{"name", "vanished_tool"}, {"arguments", "{}"}}}}});
      append_message(*chat, kThread, std::move(lost));
      StoredMessage again = StoredMessage::object();
      again["role"] = "user";
      again["content"] = "Try once more";
      append_message(*chat, kThread, std::move(again));
    }
    speaker.enqueue(FakeProvider::chat_tool_calls({{"c1", k.tool, "{}"}}));
    speaker.enqueue(FakeProvider::chat_completion("Done."));
    // Consulting on each iteration gives one voice request per speaker request, so asked[i] and
    // sent[i] belong to the same round.
    auto r = request(providers::CouncilCadence::kPerIteration);
    r.tools.push_back({{"name", "shot"}, {"description", "shot"}, {"input_schema", {{"type", "object"}}}});
    auto out = run(std::move(r));
    ASSERT_TRUE(out) << out.error().message;

    const auto asked = quick.requests();
    const auto sent = speaker.requests();
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_EQ(sent.size(), 2u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const OrderedJson body = OrderedJson::parse(sent[i].body);
      std::vector<OrderedJson> round(body["messages"].begin(), body["messages"].end());
      ASSERT_FALSE(round.empty());
      ASSERT_TRUE(round.back()["content"].get<std::string>().starts_with("[Mixture of Agents reference context]"));
      // The reference text was attached after the voices had read the round, so it has to come off
      // before the two can be compared.
      round.pop_back();
      const OrderedJson voice = OrderedJson::parse(asked[i].body);
      // The first message is the voice's own prompt; the transcript starts after it.
      std::vector<OrderedJson> read(voice["messages"].begin() + 1, voice["messages"].end());
      // The expected value comes from council_transcript itself. This checks that the voices were
      // given the right input, while the transcript rules have their own test above.
      EXPECT_EQ(OrderedJson(read), OrderedJson(council_transcript(round))) << "round " << i;
      // A voice gets text only, whatever the round's own request holds.
      for (const auto& m : read) {
        EXPECT_NE(m["role"], "tool");
        EXPECT_TRUE(m["content"].is_string()) << m.dump();
      }
      if (k.lost_call) {
        // Had the unanswered call reached the transcript, its name would show up in a "[called
        // tool: ...]" line.
        EXPECT_EQ(voice.dump().find("vanished_tool"), std::string::npos) << "round " << i;
      }
    }
    if (k.image_in_round) {
      // The speaker's second request: the tool message holds text, the picture follows it.
      const OrderedJson body = OrderedJson::parse(sent[1].body);
      const auto& m = body["messages"];
      // Starting at the size means that with no tool message found the check below fails before
      // m[tool + 1] is read. Otherwise the last tool message is the one used.
      std::size_t tool = m.size();
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i]["role"] == "tool") tool = i;
      }
      ASSERT_LT(tool + 1, m.size());
      EXPECT_EQ(m[tool].dump().find("image_url"), std::string::npos);
      EXPECT_EQ(m[tool + 1]["role"], "user");
      EXPECT_NE(m[tool + 1].dump().find("image_url"), std::string::npos) << m[tool + 1].dump();
    }
  }
}

TEST_F(CouncilTurnTest, AStopDuringTheConsultationEndsTheTurnWithoutARecord) {
  // The voice stalls for 30 seconds and the limit is raised to 60, so neither an answer nor a
  // timeout can end the consultation before the stop does.
  quick.set_handler([](const test::RecordedRequest&) {
    auto late = FakeProvider::chat_completion("late");
    late.stall_before_head = 30s;
    return late;
  });
  auto r = request();
  // The plan is shared, so the change is made on a copy that then takes its place.
  r.engine.council = [&] {
    auto plan = std::make_shared<providers::CouncilPlan>(*r.engine.council);
    plan->reference_timeout_secs = 60;
    return plan;
  }();
  // The handle is copied out before the request is moved into run(), as the stopper thread still
  // needs it afterwards.
  auto stop = r.stop;
  std::thread stopper([&] {
    // Waits until the voice has been asked, so the stop lands during the consultation. After about
    // ten seconds (1000 times 10 ms) it stops the turn anyway, so the test cannot hang on a
    // missing request.
    for (int i = 0; i < 1000 && quick.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    stop->request();
  });
  auto out = run(std::move(r));
  // Joined before any assertion that can return early, because destroying a thread that is still
  // joinable ends the process.
  stopper.join();
  // A stopped turn counts as a success with a fixed text, not as an error.
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, kStoppedByUser);
  EXPECT_EQ(speaker.request_count(), 0u);
  for (const auto& e : h.sink.named("moa-progress")) EXPECT_NE(e.payload["phase"], "aggregating");
  for (const auto& m : cached_thread_messages(*chat, kThread)) EXPECT_NE(m.value("customType", ""), "quonvelli.moa");
}

}  // namespace
}  // namespace qv::chat
