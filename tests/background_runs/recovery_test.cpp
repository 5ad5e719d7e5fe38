// The recovery's services for the running program, against real stores in a temporary home:
// the note of a task an earlier run cut off reaches its conversation, and the windows hear of
// it when there are windows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/background/tasks.h"
#include "app/background_runs/recovery.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/thread_access.h"
#include "app/companions/store.h"
#include "app/core/clock.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::background_runs {
namespace {

// Seeds a conversation and a task still marked running, as a closed program would leave them, then
// runs the recovery over them. The note must be appended to the task's own conversation in both
// passes, while events are expected only in the pass that supplies a sink.
TEST(RecoveryNotes, TheNoteReachesTheConversationAndTheWindowsHearOfIt) {
  for (const bool with_windows : {true, false}) {
    SCOPED_TRACE(with_windows ? "with windows" : "without windows");
    // A new home for each pass lets the id t-1 be inserted again and keeps the message count below
    // at two.
    test::TempAppDirs dirs;
    auto opened = memory::open_chat_store();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto chat = std::make_shared<chat::Chat>(std::move(*opened));
    const std::string thread = "quon:conversation";
    (void)chat::append_message(*chat, thread, OrderedJson{{"role", "user"}, {"content", "Dig into it"}});
    // Read after the append, so the task row points at the conversation that holds the user's
    // message.
    auto conversation = chat::active_conversation_id(*chat, thread);
    ASSERT_TRUE(conversation.ok());

    auto tasks = background::open_tasks_db();
    ASSERT_TRUE(tasks.ok()) << tasks.error().message;
    background::BackgroundTask t;
    t.id = "t-1";
    t.companion_id = "quon";
    t.parent_key = thread;
    t.conversation_id = *conversation;
    t.child_key = thread + "#subagent:1";
    t.title = "Dig";
    t.prompt = "Dig";
    t.acknowledgment = "Digging";
    // This status is what the recovery picks up; it leaves the task as interrupted.
    t.status = "running";
    t.created_at = t.updated_at = static_cast<std::int64_t>(now_unix_ms());
    ASSERT_TRUE(background::insert_background_task(*tasks, t).ok());

    ipc::StateRegistry state;
    ASSERT_TRUE(state.manage(chat).ok());
    ASSERT_TRUE(state.manage(std::make_shared<settings::Shared>()).ok());
    ASSERT_TRUE(state.manage(std::make_shared<companions::CompanionsStore>()).ok());
    test::RecordingSink sink;
    background::TasksStore task_store;
    // A null events pointer stands for a program without windows, and the same pointer is passed
    // to the recovery itself.
    const extension::StartContext program{.state = &state, .events = with_windows ? &sink : nullptr};
    const ProgramRecoveryNotes notes(program);
    shell::workers::recover_background_tasks(task_store, {.events = program.events, .notes = &notes});

    auto live = chat::cached_thread_messages(*chat, thread);
    // The user's message and one note, so a note written twice would fail here.
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live.back()["content"], "The app closed before this task finished. Ask me to continue.");
    std::vector<std::pair<std::string, Json>> expected;
    if (with_windows) {
      const std::string provider = settings::default_settings().chat_provider;
      // The first payload is copied from the sink, so the comparison checks only that event's name
      // and position; its status is checked separately below. The empty check avoids indexing an
      // empty list.
      expected = {{"background-task-changed", sink.events.empty() ? Json() : sink.events[0].second},
                  {"chat-conversations-changed", Json{{"companionId", "quon"}, {"provider", provider}}},
                  {"chat-history-changed", Json{{"companionId", "quon"}}}};
    }
    EXPECT_EQ(sink.events, expected);
    if (with_windows && !sink.events.empty()) {
      EXPECT_EQ(sink.events[0].second["task"]["status"], "interrupted");
    }
  }
}

}  // namespace
}  // namespace qv::background_runs
