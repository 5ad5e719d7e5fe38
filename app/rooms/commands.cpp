/*
 * Carries out the windows' commands on rooms and companion groups: listing, saving, deleting,
 * reacting, marking as read, clearing and stopping. A save checks the record's fields, then the
 * calling window, then the values; it writes in one transaction, reads the row back for the reply
 * and tells all windows. Deletes and clears take the same way without a record, and a delete asks
 * `RunState` to stop a run once its rows are gone. `register_commands` binds the functions to
 * command names and supplies the store, the run state, the caller and the current settings.
 */
#include "app/core/ids.h"
#include "app/rooms/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "app/companions/settings_view.h"
#include "app/core/clock.h"
#include "app/core/utf8.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/rooms/run_state.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"

namespace qv::rooms {

namespace {

// The one window that may save, delete, clear or react. Lists, read marks and the stop commands do
// not ask for it.
constexpr std::string_view kWorkspace = "workspace";

// Takes "#1a2B3c" but not "#fff", whose size is 4. The size test also guards `color[0]` against an
// empty string, and the cast keeps `isxdigit` defined for bytes above 127.
bool valid_color(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  return std::all_of(color.begin() + 1, color.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The payload is null: windows learn that something changed, not what, and have to ask for it.
void changed(ipc::EventSink& events, std::string_view name) { events.emit_all(name, nullptr); }

Result<std::string> text_field(const Json& record, std::string_view command, std::string_view arg,
                               std::string_view key, std::optional<std::string> fallback) {
  auto it = record.find(key);
  // Null counts as missing. Without a fallback the field is required; an empty string that is
  // present counts as a value, so `"color": ""` does not get the default and fails the color check
  // later.
  if (it == record.end() || it->is_null()) {
    if (fallback) return *fallback;
    return fail(ipc::invalid_argument_error(command, arg, fmt::format("missing field `{}`", key)));
  }
  if (!it->is_string())
    return fail(ipc::invalid_argument_error(command, arg, fmt::format("invalid type for field `{}`", key)));
  return it->get<std::string>();
}

Result<std::int64_t> int_field(const Json& record, std::string_view command, std::string_view arg, std::string_view key,
                               std::int64_t fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  // A number written with a fraction, such as 3.0, is a float to the JSON library and is refused.
  if (!it->is_number_integer())
    return fail(ipc::invalid_argument_error(command, arg, fmt::format("invalid type for field `{}`", key)));
  // Caps unsigned values that do not fit: 9223372036854775808 becomes 9223372036854775807. A bare
  // cast would make it negative, and a later clamp to 1..8 would then give 1 instead of 8.
  return it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                                  : it->get<std::int64_t>();
}

}  // namespace

// ---- rooms ----

Result<OrderedJson> room_list(const companions::CompanionsStore& store, const RunState& runs, const companions::CompanionSettings& settings) {
  ASSIGN_OR_RETURN(auto rooms, list_rooms(store, settings, runs));
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rooms) out.push_back(room_json(r));
  return out;
}

Result<OrderedJson> room_save(const companions::CompanionsStore& store, const RunState& runs, std::string_view window, ipc::EventSink& events,
                              const companions::CompanionSettings& settings, const Json& draft) {
  constexpr std::string_view kCmd = "room_save";
  if (!draft.is_object()) return fail(ipc::invalid_argument_error(kCmd, "room", "expected a record"));
  // An empty id, also the fallback, means a new room; any other id must name an existing one.
  ASSIGN_OR_RETURN(auto id, text_field(draft, kCmd, "room", "id", ""));
  ASSIGN_OR_RETURN(auto raw_name, text_field(draft, kCmd, "room", "name", std::nullopt));
  ASSIGN_OR_RETURN(auto raw_topic, text_field(draft, kCmd, "room", "topic", ""));
  ASSIGN_OR_RETURN(auto color, text_field(draft, kCmd, "room", "color", std::string(kDefaultColor)));
  std::vector<std::string> member_ids;
  // Missing or null leaves the list empty, which is refused further down with the sentence about
  // needing a companion, not as an argument error.
  if (auto it = draft.find("memberIds"); it != draft.end() && !it->is_null()) {
    if (!it->is_array()) return fail(ipc::invalid_argument_error(kCmd, "room", "invalid type for field `memberIds`"));
    for (const auto& v : *it) {
      if (!v.is_string()) return fail(ipc::invalid_argument_error(kCmd, "room", "invalid type for field `memberIds`"));
      member_ids.push_back(v.get<std::string>());
    }
  }
  // Comes after the fields are read, so a malformed draft gets the argument error whichever window
  // sent it.
  if (window != kWorkspace) return fail("Only the Workspace can change a room.");
  // Fetched once and used twice: to check the members here and to load the saved room at the end.
  ASSIGN_OR_RETURN(auto companions, companions::list_companions(store, settings));
  ASSIGN_OR_RETURN(auto db, store.lend());
  const std::string name = trim(raw_name);
  const std::string topic = trim(raw_topic);
  const std::size_t name_length = utf8_length(name);
  // The literal is split after the dash's last byte because a hex escape takes every hex digit
  // that follows; unsplit, the "40" would become part of it.
  if (name_length < 1 || name_length > 40) return fail("A room name must have 1\xE2\x80\x93" "40 characters.");
  if (utf8_length(topic) > 200) return fail("The room topic is too long.");
  if (!valid_color(color)) return fail("Choose a valid room color.");
  // The cleaned list: ids trimmed, blanks skipped, repeats dropped with the first one keeping its
  // place. So " a ", "", "b", "a" gives "a", "b".
  std::vector<std::string> members;
  for (const auto& raw : member_ids) {
    const std::string mid = trim(raw);
    if (mid.empty()) continue;
    if (std::none_of(companions.begin(), companions.end(), [&](const companions::Companion& c) { return c.id == mid; }))
      return fail(fmt::format("Unknown companion: {}", mid));
    if (std::find(members.begin(), members.end(), mid) != members.end()) continue;
    members.push_back(mid);
  }
  if (members.empty()) return fail("A room needs at least one companion.");
  // Tested on the cleaned list, so nine entries with one repeat still pass.
  if (members.size() > 8) return fail("A room can have at most 8 companions.");
  std::string saved_id = id;
  {
    // The name check, the room row and its members belong to one transaction; a failure on the way
    // returns before the commit, so no room is left with half its members.
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Mode::Deferred));
    // `id<>?2` leaves out the room being saved, which may keep its name or change only its case.
    // For a new room the id is empty and rules out no stored room.
    ASSIGN_OR_RETURN(auto same, db.prepare("SELECT id FROM rooms WHERE lower(name)=lower(?1) AND id<>?2"));
    same.bind(1, name).bind(2, id);
    ASSIGN_OR_RETURN(bool taken, same.step());
    if (taken) return fail("A room with this name already exists.");
    if (id.empty()) {
      saved_id = new_id("room");
      RETURN_IF_ERROR(db.run("INSERT INTO rooms (id,name,topic,color,created_at) VALUES (?1,?2,?3,?4,?5)", saved_id, name,
                             topic, color, static_cast<std::int64_t>(now_unix_ms())));
    } else {
      RETURN_IF_ERROR(db.run("UPDATE rooms SET name=?2,topic=?3,color=?4 WHERE id=?1", id, name, topic, color));
      // SQLite counts the rows an UPDATE matched even if their values stay the same, so 0 means
      // that the room does not exist. It has to be asked before the next statement, which sets a
      // new count.
      if (db.changes() == 0) return fail(std::string(kRoomGone));
    }
    // The members are replaced as a whole: those left out of the draft disappear, and the position
    // in the list becomes the stored order.
    RETURN_IF_ERROR(db.run("DELETE FROM room_members WHERE room_id=?1", saved_id));
    for (std::size_t i = 0; i < members.size(); ++i)
      RETURN_IF_ERROR(db.run("INSERT INTO room_members (room_id,companion_id,sort) VALUES (?1,?2,?3)", saved_id,
                             members[i], static_cast<std::int64_t>(i)));
    RETURN_IF_ERROR(tx.commit());
  }
  // Read back after the commit, so the reply shows what is stored. The room can be deleted in
  // between, hence the check for none.
  ASSIGN_OR_RETURN(auto room, load_room(db, saved_id, companions, runs));
  if (!room) return fail(std::string(kRoomGone));
  // Sent after the commit; a window that asks again at once finds the new state.
  changed(events, "room-changed");
  return room_json(*room);
}

Result<OrderedJson> room_delete(const companions::CompanionsStore& store, RunState& runs, std::string_view window, ipc::EventSink& events,
                                std::string_view room_id) {
  if (window != kWorkspace) return fail("Only the Workspace can delete a room.");
  ASSIGN_OR_RETURN(auto db, store.lend());
  {
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Mode::Deferred));
    // The room's rows go first, uncounted, as a room may well have no messages or reactions. Only
    // the last statement's count tells whether the room existed.
    for (std::string_view sql : {"DELETE FROM room_messages WHERE room_id=?1", "DELETE FROM room_reactions WHERE room_id=?1",
                                 "DELETE FROM room_members WHERE room_id=?1", "DELETE FROM room_reads WHERE room_id=?1"})
      RETURN_IF_ERROR(db.run(sql, room_id));
    RETURN_IF_ERROR(db.run("DELETE FROM rooms WHERE id=?1", room_id));
    // Returning here skips the commit, so the deletes above do not take effect for an unknown
    // room.
    if (db.changes() == 0) return fail(std::string(kRoomGone));
    // Committed before the stop is asked for, so a delete that fails leaves a running answer
    // alone.
    RETURN_IF_ERROR(tx.commit());
  }
  // A run that still answers in the room stops with it.
  (void)runs.request_room_stop(room_id);
  changed(events, "room-changed");
  return OrderedJson(nullptr);
}

Result<OrderedJson> room_messages(const companions::CompanionsStore& store, std::string_view room_id, const std::optional<std::string>& parent_id) {
  ASSIGN_OR_RETURN(auto messages, list_room_messages(store, room_id, parent_id));
  OrderedJson out = OrderedJson::array();
  for (const auto& m : messages) out.push_back(room_message_json(m));
  return out;
}

// Works as a switch: the first call with an emoji adds the owner's reaction, the same call again
// takes it away. The reply is the message's reactions after the change; no event is sent.
Result<OrderedJson> room_react(const companions::CompanionsStore& store, std::string_view window, std::string_view message_id, std::string_view emoji) {
  if (window != kWorkspace) return fail("Only the Workspace can react in a room.");
  ASSIGN_OR_RETURN(auto db, store.lend());
  const std::string trimmed = trim(emoji);
  const std::size_t length = utf8_length(trimmed);
  // More than one is allowed because a single emoji may be a sequence: four people joined by three
  // joiners already make 7 code points.
  if (length < 1 || length > 8) return fail("Choose a reaction.");
  std::string room_id;
  {
    // The room comes from the message itself and not from the window, so the reaction is stored
    // under the right one; deleting and clearing a room find reactions by that column.
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT room_id FROM room_messages WHERE id=?1"));
    st.bind(1, message_id);
    ASSIGN_OR_RETURN(bool found, st.step());
    if (!found) return fail("That message is no longer in this room.");
    room_id = st.text(0);
  }
  {
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Mode::Deferred));
    // Only this emoji is removed; the owner's other reactions to the message stay.
    RETURN_IF_ERROR(db.run("DELETE FROM room_reactions WHERE message_id=?1 AND author_kind='user' AND author_id='owner' "
                           "AND emoji=?2",
                           message_id, trimmed));
    // Nothing deleted means that the reaction was not there, so this call adds it. Both steps
    // share the transaction, so a failed insert does not end half done.
    if (db.changes() == 0)
      RETURN_IF_ERROR(db.run("INSERT INTO room_reactions (message_id,room_id,author_kind,author_id,emoji,created_at)\n"
                             "             VALUES (?1,?2,'user','owner',?3,?4)",
                             message_id, room_id, trimmed, static_cast<std::int64_t>(now_unix_ms())));
    RETURN_IF_ERROR(tx.commit());
  }
  ASSIGN_OR_RETURN(auto reactions, list_message_reactions(db, message_id));
  return reactions_json(reactions);
}

Result<OrderedJson> room_read(const companions::CompanionsStore& store, std::string_view room_id) {
  ASSIGN_OR_RETURN(auto db, store.lend());
  // The mark is the newest message's own time, not the clock's, so a message stored later with a
  // later time still counts as unread.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COALESCE(MAX(created_at), 0) FROM room_messages WHERE room_id=?1"));
  st.bind(1, room_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  // An aggregate without GROUP BY yields one row even for an empty room, where COALESCE turns the
  // null into 0.
  const std::int64_t newest = row ? st.int64(0) : 0;
  // One row per room, overwritten on each call, so the mark can also go back: after the history is
  // cleared it becomes 0.
  RETURN_IF_ERROR(db.run("INSERT INTO room_reads (room_id,last_read_at) VALUES (?1,?2)\n         ON CONFLICT(room_id) "
                         "DO UPDATE SET last_read_at=excluded.last_read_at",
                         room_id, newest));
  return OrderedJson(nullptr);
}

Result<OrderedJson> room_clear_history(const companions::CompanionsStore& store, std::string_view window, ipc::EventSink& events, std::string_view room_id) {
  if (window != kWorkspace) return fail("Only the Workspace can clear a room's history.");
  ASSIGN_OR_RETURN(auto db, store.lend());
  {
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Mode::Deferred));
    // Only the conversation goes; the room, its members and its read mark stay. No row count is
    // checked, so clearing an empty or unknown room succeeds too.
    RETURN_IF_ERROR(db.run("DELETE FROM room_messages WHERE room_id=?1", room_id));
    RETURN_IF_ERROR(db.run("DELETE FROM room_reactions WHERE room_id=?1", room_id));
    // The room row keeps the time and preview of its last message; without this reset the list
    // would go on showing a deleted one.
    RETURN_IF_ERROR(db.run("UPDATE rooms SET last_at=0, last_preview='' WHERE id=?1", room_id));
    RETURN_IF_ERROR(tx.commit());
  }
  changed(events, "room-changed");
  return OrderedJson(nullptr);
}

// ---- groups ----

Result<void> validate_group_members(std::vector<companions::GroupMember>& members,
                                    const std::vector<companions::Companion>& companions) {
  // Seats are counted as sent. That is enough, since a blank or repeated seat is refused below and
  // not dropped as in `room_save`.
  if (members.size() < 2) return fail("A group needs at least 2 companions.");
  if (members.size() > 8) return fail("A group can have at most 8 companions.");
  // Points into `companions`, which must not change while the map is in use.
  std::unordered_map<std::string, const companions::Companion*> known;
  for (const auto& c : companions) known.emplace(c.id, &c);
  std::set<std::string> seen;
  for (auto& m : members) {
    // Trimmed in place, before the comparison, so " a" and "a" count as the same companion and the
    // stored id has no blanks.
    m.companion_id = trim(m.companion_id);
    if (m.companion_id.empty()) return fail("Choose a companion for every group seat.");
    if (!seen.insert(m.companion_id).second) return fail("A companion appears twice in this group.");
    auto it = known.find(m.companion_id);
    if (it == known.end()) return fail(fmt::format("Unknown companion: {}", m.companion_id));
    // The name is taken from the companion, whatever the member held before.
    m.name = it->second->name;
    // Any role other than "lead" becomes "member", so an unknown one is no error.
    m.role = m.role == "lead" ? "lead" : "member";
  }
  // Leaves exactly one lead: the first in the order sent keeps the role and later ones lose it, so
  // member, lead, lead becomes member, lead, member.
  bool lead_seen = false;
  for (auto& m : members) {
    if (m.role != "lead") continue;
    if (lead_seen) m.role = "member";
    lead_seen = true;
  }
  // Must come before the sort: the lead falls to the first seat as sent. Seats with sort 5 and 2
  // and no lead make the first one lead, though it ends up in second place.
  if (!lead_seen) members.front().role = "lead";
  // Stable, so seats with equal numbers keep the order sent; when the window gives none, all are 0
  // and nothing moves.
  std::stable_sort(members.begin(), members.end(),
                   [](const companions::GroupMember& a, const companions::GroupMember& b) { return a.sort < b.sort; });
  // Closes gaps and ties: 2, 2, 7 is stored as 0, 1, 2.
  for (std::size_t i = 0; i < members.size(); ++i) members[i].sort = static_cast<std::int64_t>(i);
  return {};
}

Result<OrderedJson> companion_group_list(const companions::CompanionsStore& store, const companions::CompanionSettings& settings) {
  ASSIGN_OR_RETURN(auto groups, list_companion_groups(store, settings));
  OrderedJson out = OrderedJson::array();
  for (const auto& g : groups) out.push_back(group_json(g));
  return out;
}

Result<OrderedJson> companion_group_save(const companions::CompanionsStore& store, std::string_view window, ipc::EventSink& events,
                                         const companions::CompanionSettings& settings, const Json& record) {
  constexpr std::string_view kCmd = "companion_group_save";
  if (!record.is_object()) return fail(ipc::invalid_argument_error(kCmd, "group", "expected a record"));
  CompanionGroup g;
  // As with rooms, an empty id means a new group.
  ASSIGN_OR_RETURN(g.id, text_field(record, kCmd, "group", "id", ""));
  ASSIGN_OR_RETURN(auto raw_name, text_field(record, kCmd, "group", "name", std::nullopt));
  ASSIGN_OR_RETURN(g.color, text_field(record, kCmd, "group", "color", std::string(kDefaultColor)));
  ASSIGN_OR_RETURN(g.mode, text_field(record, kCmd, "group", "mode", "lead"));
  ASSIGN_OR_RETURN(g.max_speakers, int_field(record, kCmd, "group", "maxSpeakers", 3));
  ASSIGN_OR_RETURN(g.max_rounds, int_field(record, kCmd, "group", "maxRounds", 1));
  ASSIGN_OR_RETURN(g.charter, text_field(record, kCmd, "group", "charter", ""));
  ASSIGN_OR_RETURN(g.notes, text_field(record, kCmd, "group", "notes", ""));
  // Missing or null members pass here and are refused later by `validate_group_members`, which
  // wants at least two.
  if (auto it = record.find("members"); it != record.end() && !it->is_null()) {
    if (!it->is_array()) return fail(ipc::invalid_argument_error(kCmd, "group", "invalid type for field `members`"));
    for (const auto& v : *it) {
      if (!v.is_object()) return fail(ipc::invalid_argument_error(kCmd, "group", "invalid type for field `members`"));
      companions::GroupMember m;
      ASSIGN_OR_RETURN(m.companion_id, text_field(v, kCmd, "group", "companionId", std::nullopt));
      ASSIGN_OR_RETURN(m.role, text_field(v, kCmd, "group", "role", "member"));
      // Without a number the seat gets 0 and ties with the others like it, which leaves the order
      // of the array.
      ASSIGN_OR_RETURN(auto sort, int_field(v, kCmd, "group", "sort", 0));
      m.sort = sort;
      g.members.push_back(std::move(m));
    }
  }
  if (window != kWorkspace) return fail("Only the Workspace can change a companion group.");
  g.name = trim(raw_name);
  const std::size_t name_length = utf8_length(g.name);
  if (name_length < 1 || name_length > 40) return fail("A group name must have 1\xE2\x80\x93" "40 characters.");
  if (!valid_color(g.color)) return fail("Choose a valid group color.");
  if (g.mode != "roundtable" && g.mode != "standup" && g.mode != "lead") return fail("Choose a group mode.");
  // Numbers out of range are pulled in without an error, unlike a wrong mode: 0 speakers become 1
  // and 20 become 8; 9 rounds become 3.
  g.max_speakers = std::clamp<std::int64_t>(g.max_speakers, 1, 8);
  g.max_rounds = std::clamp<std::int64_t>(g.max_rounds, 1, 3);
  if (utf8_length(g.charter) > 4000) return fail("The group charter is too long.");
  if (utf8_length(g.notes) > 8000) return fail("The group notes are too long.");
  // A charter of blanks only is replaced by the default; any other text is stored as sent,
  // untrimmed. Empty notes stay empty.
  if (trim(g.charter).empty()) g.charter = std::string(kDefaultGroupCharter);
  ASSIGN_OR_RETURN(auto companions, companions::list_companions(store, settings));
  // Also rewrites `g.members`: the insert below relies on the trimmed ids, the single lead and the
  // new numbering.
  RETURN_IF_ERROR(validate_group_members(g.members, companions));
  ASSIGN_OR_RETURN(auto db, store.lend());
  std::string saved_id = g.id;
  {
    // Holds the name check, the group row and its seats together, so a failure in between leaves
    // the stored group as it was.
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Mode::Deferred));
    // Compares without regard to case and skips the group's own row, so that a group can be saved
    // under the name it has.
    ASSIGN_OR_RETURN(auto same, db.prepare("SELECT id FROM companion_groups WHERE lower(name)=lower(?1) AND id<>?2"));
    same.bind(1, g.name).bind(2, g.id);
    ASSIGN_OR_RETURN(bool taken, same.step());
    if (taken) return fail("A group with this name already exists.");
    // Used by the insert alone; an update keeps the group's time of creation.
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    if (g.id.empty()) {
      saved_id = new_id("group");
      RETURN_IF_ERROR(db.run("INSERT INTO companion_groups (id,name,color,mode,max_speakers,max_rounds,charter,notes,"
                             "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                             saved_id, g.name, g.color, g.mode, g.max_speakers, g.max_rounds, g.charter, g.notes, now));
    } else {
      RETURN_IF_ERROR(db.run("UPDATE companion_groups SET name=?2,color=?3,mode=?4,max_speakers=?5,max_rounds=?6,"
                             "charter=?7,notes=?8 WHERE id=?1",
                             g.id, g.name, g.color, g.mode, g.max_speakers, g.max_rounds, g.charter, g.notes));
      // No matched row means that the group was deleted meanwhile. Going on would store seats for
      // a group that is not there.
      if (db.changes() == 0) return fail(std::string(kGroupGone));
    }
    // Seats are replaced as a whole, so a companion taken out of the group does not linger.
    RETURN_IF_ERROR(db.run("DELETE FROM companion_group_members WHERE group_id=?1", saved_id));
    for (const auto& m : g.members)
      RETURN_IF_ERROR(db.run("INSERT INTO companion_group_members(group_id,companion_id,role,sort) VALUES "
                             "(?1,?2,?3,?4)",
                             saved_id, m.companion_id, m.role, m.sort));
    RETURN_IF_ERROR(tx.commit());
  }
  // The reply comes from the stored rows, so the window receives the clamped numbers, the default
  // charter and the final seats, not its own draft.
  ASSIGN_OR_RETURN(auto saved, load_companion_group_rows(db, saved_id, companions));
  if (!saved) return fail(std::string(kGroupGone));
  changed(events, "companion-groups-changed");
  return group_json(*saved);
}

Result<OrderedJson> companion_group_delete(const companions::CompanionsStore& store, RunState& runs, std::string_view window, ipc::EventSink& events,
                                           std::string_view group_id) {
  if (window != kWorkspace) return fail("Only the Workspace can delete a companion group.");
  ASSIGN_OR_RETURN(auto db, store.lend());
  {
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Mode::Deferred));
    // These may match nothing in a group that never talked, so their counts are not looked at.
    for (std::string_view sql : {"DELETE FROM companion_group_messages WHERE group_id=?1",
                                 "DELETE FROM companion_group_runs WHERE group_id=?1",
                                 "DELETE FROM companion_group_members WHERE group_id=?1"})
      RETURN_IF_ERROR(db.run(sql, group_id));
    RETURN_IF_ERROR(db.run("DELETE FROM companion_groups WHERE id=?1", group_id));
    // Speaks of the `companion_groups` delete just above; an unknown group leaves before the
    // commit.
    if (db.changes() == 0) return fail(std::string(kGroupGone));
    // The stop request follows the commit: if the delete fails, the discussion goes on.
    RETURN_IF_ERROR(tx.commit());
  }
  // A discussion that still goes on in the group stops with it.
  (void)runs.request_group_stop(group_id);
  changed(events, "companion-groups-changed");
  return OrderedJson(nullptr);
}

Result<OrderedJson> companion_group_clear_history(const companions::CompanionsStore& store, std::string_view window, ipc::EventSink& events,
                                                  std::string_view group_id) {
  if (window != kWorkspace) return fail("Only the Workspace can clear a companion group's history.");
  ASSIGN_OR_RETURN(auto db, store.lend());
  {
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Mode::Deferred));
    // Messages and run records go together; the group and its seats stay. An unknown id deletes
    // nothing and still succeeds.
    RETURN_IF_ERROR(db.run("DELETE FROM companion_group_messages WHERE group_id=?1", group_id));
    RETURN_IF_ERROR(db.run("DELETE FROM companion_group_runs WHERE group_id=?1", group_id));
    RETURN_IF_ERROR(tx.commit());
  }
  // Sent even when there was nothing to clear.
  changed(events, "companion-groups-changed");
  return OrderedJson(nullptr);
}

Result<OrderedJson> companion_group_messages(const companions::CompanionsStore& store, std::string_view group_id) {
  ASSIGN_OR_RETURN(auto messages, list_group_messages(store, group_id, 200));
  OrderedJson out = OrderedJson::array();
  for (const auto& m : messages) out.push_back(group_message_json(m));
  return out;
}

void register_commands(ipc::CommandRegistry& r) {
  // Called inside each handler, so a command works with the settings of that moment. The handlers
  // copy `view`, because they are kept after this function has returned.
  auto view = [](settings::Shared& shared) { return companions::companion_settings(shared.settings()); };
  r.sync("room_list", {}, [view](companions::CompanionsStore& store, RunState& runs, settings::Shared& shared) {
    return room_list(store, runs, view(shared));
  });
  // The window's label comes from the caller object and not from an argument, so a window cannot
  // name another one in its request.
  r.sync("room_save", {"room"}, [view](const ipc::Caller& caller, companions::CompanionsStore& store, RunState& runs, settings::Shared& shared,
                                       ipc::UniqueKeyRecord room) {
    return room_save(store, runs, caller.label(), caller.events(), view(shared), room.value);
  });
  r.sync("room_delete", {"roomId"}, [](const ipc::Caller& caller, companions::CompanionsStore& store, RunState& runs, std::string room_id) {
    return room_delete(store, runs, caller.label(), caller.events(), room_id);
  });
  r.sync("room_messages", {"roomId", "parentId"},
         [](companions::CompanionsStore& store, std::string room_id, std::optional<std::string> parent) { return room_messages(store, room_id, parent); });
  // Gives the window the result of the stop request, which `room_delete` ignores.
  r.sync("room_stop", {"roomId"}, [](RunState& runs, std::string room_id) -> Result<OrderedJson> {
    return OrderedJson(runs.request_room_stop(room_id));
  });
  r.sync("room_react", {"messageId", "emoji"}, [](const ipc::Caller& caller, companions::CompanionsStore& store, std::string message_id, std::string emoji) {
    return room_react(store, caller.label(), message_id, emoji);
  });
  // Takes no caller: a window other than the Workspace may mark a room as read too.
  r.sync("room_read", {"roomId"}, [](companions::CompanionsStore& store, std::string room_id) { return room_read(store, room_id); });
  r.sync("room_clear_history", {"roomId"}, [](const ipc::Caller& caller, companions::CompanionsStore& store, std::string room_id) {
    return room_clear_history(store, caller.label(), caller.events(), room_id);
  });
  r.sync("companion_group_list", {}, [view](companions::CompanionsStore& store, settings::Shared& shared) { return companion_group_list(store, view(shared)); });
  r.sync("companion_group_save", {"group"}, [view](const ipc::Caller& caller, companions::CompanionsStore& store, settings::Shared& shared,
                                           ipc::UniqueKeyRecord group) {
    return companion_group_save(store, caller.label(), caller.events(), view(shared), group.value);
  });
  r.sync("companion_group_delete", {"groupId"}, [](const ipc::Caller& caller, companions::CompanionsStore& store, RunState& runs,
                                                   std::string group_id) {
    return companion_group_delete(store, runs, caller.label(), caller.events(), group_id);
  });
  r.sync("companion_group_messages", {"groupId"},
         [](companions::CompanionsStore& store, std::string group_id) { return companion_group_messages(store, group_id); });
  // Stops the discussion and leaves the group and its messages in place; like `room_stop` it needs
  // no store.
  r.sync("companion_group_stop", {"groupId"}, [](RunState& runs, std::string group_id) -> Result<OrderedJson> {
    return OrderedJson(runs.request_group_stop(group_id));
  });
  r.sync("companion_group_clear_history", {"groupId"}, [](const ipc::Caller& caller, companions::CompanionsStore& store, std::string group_id) {
    return companion_group_clear_history(store, caller.label(), caller.events(), group_id);
  });
}

}  // namespace qv::rooms
