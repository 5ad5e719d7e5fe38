// First lines: a late line is stored only while its run is going, and the turn loop keeps
// the set of going runs (a run's id leaves it when the turn ends).

#include <gtest/gtest.h>

#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/first_lines.h"
#include "app/chat/turn_loop.h"
#include "app/memory/memory.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using test::FakeProvider;

// test::run is handed a task with a value here, so a void task is wrapped in one that returns
// true. The task goes in as a parameter, not a capture, so the wrapping coroutine's own frame owns
// it until it finishes.
void run_void(AsyncRuntime& rt, Task<void> task) {
  (void)test::run(rt, [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

class FirstLines : public ::testing::Test {
 protected:
  test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  // The services hold plain pointers into this fixture, so nothing started with them may outlive
  // the test. first_lines is not set here: the tests use the one TurnServices comes with, and
  // reach its set of going runs through the same pointer the turn loop is given.
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.time = &instant_time;
  }

  // Stands in for the writer of a late line: the task it makes yields the given line at once, or
  // nothing. The coroutine reads the line from the lambda's captured copy, so the returned
  // function must stay alive until its task has finished.
  std::function<Task<std::optional<std::string>>()> writes(std::optional<std::string> line) {
    return [line]() -> Task<std::optional<std::string>> { co_return line; };
  }

  // Declared ahead of the harness and the chat, so the directories are made before them and go
  // away after them.
  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  TurnServices services;
  ToolExecutors tools;
  const std::string thread = "comp1:conversation";
};

// Both conditions are needed: the run is still in the set and the writer came back with a line.
// Each of the two failing cases breaks just one of them.
TEST_F(FirstLines, ALateLineIsStoredOnlyWhileItsRunGoes) {
  struct Case {
    bool run_going;
    std::optional<std::string> line;
    bool stored;
  };
  const Case cases[] = {{true, "Looking into it now.", true}, {false, "Looking into it now.", false}, {true, std::nullopt, false}};
  int n = 0;
  for (const auto& k : cases) {
    // Each case has its own run id (run-late-0 to run-late-2), so a run left in the set by one
    // case could not let the next one's line through.
    const std::string run = "run-late-" + std::to_string(n++);
    // A fresh state with no first line replaces the last case's. Without it the line stored by the
    // first case would still be there when the later ones expect none.
    chat->thread_states.put(thread, ThreadState{run, "opening-" + thread, std::nullopt});
    if (k.run_going) services.first_lines->runs.add(run);
    // The cases share one thread, so the count is taken anew each time: it goes from 0 to 1 in the
    // first case and stays 1 in the other two.
    const auto before = cached_thread_messages(*chat, thread).size();
    run_void(h.rt, write_late_first_line(*chat, &h.sink, services.first_lines, thread, run, writes(k.line)));
    auto messages = cached_thread_messages(*chat, thread);
    ASSERT_EQ(messages.size(), before + (k.stored ? 1 : 0)) << run;
    if (k.stored) {
      EXPECT_EQ(messages.back()["content"], *k.line);
      EXPECT_EQ(messages.back()["quonvelli_ack"], true);
      EXPECT_EQ(messages.back()["quonvelli_run_id"], run);
      // Storing the message also records the line in the thread's state, which is how later code
      // can tell that a first line was already said.
      EXPECT_EQ(chat->thread_states.find(thread)->first_line, k.line);
    } else {
      EXPECT_FALSE(chat->thread_states.find(thread)->first_line);
    }
    services.first_lines->runs.remove(run);
  }
  // One event for three cases: a dropped line must not tell the windows that the history changed.
  EXPECT_EQ(h.sink.named("chat-history-changed").size(), 1u);
}

TEST_F(FirstLines, ATurnsRunGoesWhileItRunsAndIsGoneWhenItEnds) {
  std::string seen_run;
  bool going_during = false;
  // The run id is made inside the turn, so the tool is the place to catch it. It looks in the set
  // while the turn is waiting on it, which proves the id was added before the tools run.
  tools.by_name["probe"] = [&](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    seen_run = call.run_id;
    going_during = services.first_lines->runs.contains(call.run_id);
    co_return tools::ToolResult{R"({"ok":true})", {}};
  };
  // Answers are handed out in order: the first round calls the probe, the second ends the turn.
  peer.enqueue(FakeProvider::chat_tool_calls({{"p1", "probe", "{}"}}));
  peer.enqueue(FakeProvider::chat_completion("Done."));
  TurnRequest r;
  r.chat = chat.get();
  r.thread_key = thread;
  r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                       "gpt-test", std::nullopt, providers::kDialectOpenAi};
  r.api_key = "sk-test";
  r.system_text = "You are a companion.";
  r.companion_id = "comp1";
  r.tools.push_back({{"name", "probe"}, {"input_schema", {{"type", "object"}}}});
  auto out = test::run(h.rt, run_chat_turn(services, std::move(r)));
  ASSERT_TRUE(out) << out.error().message;
  // If the probe never ran, the id would be empty and the check that it has left the set would
  // pass without proving anything.
  ASSERT_FALSE(seen_run.empty());
  EXPECT_TRUE(going_during);
  EXPECT_FALSE(services.first_lines->runs.contains(seen_run));
  // So a line written for that run now is dropped.
  const auto before = cached_thread_messages(*chat, thread).size();
  run_void(h.rt, write_late_first_line(*chat, &h.sink, services.first_lines, thread, seen_run, writes("On it.")));
  EXPECT_EQ(cached_thread_messages(*chat, thread).size(), before);
}

// A turn of a live chat thread says its first line once, before its tools run: the line the
// model wrote beside its calls when it is one clean line, else a line written for it.
TEST_F(FirstLines, ALiveChatTurnSaysItsFirstLineBeforeItsTools) {
  constexpr std::string_view kWritten = "Looking up the Porto timetable now.";
  struct Case {
    std::string name;
    std::string offered;                    // the text beside the tool call
    std::optional<std::string> heard;       // a first line said before this turn
    std::optional<std::string> said;        // the acknowledgment stored by the turn
    bool written;                           // a step line was asked of the model
  };
  const Case cases[] = {
      {"offered", "Checking the timetable now.", std::nullopt, "Checking the timetable now.", false},
      {"dash", "Checking \u2014 one moment", std::nullopt, "Checking, one moment", false},
      {"two lines", "Checking.\nThen more.", std::nullopt, std::string(kWritten), true},
      {"none offered", "", std::nullopt, std::string(kWritten), true},
      {"already heard", "Checking the timetable now.", "On it.", std::nullopt, false},
  };
  // The turn gets its key in the request below; the stored one is for the separate call that
  // writes a line.
  ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A thread of its own for each case keeps the acknowledgments and tool messages counted below
    // from mixing.
    const std::string key = "comp-" + k.name + ":conversation";
    StoredMessage user = StoredMessage::object();
    user["role"] = "user";
    user["content"] = "When is the next train to Porto?";
    append_message(*chat, key, std::move(user));
    // The state must be in place before the turn starts: it marks the thread as live and carries a
    // line heard earlier, if there is one.
    chat->thread_states.put(key, ThreadState{"run-live", "opening-" + key, k.heard});
    // The tool waits (at most 10 s) for the written line, so the run is still going when
    // it comes.
    tools.by_name["lookup"] = [&, key](const tools::ToolCallInput&) -> Task<tools::ToolResult> {
      // This timer waits in real time; the instant sleeps are given only to the services. The loop
      // gives up after 1000 waits of 10 ms, so a line that never comes fails the checks below
      // instead of hanging the test.
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000; ++i) {
        auto state = chat->thread_states.find(key);
        // Cases that expect no written line leave at once, otherwise they would sit out the full
        // wait.
        if (!k.written || (state && state->first_line)) break;
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return tools::ToolResult{R"({"ok":true})", {}};
    };
    std::atomic<int> step_lines{0};
    int turn_calls = 0;
    // Two kinds of call reach the provider. The one that asks for a line is known by its prompt
    // and counted apart, so it can't take the place of the turn's first answer, whichever of them
    // arrives first.
    peer.set_handler([&](const test::RecordedRequest& r) {
      if (r.body.find("You write the one line a companion sends") != std::string::npos) {
        ++step_lines;
        return FakeProvider::chat_completion(std::string(kWritten));
      }
      if (turn_calls++ == 0) {
        return FakeProvider::chat_tool_calls({{"l1", "lookup", "{}"}}, k.offered);
      }
      return FakeProvider::chat_completion("The next one leaves at 14:05.");
    });
    TurnRequest r;
    r.chat = chat.get();
    r.thread_key = key;
    r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                         "gpt-test", std::nullopt, providers::kDialectOpenAi};
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    r.tools.push_back({{"name", "lookup"}, {"input_schema", {{"type", "object"}}}});
    auto out = test::run(h.rt, run_chat_turn(services, std::move(r)));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, "The next one leaves at 14:05.");
    // An offered line that fits, or one already heard, must cost no extra model call; otherwise
    // exactly one is made.
    EXPECT_EQ(step_lines.load(), k.written ? 1 : 0);

    auto messages = cached_thread_messages(*chat, key);
    std::vector<std::string> acks;
    // ack_at ends on the last acknowledgment and tool_at stays on the first tool message, so the
    // comparison below is the strictest one: every acknowledgment comes before any tool result.
    std::optional<std::size_t> ack_at, tool_at;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].value("quonvelli_ack", false)) {
        acks.push_back(messages[i]["content"]);
        ack_at = i;
        EXPECT_FALSE(messages[i]["quonvelli_run_id"].get<std::string>().empty());
      }
      if (messages[i].value("role", std::string()) == "tool" && !tool_at) tool_at = i;
    }
    if (k.said) {
      EXPECT_EQ(acks, std::vector<std::string>{*k.said});
      EXPECT_EQ(chat->thread_states.find(key)->first_line, k.said);
      // The order is checked only for an offered line, which is there before the tool starts. A
      // written one arrives while the tool is already running.
      if (!k.written) {
        ASSERT_TRUE(ack_at && tool_at);
        EXPECT_LT(*ack_at, *tool_at);
      }
    } else {
      EXPECT_TRUE(acks.empty());
      // The state keeps what was heard before: "On it." is neither cleared nor replaced by the
      // offered text.
      EXPECT_EQ(chat->thread_states.find(key)->first_line, k.heard);
    }
    chat->thread_states.remove(key);
  }
}

}  // namespace
}  // namespace qv::chat
