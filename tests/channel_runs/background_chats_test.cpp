// The chat a background run's approval belongs to, as the program finds it: the run's
// lineage names its background task, whose origin says which channel chat handed it over;
// a run without such a link falls back to a running task of its conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/approvals/turn_notes.h"
#include "app/background/registries.h"
#include "app/background/tasks.h"
#include "app/chat/thread_access.h"
#include "app/core/sqlite.h"
#include "app/channel_runs/background_chats.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/memory/memory.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::channel_runs {
namespace {

using Chat = std::optional<std::pair<std::string, std::string>>;
using Kind = background::RunOrigin::Kind;

// For a channel, place is the connection and extra is the chat. For a room, extra holds something
// else, so the kind has to be checked before extra is read as a chat.
background::RunOrigin origin(Kind kind, std::string place, std::optional<std::string> chat) {
  background::RunOrigin o;
  o.kind = kind;
  o.place = std::move(place);
  o.extra = std::move(chat);
  return o;
}

// All tasks made here share one parent_key that names conn-1 and chat-1, even the room's. The
// expected answers differ all the same, which shows that the chat comes from the origin and not
// from the key. The child key adds the id, as in
// "quon:custom:channel:conn-1:chat-1#parallel:task-chan".
background::BackgroundTask task(std::string id, std::string conversation) {
  background::BackgroundTask t;
  t.id = std::move(id);
  t.companion_id = "quon";
  t.parent_key = "quon:custom:channel:conn-1:chat-1";
  t.conversation_id = std::move(conversation);
  t.child_key = t.parent_key + "#parallel:" + t.id;
  t.title = "Book the table";
  t.prompt = "Book the table";
  // The search by conversation looks for running tasks, so the unlinked cases need this status.
  t.status = "running";
  return t;
}

// Two lookups in a strict order. If the run's lineage leads to a task, that task's origin settles
// the answer, even when the answer is no chat; only a run without such a link is looked up by its
// conversation. Hence run-3 in conv-a gives nothing, although conv-a's own task belongs to chat-1.
TEST(ChannelBackgroundApprovals, TheRunsOwnTaskDecidesElseARunningTaskOfTheConversation) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  for (const auto& t : {task("task-chan", "conv-a"), task("task-room", "conv-b"), task("task-nochat", "conv-c")})
    ASSERT_TRUE(tasks.use([&](Db& db) { return background::insert_background_task(db, t); }).ok()) << t.id;

  background::RunOrigins origins;
  // Task ids here match the rows stored above: the search by conversation finds a row first and
  // then needs its origin.
  origins.put("task-chan", origin(Kind::channel, "conn-1", "chat-1"));
  origins.put("task-room", origin(Kind::room, "room-1", "the thread's message"));
  origins.put("task-nochat", origin(Kind::channel, "conn-1", std::nullopt));

  chat::ThreadRecords runs;
  // A task appears in the lineage as "background-" plus its id, so this parent stands for
  // task-chan.
  runs.record_run_parent("run-1", "background-task-chan", 1);
  // A link in two steps: run-2 leads to run-2-parent and from there to the task, so looking at the
  // direct parent alone would miss it.
  runs.record_run_parent("run-2", "run-2-parent", 1);
  runs.record_run_parent("run-2-parent", "background-task-chan", 1);
  runs.record_run_parent("run-3", "background-task-room", 1);
  // task-gone has neither a row nor an origin. Its run still counts as linked and must not borrow
  // the chat of another task in the conversation.
  runs.record_run_parent("run-4", "background-task-gone", 1);

  const Chat chat1 = std::pair{std::string("conn-1"), std::string("chat-1")};
  const struct {
    const char* name;
    std::string conversation, run;
    Chat want;
  } cases[] = {
      {"the run of a chat's task", "conv-z", "run-1", chat1},
      {"a run started by that run", "conv-z", "run-2", chat1},
      {"the run of a room's task, even in the chat task's conversation", "conv-a", "run-3", std::nullopt},
      {"the run of a task that ended", "conv-a", "run-4", std::nullopt},
      {"an unlinked run in the chat task's conversation", "conv-a", "run-9", chat1},
      {"an unlinked run without a run id", "conv-a", "", chat1},
      {"an unlinked run in the room task's conversation", "conv-b", "run-9", std::nullopt},
      {"a channel origin without a chat", "conv-c", "run-9", std::nullopt},
      {"neither", "", "", std::nullopt},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(background_run_channel_chat(runs, origins, &tasks, tc.conversation, tc.run), tc.want) << tc.name;
  // The same input gives chat-1 with the store, as the table shows; a null store skips the search
  // and is no error.
  EXPECT_EQ(background_run_channel_chat(runs, origins, nullptr, "conv-a", "run-9"), std::nullopt)
      << "without the task store the conversation is not searched";
}

// A task counts only if kind, connection and chat all match. t-4 has the right two names but is a
// room's, and t-3 has the right chat name on another connection. t-6 has no chat, and the case
// with an empty chat name shows that a missing chat isn't treated as an empty one.
TEST(ChannelBackgroundApprovals, AChatsActiveTurnsAreTheTasksItHandedOver) {
  background::RunOrigins origins;
  origins.put("t-1", origin(Kind::channel, "conn-1", "chat-1"));
  origins.put("t-2", origin(Kind::channel, "conn-1", "chat-2"));
  origins.put("t-3", origin(Kind::channel, "conn-2", "chat-1"));
  origins.put("t-4", origin(Kind::room, "conn-1", "chat-1"));
  origins.put("t-5", origin(Kind::channel, "conn-1", "chat-1"));
  origins.put("t-6", origin(Kind::channel, "conn-1", std::nullopt));
  const struct {
    std::string connection, chat;
    std::vector<std::string> want;
  } cases[] = {
      {"conn-1", "chat-1", {"t-1", "t-5"}},
      {"conn-1", "chat-2", {"t-2"}},
      {"conn-2", "chat-1", {"t-3"}},
      {"conn-1", "", {}},
      {"conn-3", "chat-1", {}},
  };
  for (const auto& tc : cases) {
    auto ids = active_channel_turns(origins, tc.connection, tc.chat);
    // Sorted because the order of the ids is not part of what is checked.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, tc.want) << tc.connection << " " << tc.chat;
  }
  // A task whose report went back has left.
  (void)origins.take("t-1");
  EXPECT_EQ(active_channel_turns(origins, "conn-1", "chat-1"), std::vector<std::string>{"t-5"});
}

// The approvals a channel chat reaches once the start has bound them: the cards waiting (the
// typing indicator pauses for them), one request's card, and a chat's answer to it.
TEST(ChannelBackgroundApprovals, TheChatsSeeTheWaitingCardsAndAnswerThem) {
  // The registry shares ownership of both objects with the test, so the test can change the cards
  // and the pending requests directly and watch the effect through chats.
  ipc::StateRegistry state;
  auto cards = std::make_shared<approvals::ApprovalCards>();
  auto pending = std::make_shared<approvals::Pending>();
  ASSERT_TRUE(state.manage(cards).ok());
  ASSERT_TRUE(state.manage(pending).ok());
  test::RecordingSink events;
  // Built without a store: looking at cards and answering them has to work without one.
  chat::Chat chat{std::nullopt};
  background::BackgroundRegistries registries;
  ChatApprovals chats(chat, registries);
  EXPECT_FALSE(chats.any_pending()) << "nothing waits before the start";

  // Gives chats access to what the registry manages; before this call it has to answer "nothing
  // waiting" instead of failing.
  chats.start(extension::StartContext{.state = &state, .events = &events, .runtime = nullptr});
  EXPECT_FALSE(chats.any_pending());
  EXPECT_FALSE(chats.waiting("req-1"));
  // Put after the start, so chats must look at the live cards and not at a copy taken when it was
  // bound.
  cards->put("req-1", OrderedJson{{"requestId", "req-1"}, {"display", "Send a form"}});
  EXPECT_TRUE(chats.any_pending());
  EXPECT_TRUE(chats.waiting("req-1"));
  EXPECT_FALSE(chats.waiting("req-2"));

  std::optional<approvals::PendingAnswer> answer;
  // Stands in for the run waiting on the approval. The callback writes to a local variable, which
  // is checked right after resolve(), so the answer has to arrive before that call returns.
  ASSERT_TRUE(pending->insert("req-1", [&](approvals::PendingAnswer a) { answer = std::move(a); }));
  chats.resolve("req-1", "deny", std::string("not now"));
  ASSERT_TRUE(answer.has_value());
  // The test removes the card itself; any_pending() follows the cards, and resolve() is checked
  // here only for delivering the answer.
  cards->erase("req-1");
  EXPECT_FALSE(chats.any_pending());
}

// The note a channel turn puts on its cards sits on the thread's conversation, made when the
// thread has none, until the turn lets go of it; without the notes' table nothing is noted.
TEST(ChannelBackgroundApprovals, ATurnsNoteSitsOnItsThreadsConversationUntilLetGo) {
  test::TempAppDirs dirs;
  // Stored conversations are needed this time, as a note is attached to a conversation id that is
  // looked up from the thread.
  auto opened = memory::open_chat_store();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  chat::Chat chat(std::move(*opened));
  background::BackgroundRegistries registries;
  const std::string thread = "quon:custom:channel:conn-1:chat-1";

  // A registry without TurnApprovalNotes: note() then returns an empty function, so callers have
  // to test it before calling it.
  ipc::StateRegistry bare;
  ChatApprovals without(chat, registries);
  without.start(extension::StartContext{.state = &bare, .events = nullptr, .runtime = nullptr});
  EXPECT_FALSE(without.note(thread, "From the group chat."));

  ipc::StateRegistry state;
  auto notes = std::make_shared<approvals::TurnApprovalNotes>();
  ASSERT_TRUE(state.manage(notes).ok());
  ChatApprovals chats(chat, registries);
  chats.start(extension::StartContext{.state = &state, .events = nullptr, .runtime = nullptr});
  // Returns the function that takes the note away again. The thread has no conversation yet, so
  // this call also has to make one.
  auto let_go = chats.note(thread, "From the group chat.");
  ASSERT_TRUE(let_go);
  // Asks for the conversation separately, to show that the note sits where other code would look
  // for this thread.
  auto conversation = chat::active_conversation_id(chat, thread);
  ASSERT_TRUE(conversation.ok());
  ASSERT_FALSE(conversation->empty());
  EXPECT_EQ(notes->find(*conversation), "From the group chat.");
  // Letting go removes the note; the conversation stays, and its id is used once more below.
  let_go();
  EXPECT_FALSE(notes->find(*conversation));
}

}  // namespace
}  // namespace qv::channel_runs
