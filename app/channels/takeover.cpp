/*
 * Reads from the store whether the owner has taken over a chat, and the notes kept on it.
 * channel_takeover_state runs both queries on the caller's connection and fails if either does;
 * is_taken_over borrows a connection of its own and reduces the result to yes or no.
 */
#include "app/channels/takeover.h"

#include "app/channels/store.h"

namespace qv::channels {

Result<TakeoverState> channel_takeover_state(Db& db, std::string_view connection_id, std::string_view chat_key) {
  TakeoverState out;
  auto st = db.prepare("SELECT active, since FROM channel_takeover WHERE connection_id=?1 AND chat_key=?2");
  if (!st) return std::move(st).error();
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  if (!row) return std::move(row).error();
  // No row and a row with active 0 give the same result; since stays empty even if that row holds
  // a time.
  if (*row && st->int64(0) != 0) {
    out.active = true;
    out.since = st->int64(1);
  }
  auto notes = list_operator_notes(db, connection_id, chat_key);
  if (!notes) return std::move(notes).error();
  out.notes = std::move(*notes);
  return out;
}

bool is_taken_over(const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  auto db = store.open();
  if (!db) return false;
  auto state = channel_takeover_state(*db, connection_id, chat_key);
  return state && state->active;
}

Result<std::vector<OperatorNote>> list_operator_notes(Db& db, std::string_view connection_id,
                                                      std::string_view chat_key) {
  // The id settles the order of notes with equal times.
  auto st = db.prepare(
      "SELECT id, at, text, typeof(at) = 'integer' AND typeof(text) = 'text' FROM channel_operator_notes "
      "WHERE connection_id=?1 AND chat_key=?2 ORDER BY at, id");
  if (!st) return std::move(st).error();
  st->bind_all(connection_id, chat_key);
  std::vector<OperatorNote> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    // One row of the wrong type fails the whole list, so no note is left out silently.
    if (st->int64(3) == 0) return fail("A stored note of this chat could not be read.");
    out.push_back({st->int64(0), st->int64(1), st->text(2)});
  }
  return out;
}

}  // namespace qv::channels
