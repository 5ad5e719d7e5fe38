/*
 * Reads rooms and companion groups from the SQL store, with their members, messages and reactions,
 * and turns them into JSON objects. Listing functions collect the ids first and then send each one
 * through the loader that a single lookup also uses, so both give the same fields. Member rows
 * carry a companion id but no name, so the companion list is read beforehand and passed in. Row
 * readers take columns by position and depend on the SELECT of their caller. A store error ends
 * the call and goes back as the Result.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/chat/attachments.h"
#include "app/companions/companions.h"
#include "app/core/json_members.h"
#include "app/ipc/call.h"
#include "app/rooms/records.h"
#include "app/rooms/run_state.h"

namespace qv::rooms {

namespace {

// An unset value becomes an explicit null, so the JSON objects below keep the key whether or not
// there is a value.
OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// The map holds pointers into `list`, so the list must outlive it and must not be resized or
// reordered while the map is in use. If an id came twice, emplace would keep the first entry.
std::unordered_map<std::string, const companions::Companion*> by_id(const std::vector<companions::Companion>& list) {
  std::unordered_map<std::string, const companions::Companion*> out;
  for (const auto& c : list) out.emplace(c.id, &c);
  return out;
}

// The parse keeps the last of a repeated key, so the text is read again: a GIF record that
// gives one of its fields twice does not read.
bool gif_field_repeated(const std::optional<std::string>& media) {
  if (!media) return false;
  const auto repeated = ipc::repeated_key_at(*media, {"gif"});
  return repeated && chat::is_gif_field(*repeated);
}

// Text that does not parse is treated like no text at all, so one bad activity or media column
// does not make the whole message unreadable.
Json parse_or_null(const std::optional<std::string>& text) {
  if (!text) return Json(nullptr);
  auto parsed = parse_json_or_discarded(*text);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// Anything other than an object with an array under `key` gives an empty list. For
// {"steps":[1,2]}, the key steps gives two items and the key sources gives none; a null activity
// gives none for either.
std::vector<OrderedJson> array_of(const Json& activity, std::string_view key) {
  std::vector<OrderedJson> out;
  if (!activity.is_object()) return out;
  auto it = activity.find(key);
  if (it == activity.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(OrderedJson(v));
  return out;
}

}  // namespace

Result<Gif> read_gif(const Json& value) {
  ASSIGN_OR_RETURN(auto read, chat::read_gif_record(value));
  return Gif{std::move(read.url), std::move(read.title), read.width, read.height};
}

// set_room_message_media stores this same object in the media column, so the key names must stay
// readable by read_gif for rows already saved.
OrderedJson gif_json(const Gif& gif) {
  OrderedJson o = OrderedJson::object();
  o["url"] = gif.url;
  o["title"] = gif.title;
  o["width"] = gif.width;
  o["height"] = gif.height;
  return o;
}

OrderedJson room_json(const Room& room) {
  OrderedJson o = OrderedJson::object();
  o["id"] = room.id;
  o["name"] = room.name;
  o["topic"] = room.topic;
  o["color"] = room.color;
  o["createdAt"] = room.created_at;
  o["lastAt"] = room.last_at;
  o["lastPreview"] = room.last_preview;
  o["archivedAt"] = room.archived_at ? OrderedJson(*room.archived_at) : OrderedJson(nullptr);
  OrderedJson members = OrderedJson::array();
  for (const auto& m : room.members) {
    OrderedJson e = OrderedJson::object();
    e["companionId"] = m.companion_id;
    e["name"] = m.name;
    e["color"] = m.color;
    e["sort"] = m.sort;
    members.push_back(std::move(e));
  }
  o["members"] = std::move(members);
  o["unread"] = room.unread;
  o["running"] = room.running;
  return o;
}

OrderedJson reactions_json(const std::vector<RoomReaction>& reactions) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : reactions) {
    OrderedJson e = OrderedJson::object();
    e["emoji"] = r.emoji;
    e["count"] = r.count;
    e["mine"] = r.mine;
    OrderedJson by = OrderedJson::array();
    for (const auto& a : r.by) {
      OrderedJson who = OrderedJson::object();
      who["kind"] = a.kind;
      who["id"] = a.id;
      by.push_back(std::move(who));
    }
    e["by"] = std::move(by);
    out.push_back(std::move(e));
  }
  return out;
}

OrderedJson room_message_json(const RoomMessage& m) {
  OrderedJson o = OrderedJson::object();
  o["id"] = m.id;
  o["roomId"] = m.room_id;
  o["runId"] = text_or_null(m.run_id);
  o["parentId"] = text_or_null(m.parent_id);
  o["authorKind"] = m.author_kind;
  o["authorId"] = text_or_null(m.author_id);
  o["authorName"] = m.author_name;
  o["text"] = m.text;
  o["status"] = m.status;
  o["createdAt"] = m.created_at;
  o["replyCount"] = m.reply_count;
  o["lastReplyAt"] = m.last_reply_at;
  o["reactions"] = reactions_json(m.reactions);
  o["steps"] = OrderedJson(m.steps);
  o["sources"] = OrderedJson(m.sources);
  o["gif"] = m.gif ? gif_json(*m.gif) : OrderedJson(nullptr);
  o["attachmentName"] = text_or_null(m.attachment_name);
  o["attachmentPath"] = text_or_null(m.attachment_path);
  return o;
}

// All ids are read before the first room is loaded, which keeps the order of the query. A room
// gone by the time of its load is left out, while an error ends the listing without a partial
// result.
Result<std::vector<Room>> list_rooms(const companions::CompanionsStore& store, const companions::CompanionSettings& settings,
                                     const RunState& runs) {
  ASSIGN_OR_RETURN(auto companions, companions::list_companions(store, settings));
  ASSIGN_OR_RETURN(auto db, store.lend());
  std::vector<std::string> ids;
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id FROM rooms ORDER BY last_at DESC, created_at DESC, id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ids.push_back(st.text(0));
    }
  }
  std::vector<Room> out;
  for (const auto& id : ids) {
    ASSIGN_OR_RETURN(auto room, load_room(db, id, companions, runs));
    if (room) out.push_back(std::move(*room));
  }
  return out;
}

// A missing room is an empty optional, not an error: the listing skips it, while the other
// overload turns it into kRoomGone.
Result<std::optional<Room>> load_room(Db& db, std::string_view room_id,
                                      const std::vector<companions::Companion>& companions, const RunState& runs) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id,name,topic,color,created_at,last_at,last_preview,archived_at FROM "
                                       "rooms WHERE id=?1"));
  st.bind(1, room_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return std::optional<Room>();
  Room room;
  room.id = st.text(0);
  room.name = st.text(1);
  room.topic = st.text(2);
  room.color = st.text(3);
  room.created_at = st.int64(4);
  room.last_at = st.int64(5);
  room.last_preview = st.text(6);
  room.archived_at = st.opt_int64(7);
  const auto known = by_id(companions);
  ASSIGN_OR_RETURN(auto members,
                   db.prepare("SELECT companion_id, sort FROM room_members WHERE room_id=?1 ORDER BY sort, companion_id"));
  members.bind(1, room_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, members.step());
    if (!row) break;
    RoomMember m;
    m.companion_id = members.text(0);
    m.sort = members.int64(1);
    // A member row can outlast its companion. Such a member stays in the list with its id and
    // sort, under the former-companion name and the default color.
    if (auto it = known.find(m.companion_id); it != known.end()) {
      m.name = it->second->name;
      m.color = it->second->color;
    } else {
      m.name = std::string(kFormerCompanion);
      m.color = std::string(kDefaultColor);
    }
    room.members.push_back(std::move(m));
  }
  // Counts what was written after the last read time by anyone but the person; system messages and
  // thread replies count too. A room without a room_reads row falls back to time 0. With
  // last_read_at 100, companion messages at 100 and 101 give 1, since an equal time counts as
  // read.
  ASSIGN_OR_RETURN(auto unread, db.prepare("SELECT COUNT(*) FROM room_messages WHERE room_id=?1 AND author_kind<>'user' "
                                           "AND created_at > COALESCE((SELECT last_read_at FROM room_reads WHERE "
                                           "room_id=?1), 0)"));
  unread.bind(1, room_id);
  ASSIGN_OR_RETURN(bool counted, unread.step());
  room.unread = counted ? unread.int64(0) : 0;
  // A room shows as running only if it is the one active in `runs`. Once a stop has been requested
  // it shows as not running, even while its run is still the active one.
  const auto active = runs.active_room_run();
  room.running = active && *active == room.id && !runs.room_stop_requested();
  return std::optional<Room>(std::move(room));
}

Result<Room> load_room(const companions::CompanionsStore& store, std::string_view room_id, const companions::CompanionSettings& settings,
                       const RunState& runs) {
  ASSIGN_OR_RETURN(auto companions, companions::list_companions(store, settings));
  ASSIGN_OR_RETURN(auto db, store.lend());
  ASSIGN_OR_RETURN(auto room, load_room(db, room_id, companions, runs));
  if (!room) return fail(std::string(kRoomGone));
  return std::move(*room);
}

// Expects the twelve columns of kColumns in list_room_messages, in that order. `reactions`,
// `reply_count` and `last_reply_at` are not in the row and keep their defaults until the caller
// fills them.
Result<RoomMessage> read_room_message_row(const Statement& row) {
  const Json activity = parse_or_null(row.opt_text(10));
  const std::optional<std::string> media_text = row.opt_text(11);
  const Json media = parse_or_null(media_text);
  RoomMessage m;
  m.id = row.text(0);
  m.room_id = row.text(1);
  m.run_id = row.opt_text(2);
  m.parent_id = row.opt_text(3);
  m.author_kind = row.text(4);
  m.author_id = row.opt_text(5);
  m.author_name = row.text(6);
  m.text = row.text(7);
  m.status = row.text(8);
  m.created_at = row.int64(9);
  m.steps = array_of(activity, "steps");
  m.sources = array_of(activity, "sources");
  // A GIF record that does not read is dropped without an error: the message still comes back,
  // with `gif` unset.
  if (media.is_object() && media.contains("gif") && !gif_field_repeated(media_text))
    if (auto gif = read_gif(media["gif"])) m.gif = std::move(*gif);
  m.attachment_name = optional_string_member(media, "attachmentName");
  m.attachment_path = optional_string_member(media, "attachmentPath");
  return m;
}

// Rows are folded by emoji in the order given, so an emoji keeps the place of its first reaction.
// The rows (heart, user u1), (heart, companion c1), (heart, companion c1) and (star, companion c1)
// give heart with count 2 and mine true, then star with count 1 and mine false.
std::vector<RoomReaction> group_room_reactions(const std::vector<ReactionRow>& rows) {
  std::vector<RoomReaction> out;
  for (const auto& row : rows) {
    auto it = std::find_if(out.begin(), out.end(), [&](const RoomReaction& r) { return r.emoji == row.emoji; });
    if (it == out.end()) {
      out.push_back(RoomReaction{row.emoji, 1, row.author_kind == "user", {{row.author_kind, row.author_id}}});
      continue;
    }
    // The same author with the same emoji counts once, which keeps `count` equal to the size of
    // `by`. Kind and id are compared together, so a user and a companion with equal ids stay two
    // authors.
    const bool seen = std::any_of(it->by.begin(), it->by.end(), [&](const ReactionAuthor& a) {
      return a.kind == row.author_kind && a.id == row.author_id;
    });
    if (seen) continue;
    it->by.push_back({row.author_kind, row.author_id});
    it->count += 1;
    if (row.author_kind == "user") it->mine = true;
  }
  return out;
}

// The sort decides the order of the emoji groups, with rowid settling equal times.
// list_room_messages sorts reactions the same way, so a refreshed message and a listed one show
// them alike.
Result<std::vector<RoomReaction>> list_message_reactions(Db& db, std::string_view message_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT emoji, author_kind, author_id FROM room_reactions WHERE message_id=?1 "
                                       "ORDER BY created_at, rowid"));
  st.bind(1, message_id);
  std::vector<ReactionRow> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rows.push_back(ReactionRow{st.text(0), st.text(1), st.text(2)});
  }
  return group_room_reactions(rows);
}

// With `parent`, gives all replies to that message; without it, the newest kTopLevelLimit
// top-level messages with their reply counts. Both come oldest first. Reactions and counts take
// one query each for the whole room and are matched through `index`, which saves a query per
// message.
Result<std::vector<RoomMessage>> list_room_messages(const companions::CompanionsStore& store, std::string_view room_id, const std::optional<std::string>& parent) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  constexpr std::string_view kColumns =
      "SELECT id,room_id,run_id,parent_id,author_kind,author_id,author_name,text,status,created_at,activity,media "
      "FROM room_messages ";
  std::vector<RoomMessage> out;
  {
    // Both forms take two parameters, but ?2 is the parent id in one and the limit in the other,
    // so the bind below must follow the same condition.
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("{}{}", kColumns,
                                                     parent ? "WHERE room_id=?1 AND parent_id=?2 ORDER BY created_at, rowid"
                                                            : "WHERE room_id=?1 AND parent_id IS NULL ORDER BY "
                                                              "created_at DESC, rowid DESC LIMIT ?2")));
    st.bind(1, room_id);
    if (parent)
      st.bind(2, *parent);
    else
      st.bind(2, static_cast<std::int64_t>(kTopLevelLimit));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ASSIGN_OR_RETURN(auto m, read_room_message_row(st));
      out.push_back(std::move(m));
    }
  }
  // The top-level query runs newest first so that LIMIT drops the oldest. With a limit of 2 and
  // messages at times 1, 2 and 3 it gives 3, 2, and the reversal makes that 2, 3. Replies already
  // come in ascending order.
  if (!parent) std::reverse(out.begin(), out.end());
  if (out.empty()) return out;
  std::unordered_map<std::string, std::size_t> index;
  // Positions are taken after the reversal; reordering `out` later would attach reactions and
  // counts to the wrong messages.
  for (std::size_t i = 0; i < out.size(); ++i) index.emplace(out[i].id, i);
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT message_id, emoji, author_kind, author_id FROM room_reactions WHERE "
                                         "room_id=?1 ORDER BY created_at, rowid"));
    st.bind(1, room_id);
    std::map<std::size_t, std::vector<ReactionRow>> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      auto it = index.find(st.text(0));
      // The query covers the whole room, so reactions to messages outside this list turn up too
      // and are skipped.
      if (it == index.end()) continue;
      rows[it->second].push_back(ReactionRow{st.text(1), st.text(2), st.text(3)});
    }
    for (auto& [i, list] : rows) out[i].reactions = group_room_reactions(list);
  }
  if (parent) return out;
  // A message without replies has no row here and keeps its default counters. Replies at times 10
  // and 30 to one parent give reply_count 2 and last_reply_at 30.
  ASSIGN_OR_RETURN(auto counts, db.prepare("SELECT parent_id, COUNT(*), MAX(created_at) FROM room_messages WHERE "
                                           "room_id=?1 AND parent_id IS NOT NULL GROUP BY parent_id"));
  counts.bind(1, room_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, counts.step());
    if (!row) break;
    auto it = index.find(counts.text(0));
    if (it == index.end()) continue;
    out[it->second].reply_count = counts.int64(1);
    out[it->second].last_reply_at = counts.int64(2);
  }
  return out;
}

// "Ada could not answer: timed out" gives "Ada". Text without the phrase gives nullopt, and text
// that begins with it gives an empty string. The match is exact, blanks and colon included, so
// whoever writes the notice must keep this wording.
std::optional<std::string> failed_reply_author(std::string_view text) {
  const auto at = text.find(" could not answer: ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, at));
}

// ---- groups ----

OrderedJson group_json(const CompanionGroup& g) {
  OrderedJson o = OrderedJson::object();
  o["id"] = g.id;
  o["name"] = g.name;
  o["color"] = g.color;
  o["mode"] = g.mode;
  o["maxSpeakers"] = g.max_speakers;
  o["maxRounds"] = g.max_rounds;
  o["charter"] = g.charter;
  o["notes"] = g.notes;
  OrderedJson members = OrderedJson::array();
  for (const auto& m : g.members) {
    OrderedJson e = OrderedJson::object();
    e["companionId"] = m.companion_id;
    e["name"] = m.name;
    e["role"] = m.role;
    e["sort"] = m.sort;
    members.push_back(std::move(e));
  }
  o["members"] = std::move(members);
  o["createdAt"] = g.created_at;
  o["lastMessage"] = text_or_null(g.last_message);
  o["lastAt"] = g.last_at ? OrderedJson(*g.last_at) : OrderedJson(nullptr);
  o["running"] = g.running;
  return o;
}

OrderedJson group_message_json(const GroupMessage& m) {
  OrderedJson o = OrderedJson::object();
  o["id"] = m.id;
  o["groupId"] = m.group_id;
  o["runId"] = text_or_null(m.run_id);
  o["step"] = m.step;
  o["speakerKind"] = m.speaker_kind;
  o["speakerId"] = text_or_null(m.speaker_id);
  o["speakerName"] = m.speaker_name;
  o["toKind"] = m.to_kind;
  o["toId"] = text_or_null(m.to_id);
  o["replyTo"] = text_or_null(m.reply_to);
  o["kind"] = m.kind;
  o["status"] = m.status;
  o["text"] = m.text;
  o["evidence"] = text_or_null(m.evidence);
  o["unblock"] = text_or_null(m.unblock);
  o["createdAt"] = m.created_at;
  return o;
}

Result<std::optional<CompanionGroup>> load_companion_group_rows(Db& db, std::string_view group_id,
                                                                const std::vector<companions::Companion>& companions) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id,name,color,mode,max_speakers,max_rounds,charter,notes,created_at FROM "
                                       "companion_groups WHERE id=?1"));
  st.bind(1, group_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return std::optional<CompanionGroup>();
  CompanionGroup g;
  g.id = st.text(0);
  g.name = st.text(1);
  g.color = st.text(2);
  g.mode = st.text(3);
  g.max_speakers = st.int64(4);
  g.max_rounds = st.int64(5);
  g.charter = st.text(6);
  g.notes = st.text(7);
  g.created_at = st.int64(8);
  const auto known = by_id(companions);
  ASSIGN_OR_RETURN(auto members, db.prepare("SELECT companion_id, role, sort FROM companion_group_members WHERE "
                                            "group_id=?1 ORDER BY sort, companion_id"));
  members.bind(1, group_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, members.step());
    if (!row) break;
    companions::GroupMember m;
    m.companion_id = members.text(0);
    m.role = members.text(1);
    m.sort = members.int64(2);
    auto it = known.find(m.companion_id);
    m.name = it != known.end() ? it->second->name : std::string(kFormerCompanion);
    g.members.push_back(std::move(m));
  }
  // Running is read from the table, not from a RunState as for rooms: insert_group_run writes
  // 'running', and the group counts as running until set_group_run_status gives that row another
  // status. One such row is enough.
  ASSIGN_OR_RETURN(auto running, db.prepare("SELECT EXISTS(SELECT 1 FROM companion_group_runs WHERE group_id=?1 AND "
                                            "status='running')"));
  running.bind(1, group_id);
  ASSIGN_OR_RETURN(bool ran, running.step());
  g.running = ran && running.int64(0) != 0;
  // System notices are never shown as the last message. At equal times the higher step wins.
  ASSIGN_OR_RETURN(auto last, db.prepare("SELECT text, created_at FROM companion_group_messages WHERE group_id=?1 AND "
                                         "speaker_kind<>'system' ORDER BY created_at DESC, step DESC LIMIT 1"));
  last.bind(1, group_id);
  ASSIGN_OR_RETURN(bool has_last, last.step());
  if (has_last) {
    g.last_message = last.text(0);
    g.last_at = last.int64(1);
  }
  return std::optional<CompanionGroup>(std::move(g));
}

// Groups are ordered by creation, unlike rooms, so new messages do not move them. Otherwise this
// works as list_rooms does.
Result<std::vector<CompanionGroup>> list_companion_groups(const companions::CompanionsStore& store, const companions::CompanionSettings& settings) {
  ASSIGN_OR_RETURN(auto companions, companions::list_companions(store, settings));
  ASSIGN_OR_RETURN(auto db, store.lend());
  std::vector<std::string> ids;
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id FROM companion_groups ORDER BY created_at, id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ids.push_back(st.text(0));
    }
  }
  std::vector<CompanionGroup> out;
  for (const auto& id : ids) {
    ASSIGN_OR_RETURN(auto g, load_companion_group_rows(db, id, companions));
    if (g) out.push_back(std::move(*g));
  }
  return out;
}

Result<CompanionGroup> load_companion_group(const companions::CompanionsStore& store, std::string_view group_id, const companions::CompanionSettings& settings) {
  ASSIGN_OR_RETURN(auto companions, companions::list_companions(store, settings));
  ASSIGN_OR_RETURN(auto db, store.lend());
  ASSIGN_OR_RETURN(auto g, load_companion_group_rows(db, group_id, companions));
  if (!g) return fail(std::string(kGroupGone));
  return std::move(*g);
}

// Positions 0 to 15 follow the SELECT in list_group_messages; a column added or moved there must
// be matched here.
Result<GroupMessage> read_group_message_row(const Statement& row) {
  GroupMessage m;
  m.id = row.text(0);
  m.group_id = row.text(1);
  m.run_id = row.opt_text(2);
  m.step = row.int64(3);
  m.speaker_kind = row.text(4);
  m.speaker_id = row.opt_text(5);
  m.speaker_name = row.text(6);
  m.to_kind = row.text(7);
  m.to_id = row.opt_text(8);
  m.reply_to = row.opt_text(9);
  m.kind = row.text(10);
  m.status = row.text(11);
  m.text = row.text(12);
  m.evidence = row.opt_text(13);
  m.unblock = row.opt_text(14);
  m.created_at = row.int64(15);
  return m;
}

// Gives the newest `limit` messages, oldest first. Step settles equal times, so messages of one
// run written in the same millisecond keep the order in which they were numbered.
Result<std::vector<GroupMessage>> list_group_messages(const companions::CompanionsStore& store, std::string_view group_id, std::size_t limit) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id,group_id,run_id,step,speaker_kind,speaker_id,speaker_name,to_kind,"
                                       "to_id,reply_to,kind,status,text,evidence,unblock,created_at FROM "
                                       "companion_group_messages WHERE group_id=?1 ORDER BY created_at DESC, step "
                                       "DESC LIMIT ?2"));
  st.bind(1, group_id).bind(2, static_cast<std::int64_t>(limit));
  std::vector<GroupMessage> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ASSIGN_OR_RETURN(auto m, read_group_message_row(st));
    out.push_back(std::move(m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace qv::rooms
