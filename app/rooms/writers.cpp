/*
 * Writes room and group messages, their media, activity and reactions, and the state of group
 * runs, and makes the short texts shown for them. The room post functions differ only in the
 * author they pass to insert_room_message, which also updates the room's preview. Group appends
 * take the next step of the run, fill a row and hand it to insert_group_message. Media, activity
 * and reactions are added to a message already stored.
 */
#include "app/core/ids.h"
#include "app/rooms/writers.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include <fmt/format.h>
#include <unistd.h>


#include "app/core/clock.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"

namespace qv::rooms {

namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(now_unix_ms()); }

// Builds the message that insert_room_message returns from the values it has just written, so no
// read back is needed. Fields not set here, such as media and reactions, keep their defaults.
RoomMessage fresh_message(std::string id, std::string_view room_id, std::string_view run_id,
                          const std::optional<std::string>& parent_id, std::string_view author_kind,
                          const std::optional<std::string>& author_id, std::string_view author_name,
                          std::string_view text, std::int64_t created_at) {
  RoomMessage m;
  m.id = std::move(id);
  m.room_id = std::string(room_id);
  m.run_id = std::string(run_id);
  m.parent_id = parent_id;
  m.author_kind = std::string(author_kind);
  m.author_id = author_id;
  m.author_name = std::string(author_name);
  m.text = std::string(text);
  m.created_at = created_at;
  return m;
}

// Common start of the user and system rows: addressed to the whole group and already done. Id,
// step, speaker, kind, text and time must still be set before the insert. append_group_message
// does not use it, since a companion's reply brings its own audience and status.
GroupMessage notice_row(std::string_view group_id, std::string_view run_id) {
  GroupMessage m;
  m.group_id = std::string(group_id);
  m.run_id = std::string(run_id);
  m.to_kind = "group";
  m.status = "done";
  return m;
}

}  // namespace

// White space at either end goes: " a \n\t b " becomes "a b". With limit 5, "abcde" stays whole,
// while "abcdefgh" becomes "abcd" and an ellipsis, because one character is kept back for it.
std::string preview_text(std::string_view text, std::size_t limit) {
  // Runs of white space (Unicode White_Space: a no-break or an ideographic space too) become
  // one blank.
  std::string joined;
  bool gap = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves `i` past the sequence and gives a negative value for bytes that are not valid
    // UTF-8; those bytes are copied as they stand, not dropped.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      gap = true;
      continue;
    }
    // The blank is written only once a further character follows, so a gap at the end leaves
    // nothing; the check on `joined` does the same for a gap at the start.
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  if (utf8_length(joined) <= limit) return joined;
  return cut_chars(joined, limit - 1) + "\xE2\x80\xA6";
}

// Replaces each openui-lang block with a short label and leaves other code blocks alone. "Hi ", a
// closed card block and " bye" give "Hi [interactive card] bye". A block without a closing fence
// hides all the text after it, so an unfinished card does not show its source.
std::string mask_interactive_cards(std::string_view text) {
  constexpr std::string_view kMarker = "```openui-lang";
  std::string out;
  for (;;) {
    const auto at = text.find(kMarker);
    if (at == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, at));
    out += "[interactive card]";
    // The search starts behind the marker, since the marker's own backticks would otherwise match
    // as the closing fence.
    const auto close = text.find("```", at + kMarker.size());
    if (close == std::string_view::npos) return out;
    text = text.substr(close + 3);
  }
}

// The text "Look" with a GIF titled Wave and an attachment a.pdf gives "Look [GIF: Wave] [attached
// a.pdf]".
std::string room_message_display_text(const RoomMessage& m) {
  std::string out = mask_interactive_cards(m.text);
  if (m.gif) out += fmt::format(" [GIF: {}]", m.gif->title);
  if (m.attachment_name) out += fmt::format(" [attached {}]", *m.attachment_name);
  return out;
}

Result<RoomMessage> insert_room_message(Db& db, std::string_view room_id, std::string_view run_id,
                                        const std::optional<std::string>& parent_id, std::string_view author_kind,
                                        const std::optional<std::string>& author_id, std::string_view author_name,
                                        std::string_view text) {
  std::string id = new_id("msg");
  // Taken once, so the message and the room's last_at carry the same time.
  const std::int64_t now = now_ms();
  RETURN_IF_ERROR(db.run("INSERT INTO room_messages (id,room_id,run_id,parent_id,author_kind,author_id,author_name,text,"
                         "status,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                         id, room_id, run_id, parent_id, author_kind, author_id, author_name, text, "ok", now));
  // System notices leave the room's time and preview alone, so they do not move it up in
  // list_rooms. Cards are masked before the cut to 120 characters; cutting first would let a long
  // card use up the space of the text behind it.
  if (author_kind != "system")
    RETURN_IF_ERROR(db.run("UPDATE rooms SET last_at=?2, last_preview=?3 WHERE id=?1", room_id, now,
                           preview_text(mask_interactive_cards(text), 120)));
  return fresh_message(std::move(id), room_id, run_id, parent_id, author_kind, author_id, author_name, text, now);
}

Result<RoomMessage> post_person_room_message(const companions::CompanionsStore& store, std::string_view room_id, std::string_view run_id,
                                             const std::optional<std::string>& parent_id, std::string_view text) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  return insert_room_message(db, room_id, run_id, parent_id, "user", std::nullopt, "You", text);
}

Result<RoomMessage> post_room_system_message(const companions::CompanionsStore& store, std::string_view room_id, std::string_view run_id, std::string_view text) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  return insert_room_message(db, room_id, run_id, std::nullopt, "system", std::nullopt, "Room", text);
}

Result<RoomMessage> post_room_message(const companions::CompanionsStore& store, std::string_view room_id, std::string_view run_id,
                                      const std::optional<std::string>& author_id, std::string_view author_name,
                                      std::string_view text, const std::optional<std::string>& parent_id) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  return insert_room_message(db, room_id, run_id, parent_id, "companion", author_id, author_name, text);
}

// `message` must already be stored, since the update goes by its id. A path without a GIF or an
// attachment name writes nothing.
Result<void> set_room_message_media(const companions::CompanionsStore& store, RoomMessage& message, const std::optional<Gif>& gif,
                                    const std::optional<std::string>& attachment_name,
                                    const std::optional<std::string>& attachment_path) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  if (!gif && !attachment_name) return {};
  OrderedJson media = OrderedJson::object();
  media["gif"] = gif ? gif_json(*gif) : OrderedJson(nullptr);
  media["attachmentName"] = attachment_name ? OrderedJson(*attachment_name) : OrderedJson(nullptr);
  media["attachmentPath"] = attachment_path ? OrderedJson(*attachment_path) : OrderedJson(nullptr);
  RETURN_IF_ERROR(db.run("UPDATE room_messages SET media=?2 WHERE id=?1", message.id, media.dump()));
  // A message without text left the room with an empty preview when it was inserted, so the media
  // supplies one here; an attachment name goes before the GIF label.
  if (message.text.empty())
    RETURN_IF_ERROR(db.run("UPDATE rooms SET last_preview=?2 WHERE id=?1", message.room_id,
                           attachment_name ? preview_text(*attachment_name, 120) : std::string("GIF")));
  // The caller's message is changed last, so a failed write leaves it as it was.
  message.gif = gif;
  message.attachment_name = attachment_name;
  message.attachment_path = attachment_path;
  return {};
}

// With both lists empty the column is left as it is; read_room_message_row reads a null activity
// as two empty lists.
Result<void> set_room_message_activity(const companions::CompanionsStore& store, std::string_view message_id, const std::vector<OrderedJson>& steps,
                                       const std::vector<OrderedJson>& sources) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  if (steps.empty() && sources.empty()) return {};
  OrderedJson activity = OrderedJson::object();
  activity["steps"] = OrderedJson(steps);
  activity["sources"] = OrderedJson(sources);
  return db.run("UPDATE room_messages SET activity=?2 WHERE id=?1", message_id, activity.dump());
}

// If the row clashes with a unique key, it replaces the old one and carries the new time. The
// reactions are then read back and grouped again, so `target` also shows those of other authors.
Result<void> add_companion_reaction(const companions::CompanionsStore& store, RoomMessage& target, std::string_view companion_id, std::string_view emoji) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  RETURN_IF_ERROR(db.run("INSERT OR REPLACE INTO room_reactions (message_id,room_id,author_kind,author_id,emoji,"
                         "created_at)\n         VALUES (?1,?2,'companion',?3,?4,?5)",
                         target.id, target.room_id, companion_id, emoji, now_ms()));
  ASSIGN_OR_RETURN(target.reactions, list_message_reactions(db, target.id));
  return {};
}

void emit_room_turn(ipc::EventSink& events, const RoomMessage& message) {
  events.emit_all("room-turn", room_message_json(message));
}

OrderedJson room_run_status(std::string_view room_id, std::string_view run_id, std::string_view status) {
  OrderedJson o = OrderedJson::object();
  o["roomId"] = room_id;
  o["runId"] = run_id;
  o["status"] = status;
  o["speakerId"] = nullptr;
  o["speakerName"] = nullptr;
  return o;
}

// Steps count from 0 within one run. Without rows MAX is null, COALESCE makes it -1 and adding 1
// gives 0; after steps 0, 1 and 2 the next is 3. Nothing is reserved here: the number is taken
// once insert_group_message has written the row.
Result<std::int64_t> next_group_step(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COALESCE(MAX(step),-1)+1 FROM companion_group_messages WHERE "
                                       "group_id=?1 AND run_id=?2"));
  st.bind(1, group_id).bind(2, run_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : 0;
}

Result<GroupMessage> insert_group_message(const companions::CompanionsStore& store, GroupMessage m) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  RETURN_IF_ERROR(db.run("INSERT INTO companion_group_messages\n         (id,group_id,run_id,step,speaker_kind,speaker_id,"
                         "speaker_name,to_kind,to_id,\n          reply_to,kind,status,text,evidence,unblock,created_at)\n  "
                         "       VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                         m.id, m.group_id, m.run_id, m.step, m.speaker_kind, m.speaker_id, m.speaker_name, m.to_kind,
                         m.to_id, m.reply_to, m.kind, m.status, m.text, m.evidence, m.unblock, m.created_at));
  return m;
}

Result<GroupRun> insert_group_run(const companions::CompanionsStore& store, std::string_view group_id, std::string_view prompt) {
  GroupRun run{new_id("run"), std::string(group_id), std::string(prompt), "running", now_ms(), 0};
  run.updated_at = run.created_at;
  ASSIGN_OR_RETURN(auto db, store.lend());
  RETURN_IF_ERROR(db.run("INSERT INTO companion_group_runs(id,group_id,prompt,status,created_at,updated_at)\n         "
                         "VALUES (?1,?2,?3,?4,?5,?6)",
                         run.id, run.group_id, run.prompt, run.status, run.created_at, run.updated_at));
  return run;
}

// Returns nothing: a failure to get the connection or to update the row is logged, and the caller
// goes on. `updated_at` moves with each status written.
void set_group_run_status(const companions::CompanionsStore& store, std::string_view run_id, std::string_view status) {
  auto db = store.lend();
  log_write_failure(
      db ? db->run("UPDATE companion_group_runs SET status=?2,updated_at=?3 WHERE id=?1", run_id, status, now_ms())
         : Result<void>(db.error()),
      fmt::format("the {} state of group run {}", status, run_id));
}

Result<GroupMessage> append_user_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id,
                                               std::string_view text, const std::optional<std::string>& reply_to) {
  GroupMessage m = notice_row(group_id, run_id);
  ASSIGN_OR_RETURN(m.step, next_group_step(store, group_id, run_id));
  m.id = new_id("gmsg");
  m.speaker_kind = "user";
  m.speaker_name = "You";
  m.reply_to = reply_to;
  m.kind = "message";
  m.text = std::string(text);
  m.created_at = now_ms();
  return insert_group_message(store, std::move(m));
}

Result<GroupMessage> append_system_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id,
                                                 std::string_view text) {
  GroupMessage m = notice_row(group_id, run_id);
  ASSIGN_OR_RETURN(m.step, next_group_step(store, group_id, run_id));
  m.id = new_id("gmsg");
  m.speaker_kind = "system";
  m.speaker_name = "Quonvelli";
  m.kind = "system";
  m.text = std::string(text);
  m.created_at = now_ms();
  return insert_group_message(store, std::move(m));
}

Result<GroupMessage> append_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view run_id,
                                          const companions::Companion& speaker,
                                          const companions::ReplyDirectives& reply,
                                          const std::optional<std::string>& reply_to) {
  GroupMessage m;
  m.group_id = std::string(group_id);
  m.run_id = std::string(run_id);
  ASSIGN_OR_RETURN(m.step, next_group_step(store, group_id, run_id));
  m.id = new_id("gmsg");
  m.speaker_kind = "companion";
  m.speaker_id = speaker.id;
  m.speaker_name = speaker.name;
  m.to_kind = reply.audience;
  // The target counts only when the audience is a single member; for any other audience to_id
  // stays unset, whatever the directives hold.
  if (reply.audience == "member") m.to_id = reply.target;
  m.reply_to = reply_to;
  m.kind = reply.kind;
  m.status = reply.status;
  m.text = reply.text;
  m.evidence = reply.evidence;
  m.unblock = reply.unblock;
  m.created_at = now_ms();
  return insert_group_message(store, std::move(m));
}

// Searches the 200 newest messages of the group, so an older id is not found. A failed read gives
// nullopt as well, and the caller cannot tell the two apart.
std::optional<GroupMessage> find_group_message(const companions::CompanionsStore& store, std::string_view group_id, std::string_view message_id) {
  auto listed = list_group_messages(store, group_id, 200);
  if (!listed) return std::nullopt;
  for (auto& m : *listed)
    if (m.id == message_id) return std::move(m);
  return std::nullopt;
}

}  // namespace qv::rooms
