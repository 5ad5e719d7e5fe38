/*
 * Runs one polling pass for a Telegram bot: it checks the token, registers the command menu,
 * long-polls for updates and settles them one after another. A message passes the role check, the
 * denial-reason and menu shortcuts and the channel gate; its reply is stored in the outbox, then
 * sent. Button taps go to the model menu or to a waiting approval. Once an update is handled, the
 * stored offset moves past it and its outbox row is deleted, so a failed update is fetched again
 * with any stored reply. TelegramState carries pending reasons and registered menus between
 * passes.
 */
#include "app/channels/telegram/runner.h"

#include <fmt/format.h>

#include <limits>

#include "app/async/runtime.h"
#include "app/channels/chat_commands.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/model_menu.h"
#include "app/channels/outbox.h"
#include "app/channels/reply_turn.h"
#include "app/channels/roles.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::telegram {

namespace {

constexpr std::string_view kOnlyOwner = "Only the paired owner can answer this.";
constexpr std::string_view kReasonTaken = "Denied. Your reason went to the companion.";

// Store and Secret Service calls block: they run on the blocking pool.
template <class F>
Task<std::invoke_result_t<F>> off_io(ChannelsState& state, F work) {
  // Without a runtime the work runs inline on the calling thread. Callers pass lambdas that
  // capture locals by reference, which holds because they await the result before those locals
  // end.
  AsyncRuntime* runtime = state.runtime();
  if (runtime == nullptr) co_return work();
  co_return co_await runtime->run_blocking(std::move(work));
}

std::chrono::steady_clock::time_point steady_now(const ChannelsState& state) {
  return state.services.time->steady();
}

std::optional<std::int64_t> int64_at(const OrderedJson& value, const OrderedJson::json_pointer& at) {
  if (!value.contains(at)) return std::nullopt;
  return json_i64(value.at(at));
}

std::string text_at(const OrderedJson& value, const OrderedJson::json_pointer& at) {
  if (!value.contains(at) || !value.at(at).is_string()) return "";
  return value.at(at).get<std::string>();
}

OrderedJson command_menu_body() {
  OrderedJson commands = OrderedJson::array();
  for (const auto& [command, description] : chat_command_table()) {
    OrderedJson row = OrderedJson::object();
    row["command"] = command;
    row["description"] = description;
    commands.push_back(std::move(row));
  }
  OrderedJson scope = OrderedJson::object();
  scope["type"] = "all_private_chats";
  OrderedJson body = OrderedJson::object();
  body["commands"] = std::move(commands);
  body["scope"] = std::move(scope);
  return body;
}

// One cycle's context: the connection, its token and the shared adapter state.
struct Cycle {
  // Cycle holds references, so it must not outlive the pass; run_telegram_cycle keeps it on its
  // own coroutine frame and hands it down by reference.
  TelegramState& telegram;
  TransportPass& pass;
  std::string token;

  ChannelsState& state() { return pass.state; }
  const std::string& id() const { return pass.connection.id; }
};

Task<void> answer_tap(Cycle& c, const std::string& tap_id, std::optional<std::string> text) {
  OrderedJson body = OrderedJson::object();
  body["callback_query_id"] = tap_id;
  if (text) body["text"] = std::move(*text);
  // Whether Telegram took the answer changes nothing.
  (void)co_await telegram_request(c.telegram.api(), c.token, "answerCallbackQuery", std::move(body));
}

// An owner's answer on an approval card: the text the tap is answered with.
std::string approval_tap(Cycle& c, bool owner, std::string_view chat_key, std::string_view rest) {
  if (!owner) return std::string(kOnlyOwner);
  // Tap data "ap:r7:deny" arrives here as "r7:deny", which splits into id "r7" and answer "deny".
  // The first colon divides, so an id cannot contain one.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return "Unknown answer.";
  const std::string request_id(rest.substr(0, colon));
  const std::string_view answer = rest.substr(colon + 1);
  if (answer != "allow" && answer != "always" && answer != "deny" && answer != "why") return "Unknown answer.";
  ChannelsState& state = c.state();
  // A tap counts only on a card recorded for this connection and chat, and only while the approval
  // service still waits for it; a card can stay visible in the chat after its approval ended.
  auto card = state.approval_cards.find(request_id);
  const bool here = card && card->connection_id == c.id() && card->chat_key == chat_key;
  const bool waiting = state.services.approvals && state.services.approvals->waiting(request_id);
  if (!here || !waiting) {
    (void)state.approval_cards.take(request_id);
    return std::string(kTelegramNotWaiting);
  }
  if (answer == "why") {
    // Nothing is resolved yet: the approval stays open and take_reason completes it from the
    // owner's next message.
    c.telegram.wait_for_reason(c.id(), chat_key, ReasonWait{request_id, steady_now(state)});
    return "Send the reason as your next message.";
  }
  // The card keeps its entry: the approval's end takes the buttons off and says the outcome.
  state.services.approvals->resolve(request_id, std::string(answer), std::nullopt);
  return answer == "deny" ? "Denied." : "Allowed.";
}

Task<void> menu_tap(Cycle& c, const std::string& tap_id, std::optional<std::int64_t> chat,
                    std::optional<std::int64_t> message, std::string sender_id, std::string chat_key,
                    std::string data) {
  std::optional<ButtonMenu> menu =
      co_await press_model_button(c.state(), c.pass.connection, std::move(sender_id), std::move(chat_key), std::move(data));
  co_await answer_tap(c, tap_id, std::nullopt);
  if (!menu || !chat || !message) co_return;
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = *chat;
  body["message_id"] = *message;
  body["text"] = menu->text;
  body["reply_markup"] = telegram_inline_keyboard(menu->rows);
  auto edited = co_await telegram_request(c.telegram.api(), c.token, "editMessageText", std::move(body));
  if (!edited) append_app_log(fmt::format("Telegram button tap failed: {}", edited.error().message));
}

// "mb" must match whole because it carries no argument; the other three are prefixes with
// something after the colon.
bool menu_data(std::string_view data) {
  return data == "mb" || data.starts_with("mp:") || data.starts_with("mf:") || data.starts_with("mm:");
}

Task<void> handle_tap(Cycle& c, const OrderedJson& tap) {
  const std::string tap_id = text_at(tap, "/id"_json_pointer);
  const std::string data = text_at(tap, "/data"_json_pointer);
  const auto sender = int64_at(tap, "/from/id"_json_pointer);
  const auto chat = int64_at(tap, "/message/chat/id"_json_pointer);
  const auto message = int64_at(tap, "/message/message_id"_json_pointer);
  const bool private_chat = text_at(tap, "/message/chat/type"_json_pointer) == "private";
  const std::string sender_id = sender ? std::to_string(*sender) : "";
  const std::string chat_key = chat ? std::to_string(*chat) : "";

  if (menu_data(data)) {
    // The press itself checks the presser's role.
    if (private_chat) co_await menu_tap(c, tap_id, chat, message, sender_id, chat_key, data);
    else co_await answer_tap(c, tap_id, std::nullopt);
    co_return;
  }
  if (!data.starts_with("ap:")) {
    co_await answer_tap(c, tap_id, std::nullopt);
    co_return;
  }
  // Stays false for groups and missing senders, so approval_tap answers those with the owner-only
  // sentence and no role is looked up.
  bool owner = false;
  if (private_chat && sender) {
    auto read = [&c, &sender_id] { return sender_role(c.state().store, c.id(), sender_id); };
    auto role = co_await off_io(c.state(), std::move(read));
    if (!role) {
      append_app_log(fmt::format("Telegram button tap failed: {}", role.error().message));
      // The update counts as handled even so: handle_tap reports nothing back, and handle_update
      // moves the offset on.
      co_return;
    }
    // The role is optional, and an empty one compares unequal to owner, so an unknown sender gets
    // no rights.
    owner = *role == SenderRole::owner;
  }
  std::string text = approval_tap(c, owner, chat_key, std::string_view(data).substr(3));
  co_await answer_tap(c, tap_id, std::move(text));
}

// The owner's reason for a denial, when the chat waits for one and the approval still waits.
bool take_reason(Cycle& c, const std::string& chat_key, const std::string& text) {
  ChannelsState& state = c.state();
  // Taking the wait removes it, so it serves one message at most. If it is too old or the approval
  // has ended, the text is handled as an ordinary message.
  auto wait = c.telegram.take_reason_wait(c.id(), chat_key);
  if (!wait || steady_now(state) - wait->tapped > kReasonWaitLimit) return false;
  if (!state.services.approvals || !state.services.approvals->waiting(wait->request_id)) return false;
  state.services.approvals->resolve(wait->request_id, "deny", text);
  return true;
}

struct Reply {
  std::string target;
  std::string text;
};

// Whether the guard lets the owner's chat use commands.
Task<bool> commands_allowed(Cycle& c, const std::string& chat_key) {
  auto read = [&c, &chat_key] {
    return resolve_chat_abilities(c.state().store, false, c.id(), chat_key).abilities[Ability::commands];
  };
  co_return co_await off_io(c.state(), std::move(read));
}

// A /model menu, sent as a message of its own.
Task<Result<void>> send_menu(Cycle& c, std::int64_t chat, ButtonMenu menu) {
  OrderedJson body = OrderedJson::object();
  body["chat_id"] = chat;
  body["text"] = menu.text;
  if (!menu.rows.empty()) body["reply_markup"] = telegram_inline_keyboard(menu.rows);
  auto sent = co_await telegram_request(c.telegram.api(), c.token, "sendMessage", std::move(body));
  if (!sent) co_return Error(std::move(sent).error());
  co_return ok();
}

// What a private message answers: a reply to send, none, or the failure of its turn.
Task<Result<std::optional<Reply>>> answer_message(Cycle& c, const OrderedJson& message) {
  const auto chat = int64_at(message, "/chat/id"_json_pointer);
  const auto sender = int64_at(message, "/from/id"_json_pointer);
  const std::string text = trim(text_at(message, "/text"_json_pointer));
  if (text_at(message, "/chat/type"_json_pointer) != "private" || !chat || !sender || text.empty())
    co_return std::optional<Reply>();
  InboundMessage inbound;
  inbound.chat_key = std::to_string(*chat);
  inbound.sender_id = std::to_string(*sender);
  const std::string first_name = text_at(message, "/from/first_name"_json_pointer);
  inbound.sender_name = first_name.empty() ? "Telegram user" : first_name;
  inbound.text = text;

  auto read = [&c, &inbound] { return sender_role(c.state().store, c.id(), inbound.sender_id); };
  auto role = co_await off_io(c.state(), std::move(read));
  if (!role) co_return std::move(role).error();
  const bool owner = *role && **role == SenderRole::owner;
  // The order matters twice: the owner test keeps other senders from using up the wait, and
  // looking for a reason before commands lets a reason that starts with a slash through as text.
  if (owner && take_reason(c, inbound.chat_key, text))
    co_return std::optional<Reply>(Reply{inbound.chat_key, std::string(kReasonTaken)});
  if (owner) {
    auto command = chat_command_words(text);
    // With an argument that several models match /model answers with their buttons; with
    // any other argument it answers in text through the gate. The menu is the command's own
    // face: where the guard takes the chat's commands away, the gate answers with its refusal.
    bool as_menu = command && command->kind == ChatCommandKind::model;
    if (as_menu) as_menu = co_await commands_allowed(c, inbound.chat_key);
    if (as_menu) {
      std::optional<ButtonMenu> menu;
      // A bare /model needs the menu service and fails without it. With an argument, a missing
      // service or no menu from matches leaves menu empty, and the message goes to the gate like
      // any other.
      if (trim(command->argument).empty()) {
        if (!c.state().services.model_menus)
          co_return fail("The model menu is not available in this version of Quonvelli.");
        menu = co_await c.state().services.model_menus->menu(c.pass.connection.companion_id);
      } else if (c.state().services.model_menus) {
        const std::string argument = trim(command->argument);
        menu = co_await c.state().services.model_menus->matches(c.pass.connection.companion_id, argument);
      }
      if (menu) {
        auto sent = co_await send_menu(c, *chat, std::move(*menu));
        if (!sent) co_return std::move(sent).error();
        co_return std::optional<Reply>();
      }
    }
  }
  auto outcome = co_await handle_channel_message(c.state(), c.pass.connection, std::move(inbound));
  if (!outcome) co_return std::move(outcome).error();
  if (!*outcome) co_return std::optional<Reply>();
  co_return std::optional<Reply>(Reply{(*outcome)->target, (*outcome)->text});
}

// A message update; a failure ends the cycle with the offset before this update.
Task<Result<void>> handle_message(Cycle& c, const std::string& key, const OrderedJson& update) {
  ChannelsState& state = c.state();
  // A stored row means an earlier pass already ran this turn but did not settle the update.
  // Sending the stored text avoids running the turn twice.
  auto look = [&state, &c, &key] { return outbox_get(state.store, c.id(), key); };
  auto stored = co_await off_io(state, std::move(look));
  if (!stored) co_return std::move(stored).error();
  Reply reply;
  if (*stored) {
    reply = Reply{(*stored)->reply_to, (*stored)->message};
  } else {
    const OrderedJson message = update.contains("message") ? update["message"] : OrderedJson();
    if (!message.is_object()) co_return ok();
    auto answered = co_await answer_message(c, message);
    if (answered && !*answered) co_return ok();
    if (answered) {
      reply = std::move(**answered);
    } else {
      // A failed turn does not end the cycle: the apology takes the place of the reply and is
      // stored and sent the same way.
      append_app_log(fmt::format("Telegram channel turn failed: {}", answered.error().message));
      set_channel_status(state, c.id(), kMessageFailedStatus);
      const auto chat = int64_at(message, "/chat/id"_json_pointer);
      reply = Reply{chat ? std::to_string(*chat) : "", std::string(kGateApology)};
    }
    // The reply is stored before it is sent. If storing fails nothing goes out and the update is
    // fetched again, which runs the turn once more.
    auto put = [&state, &c, &key, &reply] { return outbox_put(state.store, c.id(), key, reply.target, reply.text); };
    auto kept = co_await off_io(state, std::move(put));
    if (!kept) co_return kept;
  }
  auto chat = telegram_chat_id(reply.target);
  // The starting error has status 400 so that a target that does not parse, such as "abc", is
  // permanent: it is logged and the update settles instead of blocking the ones behind it.
  BotApiResult<void> sent = BotApiError(std::string(kTelegramBadChat), 400);
  if (chat) sent = co_await telegram_send(c.telegram.api(), c.token, *chat, reply.text);
  if (sent) co_return ok();
  // Refused for good: the update is settled (its row goes with the offset) so the bot goes
  // on with the next one instead of sending the same refused reply for ever.
  if (sent.error().permanent()) {
    append_app_log(fmt::format("Telegram reply not delivered: {}", sent.error().message));
    co_return ok();
  }
  // The pieces that went are the chat's already: the next try sends only the rest.
  SendError failed(Error(sent.error().message), sent.error().status);
  // For 8,000 ASCII characters that fail on the third piece this is 7,000; returning the error
  // below then leaves the offset where it was.
  failed.delivered_bytes = sent.error().delivered_bytes;
  co_await keep_undelivered_rest(state, "Telegram", c.id(), key, reply.text, failed);
  co_return Error(std::move(sent).error());
}

Task<Result<void>> handle_update(Cycle& c, const OrderedJson& update, std::int64_t update_id) {
  const std::string key = std::to_string(update_id);
  if (update.contains("callback_query")) {
    const OrderedJson tap = update["callback_query"];
    if (tap.is_object()) co_await handle_tap(c, tap);
  } else {
    auto handled = co_await handle_message(c, key, update);
    if (!handled) co_return handled;
  }
  // Update 41 gives offset 42, the first id not yet handled. At the largest 64-bit value adding
  // one would overflow, which is undefined for signed integers, so the id is kept.
  const std::int64_t next = update_id == std::numeric_limits<std::int64_t>::max() ? update_id : update_id + 1;
  ChannelsState& state = c.state();
  auto prune = [&state, &c, next] { return telegram_prune_outbox(state.store, c.id(), next); };
  co_return co_await off_io(state, std::move(prune));
}

}  // namespace

// There is one wait per connection and chat; a second tap that asks for a reason replaces the
// first, its request id and time included.
void TelegramState::wait_for_reason(std::string_view connection_id, std::string_view chat_key, ReasonWait wait) {
  qv::MutexLock lock(reasons_mu_);
  reasons_.insert_or_assign(std::pair{std::string(connection_id), std::string(chat_key)}, std::move(wait));
}

// Find and erase happen under one lock, so two callers cannot both get the same wait.
std::optional<ReasonWait> TelegramState::take_reason_wait(std::string_view connection_id, std::string_view chat_key) {
  qv::MutexLock lock(reasons_mu_);
  auto it = reasons_.find(std::pair{std::string(connection_id), std::string(chat_key)});
  if (it == reasons_.end()) return std::nullopt;
  ReasonWait wait = std::move(it->second);
  reasons_.erase(it);
  return wait;
}

// True only for the same generation, so a connection with a new generation registers its menu
// again.
bool TelegramState::menu_registered(std::string_view connection_id, std::uint64_t generation) const {
  qv::MutexLock lock(menus_mu_);
  auto it = menus_.find(connection_id);
  return it != menus_.end() && it->second == generation;
}

void TelegramState::mark_menu_registered(std::string_view connection_id, std::uint64_t generation) {
  qv::MutexLock lock(menus_mu_);
  menus_.insert_or_assign(std::string(connection_id), generation);
}

// An absent offset reads as 0, which has Telegram start at the oldest update it still holds.
Result<std::int64_t> telegram_load_offset(const ChannelsStore& store, std::string_view connection_id) {
  ASSIGN_OR_RETURN(OrderedJson state, load_connection_state(store, connection_id));
  if (!state.is_object()) return std::int64_t{0};
  return int64_at(state, "/offset"_json_pointer).value_or(0);
}

// Moves the stored offset on and deletes the settled outbox rows in one transaction, so neither
// change can be kept without the other.
Result<void> telegram_prune_outbox(const ChannelsStore& store, std::string_view connection_id, std::int64_t offset) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  // IMMEDIATE takes SQLite's write lock before the read, so no other writer can change the state
  // between reading and rewriting it.
  RETURN_IF_ERROR(db->exec("BEGIN IMMEDIATE"));
  // The lambda gathers the early returns into one rollback, and its statement is gone before
  // COMMIT or ROLLBACK runs. Its DELETE casts keys to numbers, so "9" counts as less than 10; text
  // that is no number casts to 0, which is why "~reply:" keys are excluded by name.
  auto work = [&]() -> Result<void> {
    auto st = db->prepare("SELECT state FROM channel_connections WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, connection_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (*row) {
      OrderedJson state = parse_stored_object(st->text(0));
      if (!state.is_object()) state = OrderedJson::object();
      // The offset only moves forward: with 42 stored, passing 40 changes nothing here. The other
      // entries of the state object are written back as they were read.
      if (offset > int64_at(state, "/offset"_json_pointer).value_or(0)) {
        state["offset"] = offset;
        RETURN_IF_ERROR(db->run("UPDATE channel_connections SET state=?2 WHERE id=?1", connection_id, state.dump()));
      }
    }
    // Follow-up answers wait under keys of their own, which no offset passes.
    return db->run(
        "DELETE FROM channel_outbox WHERE connection_id=?1 AND CAST(message_key AS INTEGER) < ?2 AND "
        "substr(message_key,1,7)<>'~reply:'",
        connection_id, offset);
  };
  Result<void> done = work();
  if (!done) {
    (void)db->exec("ROLLBACK");
    return done;
  }
  return db->exec("COMMIT");
}

Task<Result<void>> run_telegram_cycle(TelegramState& telegram, TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto token = secret_text(pass.settings, "token");
  if (!token || trim(*token).empty()) {
    set_channel_status(state, pass.connection.id, kStatusNeedsSetup);
    pass.finished = true;
    co_return ok();
  }
  Cycle c{telegram, pass, trim(*token)};
  // getMe tests the token before the connection is marked connected. A refused token comes back as
  // the sentence telegram_frame stops on.
  auto me = co_await telegram_request(telegram.api(), c.token, "getMe", OrderedJson::object());
  if (!me) co_return Error(std::move(me).error());
  if (!telegram.menu_registered(c.id(), pass.context.generation)) {
    auto menu = co_await telegram_request(telegram.api(), c.token, "setMyCommands", command_menu_body());
    if (!menu) append_app_log(fmt::format("Telegram command menu not registered: {}", menu.error().message));
    // Marked even when registration failed, so the attempt is made once per generation and a
    // failure does not repeat at every poll.
    telegram.mark_menu_registered(c.id(), pass.context.generation);
  }
  mark_connected(state, c.id());
  auto load = [&state, &c] { return telegram_load_offset(state.store, c.id()); };
  auto offset = co_await off_io(state, std::move(load));
  if (!offset) co_return std::move(offset).error();

  OrderedJson poll = OrderedJson::object();
  // Sending the offset also tells Telegram that earlier updates are done, so it must be the stored
  // value.
  poll["offset"] = *offset;
  // Telegram may hold the call open for up to 20 seconds; that has to stay below the 35-second
  // limit telegram_request sets, or quiet polls would end as timeouts.
  poll["timeout"] = 20;
  poll["allowed_updates"] = OrderedJson::array({"message", "callback_query"});
  auto updates = co_await telegram_request(telegram.api(), c.token, "getUpdates", std::move(poll));
  if (!updates) co_return Error(std::move(updates).error());
  if (!updates->is_array()) co_return ok();
  for (const OrderedJson& update : *updates) {
    if (!update.is_object()) continue;
    auto update_id = int64_at(update, "/update_id"_json_pointer);
    if (!update_id) continue;
    auto handled = co_await handle_update(c, update, *update_id);
    // Stopping at the first failure keeps the order: later updates in the batch are not handled
    // ahead of the failed one and come again on the next poll.
    if (!handled) co_return handled;
  }
  co_return ok();
}

// The stop test compares the start of the error because telegram_request adds advice after the
// rejected-token sentence.
RunnerFrame telegram_frame() {
  return RunnerFrame{.failure_log = "Telegram channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kTelegramTokenRejected}},
                     .after_clean = AfterCleanRun::again_from_two};
}

}  // namespace qv::channels::telegram
