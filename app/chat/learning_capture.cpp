#include "app/chat/learning_capture.h"

#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/ports.h"
#include "app/companions/skill_review.h"
#include "app/core/clock.h"
#include "app/chat/turn_context.h"
#include "app/memory/learning_capture.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"

namespace qv::chat {
namespace {

struct ThreadMarks {
  std::vector<std::string> runs;  // the runs the messages of this turn are stamped with
  bool private_conversation = false;
};

// One walk over each message's keys for both marks, from `from` on: the thread may hold
// thousands. A key is told by its length first, so the bytes of most keys (held apart from
// the message when long) are never read. `seen` gathers what a later walk goes on from.
void walk_marks(const std::vector<StoredMessage>& messages, std::size_t from, std::int64_t turn_start_ms,
                ThreadMarks& out, CaptureMarks& seen) {
  using namespace std::string_view_literals;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const StoredMessage& m = messages[i];
    if (!m.is_object()) continue;
    const OrderedJson* at = nullptr;
    const OrderedJson* run = nullptr;
    const OrderedJson* hidden = nullptr;
    for (const auto& [key, value] : m.get_ref<const OrderedJson::object_t&>()) {
      const std::string_view name = key;
      if (at == nullptr && name == "quonvelli_at"sv) at = &value;
      else if (run == nullptr && name == "quonvelli_run_id"sv) run = &value;
      else if (hidden == nullptr && name == "quonvelli_private"sv) hidden = &value;
    }
    if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) out.private_conversation = true;
    if (at == nullptr || !at->is_number() || run == nullptr || !run->is_string()) continue;
    const auto when = at->get<std::int64_t>();
    if (!seen.latest_run_at || *seen.latest_run_at < when) seen.latest_run_at = when;
    if (when >= turn_start_ms) out.runs.push_back(run->get<std::string>());
  }
  seen.private_conversation = seen.private_conversation || out.private_conversation;
}

// The marks of the whole history. The messages a capture before walked are walked again
// only when one of their runs may be of this turn (a time at or after its start).
ThreadMarks thread_marks(Chat& chat, std::string_view thread_key, const ThreadHistory& history,
                         std::int64_t turn_start_ms) {
  auto [seen, from] = chat.capture_walks.resume(thread_key, history);
  if (seen.latest_run_at && *seen.latest_run_at >= turn_start_ms) {
    seen = CaptureMarks{};
    from = 0;
  }
  ThreadMarks out;
  out.private_conversation = seen.private_conversation;
  walk_marks(history, from, turn_start_ms, out, seen);
  chat.capture_walks.keep(thread_key, history, std::move(seen));
  return out;
}

// A run of this turn read outside content.
bool turn_saw_outside(const Chat& chat, const std::vector<std::string>& runs) {
  for (const auto& run : runs)
    if (chat.threads.outside_content_seen(run)) return true;
  return false;
}

}  // namespace

void capture_after_turn(Chat& chat, const settings::Shared* shared, std::string_view companion_id, std::string_view thread_key,
                        std::string_view user_text, std::string_view reply_text, std::int64_t turn_start_ms,
                        const ObserveExchange& observe, SkillLearningStart skills) {
  memory::TurnCapture turn;
  turn.companion_id = std::string(companion_id);
  turn.thread_key = std::string(thread_key);
  if (auto active = active_conversation_id(chat, thread_key); active && !active->empty()) turn.conversation_id = *active;
  turn.user_text = std::string(user_text);
  turn.reply_text = std::string(reply_text);
  turn.turn_start_ms = turn_start_ms;
  turn.mode = memory::learning_mode(settings::current_settings(shared).memory_learning);
  // Read in place; the thread states are asked after the history's lock is let go.
  ThreadMarks marks;
  read_cached_thread_messages(chat, thread_key, [&](const ThreadHistory& history) {
    marks = thread_marks(chat, thread_key, history, turn_start_ms);
  });
  turn.private_conversation = marks.private_conversation;
  turn.saw_outside = turn_saw_outside(chat, marks.runs);
  turn.now_ms = static_cast<std::int64_t>(now_unix_ms());
  const bool saved = memory::capture_facts_and_excerpts(chat.store, turn);
  // What the turn read from outside never reaches the memory the companions share, and
  // teaches no skill.
  if (turn.saw_outside) return;
  if (observe && thread_allows_shared_memory(chat, thread_key) && !memory::detect_skill_signal(user_text))
    observe(turn.conversation_id.value_or(std::string(thread_key)), std::string(user_text), std::string(reply_text));
  if (skills.skills == nullptr) return;
  TurnLesson lesson;
  lesson.companion_id = turn.companion_id;
  lesson.companion_name = std::move(skills.companion_name);
  lesson.conversation_id = turn.conversation_id.value_or(std::string(thread_key));
  lesson.user_text = turn.user_text;
  lesson.read_turns = [&chat, key = std::string(thread_key)] {
    std::vector<std::pair<std::string, std::string>> turns;
    read_cached_thread_messages(chat, key, [&](const std::vector<StoredMessage>& messages) {
      for (auto& pair : companions::message_role_text_pairs(messages))
        turns.emplace_back(std::move(pair.role), std::move(pair.text));
    });
    return turns;
  };
  lesson.fact_saved_in_turn = saved;
  lesson.engine = std::move(skills.engine);
  lesson.runtime = skills.runtime;
  lesson.events = skills.events;
  lesson.io = skills.io;
  skills.skills->learn(std::move(lesson));
}

void capture_app_turn(ChatApp& app, const AppTurn& t) {
  ObserveExchange observe;
  if (t.memory_revision && app.shared_memory && app.runtime != nullptr && app.events != nullptr)
    observe = [&app, revision = *t.memory_revision](std::string session, std::string prompt, std::string reply) {
      app.shared_memory->observe(*app.runtime, *app.events, std::move(session), std::move(prompt), std::move(reply),
                                 revision);
    };
  capture_after_turn(*app.chat, app.shared, t.companion_id, t.thread_key, t.user_text, t.reply_text, t.turn_start_ms, observe,
                     {app.skills, t.companion_name, t.engine, app.runtime, app.events, app.io});
  if (app.shared_memory && app.runtime != nullptr && app.events != nullptr)
    app.shared_memory->embed_excerpts(*app.runtime, *app.events, t.companion_id);
}

}  // namespace qv::chat
