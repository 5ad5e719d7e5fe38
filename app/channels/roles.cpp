/*
 * Reads and edits the table of approved senders and, together with the guard settings, works out
 * which abilities a chat is answered with. Nothing is kept between calls, so a changed role shows
 * at the next read. Role text goes through parse_sender_role on the way in and sender_role_word on
 * the way out, so the two word lists must stay in step. Functions returning a Result hand store
 * failures to the caller, while the display name and the chat abilities fall back to a fixed
 * answer.
 */
#include "app/channels/roles.h"

#include "app/channels/store.h"

namespace qv::channels {

std::optional<SenderRole> parse_sender_role(std::string_view text) {
  if (text == "owner") return SenderRole::owner;
  if (text == "guest") return SenderRole::guest;
  if (text == "blocked") return SenderRole::blocked;
  return std::nullopt;
}

std::string_view sender_role_word(SenderRole role) {
  switch (role) {
    case SenderRole::owner: return "owner";
    case SenderRole::guest: return "guest";
    case SenderRole::blocked: return "blocked";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. The switch
  // has no default, so a compiler can warn when a new role has no word.
  return "guest";
}

std::string unproven_chat_key(std::string_view chat_key) { return std::string(kUnprovenChatPrefix) + std::string(chat_key); }

std::optional<std::string> unproven_chat_origin(std::string_view chat_key) {
  // The bare prefix gives none rather than an empty origin. For "~unproven:42" the ten-character
  // prefix is cut and "42" is returned.
  if (!chat_key.starts_with(kUnprovenChatPrefix) || chat_key.size() == kUnprovenChatPrefix.size()) return std::nullopt;
  return std::string(chat_key.substr(kUnprovenChatPrefix.size()));
}

Result<std::vector<AllowedSender>> list_allowed_senders(const ChannelsStore& store) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare(
      "SELECT connection_id, sender_id, sender_name, role FROM channel_allowed "
      "ORDER BY connection_id, sender_name, sender_id");
  if (!st) return std::move(st).error();
  std::vector<AllowedSender> out;
  for (;;) {
    // The outer result carries a store error and the inner bool says whether a row was read. An
    // error discards the rows gathered so far; the end of the rows returns them.
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->text(2), st->text(3)});
  }
  return out;
}

Result<std::optional<SenderRole>> sender_role(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare("SELECT role FROM channel_allowed WHERE connection_id=?1 AND sender_id=?2");
  if (!st) return std::move(st).error();
  st->bind_all(connection_id, sender_id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<SenderRole>();
  return std::optional<SenderRole>(parse_sender_role(st->text(0)).value_or(SenderRole::guest));
}

std::string sender_display_name(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id) {
  // Loads the whole list and scans it, so the cost grows with the approvals of all connections.
  auto senders = list_allowed_senders(store);
  if (!senders) return std::string(sender_id);
  for (const auto& s : *senders)
    if (s.connection_id == connection_id && s.sender_id == sender_id)
      return s.sender_name.empty() ? std::string(sender_id) : s.sender_name;
  return std::string(sender_id);
}

ChatAbilities resolve_chat_abilities(const ChannelsStore& store, bool sender_is_guest, std::string_view connection_id, std::string_view chat_key) {
  const Guard guard = load_guard(store);
  const ChatAbilities as_guest{guard.guest, true};
  // Tested before the guard setting, so a guest gets the guest set even when shared chats are not
  // restricted.
  if (sender_is_guest) return as_guest;
  if (!guard.shared_chats_as_guest) return {guard.owner, false};
  auto db = store.open();
  if (!db) return as_guest;
  // Rows of unproven owner messages that earlier versions kept ("~claimed:" and the id) do not
  // make a chat shared: they were the owner's own address.
  auto st = db->prepare(
      "SELECT 1 FROM channel_chat_senders s LEFT JOIN channel_allowed a "
      "ON a.connection_id = s.connection_id AND a.sender_id = s.sender_id "
      "WHERE s.connection_id=?1 AND s.chat_key=?2 AND substr(s.sender_id, 1, 9) <> '~claimed:' "
      "AND (a.sender_id IS NULL OR a.role <> 'owner') LIMIT 1");
  if (!st) return as_guest;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  // One row is enough: a recorded sender who is not approved, or whose role is anything but
  // 'owner', blocked included. With an owner and a guest recorded, the guest's row gives the guest
  // set; with the owner alone, or nobody recorded, no row comes back and the owner set applies.
  if (!row || *row) return as_guest;
  return {guard.owner, false};
}

Result<void> change_sender_role(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id, std::string_view role) {
  auto parsed = parse_sender_role(role);
  if (!parsed) return fail("Choose you, guest or blocked.");
  auto db = store.open();
  if (!db) return std::move(db).error();
  if (auto r = db->run("UPDATE channel_allowed SET role=?3 WHERE connection_id=?1 AND sender_id=?2", connection_id,
                       sender_id, sender_role_word(*parsed));
      !r)
    return r;
  // An UPDATE that matches nothing still succeeds, so only the change count reveals a sender
  // removed in the meantime. It must be read before another statement runs on this connection.
  if (db->changes() != 1) return fail("This sender is no longer approved.");
  return ok();
}

Result<void> remove_allowed_sender(const ChannelsStore& store, std::string_view connection_id, std::string_view sender_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("DELETE FROM channel_allowed WHERE connection_id=?1 AND sender_id=?2", connection_id, sender_id);
}

}  // namespace qv::channels
