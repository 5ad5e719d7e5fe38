// The capture after a turn reads the thread's marks as they are now: a private mark or a run
// of the turn that read outside content counts wherever it is in the history and however it
// got there, and a mark taken away no longer counts.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/chat/append.h"
#include "app/chat/conversations.h"
#include "app/chat/learning_capture.h"
#include "app/chat/thread_store.h"
#include "app/core/clock.h"
#include "tests/chat/chat_store_fixture.h"

namespace qv::chat {
namespace {

constexpr std::string_view kThread = "quon:conversation";
constexpr std::string_view kOutsideRun = "run-that-read-a-page";

class CaptureAfterTurn : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    auto conversation = ensure_thread_conversation(chat(), kThread);
    ASSERT_TRUE(conversation) << conversation.error().message;
    StoredMessage hello = StoredMessage::object();
    hello["role"] = "user";
    hello["content"] = "hello";
    hello["quonvelli_at"] = std::int64_t{1};
    append_message(chat(), kThread, std::move(hello));
    chat().threads.mark_outside_content(kOutsideRun, now_unix_ms());
  }

  // The speakers whose side of the step's exchange was kept as an excerpt.
  std::vector<std::string> kept_sides(int step) {
    auto st = db().prepare("SELECT speaker FROM memory_excerpts WHERE text LIKE ?1 ORDER BY speaker");
    EXPECT_TRUE(st) << st.error().message;
    std::vector<std::string> out;
    if (!st) return out;
    st->bind_all(fmt::format("Step {}:%", step));
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->text(0));
    }
    return out;
  }
};

struct CaptureStep {
  std::string name;
  std::function<void(Chat&, std::int64_t turn_start)> change;
  std::vector<std::string> kept;  // the sides kept as excerpts
  std::int64_t turn_start_back = 0;  // how far before its own time the turn started
};

void set_first(Chat& c, std::string_view key, OrderedJson value) {
  auto conversation = cached_active_session(c, kThread);
  ASSERT_TRUE(conversation) << conversation.error().message;
  auto ids = thread_message_ids(c, kThread);
  ASSERT_TRUE(ids && !ids->empty());
  auto set = set_message_field(c, kThread, *conversation, ids->front(), key, std::move(value));
  ASSERT_TRUE(set) << set.error().message;
}

TEST_F(CaptureAfterTurn, TheThreadsMarksAreReadAsTheyAreNow) {
  const std::vector<std::string> both = {"assistant", "user"}, user_only = {"user"}, none = {};
  const CaptureStep steps[] = {
      {"no mark", [](Chat&, std::int64_t) {}, both},
      {"an earlier message marked private", [](Chat& c, std::int64_t) { set_first(c, "quonvelli_private", true); },
       none},
      {"the private mark taken off", [](Chat& c, std::int64_t) { set_first(c, "quonvelli_private", false); }, both},
      {"a run of this turn read outside content",
       [](Chat& c, std::int64_t start) {
         StoredMessage m = StoredMessage::object();
         m["role"] = "assistant";
         m["content"] = "I read the page.";
         m["quonvelli_run_id"] = kOutsideRun;
         m["quonvelli_at"] = start;
         append_message(c, kThread, std::move(m));
       },
       user_only},
      {"a later turn", [](Chat&, std::int64_t) {}, both},
      {"an earlier message edited into this turn's run",
       [](Chat& c, std::int64_t start) {
         set_first(c, "quonvelli_run_id", std::string(kOutsideRun));
         set_first(c, "quonvelli_at", start);
       },
       user_only},
      {"a later turn again", [](Chat&, std::int64_t) {}, both},
      // Its start comes before the run the capture before it walked past.
      {"a turn that started before the last one", [](Chat&, std::int64_t) {}, user_only, 2'500},
      {"the conversation replaced by a private one",
       [](Chat& c, std::int64_t) {
         StoredMessage m = StoredMessage::object();
         m["role"] = "user";
         m["content"] = "between us";
         m["quonvelli_private"] = true;
         forget_cached_thread(c, kThread, {m});
       },
       none},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ++n;
    const std::int64_t own_time = 1'000'000 + n * 1'000;
    step.change(chat(), own_time);
    capture_after_turn(chat(), nullptr, "quon", kThread, fmt::format("Step {}: what about the trams?", n),
                       fmt::format("Step {}: tram 28 climbs to the castle.", n), own_time - step.turn_start_back);
    EXPECT_EQ(kept_sides(n), step.kept);
  }
}

}  // namespace
}  // namespace qv::chat
