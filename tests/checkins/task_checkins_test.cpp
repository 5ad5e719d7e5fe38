// The check-in of a background task that ended, against a real memory.db and checkins.db in
// a temporary data folder: which end raises which source, and what raises nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/background/tasks.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/checkins/store.h"
#include "app/checkins/task_checkins.h"
#include "app/core/paths.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/support/temp_dir.h"

namespace qv::checkins {
namespace {

// The part before the colon matches the companion id in the settings and in task(). The stored
// message, the task's parent_key and the on-screen report share this one key, so they all mean the
// same conversation.
const std::string kThread = "ada:conversation";

class TaskCheckins : public ::testing::Test {
 protected:
  // The conversation is made before the message is appended, and its id is kept because task()
  // puts it in each task. The clock is fixed, so no outcome depends on when the test runs.
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<chat::Chat>(std::move(*db));
    settings::Settings s = shared.settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = "ada";
    shared.store(std::move(s));
    services.clock.now_ms = [] { return std::uint64_t{1'797'328'800'000}; };
    auto conversation = chat::ensure_thread_conversation(*chat, kThread);
    ASSERT_TRUE(conversation) << conversation.error().message;
    conversation_id = *conversation;
    chat::StoredMessage m = chat::StoredMessage::object();
    m["role"] = "user";
    m["content"] = "Compare the three offers in the background";
    chat::append_message(*chat, kThread, std::move(m));
  }

  // Carries no status: the caller passes that to raise_checkin_event. The title and the first
  // sentence of the result differ, so a row shows which of the two it was built from.
  background::BackgroundTask task(std::string id) {
    background::BackgroundTask t;
    t.id = std::move(id);
    t.companion_id = "ada";
    t.parent_key = kThread;
    t.conversation_id = conversation_id;
    t.title = "Compare the offers";
    t.result = "The second offer is the cheapest by far. Details follow below.";
    return t;
  }

  struct Row {
    std::string source, title;
  };
  // Looks up by task id, which the check-in keeps as source_id; nullopt means the query gave no
  // row.
  std::optional<Row> row_of(const std::string& task_id) {
    auto db = services.store.open();
    auto st = db->prepare("SELECT source,title FROM checkins WHERE source_id=?1");
    st->bind(1, task_id);
    if (!st->step().value_or(false)) return std::nullopt;
    return Row{st->text(0), st->text(1)};
  }

  // Reads the whole log anew on each call; a file that does not exist yet gives an empty string.
  std::string log() {
    std::ifstream in(local_app_dir() / "quonvelli.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Declared first, so the temporary folders exist before the other members are built and outlast
  // the open chat store.
  test::TempAppDirs dirs;
  settings::Shared shared;
  std::unique_ptr<chat::Chat> chat;
  CheckinServices services;
  std::string conversation_id;
};

TEST_F(TaskCheckins, EachEndRaisesItsSource) {
  struct Case {
    const char* id;
    const char* status;
    bool routine;
    const char* source;  // null: nothing raised
    const char* title;
  };
  // A completed task is titled by its result's first sentence without the full stop, a failed or
  // interrupted one by its own title.
  const Case cases[] = {
      {"t-done", "completed", false, "task_finished", "The second offer is the cheapest by far"},
      {"t-routine", "completed", true, "routine_result", "The second offer is the cheapest by far"},
      {"t-failed", "failed", false, "task_failed", "Compare the offers"},
      {"t-interrupted", "interrupted", false, "task_failed", "Compare the offers"},
      {"t-cancelled", "cancelled", false, nullptr, nullptr},
      {"t-running", "running", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto t = task(c.id);
    // The status is "completed" either way; only this id turns task_finished into routine_result.
    if (c.routine) t.routine_id = "r-1";
    raise_checkin_event(services, shared, *chat, t, c.status);
    auto row = row_of(c.id);
    // Checks both directions, so inside the branch below source and title are never null.
    ASSERT_EQ(row.has_value(), c.source != nullptr) << c.id;
    if (row) {
      EXPECT_EQ(row->source, c.source) << c.id;
      EXPECT_EQ(row->title, c.title) << c.id;
    }
  }
  EXPECT_NE(log().find("check-in: task_finished raised=true"), std::string::npos);
  EXPECT_NE(log().find("check-in: routine_result raised=true"), std::string::npos);
}

class TaskWorkspaceInFront final : public WorkspaceFront {
 public:
  bool workspace_in_front() const override { return true; }
};

// Each step blocks a task end that EachEndRaisesItsSource shows would otherwise raise a check-in.
TEST_F(TaskCheckins, OtherCompanionsOffOrOnScreenRaiseNothing) {
  auto other = task("t-bob");
  other.companion_id = "bob";
  raise_checkin_event(services, shared, *chat, other, "completed");
  EXPECT_FALSE(row_of("t-bob"));

  // The log line checked below ties the missing row to the visible conversation rather than to
  // another cause.
  services.front = std::make_shared<TaskWorkspaceInFront>();
  services.on_screen.report("workspace", kThread);
  raise_checkin_event(services, shared, *chat, task("t-seen"), "completed");
  EXPECT_FALSE(row_of("t-seen"));
  EXPECT_NE(log().find("check-in: task ended with its conversation on screen"), std::string::npos);

  settings::Settings s = shared.settings();
  s.checkins.enabled = false;
  shared.store(s);
  // With no workspace in front, the disabled setting is what keeps this failed task quiet.
  services.front = nullptr;
  raise_checkin_event(services, shared, *chat, task("t-off"), "failed");
  EXPECT_FALSE(row_of("t-off"));
}

}  // namespace
}  // namespace qv::checkins
