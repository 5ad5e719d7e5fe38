#include "app/companion_runs/exchange.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <vector>

#include "app/async/blocking.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/message_commands.h"
#include "app/chat/prepare.h"
#include "app/chat/run_guard.h"
#include "app/chat/thread_store.h"
#include "app/companions/companions.h"
#include "app/companions/directives.h"
#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/providers/commands/settings_view.h"
#include "app/settings/settings.h"

namespace qv::companion_runs {

using companions::Companion;
using companions::CompanionSettings;
using companions::companion_settings;
using companions::GroupMember;
using companions::ReplyDirectives;

namespace {

using chat::ExchangeTurn;

constexpr std::string_view kQuonvelliId = "quonvelli";
constexpr std::string_view kQuonvelliName = "Quonvelli";

std::string conversation_key(std::string_view companion_id) { return fmt::format("{}:conversation", companion_id); }

Result<std::string> insert_exchange(const companions::CompanionsStore& store, const Companion& origin, const Companion& target, std::string_view question,
                                    const std::optional<std::string>& conversation_id) {
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  // The time, then the exchanges of this run counted from 0.
  static std::atomic<std::uint64_t> started{0};
  const std::string id = fmt::format("exchange-{}-{}", now, started.fetch_add(1));
  ASSIGN_OR_RETURN(auto db, store.lend());
  RETURN_IF_ERROR(db.run(
      "INSERT INTO exchanges(id,origin_id,target_id,origin_provider,prompt,status,created_at,origin_session_id) "
      "VALUES (?1,?2,?3,?4,?5,'running',?6,?7)",
      id, origin.id, target.id, origin.provider, question, now, conversation_id));
  return id;
}

void set_exchange_status(const companions::CompanionsStore& store, std::string_view id, std::string_view status) {
  auto db = store.lend();
  log_write_failure(db ? db->run("UPDATE exchanges SET status=?2 WHERE id=?1", id, status) : Result<void>(db.error()),
                    fmt::format("the {} state of exchange {}", status, id));
}

// "{label}: {text}" lines of the thread's last `count` messages, oldest first.
std::string recent_lines(chat::Chat& chat, std::string_view thread_key, std::size_t count, std::string_view name) {
  std::vector<OrderedJson> messages;
  {
    qv::MutexLock lock(chat.histories_mutex);
    messages = chat::thread_history_locked(chat, thread_key);
  }
  const std::size_t from = messages.size() > count ? messages.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
    const std::string role = m.value("role", "");
    if (role != "user" && role != "assistant") continue;
    const std::string text = trim(m["content"].get<std::string>());
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: {}", role == "user" ? std::string_view("Person") : name, cut_chars(text, 500));
  }
  return out;
}

struct Speaker {
  const Companion* companion;
  const providers::ResolvedEngine* engine;
  std::string working_key;
};

// The end of the exchange's announced run: "chat-run-changed" with running false, then the
// origin's conversations changed.
class ExchangeRun {
 public:
  ExchangeRun(chat::ChatRunGuard guard, ipc::EventSink& events, std::string companion_id, std::string provider)
      : guard_(std::move(guard)), events_(&events), companion_id_(std::move(companion_id)), provider_(std::move(provider)) {}
  ExchangeRun(const ExchangeRun&) = delete;
  ExchangeRun& operator=(const ExchangeRun&) = delete;
  ~ExchangeRun() {
    guard_.release();
    chat::emit_conversations_changed(*events_, companion_id_, provider_);
  }

 private:
  chat::ChatRunGuard guard_;
  ipc::EventSink* events_;
  std::string companion_id_;
  std::string provider_;
};

// One companion turn in its working thread; its final reply text.
Task<Result<std::string>> run_step(chat::ChatApp& app, const Speaker& speaker, std::string text,
                                   std::string question) {
  chat::Chat& chat = *app.chat;
  // The conversation comes from the store, off the I/O threads.
  auto open = [&chat, &speaker] { return chat::ensure_thread_conversation(chat, speaker.working_key); };
  auto conversation = co_await run_blocking_on(app.runtime, std::move(open));
  if (!conversation) co_return std::move(conversation).error();
  std::string companion_prompt = co_await chat::companion_prompt_with_memory(app, *speaker.companion, question);
  chat::TurnSessionGuard pin = chat::register_turn_session(chat, speaker.working_key, *conversation);
  chat::PrepareRequest request;
  request.text = std::move(text);
  request.chat = &chat;
  request.thread_key = speaker.working_key;
  request.engine = *speaker.engine;
  request.companion_prompt = std::move(companion_prompt);
  request.companion_id = speaker.companion->id;
  // The slot outlives the turn; a stop of the person reaches the turn through it.
  request.stop_flag = std::shared_ptr<StopSignal>(std::shared_ptr<void>(), &app.abort->stop);
  request.computer_use = speaker.companion->computer_use;
  request.coding_tools = speaker.companion->coding_tools;
  request.connectors = speaker.companion->mcp_tools;
  request.surface = chat::TurnSurface::messaging;
  auto outcome = co_await chat::prepare_turn(app, std::move(request));
  pin.release();
  if (!outcome) co_return std::move(outcome).error();
  co_return std::move(outcome->text);
}

Result<ExchangeTurn> record_exchange_turn(chat::ChatApp& app, std::string_view origin_thread,
                                          std::string_view exchange_id, std::string_view origin_id,
                                          const Companion& speaker, std::uint64_t step,
                                          const ReplyDirectives& reply, std::string_view kind) {
  ExchangeTurn turn;
  turn.exchange_id = std::string(exchange_id);
  turn.step = step;
  turn.speaker_id = speaker.id;
  turn.speaker_name = speaker.name;
  turn.status = reply.status;
  turn.kind = std::string(kind);
  turn.evidence = reply.evidence;
  turn.unblock = reply.unblock;
  turn.text = reply.text;
  RETURN_IF_ERROR(insert_exchange_turn(*app.companion_store, exchange_id, step, speaker.id, turn.text, chat::exchange_meta_json(turn).dump()));
  chat::append_exchange_reply(*app.chat, origin_thread, turn);
  app.events->emit_all(kExchangeTurnEvent, exchange_turn_json(turn, origin_id));
  return turn;
}

void write_closing_notice(chat::ChatApp& app, std::string_view origin_thread, std::string_view exchange_id,
                          std::string_view origin_id, std::size_t recorded, const std::string& error,
                          bool stopped) {
  ExchangeTurn notice;
  notice.exchange_id = std::string(exchange_id);
  notice.step = recorded;
  notice.speaker_id = std::string(kQuonvelliId);
  notice.speaker_name = std::string(kQuonvelliName);
  notice.status = stopped ? "stopped" : "failed";
  notice.kind = "system";
  notice.text = stopped ? std::string("Conversation stopped.") : fmt::format("Conversation stopped: {}", error);
  if (!insert_exchange_turn(*app.companion_store, exchange_id, notice.step, notice.speaker_id, notice.text, chat::exchange_meta_json(notice).dump()))
    return;
  // The conversation shows the notice as an ordinary answer of Quonvelli.
  ExchangeTurn shown = notice;
  shown.speaker_id = std::string(kQuonvelliName);
  shown.status = "done";
  shown.kind = "answer";
  chat::append_exchange_reply(*app.chat, origin_thread, shown);
  app.events->emit_all(kExchangeTurnEvent, exchange_turn_json(notice, origin_id));
}

void write_peer_marker(chat::ChatApp& app, const Companion& origin, const Companion& target,
                       std::string_view question, const std::vector<ExchangeTurn>& turns) {
  const bool target_spoke = std::any_of(turns.begin(), turns.end(), [&](const ExchangeTurn& t) {
    return t.kind != "system" && t.speaker_id == target.id;
  });
  if (!target_spoke) return;
  const std::string thread = conversation_key(target.id);
  auto conversation = chat::ensure_thread_conversation(*app.chat, thread);
  if (!conversation) return;
  std::string content = fmt::format("The person asked {} to talk with you about: {}", origin.name, question);
  for (const auto& t : turns)
    content += fmt::format("\n\n{}{}: {}", t.speaker_id == target.id ? std::string("You") : t.speaker_name,
                           t.kind == "synthesis" ? " (conclusion for the person)" : "", cut_chars(t.text, 1'500));
  OrderedJson marker = OrderedJson::object();
  marker["role"] = "assistant";
  marker["content"] = content;
  OrderedJson peer = OrderedJson::object();
  peer["kind"] = "thread";
  peer["peerId"] = origin.id;
  peer["peerName"] = origin.name;
  peer["count"] = turns.size();
  marker["quonvelli_peer"] = std::move(peer);
  chat::save_companion_message_marker(*app.chat, thread, *conversation, std::move(marker));
  app.events->emit_all("chat-history-changed", OrderedJson{{"companionId", target.id}});
}

std::string step_text(std::size_t step, const Companion& origin, const Companion& target, std::string_view question,
                      std::string_view origin_recent, std::string_view target_recent,
                      const std::vector<std::string>& replies) {
  if (step == 0)
    return fmt::format(
        "The user asked you to discuss this with {}: {}\n\nRelevant recent chat:\n{}\n\nState your view and one "
        "focused question for them. Do not claim they have answered yet. Keep it concise. End with Status: done | "
        "partial | blocked and Result: one or two sentences.",
        target.name, question, origin_recent);
  if (step == 1) {
    const std::string own =
        target_recent.empty()
            ? std::string()
            : fmt::format("\n\nYour own recent conversation — what you were actually doing before this:\n{}",
                          target_recent);
    return fmt::format(
        "In a user-requested discussion with {} about: {}{}\n\n{}'s view:\n{}\n\nGive your own view and respond "
        "directly, from your own conversation above when the question is about what you did. Correct any mistake "
        "you see. Keep it concise. End with To: user | group | @Name, Status: done | partial | blocked, Result: one "
        "or two sentences, and Evidence: file, test, command, or none.",
        origin.name, question, own, origin.name, replies[0]);
  }
  if (step == 2)
    return fmt::format(
        "The user asked: {}\n\nYour view:\n{}\n\n{}'s view:\n{}\n\nGive the final conclusion for the user. Name any "
        "agreement and any disagreement in plain words. Do not restate the whole discussion. Keep it concise.",
        question, replies[0], target.name, replies[1]);
  return fmt::format(
      "The user's question was: {}\n\nYour final conclusion was:\n{}\n\n{} may have a correction. Ask one focused "
      "question only if it changes the answer; otherwise answer Status: done and Result: no further change.",
      question, replies[2], target.name);
}

}  // namespace

OrderedJson exchange_turn_json(const ExchangeTurn& t, std::string_view origin_id) {
  OrderedJson o = OrderedJson::object();
  o["exchangeId"] = t.exchange_id;
  o["originId"] = origin_id;
  o["speakerId"] = t.speaker_id;
  o["speakerName"] = t.speaker_name;
  o["step"] = t.step;
  o["text"] = t.text;
  o["status"] = t.status;
  o["replyTo"] = json_or_null(t.reply_to);
  o["kind"] = t.kind;
  o["evidence"] = json_or_null(t.evidence);
  o["unblock"] = json_or_null(t.unblock);
  return o;
}

Result<void> insert_exchange_turn(const companions::CompanionsStore& store, std::string_view exchange_id, std::uint64_t step, std::string_view speaker_id,
                                  std::string_view text, std::string_view meta) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  return db.run("INSERT OR IGNORE INTO exchange_turns(exchange_id,step,speaker_id,text,meta) VALUES (?1,?2,?3,?4,?5)",
                exchange_id, static_cast<std::int64_t>(step), speaker_id, text, meta);
}

Task<Result<OrderedJson>> run_exchange(chat::ChatApp& app, ExchangeRequest req) {
  auto busy = chat::acquire_chat_run(*app.abort);
  if (!busy) co_return std::move(busy).error();
  const std::string question = trim(req.prompt);
  if (question.empty() || utf8_length(question) > 4'000) co_return fail(fmt::format(kQuestionTooLong, 4'000));
  if (req.origin_id == req.target_id) co_return fail(std::string(kSameCompanion));

  const settings::Settings settings = app.shared->settings();
  const CompanionSettings view = companion_settings(settings);
  // companions.db and memory.db wait on the disk: their reads and writes go to the blocking pool.
  struct Pair {
    Result<Companion> origin, target;
  };
  auto read_pair = [&app, &req, &view] {
    return Pair{load_companion(*app.companion_store, req.origin_id, view),
                load_companion(*app.companion_store, req.target_id, view)};
  };
  Pair pair = co_await run_blocking_on(app.runtime, std::move(read_pair));
  auto origin = std::move(pair.origin);
  if (!origin) co_return std::move(origin).error();
  auto target = std::move(pair.target);
  if (!target) co_return std::move(target).error();
  const auto provider_settings = providers::commands::provider_settings(settings);
  auto origin_engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{origin->provider, origin->model, origin->effort}, provider_settings);
  if (!origin_engine) co_return std::move(origin_engine).error();
  auto target_engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{target->provider, target->model, target->effort}, provider_settings);
  if (!target_engine) co_return std::move(target_engine).error();

  chat::Chat& chat = *app.chat;
  const std::string origin_thread = conversation_key(origin->id);
  const std::string target_thread = conversation_key(target->id);
  // The run is announced in the conversation a running turn of the origin's thread writes
  // into, else in the thread's active one.
  auto read_run = [&chat, &origin_thread] { return chat::cached_active_session(chat, origin_thread); };
  auto run_conversation = co_await run_blocking_on(app.runtime, std::move(read_run));
  if (!run_conversation) co_return std::move(run_conversation).error();
  ExchangeRun run(chat::start_chat_run(*app.abort, *app.events, origin->id, origin->provider, *run_conversation),
                  *app.events, origin->id, origin->provider);

  struct Opened {
    std::string origin_recent, target_recent;
    Result<std::string> exchange_id;
  };
  auto open = [&chat, &app, &origin, &target, &origin_thread, &target_thread, &question] {
    Opened out{recent_lines(chat, origin_thread, 4, origin->name), recent_lines(chat, target_thread, 6, target->name),
               std::string()};
    // The row keeps the conversation the store shows as the origin's active one; a store
    // that does not say ends the exchange before anything of it is written.
    auto active = chat::active_conversation_id(chat, origin_thread);
    if (!active) {
      out.exchange_id = std::move(active).error();
      return out;
    }
    std::optional<std::string> session;
    if (!active->empty()) session = std::move(*active);
    out.exchange_id = insert_exchange(*app.companion_store, *origin, *target, question, session);
    if (out.exchange_id) chat::append_user_message(chat, origin_thread, question);
    return out;
  };
  Opened opened = co_await run_blocking_on(app.runtime, std::move(open));
  const std::string origin_recent = std::move(opened.origin_recent);
  const std::string target_recent = std::move(opened.target_recent);
  auto exchange_id = std::move(opened.exchange_id);
  if (!exchange_id) co_return std::move(exchange_id).error();

  const std::string origin_work = fmt::format("{}:{}:{}", *exchange_id, origin->id, origin->provider);
  const std::string target_work = fmt::format("{}:{}:{}", *exchange_id, target->id, target->provider);
  app.abort->stop.reset();
  const std::vector<GroupMember> participants = {{origin->id, origin->name, "lead", 0},
                                                 {target->id, target->name, "member", 1}};
  const std::vector<Speaker> speakers = {{&*origin, &*origin_engine, origin_work},
                                         {&*target, &*target_engine, target_work},
                                         {&*origin, &*origin_engine, origin_work + ":final"},
                                         {&*target, &*target_engine, target_work + ":deep"}};

  std::vector<ExchangeTurn> turns;
  std::vector<std::string> replies;
  std::optional<std::string> error;
  const std::size_t steps = req.deep ? 4 : 3;
  for (std::size_t step = 0; step < steps && !error; ++step) {
    const Speaker& speaker = speakers[step];
    std::string text = step_text(step, *origin, *target, question, origin_recent, target_recent, replies);
    auto reply = co_await run_step(app, speaker, std::move(text), question);
    if (!reply) {
      error = reply.error().message;
      break;
    }
    if (step == 3) {
      auto drop = [&chat, &speaker] { chat::delete_provider_conversations(chat, speaker.working_key); };
      co_await run_blocking_on(app.runtime, std::move(drop));
    }
    if (app.abort->stop.requested()) {
      error = std::string(chat::kConversationStopped);
      break;
    }
    const ReplyDirectives parsed = parse_exchange_reply(*reply, participants);
    auto record = [&app, &origin_thread, &exchange_id, &origin, &speaker, step, &parsed] {
      return record_exchange_turn(app, origin_thread, *exchange_id, origin->id, *speaker.companion, step, parsed,
                                  step == 2 ? "synthesis" : "answer");
    };
    auto turn = co_await run_blocking_on(app.runtime, std::move(record));
    if (!turn) {
      error = turn.error().message;
      break;
    }
    turns.push_back(std::move(*turn));
    replies.push_back(std::move(*reply));
    auto drop = [&chat, &speaker] { chat::delete_provider_conversations(chat, speaker.working_key); };
    co_await run_blocking_on(app.runtime, std::move(drop));
  }

  const bool stopped = app.abort->stop.requested();
  auto close = [&app, &origin_thread, &exchange_id, &origin, &target, &question, &turns, &error, stopped] {
    if (error) write_closing_notice(app, origin_thread, *exchange_id, origin->id, turns.size(), *error, stopped);
    write_peer_marker(app, *origin, *target, question, turns);
    set_exchange_status(*app.companion_store, *exchange_id, !error ? "complete" : (stopped ? "interrupted" : "failed"));
  };
  co_await run_blocking_on(app.runtime, std::move(close));
  if (error) co_return fail(*error);
  OrderedJson out = OrderedJson::array();
  for (const auto& t : turns) out.push_back(exchange_turn_json(t, origin->id));
  co_return out;
}

}  // namespace qv::companion_runs
