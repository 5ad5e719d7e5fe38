// Turn preparation against the scripted loopback provider: the stored message and its
// markers, the private direct reply streamed as chat-token events, the chat path's guards,
// the turn queue and its worker, memory excerpts and secret redaction.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <fstream>
#include <thread>

#include "app/background/tasks.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/module.h"
#include "app/chat/conversations.h"
#include "app/chat/excerpts.h"
#include "app/chat/ports.h"
#include "app/chat/prepare.h"
#include "app/chat/run_guard.h"
#include "app/chat/system_text.h"
#include "app/chat/tool_dispatch.h"
#include "app/chat/turn_engine.h"
#include "app/chat/turn_queue.h"
#include "app/companions/companions.h"
#include "app/core/base64.h"
#include "app/core/clock.h"
#include "app/extension/connectors.h"
#include "app/memory/fact_context.h"
#include "app/memory/fact_lines.h"
#include "app/memory/memory.h"
#include "app/providers/redact.h"
#include "app/settings/settings.h"
#include "app/shared_memory/shared_memory.h"
#include "app/extension/turn_observer.h"
#include "app/vault/module.h"
#include "app/vault/vault.h"
#include "tests/providers/helpers.h"
#include "tests/support/custom_companions.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using test::FakeProvider;

class PrepareTurn : public ::testing::Test {
 protected:
  test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
    ASSERT_TRUE(h.credentials.write("provider-anthropic", "sk-ant"));
    settings::Settings s = settings::default_settings();
    s.custom_base_url = peer.base_url() + "/v1";
    s.custom_model = "gpt-test";
    s.app_language = "en-US";
    shared = std::make_unique<settings::Shared>(s);
    app.runtime = &h.rt;
    app.companion_store = &companions_;
    app.events = &h.sink;
    app.shared = shared.get();
    app.chat = chat.get();
    app.abort = &abort;
    app.io = &h.io;
    app.turn.tools = &tools;
    app.turn.time = &instant_time;
    // The program's companion blocks, over no vault.
    ASSERT_TRUE(observers.add(vault::vault_grant_observer(nullptr, &h.rt)));
    ASSERT_TRUE(observers.add(voice_call_observer()));
    ASSERT_TRUE(observers.add(goal_observer()));
    app.turn.observers = &observers;
    chat->queue.clear();
  }
  void TearDown() override { chat->queue.clear(); }

  providers::ResolvedEngine openai() {
    return providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                     "gpt-test", std::nullopt, providers::kDialectOpenAi};
  }

  PrepareRequest request(std::string text) {
    PrepareRequest r;
    r.text = std::move(text);
    r.chat = chat.get();
    r.thread_key = "comp1:conversation";
    r.engine = openai();
    r.companion_prompt = "You are Comp.";
    r.companion_id = "comp1";
    return r;
  }

  std::vector<StoredMessage> stored() { return cached_thread_messages(*chat, "comp1:conversation"); }

  // The turns that reach the engines run `script` in their frame instead of the provider
  // rounds, so a test sees the request turn preparation made.
  using TurnScript = std::function<Task<TurnOutcome>(const TurnRequest&)>;
  class ScriptedTurns final : public TurnEngine {
   public:
    explicit ScriptedTurns(const TurnScript& script) : script_(script) {}
    std::string_view name() const override { return "the test's turns"; }
    bool runs(const providers::ResolvedEngine&) const override { return true; }
    Task<TurnOutcome> run(TurnFrame& frame) const override { co_return co_await script_(frame.request()); }

   private:
    const TurnScript& script_;
  };
  void answer_turns_with(TurnScript script) {
    turn_script = std::move(script);
    if (scripted_engines == nullptr) {
      scripted_engines = std::make_unique<TurnEngines>();
      ASSERT_TRUE(scripted_engines->add(std::make_unique<ScriptedTurns>(turn_script)));
    }
    app.turn.engines = scripted_engines.get();
  }

  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  std::unique_ptr<settings::Shared> shared;
  ChatAbort abort;
  ToolExecutors tools;
  companions::CompanionsStore companions_;
  extension::TurnObservers observers;
  TurnScript turn_script;
  std::unique_ptr<TurnEngines> scripted_engines;
  ChatApp app;
};

TEST_F(PrepareTurn, PrivateReplyStreamsChatTokensAndIsStoredPrivate) {
  peer.enqueue(FakeProvider::chat_stream({"Hel", "lo ", "there"}));
  auto r = request("  @secret question");
  r.private_turn = true;
  r.context = Json{{"kind", "file"}, {"name", "notes.txt"}, {"path", "/tmp/notes.txt"}};
  auto out = test::run(h.rt, prepare_turn(app, std::move(r)));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Hello there");
  EXPECT_TRUE(out->notes.empty());

  auto tokens = h.sink.named("chat-token");
  std::string streamed;
  for (const auto& e : tokens) {
    EXPECT_EQ(e.payload["requestId"], "chat");
    streamed += e.payload["text"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello there");

  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = msgs[0].begin(); it != msgs[0].end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected_keys = {"role",
                                            "content",
                                            "quonvelli_private",
                                            "quonvelli_shared_memory_allowed",
                                            "quonvelli_attachment_name",
                                            "quonvelli_attachment_path"};
  for (auto& k : expected_keys) EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  EXPECT_EQ(msgs[0]["quonvelli_private"], true);
  EXPECT_EQ(msgs[0]["quonvelli_shared_memory_allowed"], false);
  EXPECT_EQ(msgs[0]["quonvelli_attachment_name"], "notes.txt");
  EXPECT_FALSE(msgs[0].contains("quonvelli_gif"));
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["quonvelli_private"], true);

  // One request, without tools, with the system text first and no internal keys.
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 1u);
  Json body = Json::parse(sent[0].body);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().find("Callable local tools"), std::string::npos);
  // The attached file could not be read, so only its name comes before the message text.
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "File: notes.txt");
  EXPECT_EQ(body["messages"][1]["content"][1]["text"], "  @secret question");
  EXPECT_EQ(sent[0].body.find("quonvelli_"), std::string::npos);
}

TEST_F(PrepareTurn, AnAttachedPictureReachesTheProviderAsAContentPartInBothRequestForms) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "tiny picture";
  std::ofstream(dirs.root() / "shot.png", std::ios::binary) << png;
  const std::string png64 = base64_encode(png);
  providers::ResolvedEngine anthropic{"Anthropic-compatible", "custom", peer.base_url(), "provider-custom",
                                      "claude-test", std::nullopt, providers::kDialectAnthropic};
  struct Case {
    providers::ResolvedEngine engine;
    test::FakeReply reply;
    std::string image;  // the picture's part as sent
  } cases[] = {
      {openai(), FakeProvider::chat_completion("A tiny picture."),
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + png64 + R"("}})"},
      {anthropic, FakeProvider::anthropic_message("A tiny picture."),
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + png64 + R"("}})"},
  };
  int n = 0;
  for (auto& c : cases) {
    peer.clear_requests();
    peer.enqueue(c.reply);
    auto r = request("What is in it?");
    r.thread_key = "comp" + std::to_string(++n) + ":conversation";
    r.engine = c.engine;
    r.context = Json{{"kind", "file"}, {"name", "shot.png"}, {"path", (dirs.root() / "shot.png").string()}};
    auto out = test::run(h.rt, prepare_turn(app, std::move(r)));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, "A tiny picture.");
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    auto body = OrderedJson::parse(sent[0].body);
    // The person's message, ahead of the reminders the turn adds after it.
    const auto& messages = body["messages"];
    auto found = std::find_if(messages.begin(), messages.end(),
                              [](const OrderedJson& m) { return m["role"] == "user" && m["content"].is_array(); });
    ASSERT_NE(found, messages.end()) << sent[0].body.substr(0, 400);
    const OrderedJson& user = *found;
    ASSERT_EQ(user["content"].size(), 3u) << user.dump().substr(0, 400);
    EXPECT_EQ(user["content"][0].dump(), c.image);
    EXPECT_EQ(user["content"][1].dump(), R"({"type":"text","text":"File: shot.png"})");
    EXPECT_EQ(user["content"][2].dump(), R"({"type":"text","text":"What is in it?"})");
  }
}

TEST_F(PrepareTurn, FailedPrivateReplyLeavesNoUnansweredMessage) {
  peer.enqueue(FakeProvider::error(400, "bad request"));
  auto r = request("hello");
  r.private_turn = true;
  r.surface = TurnSurface::messaging;  // no streaming: one plain request
  auto out = test::run(h.rt, prepare_turn(app, std::move(r)));
  ASSERT_FALSE(out);
  EXPECT_TRUE(stored().empty());
  auto live = chat->store.live_messages("comp1:conversation");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
}

TEST_F(PrepareTurn, MissingKeyAndRefusedGifStoreNothing) {
  auto r = request("hi");
  r.engine.key_name = "provider-nokey";
  r.engine.provider = "nokey";
  auto no_key = test::run(h.rt, prepare_turn(app, std::move(r)));
  ASSERT_FALSE(no_key);
  auto gif = request("look");
  gif.context = Json{{"kind", "gif"}, {"url", "https://example.com/cat.gif"}, {"title", "cat"}};
  auto refused = test::run(h.rt, prepare_turn(app, std::move(gif)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This GIF address is not from GIPHY.");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(peer.request_count(), 0u);
}

// A companion's outside tools that cannot be gathered: a conversation's turn fails before
// anything is sent and leaves no unanswered message, while a background task runs on
// without them and says so in the log.
class UnreachableConnectors final : public extension::ConnectorSource {
 public:
  Task<Result<extension::GatheredConnectors>> gather(std::string) const override {
    co_return fail("The connector store could not be opened.");
  }
};

TEST_F(PrepareTurn, ConnectorsThatCannotBeGatheredFailAConversationButNotABackgroundTask) {
  UnreachableConnectors source;
  app.connectors = &source;
  const struct {
    const char* name;
    std::optional<std::string> task;
    bool runs;
  } cases[] = {{"conversation", std::nullopt, false}, {"background task", "task-7", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = peer.request_count();
    if (c.runs) peer.enqueue(FakeProvider::chat_completion("Done in the background."));
    auto r = request("Sum up my week.");
    r.connectors = true;
    r.background_task_id = c.task;
    r.surface = TurnSurface::messaging;
    auto out = test::run(h.rt, prepare_turn(app, std::move(r)));
    if (c.runs) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(peer.request_count(), sent + 1);
      ASSERT_FALSE(stored().empty());
      EXPECT_EQ(stored().back().value("content", std::string()), "Done in the background.");
      std::ifstream in(dirs.local() / "quonvelli.log");
      const std::string log((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(log.find("background task task-7 runs without connectors: The connector store could not be opened."),
                std::string::npos);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, "The connector store could not be opened.");
      EXPECT_EQ(peer.request_count(), sent);
      EXPECT_TRUE(stored().empty());
    }
  }
}

TEST_F(PrepareTurn, SharedMemoryFlagFollowsTheRequest) {
  struct Case {
    std::string text;
    bool private_turn;
    bool context;
    TurnSurface surface;
    bool allowed;
  };
  const Case cases[] = {
      {"", false, false, TurnSurface::desktop_chat, true},
      {"  @quon hi", false, false, TurnSurface::desktop_chat, false},
      {"\u00a0@quon hi", false, false, TurnSurface::desktop_chat, false},
      {"\u3000\n@quon hi", false, false, TurnSurface::desktop_chat, false},
      {"hi @quon", false, false, TurnSurface::voice_call, true},
      {"hi", true, false, TurnSurface::desktop_chat, false},
      {"hi", false, true, TurnSurface::desktop_chat, false},
      {"hi", false, false, TurnSurface::messaging, false},
      {"hi", false, false, TurnSurface::room, false},
  };
  for (const auto& c : cases) {
    auto r = request(c.text);
    r.private_turn = c.private_turn;
    if (c.context) r.context = Json{{"kind", "window"}, {"appName", "Editor"}};
    r.surface = c.surface;
    EXPECT_EQ(shared_memory_allowed(r), c.allowed) << c.text;
  }
  // Live-assist material makes the turn private whatever the request asks, so it recalls nothing.
  auto live = request("x");
  live.live_evidence = LiveAssistEvidence{"transcript", std::nullopt, std::nullopt};
  EXPECT_TRUE(turn_is_private(live));
  EXPECT_FALSE(shared_memory_allowed(live));
}

TEST_F(PrepareTurn, ChatSendChecksTheWindowAndTheRunningTurns) {
  ChatMessage m;
  m.companion_id = "quon";
  m.text = "hi";
  auto wrong = test::run(h.rt, chat_send_from("settings", app, m));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Only the island and the workspace can run a conversation.");
  {
    std::lock_guard lock(abort.run_mutex);
    abort.current_run = Json{{"companionId", "other"}, {"running", true}};
  }
  auto busy = test::run(h.rt, chat_send_from("island", app, m));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, std::string(kCompanionBusy));
  EXPECT_FALSE(abort.busy.load());
}

TEST_F(PrepareTurn, ChatPathRunsTheTurnAndReleasesItsGuards) {
  auto companions_db = companions_.lend();
  ASSERT_TRUE(companions_db) << companions_db.error().message;
  const std::string comp = qv::test::save_comp(companions_);
  ASSERT_FALSE(comp.empty());
  std::string seen_system;
  answer_turns_with([&](const TurnRequest& turn) -> Task<TurnOutcome> {
    seen_system = turn.system_text;
    EXPECT_TRUE(abort.busy.load());
    EXPECT_TRUE(any_turn_running(abort));
    co_return TurnReply{"Hi from Comp", {"note"}};
  });
  ChatMessage m;
  m.companion_id = comp;
  m.text = "hello";
  m.voice_language = "Português";
  auto reply = test::run(h.rt, chat_send_from("island", app, m));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["text"], "Hi from Comp");
  EXPECT_EQ((*reply)["progress"], OrderedJson::array({"note"}));
  EXPECT_NE(seen_system.find("You are Comp, a Quonvelli companion. Speak as yourself."), std::string::npos);
  EXPECT_NE(seen_system.find("the person is speaking Português"), std::string::npos);
  EXPECT_NE(seen_system.find("This surface supports only readable text."), std::string::npos);
  EXPECT_FALSE(abort.busy.load());
  EXPECT_FALSE(any_turn_running(abort));
  auto runs = h.sink.named("chat-run-changed");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].payload["running"], true);
  EXPECT_EQ(runs[1].payload["running"], false);
  EXPECT_TRUE(chat->turn_sessions.empty());

  // A second slot holder is refused with the busy sentence and changes nothing.
  abort.busy.store(true);
  auto refused = test::run(h.rt, answer_chat_message(app, m, abort));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, std::string(kCompanionBusy));
  EXPECT_TRUE(abort.busy.load());
  abort.busy.store(false);

  // A reply to a message that is gone ends the path before anything is stored.
  std::size_t before = cached_thread_messages(*chat, comp + ":conversation").size();
  ChatMessage replying = m;
  replying.reply_to = "msg-deleted";
  auto gone = test::run(h.rt, answer_chat_message(app, replying, abort));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The referenced message is no longer in this conversation.");
  EXPECT_EQ(cached_thread_messages(*chat, comp + ":conversation").size(), before);
  EXPECT_FALSE(abort.busy.load());
  EXPECT_TRUE(chat->turn_sessions.empty());

  // A shared vault item cannot be read while no vault exists: the path says so and ends.
  ChatMessage vaulted = m;
  vaulted.vault_grant = "grant-1";
  auto no_vault = test::run(h.rt, answer_chat_message(app, vaulted, abort));
  ASSERT_FALSE(no_vault);
  EXPECT_EQ(no_vault.error().message, std::string(vault::kVaultUnavailable));
  EXPECT_FALSE(abort.busy.load());
  EXPECT_FALSE(any_turn_running(abort));

  // The voice note needs a short name of letters.
  EXPECT_FALSE(voice_call_note(std::string(33, 'a')));
  EXPECT_FALSE(voice_call_note("en_US"));
  EXPECT_FALSE(voice_call_note("English 2"));
  EXPECT_TRUE(voice_call_note(" Português (Brasil) "));
}

// The program's memory block closes the companion's part: the saved preferences, then the
// excerpts of earlier talks; a message asking the meetings draws on neither.
TEST_F(PrepareTurn, TheCompanionsPartEndsWithWhatItRemembersUnlessTheMessageAsksTheMeetings) {
  const std::string comp = qv::test::save_comp(companions_);
  ASSERT_FALSE(comp.empty());
  ASSERT_TRUE(observers.add(memory_observer(*chat, *shared, &h.rt)));
  {
    Db& db = *chat->store.unguarded_connection();
    ASSERT_TRUE(db.run("INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) "
                       "VALUES (?1,'c7','Answers in short lines','preference',1,1,'active')",
                       comp));
    ASSERT_TRUE(db.run("INSERT INTO memory_excerpts(companion_id, provider, conversation_id, speaker, text, at) "
                       "VALUES (?1, 'custom', 'older', 'user', 'the lighthouse keeper paints boats', ?2)",
                       comp, static_cast<std::int64_t>(now_unix_ms()) - 86'400'000));
  }
  std::string seen_system;
  answer_turns_with([&](const TurnRequest& turn) -> Task<TurnOutcome> {
    seen_system = turn.system_text;
    co_return TurnReply{"Noted.", {}};
  });
  struct Case {
    const char* text;
    bool remembers;
  };
  const Case cases[] = {{"What does the lighthouse keeper paint?", true},
                        {"@meetings what does the lighthouse keeper paint?", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    ChatMessage m;
    m.companion_id = comp;
    m.text = k.text;
    // A meetings request is a private turn: one request to the provider, without the tools.
    if (!k.remembers) {
      peer.clear_requests();
      peer.enqueue(FakeProvider::chat_stream({"Noted."}));
    }
    auto reply = test::run(h.rt, answer_chat_message(app, m, abort));
    ASSERT_TRUE(reply) << reply.error().message;
    if (!k.remembers) {
      ASSERT_EQ(peer.requests().size(), 1u);
      seen_system = Json::parse(peer.requests().front().body)["messages"][0]["content"];
    }
    const std::size_t persona = seen_system.find("You are Comp, a Quonvelli companion.");
    const std::size_t facts = seen_system.find("\n\nThe user's saved preferences follow.");
    const std::size_t excerpts = seen_system.find("\n\nExcerpts from earlier conversations with this companion");
    ASSERT_NE(persona, std::string::npos);
    if (!k.remembers) {
      EXPECT_EQ(facts, std::string::npos);
      EXPECT_EQ(excerpts, std::string::npos);
      continue;
    }
    ASSERT_NE(facts, std::string::npos) << seen_system;
    ASSERT_NE(excerpts, std::string::npos) << seen_system;
    EXPECT_LT(persona, facts);
    EXPECT_LT(facts, excerpts);
    EXPECT_NE(seen_system.find("Answers in short lines"), std::string::npos);
    EXPECT_NE(seen_system.find("the person: the lighthouse keeper paints boats (conversation older)"), std::string::npos);
  }
}

// A coding-agent program runs its turn in one go: the conversation's open background tasks
// come with its system text, and a conversation without any adds nothing.
TEST_F(PrepareTurn, ACodingAgentTurnIsToldOfItsConversationsOpenBackgroundTasks) {
  background::TasksStore tasks;
  app.turn.tasks = &tasks;
  auto conversation = ensure_thread_conversation(*chat, "comp1:conversation");
  ASSERT_TRUE(conversation) << conversation.error().message;
  std::string seen_system;
  answer_turns_with([&](const TurnRequest& turn) -> Task<TurnOutcome> {
    seen_system = turn.system_text;
    co_return TurnReply{"Noted.", {}};
  });
  auto run_turn = [&](std::string text) {
    PrepareRequest r = request(std::move(text));
    r.engine = providers::ResolvedEngine{"Claude Code", "claude-code", "", "", "sonnet", std::nullopt,
                                         providers::kDialectAnthropic};
    auto out = test::run(h.rt, prepare_turn(app, std::move(r)));
    ASSERT_TRUE(out) << out.error().message;
  };
  run_turn("Anything running?");
  EXPECT_EQ(seen_system.find("Background tasks in this conversation."), std::string::npos) << seen_system;

  auto inserted = tasks.use([&](Db& db) -> Result<void> {
    return db.run(
        "INSERT INTO background_tasks(id,companion_id,parent_key,conversation_id,child_key,title,prompt,"
        "acknowledgment,agent,status,created_at,updated_at) VALUES "
        "('t1','comp1','comp1:conversation',?1,'k','Sort the photos','p','a','general','queued',1,1),"
        "('t2','comp1','comp1:conversation',?1,'k','Book the train','p','a','general','failed',2,2)",
        *conversation);
  });
  ASSERT_TRUE(inserted) << inserted.error().message;
  run_turn("Anything running now?");
  const std::string block =
      "\n\nBackground tasks in this conversation. Answer the user now, and use task_control when their message is "
      "about one of these. Do not start the same work again, and report a task's result only after it arrives:\n"
      "- t1 · queued · Sort the photos";
  EXPECT_TRUE(seen_system.ends_with(block)) << seen_system;
}

// The turn's capture (its excerpts) is in the memory store by the time chat_send answers,
// once: when it rides the turn's last trip to the blocking pool (on the provider rounds or on
// another installed engine), and when it takes a trip of its own (the turn's store work inline).
TEST_F(PrepareTurn, TheTurnsExcerptsAreStoredOnceByTheTimeItsReplyComes) {
  const std::string comp = qv::test::save_comp(companions_);
  ASSERT_FALSE(comp.empty());
  struct Case {
    const char* name;
    bool injected;  // a turn on an engine of the test's own
    bool pooled;    // the store's work on the blocking pool, as in the program
  };
  const Case cases[] = {{"the turn's work inline", false, false},
                        {"the turn's work on the pool", false, true},
                        {"a turn on an engine of the test's own", true, true}};
  // The capture hands each turn to skill learning once.
  struct CountedLessons final : SkillTurns {
    Result<std::optional<std::string>> references(std::string_view, std::string_view) const override {
      return std::optional<std::string>();
    }
    void learn(TurnLesson) const override { ++count; }
    mutable std::atomic<int> count{0};
  } skills;
  std::atomic<int>& lessons = skills.count;
  app.skills = &skills;
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    lessons = 0;
    const std::string asked = "Tell me about the lighthouse keeper who paints boats, case " + std::to_string(++n);
    const std::string answered = "The lighthouse keeper paints one boat each spring, case " + std::to_string(n);
    app.runtime = k.pooled ? &h.rt : nullptr;
    if (k.injected)
      answer_turns_with([&answered](const TurnRequest&) -> Task<TurnOutcome> { co_return TurnReply{answered, {}}; });
    else
      app.turn.engines = nullptr;
    peer.set_handler([&answered](const test::RecordedRequest& request) {
      return FakeProvider::chat_completion(test::is_quick_line_request(request) ? "-" : answered);
    });
    ChatMessage m;
    m.companion_id = comp;
    m.text = asked;
    auto reply = test::run(h.rt, chat_send_from("island", app, m));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["text"], answered);
    auto count = [&](const std::string& speaker, const std::string& text) {
      return chat->store.use([&](Db& db) -> Result<std::int64_t> {
        auto st = db.prepare("SELECT COUNT(*) FROM memory_excerpts WHERE companion_id=?1 AND speaker=?2 AND text=?3");
        if (!st) return std::move(st).error();
        st->bind_all(comp, speaker, text);
        auto row = st->step();
        if (!row) return std::move(row).error();
        return st->int64(0);
      });
    };
    EXPECT_EQ(count("user", asked).value_or(-1), 1);
    EXPECT_EQ(count("assistant", answered).value_or(-1), 1);
    EXPECT_EQ(lessons.load(), 1);
  }
  app.skills = nullptr;
}

TEST_F(PrepareTurn, ExchangeOpeningIsStoredAsPlainTextAndKeptFromProviders) {
  append_user_message(*chat, "comp1:conversation", "Ask Quon about the trip");
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["content"], "Ask Quon about the trip");
  EXPECT_EQ(msgs[0]["quonvelli_exchange_user"], true);
  EXPECT_TRUE(provider_messages_for_thread(*chat, "comp1:conversation").empty());
  companions::Companion c;
  c.id = "comp1";
  c.name = "Comp";
  EXPECT_EQ(test::run(h.rt, companion_prompt_with_memory(app, c, "trip")), companion_persona_prompt(c, true));
  ASSERT_TRUE(chat->store.unguarded_connection()->run(
      "INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) "
      "VALUES ('comp1','c9','Planning a trip to Porto','fact',1,1,'active')"));
  // The persona, then the fact the message touches.
  EXPECT_EQ(test::run(h.rt, companion_prompt_with_memory(app, c, "How is the trip going?")),
            companion_persona_prompt(c, true) + memory::memory_facts_context(chat->store, "comp1", "trip"));
  EXPECT_NE(memory::memory_facts_context(chat->store, "comp1", "trip").find("Planning a trip to Porto"), std::string::npos);
  EXPECT_EQ(companion_persona_prompt(c, true).find("The user's notes"), std::string::npos);
  c.notes = "Likes trains";
  EXPECT_NE(companion_persona_prompt(c, true).find("Likes trains"), std::string::npos);
  EXPECT_EQ(companion_persona_prompt(c, false).find("Likes trains"), std::string::npos);
}

TEST(PrepareQueue, AcceptedEntriesKeepTheNewestEightAndTheEventHidesInternalOnes) {
  TurnQueue queue;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    QueuedTurn t;
    t.companion_id = "c" + std::to_string(i);
    t.text = "m" + std::to_string(i);
    ids.push_back(queue.enqueue(t));
  }
  QueuedTurn waiting;
  waiting.companion_id = "w";
  queue.enqueue(waiting);
  QueuedTurn hidden;
  hidden.companion_id = "h";
  hidden.internal = true;
  queue.enqueue(hidden);
  for (const auto& id : ids) ASSERT_TRUE(queue.finish(id));
  auto entries = queue.entries();
  ASSERT_EQ(entries.size(), 10u);  // 8 accepted, the waiting one and the internal one
  EXPECT_EQ(entries[0].id, ids[2]);
  EXPECT_EQ(entries[7].id, ids[9]);
  EXPECT_FALSE(queue.finish("gone"));

  test::RecordedEventSink sink;
  emit_chat_queue_changed(queue, sink);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "chat-queue-changed");
  const Json list = events[0].payload["entries"];
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[8]["companionId"], "w");
  EXPECT_EQ(list[8]["state"], "queued");
  EXPECT_EQ(list[0]["state"], "accepted");
  EXPECT_TRUE(list[0]["code"].is_null());
  EXPECT_EQ(list[0].size(), 14u);
  queue.clear();
  QueuedTurn only;
  only.internal = true;
  queue.enqueue(only);
  test::RecordedEventSink quiet;
  emit_chat_queue_changed(queue, quiet);
  EXPECT_EQ(quiet.events()[0].payload["entries"], Json::array());
  queue.clear();
}

TEST(PrepareQueue, AWokenTurnCarriesOutsideContentFromTheMomentItIsInLine) {
  TurnQueue queue;
  QueuedTurn woken;
  woken.companion_id = "a";
  const std::string id = queue.enqueue(woken, true);
  QueuedTurn plain;
  plain.companion_id = "b";
  const std::string clean = queue.enqueue(plain);
  EXPECT_TRUE(queue.carries_outside_content(id));
  EXPECT_FALSE(queue.carries_outside_content(clean));
  EXPECT_FALSE(queue.running_turn_carries_outside_content("a"));  // still waiting
  ASSERT_TRUE(queue.take_ready({"b"}));
  EXPECT_TRUE(queue.running_turn_carries_outside_content("a"));
  EXPECT_FALSE(queue.running_turn_carries_outside_content("b"));
}

TEST(PrepareQueue, EntriesKeepTheirKeyOrderInTheEventAndTheList) {
  TurnQueue queue;
  QueuedTurn failed;
  failed.companion_id = "comp";
  failed.text = "Hello";
  failed.conversation_id = "conv";
  failed.context = Json{{"kind", "file"}, {"path", "/tmp/a.txt"}};
  failed.code = "QV-E0102";
  failed.message = "It failed.";
  failed.retryable = true;
  failed.state = QueuedTurnState::failed;
  const std::string id = queue.enqueue(failed);
  const std::string expected = R"({"id":")" + id +
                               R"(","companionId":"comp","conversationId":"conv","text":"Hello",)"
                               R"("context":{"kind":"file","path":"/tmp/a.txt"},"replyTo":null,"voiceLanguage":null,)"
                               R"("composedAtMs":0,"state":"failed","attempts":0,"code":"QV-E0102","retryable":true,)"
                               R"("message":"It failed.","internal":false})";
  test::RecordedEventSink sink;
  emit_chat_queue_changed(queue, sink);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].text, R"({"entries":[)" + expected + "]}");
  EXPECT_EQ(dump_json(queued_turn_list_json(queue)), "[" + expected + "]");
  queue.clear();
}

TEST(PrepareQueue, WaitingItemsRequeueTheirEntriesInOrder) {
  TurnQueue queue;
  ThreadRecords threads;
  QueuedTurn a;
  a.state = QueuedTurnState::steered;
  std::string ia = queue.enqueue(a);
  threads.put_waiting_text("comp", WaitingText{"missing", "x", 1});
  threads.put_waiting_text("comp", WaitingText{ia, "y", 2});
  auto items = threads.take_waiting_text("comp");
  ASSERT_TRUE(items);
  auto back = requeue_waiting_entries(queue, *items);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].state, QueuedTurnState::queued);
  EXPECT_FALSE(threads.take_waiting_text("comp"));
  EXPECT_FALSE(queue.remove_at(5));
  queue.clear();
}

TEST(PrepareQueue, CancelsFromManyThreadsEachRemoveTheirOwnEntry) {
  TurnQueue queue;
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      QueuedTurn e;
      e.companion_id = "c" + std::to_string(t);
      ids[t].push_back(queue.enqueue(e));
    }
  std::atomic<int> removed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (const auto& id : ids[t]) {
        auto gone = queue.remove_with_id(id);
        if (!gone) continue;
        ++removed;
        if (gone->id != id) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(removed.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(queue.entries().empty());
  EXPECT_FALSE(queue.remove_with_id(ids[0][0]));
}

TEST_F(PrepareTurn, QueuedTurnsRunInOrderAndTheQueueMovesOn) {
  TurnQueue& queue = chat->queue;
  const std::string comp = qv::test::save_comp(companions_);
  ASSERT_FALSE(comp.empty());
  std::mutex mu;
  std::vector<std::string> ran;
  answer_turns_with([&](const TurnRequest& turn) -> Task<TurnOutcome> {
    auto msgs = cached_thread_messages(*turn.chat, turn.thread_key);
    std::lock_guard lock(mu);
    ran.push_back(content_text(msgs.back()["content"]));
    co_return TurnReply{"ok", {}};
  });
  // A start with nothing in line leaves no pass behind holding the flag.
  start_turn_queue_worker_once(app);
  EXPECT_FALSE(queue.pass_running());
  for (std::string text : {"first", "second"}) {
    QueuedTurn t;
    t.companion_id = comp;
    t.text = text;
    queue.enqueue(t);
  }
  QueuedTurn gone;
  gone.companion_id = "companion-deleted";
  gone.text = "lost";
  std::string gone_id = queue.enqueue(gone);

  start_turn_queue_worker_once(app);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto settled = [&] {
    for (const auto& e : queue.entries())
      if (e.state != QueuedTurnState::accepted && e.state != QueuedTurnState::failed) return false;
    return !queue.pass_running();
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string states;
  for (const auto& e : queue.entries())
    states += e.text + "=" + std::string(queued_turn_state_text(e.state)) + "(" + e.message.value_or("") + ") ";
  ASSERT_TRUE(settled()) << states;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  }
  for (const auto& e : queue.entries()) {
    if (e.id == gone_id) {
      EXPECT_EQ(e.state, QueuedTurnState::failed);
      EXPECT_EQ(e.code, "QV-E0103");
      EXPECT_EQ(e.message, "Companion no longer exists.");
      EXPECT_FALSE(e.retryable);
    } else {
      EXPECT_EQ(e.state, QueuedTurnState::accepted);
    }
  }
  EXPECT_FALSE(h.sink.named("chat-queue-changed").empty());
  EXPECT_FALSE(abort.queue_held.load());
  EXPECT_TRUE(abort.queue_list.empty());
}

// A queued turn's context is read again by the record's own rules: one that does not read is
// dropped and the turn runs without an attachment.
TEST_F(PrepareTurn, AQueuedContextThatDoesNotReadIsDropped) {
  TurnQueue& queue = chat->queue;
  const std::string comp = qv::test::save_comp(companions_);
  ASSERT_FALSE(comp.empty());
  std::mutex mu;
  std::vector<OrderedJson> stored;
  answer_turns_with([&](const TurnRequest& turn) -> Task<TurnOutcome> {
    auto msgs = cached_thread_messages(*turn.chat, turn.thread_key);
    std::lock_guard lock(mu);
    stored.push_back(msgs.back());
    co_return TurnReply{"ok", {}};
  });
  struct Case {
    std::string text;
    Json context;
    bool attached;
  };
  const std::vector<Case> cases = {
      {"a file without its name", Json{{"kind", "file"}, {"path", "/tmp/notes.txt"}}, false},
      {"a window of the wrong type", Json{{"kind", "window"}, {"app_name", 7}, {"title", "notes"}}, false},
      {"a window", Json{{"kind", "window"}, {"app_name", "Editor"}, {"title", "notes"}, {"url", nullptr}}, true},
  };
  for (const auto& c : cases) {
    QueuedTurn t;
    t.companion_id = comp;
    t.text = c.text;
    t.context = c.context;
    queue.enqueue(t);
  }
  start_turn_queue_worker_once(app);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto settled = [&] {
    for (const auto& e : queue.entries())
      if (e.state != QueuedTurnState::accepted && e.state != QueuedTurnState::failed) return false;
    return !queue.pass_running();
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(settled());
  std::lock_guard lock(mu);
  ASSERT_EQ(stored.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string text = content_text(stored[i]["content"]);
    EXPECT_NE(text.find(cases[i].text), std::string::npos) << stored[i].dump();
    EXPECT_EQ(text.find("Context — App: Editor, Window: notes") != std::string::npos, cases[i].attached)
        << stored[i].dump();
    EXPECT_FALSE(stored[i].contains("quonvelli_attachment_path")) << stored[i].dump();
  }
}

TEST_F(PrepareTurn, QueuedTurnOutcomesAreClassified) {
  TurnQueue& queue = chat->queue;
  const std::string comp = qv::test::save_comp(companions_);
  ASSERT_FALSE(comp.empty());
  struct Case {
    std::string error;
    QueuedTurnState state;
    std::optional<std::string> code;
    bool retryable;
  };
  const Case cases[] = {
      {"Stopped by the user.", QueuedTurnState::failed, "QV-E0101", true},
      {"The provider is down.", QueuedTurnState::failed, "QV-E0102", true},
      {"", QueuedTurnState::queued, std::nullopt, false},  // the person's own chat holds the main slot
  };
  for (const auto& k : cases) {
    queue.clear();
    std::string error = k.error;
    answer_turns_with([error](const TurnRequest&) -> Task<TurnOutcome> { co_return fail(error); });
    QueuedTurn t;
    t.companion_id = comp;
    t.text = "go";
    std::string id = queue.enqueue(t);
    abort.busy.store(k.error.empty());
    start_turn_queue_worker_once(app);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto done = [&] {
      auto e = queue.entries();
      bool moved = !e.empty() && (e[0].state == QueuedTurnState::failed || k.state == QueuedTurnState::queued);
      std::lock_guard lock(abort.queue_mutex);
      return moved && abort.queue_list.empty() && !queue.pass_running() && !abort.queue_held.load() &&
             e[0].state != QueuedTurnState::sending;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    abort.busy.store(false);
    auto entries = queue.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, k.state) << k.error;
    EXPECT_EQ(entries[0].code, k.code) << k.error;
    EXPECT_EQ(entries[0].retryable, k.retryable) << k.error;
    if (k.code) {
      EXPECT_EQ(entries[0].message, k.error);
    }
  }
}

TEST_F(PrepareTurn, ExcerptsQuoteEveryTermAndSkipTheCurrentConversation) {
  {
    Db& db = *chat->store.unguarded_connection();
    const std::int64_t day = 86'400'000;
    const std::int64_t now = 1'700'000'000'000;
    struct Row {
      const char* conv;
      const char* speaker;
      const char* text;
      std::int64_t at;
    };
    const Row rows[] = {{"old1", "user", "I love NEAR(tea OR coffee) and tea", now - day},
                        {"old1", "comp1", "tea again", now - 2 * day},
                        {"old1", "user", "more tea", now - 3 * day},
                        {"old2", "user", "green tea", now - 400 * day},
                        {"current", "user", "tea right now", now}};
    for (const auto& r : rows)
      ASSERT_TRUE(db.run("INSERT INTO memory_excerpts(companion_id, provider, conversation_id, speaker, text, at) "
                         "VALUES ('comp1', 'comp1:conversation', ?1, ?2, ?3, ?4)",
                         r.conv, r.speaker, r.text, r.at));
  }
  chat->turn_sessions["comp1:conversation"] = "current";
  EXPECT_TRUE(memory_excerpts_exist(*chat, "comp1"));
  auto block = excerpts_block_now(*chat, "comp1:conversation", "comp1", "tea\" OR * NEAR(", "auto", std::nullopt,
                                  1'700'000'000'000);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->rfind("\n\nExcerpts from earlier conversations with this companion follow", 0), 0u);
  EXPECT_EQ(block->find("tea right now"), std::string::npos);
  std::size_t lines = std::count(block->begin(), block->end(), '\n') - 2;
  EXPECT_EQ(lines, 3u);  // two from old1 (its third is capped), one from old2
  EXPECT_NE(block->find(" (conversation old2)"), std::string::npos);
  EXPECT_NE(block->find("- [2023-11-13] the person: I love NEAR(tea OR coffee) and tea (conversation old1)"),
            std::string::npos)
      << *block;
  EXPECT_FALSE(excerpts_block_now(*chat, "comp1:conversation", "comp1", "tea", "off", std::nullopt, 1));
  EXPECT_FALSE(excerpts_block_now(*chat, "comp1:conversation", "comp1", "?!  ...", "auto", std::nullopt, 1));

  EXPECT_EQ(memory::fts_match_text(memory::fts_query_terms("tea\" OR * NEAR(x")), R"("tea" OR "near"*)");
}

// A unit vector along axis 0 with `similarity` there and the rest on axis 1, as the
// page's model stores it: its dot product with the axis-0 query is `similarity`.
std::vector<float> leaning(float similarity) {
  std::vector<float> v(384, 0.0f);
  v[0] = similarity;
  v[1] = std::sqrt(1.0f - similarity * similarity);
  return v;
}

std::vector<std::uint8_t> excerpt_blob(const std::vector<float>& v, std::size_t bytes = 1'536) {
  std::vector<std::uint8_t> out;
  for (float x : v) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  out.resize(bytes, 0);
  return out;
}

// The vector ranking beside the words: stored vectors of the page's model that are similar
// enough rank their excerpts, fused with the words' list by reciprocal rank, so a message
// with no words to search still finds what it means.
TEST_F(PrepareTurn, ExcerptsRankByTheSimilarityOfTheirVectorsBesideTheirWords) {
  const std::int64_t now = 1'700'000'000'000;
  const std::string model(shared_memory::kVectorModel);
  Db& db = *chat->store.unguarded_connection();
  struct Row {
    int id;
    const char* conv;
    const char* text;
    float similarity;
    std::size_t bytes;
    const char* model;
  };
  const Row rows[] = {
      {1, "a", "the harbour at dawn", 0.90f, 1'536, nullptr},
      {2, "b", "a quiet morning by the boats", 0.35f, 1'536, nullptr},
      {3, "c", "kept at exactly the edge minus", 0.349f, 1'536, nullptr},
      {4, "d", "a blob one byte short", 0.99f, 1'535, nullptr},
      {5, "e", "a blob one byte long", 0.99f, 1'537, nullptr},
      {6, "f", "another model's vector", 0.99f, 1'536, "other-model"},
      {7, "current", "the conversation on screen", 0.99f, 1'536, nullptr},
      {8, "g", "lighthouse keeper", 0.0f, 0, nullptr},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(db.run("INSERT INTO memory_excerpts(id, companion_id, provider, conversation_id, speaker, text, at) "
                       "VALUES (?1, 'comp1', 'comp1:conversation', ?2, 'user', ?3, ?4)",
                       r.id, r.conv, r.text, now - 86'400'000));
    if (r.bytes == 0) continue;
    ASSERT_TRUE(db.run("INSERT INTO memory_excerpt_vectors(id, model, vector) VALUES (?1, ?2, ?3)", r.id,
                       r.model ? std::string(r.model) : model, excerpt_blob(leaning(r.similarity), r.bytes)));
  }
  chat->turn_sessions["comp1:conversation"] = "current";
  const std::vector<float> query = leaning(1.0f);
  auto lines_of = [](const std::optional<std::string>& block) {
    std::vector<std::string> out;
    if (!block) return out;
    std::string_view rest(*block);
    rest.remove_prefix(rest.find(":\n- ") + 2);
    for (std::size_t at; !rest.empty(); rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1)) {
      at = rest.find('\n');
      out.emplace_back(rest.substr(0, at));
    }
    return out;
  };
  auto line = [](const char* text, const char* conv) {
    return fmt::format("- [2023-11-13] the person: {} (conversation {})", text, conv);
  };

  struct Case {
    const char* what;
    const char* text;
    std::optional<std::vector<float>> vector;
    std::vector<std::string> lines;
  };
  std::vector<float> too_short(383, 0.0f);
  std::vector<float> not_finite = query;
  not_finite[5] = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"no terms, a vector", "what do you know?", query,
       {line("the harbour at dawn", "a"), line("a quiet morning by the boats", "b")}},
      {"no terms, no vector", "what do you know?", std::nullopt, {}},
      {"no terms, a vector of 383 values", "what do you know?", too_short, {}},
      {"no terms, a vector that is not finite", "what do you know?", not_finite, {}},
      {"words alone", "the lighthouse keeper?", std::nullopt, {line("lighthouse keeper", "g")}},
      // "boats" is first in the words' list and second among the vectors: 1/61 + 1/62 beats
      // the harbour's 1/61.
      {"words and vectors", "boats", query,
       {line("a quiet morning by the boats", "b"), line("the harbour at dawn", "a")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lines_of(excerpts_block_now(*chat, "comp1:conversation", "comp1", c.text, "auto", c.vector, now)),
              c.lines);
  }
  EXPECT_FALSE(excerpts_block_now(*chat, "comp1:conversation", "comp1", "what do you know?", "off", query, now));
}

TEST(PrepareRedaction, SecretsAreReplacedOnATable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"key -----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY----- end",
       "key [redacted private key] end"},
      {"(me@example.com), hi", "([redacted]), hi"},
      {"@handle stays", "@handle stays"},
      {"eyJhbGci.eyJzdWIi.sig", "[redacted]"},
      {"eyJa.b.c.d", "eyJa.b.c.d"},
      {"POSTGRES://u:p@host/db", "[redacted]"},
      {"postgres://host/db", "postgres://host/db"},
      {"call 555-123-4567 now", "call [redacted] now"},
      {"5551234567", "5551234567"},
      {"12-34", "12-34"},
      {"token ghp_abcdef123", "token [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(providers::redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::chat
