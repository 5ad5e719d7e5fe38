// The reply-ready check-in against a real memory.db and checkins.db in a temporary data
// folder, on a clock the test sets: how long the reply took, whether its conversation is on
// screen, private conversations and repeats.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/checkins/reply_ready.h"
#include "app/checkins/store.h"
#include "app/core/paths.h"
#include "app/memory/chat_store.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::checkins {
namespace {

// The default start of a turn in milliseconds; the tests set later starts and the clock as offsets
// from it.
constexpr std::int64_t kStart = 1'797'328'800'000;
const std::string kThread = "ada:conversation";

class ReplyReady : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<chat::Chat>(std::move(*db));
    // The settings are copied, changed and stored back whole. The chosen companion must be the one
    // `reply` uses by default, or its replies would be ignored.
    settings::Settings s = shared.settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = "ada";
    shared.store(std::move(s));
    // The clock reads the member at each call, so assigning `now` is all it takes to move time.
    services.clock.now_ms = [this] { return static_cast<std::uint64_t>(now); };
    auto conversation = chat::ensure_thread_conversation(*chat, kThread);
    ASSERT_TRUE(conversation) << conversation.error().message;
    conversation_id = *conversation;
    // Every test starts with one stored message that is not private.
    say("user", "Please write the quarterly summary", false);
  }

  void say(std::string role, std::string text, bool is_private) {
    chat::StoredMessage m = chat::StoredMessage::object();
    m["role"] = std::move(role);
    m["content"] = std::move(text);
    // The key is added only for private messages; ordinary ones do not carry it at all.
    if (is_private) m["quonvelli_private"] = true;
    chat::append_message(*chat, kThread, std::move(m));
  }

  // Finishes a turn that began at `started` and took `took` milliseconds. The start identifies the
  // turn, so two calls with the default start count as the same turn, and a test that wants
  // another one must pass a different start.
  void reply(std::optional<std::string> text, std::int64_t took, std::string companion = "ada",
             std::int64_t started = kStart) {
    // The clock has to be set before the call, since the length of the reply is measured from
    // `started` to now.
    now = started + took;
    checkin_reply_ready(services, shared, *chat, companion, kThread, "Please write the quarterly summary", text,
                        started);
  }

  std::string log() {
    std::ifstream in(local_app_dir() / "quonvelli.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  struct Row {
    std::string source_id, title, conversation;
  };
  // Opens the store afresh and returns the notes in the order they were inserted. A failing step
  // ends the loop just as the last row does.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto db = services.store.open();
    auto st = db->prepare("SELECT source_id,title,conversation_id FROM checkins WHERE source='reply_ready' ORDER BY id");
    while (st->step().value_or(false)) out.push_back({st->text(0), st->text(1), st->text(2)});
    return out;
  }

  // First among the members, so the temporary folders are there before the others are built and go
  // after them.
  test::TempAppDirs dirs;
  settings::Shared shared;
  std::unique_ptr<chat::Chat> chat;
  CheckinServices services;
  std::string conversation_id;
  std::int64_t now = kStart;
};

TEST_F(ReplyReady, ALongReplyOffScreenRaisesOneNotePerTurn) {
  // Exactly 20,000 ms is already long enough; the next test shows that 19,999 is not.
  reply("Here is the summary you asked for. It covers all four regions.", 20'000);
  auto raised = rows();
  ASSERT_EQ(raised.size(), 1u);
  // The conversation id and the start of the turn together form the key that keeps a turn from
  // raising twice.
  EXPECT_EQ(raised[0].source_id, conversation_id + ":" + std::to_string(kStart));
  EXPECT_EQ(raised[0].title, "Here is the summary you asked for");
  EXPECT_EQ(raised[0].conversation, conversation_id);
  EXPECT_NE(log().find("check-in: reply_ready raised=true"), std::string::npos);

  // The finish time and length differ from the first call, but neither is part of the key.
  reply("Here is the summary you asked for. It covers all four regions.", 25'000);  // the same turn again
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_NE(log().find("check-in: reply_ready raised=false"), std::string::npos);

  reply(std::nullopt, 30'000, "ada", kStart + 60'000);  // the next turn, without text
  raised = rows();
  ASSERT_EQ(raised.size(), 2u);
  // A reply without text takes its title from the person's question.
  EXPECT_EQ(raised[1].title, "Please write the quarterly summary");
}

TEST_F(ReplyReady, QuickRepliesOtherCompanionsAndCheckInsOffRaiseNothing) {
  // One millisecond short of the limit. The log gives whole seconds rounded down, hence 19s.
  reply("A quick answer that is long enough.", 19'999);
  EXPECT_NE(log().find("check-in: reply took 19s, too short to raise"), std::string::npos);
  EXPECT_TRUE(rows().empty());

  // The log is compared as a whole, which shows that both of the following calls stop before
  // anything is written, unlike the reply that was too short.
  const auto before = log();
  reply("Another companion answered slowly.", 60'000, "bob");
  settings::Settings s = shared.settings();
  s.checkins.enabled = false;
  shared.store(s);
  reply("Check-ins are off for this reply.", 60'000);
  EXPECT_EQ(log(), before);  // not even a log line
  EXPECT_TRUE(rows().empty());
}

// The workspace is in front while the test's flag says so.
class ReplyWorkspaceFront final : public WorkspaceFront {
 public:
  // Keeps a pointer to the test's flag, not a copy, so the answer changes when the test flips it
  // after handing this object over. The flag must outlive the last question.
  explicit ReplyWorkspaceFront(const bool& in_front) : in_front_(&in_front) {}
  bool workspace_in_front() const override { return *in_front_; }

 private:
  const bool* in_front_;
};

TEST_F(ReplyReady, TheConversationOnScreenRaisesNothing) {
  bool in_front = true;
  services.front = std::make_shared<ReplyWorkspaceFront>(in_front);
  // A reply is held back only if both hold: the workspace is in front and the thread it last
  // reported is the reply's own. The two later parts of the test break one condition each.
  services.on_screen.report("workspace", kThread);
  reply("The workspace shows this conversation right now.", 20'000);
  EXPECT_NE(log().find("check-in: reply finished with its conversation on screen"), std::string::npos);
  EXPECT_TRUE(rows().empty());

  in_front = false;  // another window in front
  reply("The workspace shows this conversation right now.", 20'000, "ada", kStart + 1);
  EXPECT_EQ(rows().size(), 1u);

  in_front = true;
  services.on_screen.report("workspace", "bob:conversation");  // the workspace shows another thread
  // The start differs from the previous call's; with the same one the note would be dropped as a
  // repeat and the count would stay at 1.
  reply("The workspace shows another conversation now.", 20'000, "ada", kStart + 2);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ReplyReady, PrivateOrUnreadableConversationsRaiseNothing) {
  // The conversation's first message is not private, so one private message among others is enough
  // to bar it. The reply itself is long enough to raise a note.
  say("user", "[private] my bank details", true);
  reply("Here is what I found about the account.", 20'000);
  EXPECT_NE(log().find("check-in: reply_ready raised=false"), std::string::npos);
  EXPECT_TRUE(rows().empty());

  // A chat without a store cannot be checked, and what cannot be checked counts as private. The
  // same goes for a conversation id that is not found.
  chat::Chat closed(std::nullopt);
  EXPECT_TRUE(conversation_has_private_messages(closed, kThread, conversation_id));
  EXPECT_TRUE(conversation_has_private_messages(*chat, kThread, "no-such-conversation"));
}

TEST_F(ReplyReady, TheTurnObserverRaisesForThePersonsOwnChatAndCallsUnlessStopped) {
  auto observer = reply_ready_observer(services, shared, *chat);
  struct Case {
    const char* name;
    extension::TurnSurface surface;
    bool stopped;
    bool raised;
    bool private_turn = false;
    bool goal_internal = false;
  };
  // The rows that leave out the last two values get false for both. The sixth sets private_turn,
  // the seventh passes false there to reach goal_internal.
  const Case cases[] = {
      {"the desktop chat", extension::TurnSurface::desktop_chat, false, true},
      {"a voice call", extension::TurnSurface::voice_call, false, true},
      {"a stopped turn", extension::TurnSurface::desktop_chat, true, false},
      {"a channel chat", extension::TurnSurface::messaging, false, false},
      {"a room", extension::TurnSurface::room, false, false},
      {"a private turn or a meetings request", extension::TurnSurface::desktop_chat, false, false, true},
      {"a goal's own turn", extension::TurnSurface::desktop_chat, false, false, false, true},
  };
  // Notes pile up across the cases, so the expected count runs along with them: 1 after the
  // desktop chat, 2 after the voice call, and 2 from then on.
  std::size_t expected = 0;
  std::int64_t started = kStart;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts lie a minute apart so that no case repeats an earlier turn, and every reply takes 20
    // seconds, so neither rule can explain a missing note.
    started += 60'000;
    now = started + 20'000;
    extension::ReplyEnd end{"ada", kThread, "Please write the quarterly summary", "The summary is ready.", started,
                            c.surface, c.stopped};
    end.private_turn = c.private_turn;
    end.goal_internal = c.goal_internal;
    // Each case gets a new context, because one that has run out of work stays stopped until it is
    // restarted. After run() returns the coroutine has ended, and get() only passes on an
    // exception.
    asio::io_context io;
    auto done = asio::co_spawn(io, observer->on_reply(end), asio::use_future);
    io.run();
    done.get();
    if (c.raised) ++expected;
    EXPECT_EQ(rows().size(), expected);
  }
}

}  // namespace
}  // namespace qv::checkins
