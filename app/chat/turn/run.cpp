// The provider rounds of one turn from its start to its reply: the setup, the loop of
// rounds and the engine that runs them in the turn's frame; what a round does between its
// calls lives beside this file.

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/chat/append.h"
#include "app/chat/background_lines.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/first_lines.h"
#include "app/chat/history_views.h"
#include "app/chat/messages.h"
#include "app/chat/progress_surfaces.h"
#include "app/chat/thread_access.h"
#include "app/chat/thread_states.h"
#include "app/chat/system_text.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn/turn.h"
#include "app/extension/turn_decisions.h"
#include "app/core/clock.h"
#include "app/core/json_alike.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/messages.h"
#include "app/providers/reply_reading.h"
#include "app/providers/usage.h"

namespace qv::chat {
namespace turn {
namespace {

constexpr std::uint64_t kRoundLimit = 250;
constexpr std::string_view kBudgetCutReply =
    "I stopped here because this reply reached its token budget. What I did so far is above; say \"continue\" and I "
    "will pick it up from there.";
constexpr std::string_view kBudgetReminder =
    "<system-reminder> This reply has used its token budget. Finish now: give the person the answer with what you "
    "already have, in a few sentences, and do not call more tools unless one is strictly needed to avoid a wrong "
    "answer. </system-reminder>";
constexpr std::string_view kBudgetExhaustedNote =
    "The tool-call budget for this turn is exhausted. No more tools are available. Summarize verified results and "
    "say clearly what remains incomplete. The user may ask you to continue in the same conversation.";

}  // namespace

providers::ProvidersState& Turn::provider_state() const { return *s_.io->state; }

std::uint64_t Turn::now_ms() const { return s_.time->unix_ms(); }

Task<void> Turn::append(OrderedJson message) {
  if (r_.chat == nullptr) co_return;
  co_await append_message_on(s_.runtime, *r_.chat, r_.thread_key, std::move(message));
}

Task<void> Turn::wait(std::chrono::nanoseconds d) { return s_.time->sleep(d); }

TurnOutcome Turn::finish(TurnOutcome outcome) {
  // `usage.rounds` counts the replies read: a turn that read none leaves no receipt.
  f_.usage().duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - f_.usage().started)
          .count());
  return outcome;
}

Task<void> Turn::store_assistant(OrderedJson message) {
  // Only the program sets its own metadata keys; whatever a provider put there goes.
  strip_metadata(message);
  OrderedJson sent = message;
  st_.messages.push_back(std::move(sent));
  message["quonvelli_run_id"] = f_.run_id();
  co_await append(std::move(message));
}

Task<void> Turn::prune_if_first() {
  if (!st_.round_completed) co_await prune_history();
}

Task<void> Turn::prune_history() {
  if (r_.chat == nullptr) co_return;
  std::function<void()> prune = [this] { prune_thread_history(*r_.chat, r_.thread_key); };
  co_await f_.store_work(std::move(prune));
}

void Turn::keep_history_view() {
  if (r_.chat == nullptr || !st_.history.keepable) return;
  st_.history.keepable = false;
  // The leading messages go with the history: the next turn's list starts from them.
  const std::size_t lead = st_.history.from;
  r_.chat->history_views.keep(
      r_.thread_key, r_.engine.dialect,
      KeptView{st_.messages.take(0, lead + st_.history.count), st_.history.made_from, lead});
}

Task<TurnOutcome> Turn::run() {
  const providers::Dialect& dialect = providers::dialect_of(r_.engine);
  // The provider's own search only takes the place of the local one the turn offers.
  if (offers_local_search()) st_.hosted_search = dialect.hosted_web_search(r_.engine);
  rebuild_tools();
  st_.notes = r_.notes;

  StartReads reads;
  co_await read_start(reads);
  co_await load_history(reads);
  add_context_reminders(reads);

  if (r_.thread_key.size() > 13 && r_.thread_key.ends_with(":conversation") && r_.companion_id)
    st_.steering.key = *r_.companion_id;
  else if (r_.background_task_id)
    st_.steering.key = "task:" + *r_.background_task_id;

  st_.tracker = new_turn_tracker(steady(), !r_.background_task_id.has_value());
  st_.handoff.started = steady();
  decide_handoff(reads);
  f_.keep_request(reads.request);

  // The consultations that led here show even when the monthly limit then refuses the turn.
  publish_decisions();
  if (auto opened = f_.receipt_opened(); !opened) {
    co_await prune_history();
    co_return error(opened.error().message);
  }

  if (auto planned = co_await hand_off_planned()) co_return std::move(*planned);
  co_return co_await rounds();
}

// Each trip to the blocking pool costs two thread wake-ups, so the start's reads share one;
// the history is read once, in place, for everything the start takes from it.
Task<void> Turn::read_start(StartReads& reads) {
  if (r_.chat != nullptr) reads.kept = r_.chat->history_views.take(r_.thread_key, r_.engine.dialect);
  const bool context = wants_context_reminders();
  const bool conversation = r_.thread_key.ends_with(":conversation");
  const bool request = f_.may_hand_off();
  f_.start_receipt();
  // The conversation and the model list are read from disk on a turn's first use.
  std::function<void()> read = [&] {
    if (r_.chat != nullptr) {
      if (auto id = active_conversation_id(*r_.chat, r_.thread_key)) st_.conversation_id = *id;
    }
    (void)provider_state().models.find(r_.engine.provider, r_.engine.model);
    if (r_.chat != nullptr)
      reads.history = read_thread_messages(*r_.chat, r_.thread_key, [&](const ThreadHistory& stored) {
        reads.match =
            match_history(stored, reads.kept.view, resume_at(stored, reads.kept.made_from), reads.kept.lead);
        reads.read_at = WalkPoint{stored.mark(), stored.size()};
        if (context) {
          const auto now = static_cast<std::int64_t>(now_ms());
          reads.context = turn_context_block_of(stored, now, local_time_text(now));
          if (conversation) reads.user_texts = recent_user_texts_of(stored);
        }
        if (request) reads.request = latest_user_text_of(stored);
      });
    f_.read_receipt_limits();
  };
  co_await f_.store_work(std::move(read));
}

Task<void> Turn::load_history(StartReads& reads) {
  // The thread's messages as the provider reads them: without the program's metadata.
  auto system = dialect().system_message(r_.system_text);
  if (r_.chat != nullptr && reads.history) {
    // The thread's last turn left its view: only what came since is converted and measured.
    auto history =
        provider_history(std::move(reads.kept.view), std::move(reads.match), r_.engine.dialect, reads.kept.lead);
    const std::size_t lead = system ? 1 : 0;
    if (history.lead == lead && st_.messages.empty()) {
      // The list the last turn left goes on as this turn's, with this turn's system message.
      st_.messages = std::move(history.messages);
      if (system && !written_alike(st_.messages[0], *system)) st_.messages.set(0, std::move(*system));
    } else {
      if (system) st_.messages.push_back(std::move(*system));
      st_.messages.append(history.messages.take(history.lead, history.messages.size()));
    }
    st_.history.from = lead;
    st_.history.count = st_.messages.size() - lead;
    st_.history.keepable = history.keepable;
    st_.history.made_from = reads.read_at;
  } else if (system) {
    st_.messages.push_back(std::move(*system));
  }
  // The addresses the person just wrote are theirs: fetching one is not the model's choice. So
  // for every turn of its own, a room's, a group's or an exchange's too; a turn inside another
  // or in a task was not written to by anyone.
  if (r_.chat != nullptr && r_.companion_id && !r_.background_task_id && !r_.parent_run_id && !st_.messages.empty()) {
    const OrderedJson& last = st_.messages[st_.messages.size() - 1];
    if (last.value("role", std::string()) == "user")
      if (auto content = last.find("content"); content != last.end())
        r_.chat->seen_addresses.record(r_.chat->threads.lineage(f_.run_id()), content_text(*content), now_ms());
  }

  if (r_.goal_prompt) {
    OrderedJson goal = OrderedJson::object();
    goal["role"] = "user";
    goal["content"] = *r_.goal_prompt;
    goal["quonvelli_goal_internal"] = true;
    goal["quonvelli_shared_memory_allowed"] = r_.chat != nullptr && thread_allows_shared_memory(*r_.chat, r_.thread_key);
    co_await append(std::move(goal));
    OrderedJson sent = OrderedJson::object();
    sent["role"] = "user";
    sent["content"] = *r_.goal_prompt;
    st_.messages.push_back(std::move(sent));
  }

  if (r_.recall_text) {
    auto recall = parse_json(*r_.recall_text, "the shared-memory recall");
    if (recall && recall->is_object() && recall->contains("memories") && (*recall)["memories"].is_array() &&
        !(*recall)["memories"].empty() && r_.chat != nullptr)
      st_.recall = std::move((*recall)["memories"]);
  }
}

Task<std::optional<TurnOutcome>> Turn::check_round_budget() {
  if (f_.usage().reply_budget) {
    const std::uint64_t cap = *f_.usage().reply_budget;
    const std::uint64_t used = f_.usage().input + f_.usage().cache_read + f_.usage().cache_write + f_.usage().output;
    if (static_cast<double>(cap) * 1.3 <= static_cast<double>(used)) {
      st_.notes.emplace_back("Cut: the reply reached its token budget.");
      f_.usage().cut = true;
      co_return reply(std::string(kBudgetCutReply));
    }
    if (used >= cap && !st_.limits.budget_reminded) {
      st_.limits.budget_reminded = true;
      st_.reminders.emplace_back(kBudgetReminder);
    }
  }
  co_return std::nullopt;
}

Task<void> Turn::advise_round(std::uint64_t index) {
  // A round retried after a new message cut its call is not shown to the observers again.
  if (s_.observers != nullptr && index > st_.rounds_observed) {
    st_.rounds_observed = index;
    const std::size_t decided = r_.decisions ? r_.decisions->records().size() : 0;
    co_await s_.observers->before_round(extension::RoundStart{index, st_.recent_tools, r_.decisions.get()},
                                        st_.reminders);
    if (r_.decisions && r_.decisions->records().size() > decided) publish_decisions();
  }
}

Task<TurnOutcome> Turn::rounds() {
  for (;;) {
    if (st_.rounds >= kRoundLimit) co_return co_await call_without_tools(kBudgetExhaustedNote, true);
    const std::uint64_t index = st_.rounds;
    ++st_.rounds;
    if (stopped()) co_return reply(std::string(kStoppedByUser));

    if (index > 0) {
      if (auto cut = co_await check_round_budget()) co_return std::move(*cut);
      // A round the subagent watch ends asks the decision model nothing.
      if (auto ended = subagent_watch()) co_return reply(std::move(*ended));
      co_await advise_round(index);
    }

    co_await take_steering();
    co_await take_follow_ups();
    if (auto moved = co_await hand_off_for_new_request()) co_return std::move(*moved);
    offer_handoff_point(index);

    co_await fit_context();
    co_await read_round_state();
    RoundView view = round_view(true);
    std::optional<std::string> reference;
    if (r_.engine.council && !st_.fallback) {
      CouncilOutcome consulted = co_await consult(view);
      if (consulted.stopped) {
        co_await prune_if_first();
        co_return reply(std::string(kStoppedByUser));
      }
      reference = std::move(consulted.reference);
    }
    RoundBody body = body_of(std::move(view), true, std::nullopt, std::move(reference));
    const auto limit_secs = call_time_limit_secs(body_max_tokens(body.json), st_.hosted_search.has_value());
    auto sent = co_await send_watched(std::move(body), std::chrono::seconds(limit_secs), true);
    if (!sent && st_.steering.cut_by_message && !stopped()) {
      st_.steering.cut_by_message = false;
      log_line("ui  a new message cut the model call in flight");
      --st_.rounds;
      continue;
    }
    if (!sent) {
      co_await prune_if_first();
      co_return reply(std::string(kStoppedByUser));
    }
    if (!sent->ok()) {
      auto ended = co_await provider_error(sent->error());
      if (ended) co_return std::move(*ended);
      continue;
    }
    const OrderedJson& answer = sent->value();
    providers::parse_usage(f_.usage(), engine(), answer, st_.fallback.has_value());
    auto ended = co_await judge(answer);
    if (ended) co_return std::move(*ended);
  }
}

}  // namespace turn

const ToolExecutors& no_tool_executors() {
  static const ToolExecutors none;
  return none;
}

namespace {

class ProviderRounds final : public TurnEngine {
 public:
  std::string_view name() const override { return "provider rounds"; }
  bool runs(const providers::ResolvedEngine& engine) const override { return !providers::is_cli_engine(engine.provider); }
  Task<TurnOutcome> run(TurnFrame& frame) const override {
    auto turn = std::make_unique<turn::Turn>(frame);
    TurnOutcome outcome = co_await turn->run();
    turn->keep_history_view();
    co_return outcome;
  }
};

}  // namespace

std::unique_ptr<TurnEngine> provider_rounds_engine() { return std::make_unique<ProviderRounds>(); }

Task<TurnOutcome> run_chat_turn(TurnServices& services, TurnRequest request) {
  if (services.io == nullptr) co_return Error("The chat turn has no way to reach the model provider.");
  std::unique_ptr<TurnEngine> own;
  const TurnEngine* engine = nullptr;
  if (services.engines != nullptr) {
    engine = services.engines->engine_for(request.engine);
  } else {
    own = provider_rounds_engine();
    if (own->runs(request.engine)) engine = own.get();
  }
  if (engine == nullptr) {
    if (providers::is_cli_engine(request.engine.provider)) co_return Error(std::string(kNoCodingAgentEngine));
    co_return Error(fmt::format("No turn engine is installed for {} turns.", request.engine.provider));
  }
  // A turn that speaks for a room or a group shows its progress there.
  std::optional<ConversationSurfaceGuard> surface;
  if (auto speaker = services.speakers != nullptr ? services.speakers->speaker(request.thread_key) : std::nullopt)
    if (auto text = speaker_surface(*speaker); text && request.chat != nullptr) {
      std::function<Result<std::string>()> read = [&] { return active_conversation_id(*request.chat, request.thread_key); };
      if (auto conversation = co_await run_blocking_on(services.runtime, std::move(read)))
        surface.emplace(std::move(*conversation), std::move(*text));
    }
  // A coding-agent program runs the turn in one go: it is told of the conversation's open
  // background tasks with its system text.
  if (providers::is_cli_engine(request.engine.provider) && services.tasks != nullptr && request.chat != nullptr) {
    std::optional<std::string> lines;
    co_await run_blocking_on(services.runtime, [&] {
      if (auto conversation = active_conversation_id(*request.chat, request.thread_key))
        lines = background_task_lines(*services.tasks, *conversation);
    });
    if (lines) request.system_text = fmt::format("{}\n\n{}", request.system_text, *lines);
  }
  auto frame = std::make_unique<TurnFrame>(services, std::move(request));
  TurnOutcome outcome = co_await engine->run(*frame);
  co_await frame->finish(outcome);
  co_return outcome;
}

}  // namespace qv::chat
