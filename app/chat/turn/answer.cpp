// Judging a round's answer (final, tool calls, paused, empty, incomplete, refused), the
// provider's failures and the fallback model, the answer without tools, and the council.

#include <algorithm>

#include <fmt/format.h>

#include "app/background/tasks.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/humanizer.h"
#include "app/chat/thread_access.h"
#include "app/chat/thread_store.h"
#include "app/chat/turn/turn.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn_marks.h"
#include "app/core/log.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/redact.h"
#include "app/providers/reply_reading.h"

namespace qv::chat::turn {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIncompleteReminder =
    "Your previous generation was incomplete and none of its tool calls executed. Return complete structured tool "
    "calls with complete JSON arguments, or a complete answer. Keep file changes small enough to fit one response; do "
    "not repeat already completed actions.";
constexpr std::string_view kIncompleteTwice =
    "The model returned an incomplete tool response twice. No actions from those responses were executed; earlier "
    "tool results are preserved.";
constexpr std::string_view kToolsRejectedNote =
    "This model rejected tool calling. Web search and local tools are unavailable for this reply. Do not claim to "
    "have searched; tell the user if fresh information is needed.";

}  // namespace

// What the provider's failure leaves for the turn: another round with the request changed,
// or the end of the turn with the failure's sentence. The rules are tried in their order on
// the failure's text, and the first that applies decides: a text that names two faults is
// taken for the earlier one, and one whose first rule does not apply may meet a later one.
Task<std::optional<TurnOutcome>> Turn::provider_error(const providers::ProviderFailure& failure) {
  const std::string& err = failure.message;
  const bool first_round = st_.rounds == 1;
  if (st_.hosted_search && err.find("web_search") != std::string::npos) {
    log_line("ui  the provider refused its web search, using the local one: {}", providers::redact_secrets(err));
    st_.hosted_search.reset();
    rebuild_tools();
    co_return std::nullopt;
  }
  if (!st_.retries.max_tokens_refused && st_.limits.round_cap > 4'096 && providers::is_max_tokens_error(err)) {
    st_.retries.max_tokens_refused = true;
    log_line("ui  the provider refused max_tokens {}; retrying with {}", st_.limits.round_cap, 4'096);
    co_return std::nullopt;
  }
  if (st_.had_images && providers::is_image_refusal_text(err) &&
      model_accepts_images(engine().provider, engine().model, image_refusals(), provider_state().models)) {
    image_refusals().remember(engine().provider, engine().model);
    log_line("ui  {} refused an image; retrying with the images withheld: {}", engine().model,
             providers::redact_secrets(err));
    co_return std::nullopt;
  }
  if (first_round && providers::is_tools_unsupported_error(err)) {
    provider_state().toolless.remember(engine());
    co_return co_await call_without_tools(kToolsRejectedNote, false);
  }
  if (st_.retries.overflow < 3 && (s_.compactor != nullptr || r_.chat != nullptr) &&
      providers::is_context_overflow_error(err)) {
    ++st_.retries.overflow;
    log_line("ui  provider reported a context overflow; compacting and retrying ({}/{})", st_.retries.overflow, 3);
    (void)co_await compact_with(std::nullopt);
    co_return std::nullopt;
  }
  const bool out_of_quota =
      providers::is_quota_text(err) || err.find(" 402 ") != std::string::npos || failure.kind == providers::FailureKind::kQuota;
  if (!st_.fallback && out_of_quota && !providers::is_busy_error(err) && co_await switch_to_fallback())
    co_return std::nullopt;
  if (first_round) co_await prune_if_first();
  co_return error(err);
}

// Moves the turn to the companion's fallback model when one is set, differs from the
// engine, speaks the same dialect and has its key. The limits (usage.db) and the key (the
// Secret Service) are read on the blocking pool.
Task<bool> Turn::switch_to_fallback() {
  std::optional<providers::ResolvedEngine> fb;
  std::optional<std::string> fb_key;
  std::function<void()> read = [this, &fb, &fb_key] {
    auto limits = provider_state().usage.companion_limits(f_.usage().companion);
    if (!limits || limits->fallback_provider.empty() || limits->fallback_model.empty()) return;
    auto found = providers::resolve_model_engine(limits->fallback_provider, limits->fallback_model, s_.provider_settings);
    if (!found || found->dialect != r_.engine.dialect ||
        (found->provider == r_.engine.provider && found->model == r_.engine.model &&
         found->base_url == r_.engine.base_url) ||
        s_.io == nullptr || s_.io->credentials == nullptr)
      return;
    auto key = providers::provider_api_key(*found, *s_.io->credentials);
    if (!key) return;
    fb = std::move(*found);
    fb_key = std::move(*key);
  };
  co_await store_work(std::move(read));
  if (!fb) co_return false;
  log_line("ui  {} has no quota left; switching this turn to the fallback {}", r_.engine.model, fb->model);
  st_.notes.push_back(fmt::format("Switched to the fallback model {}.", fb->model));
  st_.fallback = *fb;
  st_.fallback_key = *fb_key;
  f_.usage().fallback = true;
  co_return true;
}

// The assistant message of a provider answer, without any of the program's own metadata
// keys that the provider put there.
void Turn::attach_sources(OrderedJson& message) const {
  if (!dialect().stores_sources() || st_.sources.empty()) return;
  OrderedJson list = OrderedJson::array();
  for (const auto& src : st_.sources) list.push_back(source_json(src));
  message["quonvelli_sources"] = std::move(list);
}

OrderedJson Turn::answer_message(const OrderedJson& answer) const {
  OrderedJson message = providers::dialect_of(engine()).answer_message(answer).value_or(OrderedJson());
  strip_metadata(message);
  return message;
}

Task<std::optional<TurnTask>> Turn::running_task() {
  if (!r_.background_task_id) co_return std::nullopt;
  // Its steps show on the task's entry: the task's conversation and run. A task that cannot be
  // read still names itself.
  TurnTask task{*r_.background_task_id, st_.conversation_id, f_.run_id()};
  if (s_.tasks == nullptr) co_return task;
  std::function<void()> read = [this, &task] {
    if (auto loaded = background::load_background_task(*s_.tasks, task.id)) {
      task.conversation_id = loaded->conversation_id;
      task.run_id = loaded->ack_run_id.value_or("");
    }
  };
  co_await store_work(std::move(read));
  co_return task;
}

Task<std::optional<TurnOutcome>> Turn::judge(const OrderedJson& answer) {
  const providers::Dialect& dialect = providers::dialect_of(engine());
  const auto j = dialect.judge(answer);
  const OrderedJson* hosted = dialect.hosted_search_content(answer);
  if (hosted != nullptr &&
      (j.kind == AnswerKind::kFinal || j.kind == AnswerKind::kToolCalls || j.kind == AnswerKind::kPaused)) {
    // The provider's own web search: its progress and the pages it cited.
    const Json content = Json(*hosted);
    if (s_.events != nullptr)
      handle_server_tool_use(*s_.events, co_await running_task(), st_.conversation_id, f_.run_id(),
                             static_cast<std::uint32_t>(std::min<std::uint64_t>(st_.rounds, UINT32_MAX)), content,
                             now_ms());
    std::vector<providers::WebSource> found;
    providers::collect_web_search_sources(content, found);
    for (auto& w : found) {
      const bool known = std::any_of(st_.sources.begin(), st_.sources.end(), [&](const Source& x) { return x.url == w.url; });
      if (!known && st_.sources.size() < kMaxTurnSources) st_.sources.push_back(Source{w.title, w.url, w.text});
    }
  }
  switch (j.kind) {
    case AnswerKind::kIncomplete:
      if (!st_.retries.incomplete_seen) {
        st_.retries.incomplete_seen = true;
        st_.limits.output_floor = 16'384;
        st_.reminders.emplace_back(kIncompleteReminder);
        co_return std::nullopt;
      }
      co_return error(std::string(kIncompleteTwice));
    case AnswerKind::kRefusal:
      co_return error(j.refusal);
    case AnswerKind::kPaused: {
      if (st_.retries.pauses >= 5) co_return error("The provider's web search kept pausing without finishing.");
      ++st_.retries.pauses;
      co_await store_assistant(dialect.answer_message(answer).value_or(OrderedJson::object()));
      if (auto c = answer.find("container"); c != answer.end() && c->is_object())
        if (auto id = c->find("id"); id != c->end() && id->is_string()) st_.container = id->get<std::string>();
      st_.paused = true;
      st_.round_completed = true;
      co_return std::nullopt;
    }
    case AnswerKind::kEmpty: {
      if (st_.visible_sent) co_return reply(std::string());
      const bool cut = dialect.truncated(answer);
      if (st_.retries.empty < 2) {
        ++st_.retries.empty;
        log_line("ui  the model settled without visible content, retrying the same turn ({}/{}{})", st_.retries.empty,
                 2, cut ? ", the output budget ran out" : "");
        if (cut) st_.limits.output_floor = 16'384;
        co_await wait(std::chrono::milliseconds(500 * st_.retries.empty));
        co_return std::nullopt;
      }
      co_await prune_if_first();
      co_return error(providers::budget_spent_thinking_error(cut));
    }
    case AnswerKind::kToolCalls:
      st_.paused = false;
      st_.round_completed = true;
      co_return co_await tool_stage(answer);
    case AnswerKind::kFinal:
      break;
  }
  st_.paused = false;
  st_.round_completed = true;
  OrderedJson message = answer_message(answer);
  std::string final_text = j.text;
  if (auto better = co_await store_final(std::move(message))) final_text = std::move(*better);
  if (blank(final_text)) {
    co_await prune_history();
    co_return error("No response text.");
  }
  co_return reply(std::move(final_text));
}

// A final answer of a steered turn in a plain text shape goes through the humanizer pass
// before it is stored. The person's latest texts are read and the answer stored in one trip
// to the store, unless the pass asks the model for a rewrite in between.
Task<std::optional<std::string>> Turn::store_final(OrderedJson message) {
  // The stored copy carries the run and the sources; the text slots are found after the keys
  // are added, as adding one may move the others.
  OrderedJson stored = message;
  stored["quonvelli_run_id"] = f_.run_id();
  attach_sources(stored);
  const bool steered = st_.steering.key && r_.chat != nullptr;
  OrderedJson* slot = steered ? dialect().plain_reply_text(message) : nullptr;
  OrderedJson* stored_slot = slot != nullptr ? dialect().plain_reply_text(stored) : nullptr;
  if (slot == nullptr || stored_slot == nullptr) {
    st_.messages.push_back(std::move(message));
    co_await append(std::move(stored));
    co_return std::nullopt;
  }
  ReplyRewriter rewrite;
  if (s_.io != nullptr && s_.io->credentials != nullptr)
    rewrite = [io = s_.io, eng = engine()](std::string system, std::string user) -> Task<Result<std::string>> {
      auto generated = co_await providers::model_generate(*io, std::chrono::milliseconds(kRewriteLimit), eng,
                                                          std::move(system), std::move(user), "rewrite", 2'048);
      if (!generated) co_return std::move(generated).error();
      co_return std::move(generated->reply_text);
    };
  const std::string reply = slot->get<std::string>();
  std::vector<std::string> recent;
  HumanizeStart start;
  std::optional<std::string> better;
  bool appended = false;
  std::function<void()> read_and_store = [&] {
    (void)read_thread_messages(*r_.chat, r_.thread_key,
                               [&recent](const std::vector<StoredMessage>& messages) { recent = recent_user_texts_of(messages); });
    start = start_humanizing(reply, recent, static_cast<bool>(rewrite));
    if (start.asks_model()) return;
    better = start.without_model(reply);
    if (better) *stored_slot = *better;
    (void)append_message(*r_.chat, r_.thread_key, std::move(stored));
    appended = true;
  };
  co_await f_.store_work(std::move(read_and_store));
  if (!appended) {
    better = co_await humanize_reply(reply, std::move(start), std::move(recent), std::move(rewrite), r_.stop);
    if (better) *stored_slot = *better;
  }
  if (better) *slot = *better;
  st_.messages.push_back(std::move(message));
  if (!appended) co_await append(std::move(stored));
  co_return better;
}

Task<TurnOutcome> Turn::call_without_tools(std::string_view note, bool budget) {
  RoundBody body = build_body(false, std::string(note));
  body.json.erase("tools");
  body.json.erase("fallbacks");
  auto sent = co_await send_watched(std::move(body), 90s);
  // A stop leaves the thread as a stop of the round's own call does.
  if (!sent) {
    co_await prune_if_first();
    co_return reply(std::string(kStoppedByUser));
  }
  if (!sent->ok()) {
    if (budget)
      co_return reply(
          "I reached the tool-call budget before finishing. The completed tool steps remain in this conversation; ask "
          "me to continue.");
    co_await prune_history();
    co_return error("The model returned no response text.");
  }
  const OrderedJson& answer = sent->value();
  providers::parse_usage(f_.usage(), engine(), answer, st_.fallback.has_value());
  const providers::Dialect& dialect = providers::dialect_of(engine());
  auto answered = dialect.answer_message(answer);
  if (!answered) {
    if (budget) co_return error("Unexpected API response.");
    co_return error("The model returned no response text.");
  }
  OrderedJson message = std::move(*answered);
  const std::string text = dialect.message_text(message);
  if (blank(text)) {
    if (budget) co_return reply("I reached the tool-call budget before finishing. Ask me to continue in this conversation.");
    co_await prune_history();
    co_return error("The model returned no response text.");
  }
  strip_metadata(message);
  message["quonvelli_run_id"] = f_.run_id();
  if (budget) attach_sources(message);
  co_await append(std::move(message));
  co_return reply(text);
}

// The voices read the request the round sends, as trimmed, repaired and with its own texts.
Task<CouncilOutcome> Turn::consult(const RoundView& view) {
  std::vector<OrderedJson> request;
  request.reserve(view.size());
  for (std::size_t i = 0; i < view.size(); ++i) request.push_back(view[i]);
  CouncilTurn turn;
  turn.io = s_.io;
  turn.chat = r_.chat;
  turn.events = s_.events;
  turn.thread_key = r_.thread_key;
  turn.conversation_id = st_.conversation_id;
  turn.run_id = f_.run_id();
  turn.round = st_.rounds;
  turn.stop = r_.stop;
  turn.reports_progress = !r_.background_task_id.has_value();
  turn.time = s_.time;
  turn.runtime = s_.runtime;
  CouncilOutcome out = co_await consult_council(council_, *r_.engine.council, request, turn);
  co_return out;
}

}  // namespace qv::chat::turn
