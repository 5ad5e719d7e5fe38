/*
 * Decides what an inbound message gets: silence, a pairing code, a command's answer, the paused
 * notice or a turn. Admission comes first, on the blocking pool, and settles the sender's role,
 * the records and the chat's abilities; then come commands, the pause check and delivery, either
 * through busy routing, which replies by itself, or directly, with the text returned to the
 * caller. Pairing rows connect this to the settings side: an unknown sender's message creates one,
 * and a decision or its expiry removes it. Request-style turns bring their role along and skip
 * pairing and commands.
 */
#include "app/channels/gate.h"

#include <fmt/format.h>

#include <array>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/commands.h"
#include "app/channels/follow_ups.h"
#include "app/channels/reply_turn.h"
#include "app/channels/store.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"

namespace qv::channels {

namespace {

// Compared with the whole message after is_opt_out() has trimmed and lower-cased it, so entries
// must be lower case and must not end in "." or "!". A sentence that merely contains one of them
// does not match.
constexpr std::array<std::string_view, 9> OPT_OUT_WORDS{
    "stop", "pare", "parar", "unsubscribe", "descadastrar", "sair", "stop messages", "não quero mais mensagens",
    "nao quero mais mensagens"};

constexpr std::string_view kPairingText =
    "Quonvelli needs your approval before this chat can reach the desktop companion. Open Settings → Channels and "
    "approve code {}. It expires in one hour.";

// A success with nothing to send, which callers can tell apart from an error outcome.
GateOutcome no_reply() { return std::optional<GateReply>(); }
GateOutcome reply_to(std::string target, std::string text) {
  return std::optional<GateReply>(GateReply{std::move(target), std::move(text)});
}

// Failures are logged and not returned, so a sender still gets an answer when this note cannot be
// written.
void record_chat_sender(const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key, std::string_view sender_id) {
  auto db = store.open();
  if (!db) {
    log_line("channel sender of {} not recorded: {}", connection_id, db.error().message);
    return;
  }
  if (auto r = db->run("INSERT OR IGNORE INTO channel_chat_senders(connection_id,chat_key,sender_id) VALUES (?1,?2,?3)",
                       connection_id, chat_key, sender_id);
      !r)
    log_line("channel sender of {} not recorded: {}", connection_id, r.error().message);
}

// Pairs a sender nobody approved. The existing-row check, the count and the insert run in
// one write transaction, so two first messages of one sender (or a fourth sender racing a
// third) cannot both get a code; a lost race ends with no reply rather than a failure.
Result<std::optional<std::string>> pair_sender(const ChannelsState& state, const ChannelConnection& connection,
                                               const InboundMessage& message) {
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  auto tx = Transaction::begin(*db);
  if (!tx) return std::move(tx).error();
  const std::int64_t now = state.services.unix_s();
  // Comes before both checks: an expired code then neither keeps its sender from getting a new one
  // nor takes up room under the limit.
  if (auto r = prune_expired_pairings(*db, now); !r) return std::move(r).error();
  {
    auto st = db->prepare("SELECT 1 FROM channel_pairings WHERE connection_id=?1 AND sender_id=?2");
    if (!st) return std::move(st).error();
    st->bind_all(connection.id, message.sender_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    // A code is still open for this sender, so further messages get silence instead of a new code
    // each time.
    if (*row) return std::optional<std::string>();
  }
  {
    auto st = db->prepare("SELECT COUNT(*) FROM channel_pairings WHERE connection_id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, connection.id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    // Counted per connection, so a crowd of strangers on one channel does not use up the room of
    // another.
    if (*row && st->int64(0) >= kMaxPendingPairings) return std::optional<std::string>();
  }
  std::string code = new_pairing_code();
  if (auto r = db->run(
          "INSERT OR IGNORE INTO channel_pairings(code,connection_id,sender_id,sender_name,expires_at) "
          "VALUES (?1,?2,?3,?4,?5)",
          code, connection.id, message.sender_id, cut_chars(message.sender_name, kPairingNameChars),
          now + kPairingLifetimeSeconds);
      !r)
    return std::move(r).error();
  // An ignored insert also counts as success, so only the number of changed rows tells whether the
  // code was stored. The code is returned after the commit, so no sender is told one that the
  // table does not hold.
  const bool inserted = db->changes() == 1;
  if (auto r = tx->commit(); !r) return std::move(r).error();
  if (!inserted) return std::optional<std::string>();
  return std::optional<std::string>(std::move(code));
}

std::string provider_name(std::string_view provider) { return channel_provider_label(provider); }

}  // namespace

// A provider that the catalog does not know gets no busy routing and is answered directly.
bool busy_routing_provider(std::string_view provider) {
  const ChannelProvider* row = find_channel_provider(provider);
  return row != nullptr && row->busy_routing;
}

std::string new_pairing_code() {
  const std::string bytes = random_bytes(8);
  std::string code;
  code.reserve(8);
  // The low five bits pick one of 32 symbols: byte 0xE7 gives index 7. As 256 is a multiple of 32,
  // no symbol is favoured. The alphabet must therefore hold at least 32 entries.
  for (unsigned char b : bytes) code.push_back(PAIRING_CODE_ALPHABET[b & 0x1f]);
  return code;
}

// A row whose expiry equals `now_s` still stands, which agrees with the test in
// channel_pairing_decide(). Works on the caller's handle, so in pair_sender() it is part of that
// transaction.
Result<void> prune_expired_pairings(Db& db, std::int64_t now_s) {
  return db.run("DELETE FROM channel_pairings WHERE expires_at<?1", now_s);
}

bool is_opt_out(std::string_view text) {
  std::string t = trim(text);
  while (!t.empty() && (t.back() == '.' || t.back() == '!')) t.pop_back();
  // Trimmed a second time for a space before the punctuation: "STOP !" becomes "STOP " and then
  // "stop".
  t = to_lower(trim(t));
  for (auto word : OPT_OUT_WORDS)
    if (t == word) return true;
  return false;
}

// Keeps only the time of the chat's latest message, not its text, and adds an opt-out when the
// text asks for one. Nothing is returned: the message goes on to its answer whatever happens here.
void record_inbound(const ChannelsState& state, std::string_view connection_id, std::string_view chat_key,
                    std::string_view text) {
  auto db = state.store.open();
  if (!db) {
    log_line("channel message of {} not recorded: {}", connection_id, db.error().message);
    return;
  }
  const std::int64_t at = state.services.unix_ms();
  if (auto r = db->run("INSERT INTO channel_inbound(connection_id,chat_key,at) VALUES (?1,?2,?3) "
                       "ON CONFLICT(connection_id,chat_key) DO UPDATE SET at=excluded.at",
                       connection_id, chat_key, at);
      !r)
    log_line("channel message of {} not recorded: {}", connection_id, r.error().message);
  // Reached even when the time above could not be written, so an opt-out does not depend on that
  // write.
  if (!is_opt_out(text)) return;
  if (auto r = db->run("INSERT OR REPLACE INTO channel_optout(connection_id,chat_key,at) VALUES (?1,?2,?3)",
                       connection_id, chat_key, at);
      !r)
    log_line("channel opt-out of {} not recorded: {}", connection_id, r.error().message);
}

// The connection and the message are taken by value, so they live in the coroutine and the
// references held by the admission lambda stay valid while it runs on another thread.
Task<GateOutcome> handle_channel_message(ChannelsState& state, ChannelConnection connection, InboundMessage message) {
  const std::string text = trim(message.text);
  if (text.empty()) co_return no_reply();

  // Who the sender is, and what the chat may do: channels.db waits on the disk, so the
  // admission runs on the blocking pool.
  struct Admission {
    std::optional<GateOutcome> answered;  // the gate's answer without a turn
    SenderRole role = SenderRole::guest;
    ChatAbilities chat;
    bool unproven_owner = false;
  };
  auto admit = [&state, &connection, &message, &text]() -> Admission {
    auto looked_up = sender_role(state.store, connection.id, message.sender_id);
    // A failed look-up ends as an error. Treated as an unknown sender, it would send a pairing
    // code to somebody already approved.
    if (!looked_up) return {GateOutcome(std::move(looked_up).error())};
    std::optional<SenderRole> role = *looked_up;

    // An unproven message is a guest's turn and nothing more: recorded as one of the chat's
    // senders it would make the owner's own chat (on e-mail the chat is the address) a
    // shared one for good, and anyone could strip the owner of the chat that way.
    bool unproven_owner = false;
    if (role == SenderRole::owner && message.owner_claim_unproven) {
      append_app_log(fmt::format("{} message from the owner's address without proof of sender: answered as a guest",
                                 provider_name(connection.provider)));
      unproven_owner = true;
      role = SenderRole::guest;
    }

    // No role means that nobody has decided about this sender. The message text is neither
    // recorded nor answered; at most a code goes back.
    if (!role) {
      auto paired = pair_sender(state, connection, message);
      if (!paired) return {GateOutcome(std::move(paired).error())};
      if (!*paired) return {no_reply()};
      if (state.services.events) {
        // Tells the settings window that the list changed. The code is already stored by now, so a
        // failed event must not keep it from reaching the sender.
        try {
          state.services.events->emit_to("settings", "channel-pairings-changed", OrderedJson());
        } catch (const std::exception&) {
        }
      }
      return {reply_to(message.chat_key, fmt::format(fmt::runtime(kPairingText), **paired))};
    }
    // Leaves before the records below, so a blocked sender does not become one of the chat's
    // senders or change its last message time or opt-out.
    if (*role == SenderRole::blocked) return {no_reply()};

    if (!unproven_owner) record_chat_sender(state.store, connection.id, message.chat_key, message.sender_id);
    record_inbound(state, connection.id, message.chat_key, text);
    return {std::nullopt, *role,
            resolve_chat_abilities(state.store, *role == SenderRole::guest, connection.id, message.chat_key),
            unproven_owner};
  };
  Admission admitted = co_await run_blocking_on(state.runtime(), std::move(admit));
  if (admitted.answered) co_return std::move(*admitted.answered);
  const SenderRole* role = &admitted.role;
  const ChatAbilities& chat = admitted.chat;
  // Run in the owner's chat, an unproven message would read the owner's thread and stay in it
  // as the owner's words: it has a chat of its own, and its answers still go to the address.
  const std::string chat_key =
      admitted.unproven_owner ? unproven_chat_key(message.chat_key) : message.chat_key;

  if (state.services.commands) {
    // Commands see the trimmed text and the chat key in use, which for an unproven owner is the
    // separate one; the reply still goes to the original key.
    InboundMessage trimmed = message;
    trimmed.chat_key = chat_key;
    trimmed.text = text;
    if (auto answer = state.services.commands->answer(connection, trimmed, *role == SenderRole::owner, chat.abilities)) {
      std::string reply = co_await std::move(*answer);
      co_return reply_to(message.chat_key, std::move(reply));
    }
  }

  // Checked after the commands, so that /resume can still be given in a chat while everything is
  // paused.
  if (state.services.paused_all()) co_return reply_to(message.chat_key, paused_notice(true));

  if (busy_routing_provider(connection.provider)) {
    // Returns once the message is recorded, if that succeeds, and its task started, not when it is
    // answered. The reply goes out through the outbox later, hence no reply from here.
    co_await handle_busy_message(state, connection, chat_key, text, chat, *role == SenderRole::guest);
    co_return no_reply();
  }

  auto delivered =
      co_await deliver_channel_message(state, connection, chat_key, text, chat, message.stop, message.on_failure);
  // The result has two layers: an error is passed on, an empty value is a turn that ended without
  // text, and otherwise the text goes back to the address the message came from.
  if (!delivered) co_return std::move(delivered).error();
  if (!*delivered) co_return no_reply();
  co_return reply_to(message.chat_key, std::move(**delivered));
}

Task<GateOutcome> run_request_turn(ChannelsState& state, ChannelConnection connection, std::string chat_key,
                                   std::string text, SenderRole role, std::shared_ptr<StopSignal> stop) {
  const std::string trimmed = trim(text);
  // Both cases end in silence before anything is recorded.
  if (trimmed.empty() || role == SenderRole::blocked) co_return no_reply();
  // channels.db waits on the disk.
  auto admit = [&state, &connection, &chat_key, &trimmed, role] {
    // Only the message time and a possible opt-out are noted; no sender row is written on this
    // path.
    record_inbound(state, connection.id, chat_key, trimmed);
    return resolve_chat_abilities(state.store, role == SenderRole::guest, connection.id, chat_key);
  };
  const ChatAbilities chat = co_await run_blocking_on(state.runtime(), std::move(admit));
  // Request-style channels take no chat commands, so nobody can send /resume there.
  if (state.services.paused_all()) co_return reply_to(chat_key, std::string(kPausedText));
  auto delivered =
      co_await deliver_channel_message(state, connection, chat_key, trimmed, chat, std::move(stop), TurnFailure::error);
  if (!delivered) co_return std::move(delivered).error();
  if (!*delivered) co_return no_reply();
  co_return reply_to(chat_key, std::move(**delivered));
}

Result<OrderedJson> channel_pairings(std::string_view window, const ChannelsState& state) {
  if (!is_settings_or_workspace_window(window)) return fail(std::string(kOnlySettings));
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  // Pruned first, so the list does not offer codes that have already run out; the rest come with
  // the soonest expiry on top.
  if (auto r = prune_expired_pairings(*db, state.services.unix_s()); !r) return std::move(r).error();
  auto st = db->prepare(
      "SELECT code,connection_id,sender_id,sender_name,expires_at FROM channel_pairings ORDER BY expires_at");
  if (!st) return std::move(st).error();
  OrderedJson out = OrderedJson::array();
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    OrderedJson p = OrderedJson::object();
    p["code"] = st->text(0);
    p["connectionId"] = st->text(1);
    p["senderId"] = st->text(2);
    p["senderName"] = st->text(3);
    p["expiresAt"] = st->int64(4);
    out.push_back(std::move(p));
  }
  return out;
}

Result<void> channel_pairing_decide(std::string_view window, const ChannelsState& state, std::string_view code,
                                    bool approve, const std::optional<std::string>& role) {
  if (!is_settings_or_workspace_window(window)) return fail(std::string(kOnlySettings));
  // A missing role, or a word that does not parse, leaves the sender a guest, so a misspelt role
  // does not make anyone an owner.
  SenderRole chosen = SenderRole::guest;
  if (role)
    if (auto parsed = parse_sender_role(*role)) chosen = *parsed;
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  auto tx = Transaction::begin(*db);
  if (!tx) return std::move(tx).error();
  std::string connection_id, sender_id, sender_name;
  std::int64_t expires_at = 0;
  {
    // Read in the same transaction as the delete below, so a code is decided once: a second
    // decision finds no row and is told that it was already handled.
    auto st = db->prepare("SELECT connection_id,sender_id,expires_at,sender_name FROM channel_pairings WHERE code=?1");
    if (!st) return std::move(st).error();
    st->bind(1, code);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return fail(std::string(kPairingHandled));
    connection_id = st->text(0);
    sender_id = st->text(1);
    expires_at = st->int64(2);
    sender_name = st->text(3);
  }
  // This path does not prune, so a code that ran out while the list was open is still found and
  // has to be refused here.
  if (expires_at < state.services.unix_s()) return fail(std::string(kPairingExpired));
  if (approve) {
    // A sender already in the table takes the newly chosen role and name instead of causing a
    // conflict.
    if (auto r = db->run(
            "INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES (?1,?2,?3,?4) "
            "ON CONFLICT(connection_id,sender_id) DO UPDATE SET role=excluded.role, sender_name=excluded.sender_name",
            connection_id, sender_id, sender_role_word(chosen), sender_name);
        !r)
      return r;
  }
  // Runs for approval and refusal alike. A refusal only removes the code and blocks nobody, so the
  // sender's next message can get a new one.
  if (auto r = db->run("DELETE FROM channel_pairings WHERE code=?1", code); !r) return r;
  // The grant and the removal of the code take effect together here; an error before this point
  // commits neither.
  return tx->commit();
}

}  // namespace qv::channels
