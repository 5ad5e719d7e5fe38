#include "app/companions/rooms.h"

#include "app/companions/companions.h"
#include "app/core/sqlite.h"

namespace qv::companions {

Result<std::vector<Room>> list_rooms() { return fail(std::string(kRoomsUnavailable)); }

Result<std::vector<RoomMessage>> list_room_messages(std::string_view, const std::optional<std::string>&) {
  return fail(std::string(kRoomsUnavailable));
}

Result<std::vector<CompanionGroup>> list_companion_groups() {
  ASSIGN_OR_RETURN(auto db, open_companions_db());
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id,name FROM companion_groups ORDER BY created_at, id"));
  std::vector<CompanionGroup> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(CompanionGroup{st.text(0), st.text(1)});
  }
  return out;
}

Result<std::vector<GroupMessage>> list_group_messages(std::string_view group_id, std::size_t limit) {
  ASSIGN_OR_RETURN(auto db, open_companions_db());
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT speaker_kind,text,created_at FROM companion_group_messages "
                                       "WHERE group_id=?1 ORDER BY created_at DESC, step DESC LIMIT ?2"));
  st.bind(1, group_id).bind(2, static_cast<std::int64_t>(limit));
  std::vector<GroupMessage> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(GroupMessage{st.text(0), st.text(1), st.int64(2)});
  }
  return std::vector<GroupMessage>(out.rbegin(), out.rend());
}

Result<std::optional<GroupWithMembers>> load_companion_group(std::string_view group_id) {
  ASSIGN_OR_RETURN(auto db, open_companions_db());
  ASSIGN_OR_RETURN(auto group, db.prepare("SELECT id,name FROM companion_groups WHERE id=?1"));
  group.bind(1, group_id);
  ASSIGN_OR_RETURN(bool found, group.step());
  if (!found) return std::optional<GroupWithMembers>();
  GroupWithMembers out{group.text(0), group.text(1), {}};
  ASSIGN_OR_RETURN(auto members, db.prepare("SELECT companion_id,role FROM companion_group_members WHERE group_id=?1 "
                                            "ORDER BY sort, companion_id"));
  members.bind(1, group_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, members.step());
    if (!row) break;
    out.members.push_back(GroupWithMembers::Member{members.text(0), members.text(1)});
  }
  return std::optional<GroupWithMembers>(std::move(out));
}

Result<void> post_room_message(std::string_view, std::string_view, std::string_view, std::string_view,
                               const std::optional<std::string>&) {
  return fail(std::string(kRoomsUnavailable));
}

Result<void> append_group_message(std::string_view, std::string_view, std::string_view, std::string_view,
                                  const std::optional<std::string>&) {
  return fail(std::string(kGroupTalkUnavailable));
}

std::optional<std::string> could_not_answer_name(std::string_view text) {
  const auto at = text.find(" could not answer: ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, at));
}

}  // namespace qv::companions
