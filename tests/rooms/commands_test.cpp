// The room and group commands against a companions.db in a temporary folder: what they
// store, what they refuse, and the events they send.
#include <gtest/gtest.h>

#include "app/companions/companions.h"
#include "app/rooms/commands.h"
#include "app/rooms/run_state.h"
#include "app/rooms/writers.h"
#include "tests/support/recording_sink.h"
#include "tests/support/custom_companions.h"
#include "tests/support/temp_dir.h"

namespace qv::rooms {
namespace {

// A success comes back as "ok: " plus the stored JSON, which equals none of the refusal texts, so
// a draft that is wrongly accepted fails the comparison and shows what was saved.
std::string error_of(const Result<OrderedJson>& r) { return r.ok() ? std::string("ok: ") + r->dump() : r.error().message; }

TEST(RoomCommands, SaveChecksEveryFieldAndKeepsNamesUnique) {
  const companions::CompanionsStore store;
  RunState runs;
  test::TempAppDirs dirs;
  test::RecordingSink events;
  std::vector<std::string> ids;
  // Nine is one more than a room may hold, so the same list serves both the refusal of nine and
  // the draft that shrinks to eight.
  for (int i = 0; i < 9; ++i) ids.push_back(qv::test::add_custom_companion("C" + std::to_string(i)));
  const auto s = qv::test::custom_provider_settings();
  // The raw name is 44 characters long and 40 once the spaces are trimmed, so the length has to be
  // measured after trimming. The three member entries are one id, the same id with spaces around
  // it and a blank; they must shrink to a single seat.
  auto saved = room_save(store, runs, "workspace", events, s,
                         Json{{"name", "  " + std::string(40, 'n') + "  "}, {"memberIds", {ids[0], " " + ids[0] + " ", ""}}});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ((*saved)["name"], std::string(40, 'n'));
  // The draft names no color, so this is the default a new room gets.
  EXPECT_EQ((*saved)["color"], "#C8D2FC");
  ASSERT_EQ((*saved)["members"].size(), 1u);
  EXPECT_EQ((*saved)["members"][0]["sort"], 0);
  EXPECT_TRUE(std::string((*saved)["id"]).starts_with("room-"));
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, "room-changed");

  // Nine entries with eight different ids: the limit of 8 has to be applied after repeats are
  // dropped, or this draft would be refused.
  std::vector<Json> nine_with_repeats(ids.begin(), ids.begin() + 8);
  nine_with_repeats.push_back(ids[3]);
  // One draft sent from one window. The answer is the exact refusal text, or "ok" for a draft that
  // must be stored.
  struct Case {
    std::string name;
    std::string window;
    Json draft;
    std::string answer;
  };
  // The dash in the name message is written as UTF-8 bytes, and the literal is split before "40"
  // because a hex escape takes in all hex digits that follow it. The "same name" draft uses forty
  // capital N against the stored forty small n, so names clash regardless of case. The "deleted
  // meanwhile" draft carries an id that is not stored, which is refused instead of creating a room
  // under that id.
  const std::vector<Case> cases = {
      {"other window", "island", {{"name", "x"}, {"memberIds", {ids[0]}}}, "Only the Workspace can change a room."},
      {"long name", "workspace", {{"name", std::string(41, 'n')}, {"memberIds", {ids[0]}}},
       "A room name must have 1\xE2\x80\x93" "40 characters."},
      {"blank name", "workspace", {{"name", "   "}, {"memberIds", {ids[0]}}},
       "A room name must have 1\xE2\x80\x93" "40 characters."},
      {"long topic", "workspace", {{"name", "x"}, {"topic", std::string(201, 't')}, {"memberIds", {ids[0]}}},
       "The room topic is too long."},
      {"no hash", "workspace", {{"name", "x"}, {"color", "c8d2fc"}, {"memberIds", {ids[0]}}}, "Choose a valid room color."},
      {"five digits", "workspace", {{"name", "x"}, {"color", "#c8d2f"}, {"memberIds", {ids[0]}}},
       "Choose a valid room color."},
      {"unknown", "workspace", {{"name", "x"}, {"memberIds", {" nobody "}}}, "Unknown companion: nobody"},
      {"nobody", "workspace", {{"name", "x"}, {"memberIds", {""}}}, "A room needs at least one companion."},
      {"nine", "workspace", {{"name", "x"}, {"memberIds", ids}}, "A room can have at most 8 companions."},
      {"same name", "workspace", {{"name", std::string(40, 'N')}, {"memberIds", {ids[0]}}},
       "A room with this name already exists."},
      {"deleted meanwhile", "workspace", {{"id", "room-gone"}, {"name", "y"}, {"memberIds", {ids[0]}}},
       "Room no longer exists."},
      {"eight after repeats", "workspace", {{"name", "eight"}, {"color", "#abcdef"}, {"memberIds", nine_with_repeats}},
       "ok"},
  };
  // The cases share one store with the room saved above, which "same name" needs for its clash.
  // Just the last draft may add a room.
  for (const auto& c : cases) {
    auto r = room_save(store, runs, c.window, events, s, c.draft);
    if (c.answer == "ok") {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ((*r)["members"].size(), 8u);
      EXPECT_EQ((*r)["color"], "#abcdef");
    } else {
      EXPECT_EQ(error_of(r), c.answer) << c.name;
    }
  }
  // Its own name in another case is no clash.
  auto renamed = room_save(store, runs, "workspace", events, s,
                           Json{{"id", (*saved)["id"]}, {"name", std::string(40, 'N')}, {"memberIds", {ids[1], ids[0]}}});
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  // Seats follow the order of the draft: the second companion now comes first, ahead of the one
  // that was there before.
  EXPECT_EQ((*renamed)["members"][0]["companionId"], ids[1]);
  auto listed = room_list(store, runs, s);
  ASSERT_TRUE(listed.ok());
  // The two rooms are the first one, renamed in place, and "eight". A third would mean that a
  // refused draft was stored or that the rename inserted a new row.
  EXPECT_EQ(listed->size(), 2u);
}

TEST(RoomCommands, ReactionsToggleAndReadMarksClearTheUnreadCount) {
  const companions::CompanionsStore store;
  RunState runs;
  test::TempAppDirs dirs;
  test::RecordingSink events;
  const std::string ada = qv::test::add_custom_companion("Ada");
  const auto s = qv::test::custom_provider_settings();
  auto room = room_save(store, runs, "workspace", events, s, Json{{"name", "R"}, {"memberIds", {ada}}});
  ASSERT_TRUE(room.ok());
  const std::string id = (*room)["id"];
  ASSERT_TRUE(room_read(store, id).ok());  // an empty room reads up to 0
  // One message from a companion and one from the person, so the count below can tell the two
  // kinds apart.
  auto said = post_room_message(store, id, "run", ada, "Ada", "hello", std::nullopt);
  ASSERT_TRUE(said.ok());
  auto mine = post_person_room_message(store, id, "run", std::nullopt, "me");
  ASSERT_TRUE(mine.ok());
  // Lists the rooms afresh on each call, since the count is part of the listing. Index 0 is enough
  // because this test stores a single room.
  auto unread = [&] { return (*room_list(store, runs, s))[0]["unread"].get<int>(); };
  // Two messages are stored, but the person's own is not counted as unread.
  EXPECT_EQ(unread(), 1);
  ASSERT_TRUE(room_read(store, id).ok());
  EXPECT_EQ(unread(), 0);
  // This message is newer than the read mark and still must not raise the count, which shows that
  // the author decides and not just the mark.
  ASSERT_TRUE(post_person_room_message(store, id, "run", std::nullopt, "again").ok());
  EXPECT_EQ(unread(), 0);

  // The companion reacts first, so the person's reaction has an entry to join.
  ASSERT_TRUE(add_companion_reaction(store, *said, ada, "👍"));
  // The spaces are trimmed before matching. Both reactions therefore land in one entry with count
  // 2, and "mine" tells that the person is among them.
  auto first = room_react(store, "workspace", said->id, " 👍 ");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)[0]["count"], 2);
  EXPECT_EQ((*first)[0]["mine"], true);
  // The same emoji a second time takes back the person's reaction alone: the count goes from 2 to
  // 1, the companion's stays, and "mine" turns false.
  auto second = room_react(store, "workspace", said->id, "👍");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)[0]["count"], 1);
  EXPECT_EQ((*second)[0]["mine"], false);
  struct Case {
    std::string window, message, emoji, answer;
  };
  // A blank and a nine-letter text get the same answer, so a reaction has an upper length as well
  // as a lower one. The last case has a valid window and emoji, which leaves the message lookup as
  // its reason to fail.
  const std::vector<Case> refusals = {
      {"island", said->id, "👍", "Only the Workspace can react in a room."},
      {"workspace", said->id, "   ", "Choose a reaction."},
      {"workspace", said->id, "abcdefghi", "Choose a reaction."},
      {"workspace", "msg-gone", "👍", "That message is no longer in this room."},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of(room_react(store, c.window, c.message, c.emoji)), c.answer) << c.emoji;

  // Drops the event of the earlier save, so the count below belongs to the clearing alone.
  events.events.clear();
  ASSERT_TRUE(room_clear_history(store, "workspace", events, id).ok());
  auto cleared = room_list(store, runs, s);
  // A cleared room looks like one that never had a message: time 0, an empty preview and nothing
  // unread. The room itself and its member remain.
  EXPECT_EQ((*cleared)[0]["lastAt"], 0);
  EXPECT_EQ((*cleared)[0]["lastPreview"], "");
  EXPECT_EQ((*cleared)[0]["unread"], 0);
  EXPECT_EQ((*cleared)[0]["members"].size(), 1u);
  EXPECT_TRUE(room_messages(store, id, std::nullopt)->empty());
  EXPECT_EQ(events.events.size(), 1u);
  EXPECT_EQ(error_of(room_clear_history(store, "island", events, id)), "Only the Workspace can clear a room's history.");
}

TEST(RoomCommands, DeletingARoomTakesItsRowsAndStopsItsRun) {
  const companions::CompanionsStore store;
  RunState runs;
  test::TempAppDirs dirs;
  test::RecordingSink events;
  const std::string ada = qv::test::add_custom_companion("Ada");
  auto room = room_save(store, runs, "workspace", events, qv::test::custom_provider_settings(),
                        Json{{"name", "R"}, {"memberIds", {ada}}});
  ASSERT_TRUE(room.ok());
  const std::string id = (*room)["id"];
  ASSERT_TRUE(post_person_room_message(store, id, "run", std::nullopt, "x").ok());
  // Marks a run of this room as active, so that deleting it has something to stop.
  runs.begin_room_run(id);
  EXPECT_EQ(error_of(room_delete(store, runs, "island", events, id)), "Only the Workspace can delete a room.");
  // The window is checked before anything else takes effect: a refused delete must leave the
  // active run alone.
  EXPECT_FALSE(runs.room_stop_requested());
  ASSERT_TRUE(room_delete(store, runs, "workspace", events, id).ok());
  // Deleting asks the run to stop but does not end it; the request is read while the run is still
  // open, and the test then ends the run itself.
  EXPECT_TRUE(runs.room_stop_requested());
  runs.end_room_run();
  EXPECT_TRUE(room_list(store, runs, qv::test::custom_provider_settings())->empty());
  // Asking for the messages of a deleted room gives an empty list, not an error.
  EXPECT_TRUE(room_messages(store, id, std::nullopt)->empty());
  EXPECT_EQ(error_of(room_delete(store, runs, "workspace", events, id)), "Room no longer exists.");
}

TEST(GroupCommands, SaveNormalisesSeatsAndRefusesWhatCannotBeAGroup) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  test::RecordingSink events;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(qv::test::add_custom_companion("G" + std::to_string(i)));
  const auto s = qv::test::custom_provider_settings();
  // Builds a seat as a window would send it. The name in it is bait: the stored seat must carry
  // the companion's real name, checked below as "G2".
  const auto seat = [](const std::string& id, std::string role, int sort) {
    return Json{{"companionId", id}, {"role", role}, {"sort", sort}, {"name", "ignored"}};
  };
  // Neither seat asks to lead. The cases below use this as the valid member list, and the last
  // save uses it to show that the first seat is then made the lead.
  const Json two = Json::array({seat(ids[0], "member", 0), seat(ids[1], "member", 1)});
  // Sort values 1, 3 and 5 arrive out of order and become seats 0, 1 and 2, so the padded third id
  // moves from first place to last. The limits are clamped, 20 speakers to 8 and 0 rounds to 1,
  // and a blank charter gives way to the default. The "running" flag sent by the window is not
  // believed.
  auto saved = companion_group_save(store, "workspace", events, s,
                                    Json{{"name", "  Team  "},
                                         {"maxSpeakers", 20},
                                         {"maxRounds", 0},
                                         {"charter", "   "},
                                         {"members", Json::array({seat(" " + ids[2] + " ", "member", 5),
                                                                  seat(ids[0], "lead", 1), seat(ids[1], "lead", 3)})},
                                         {"running", true}});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const OrderedJson& g = *saved;
  EXPECT_EQ(g["name"], "Team");
  EXPECT_EQ(g["color"], "#C8D2FC");
  EXPECT_EQ(g["mode"], "lead");
  EXPECT_EQ(g["maxSpeakers"], 8);
  EXPECT_EQ(g["maxRounds"], 1);
  EXPECT_EQ(g["charter"], std::string(kDefaultGroupCharter));
  EXPECT_EQ(g["running"], false);
  EXPECT_TRUE(g["lastMessage"].is_null());
  ASSERT_EQ(g["members"].size(), 3u);
  EXPECT_EQ(g["members"][0]["companionId"], ids[0]);
  EXPECT_EQ(g["members"][0]["role"], "lead");
  // This seat asked to lead too. Only the first lead in sorted order keeps the role.
  EXPECT_EQ(g["members"][1]["role"], "member");
  EXPECT_EQ(g["members"][2]["companionId"], ids[2]);
  EXPECT_EQ(g["members"][2]["sort"], 2);
  EXPECT_EQ(g["members"][2]["name"], "G2");
  // The keys are compared as a sequence, so moving a field in the answer fails here just as adding
  // or dropping one does.
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "color", "mode", "maxSpeakers", "maxRounds", "charter", "notes",
                                            "members", "createdAt", "lastMessage", "lastAt", "running"}));

  Json nine = Json::array();
  for (const auto& id : ids) nine.push_back(seat(id, "member", 0));
  struct Case {
    std::string name;
    std::string window;
    Json group;
    std::string answer;
  };
  // Several drafts show where groups are stricter than a first guess. An empty color is refused
  // although a missing one gets the default, and the mode must match in case. The charter of 4001
  // spaces is too long, so its length is measured before a blank charter is replaced. A blank seat
  // is an error here, while a room drops blank member ids. The padded repeat shows that ids are
  // trimmed before they are compared, and "team" clashes with the stored "Team".
  const std::vector<Case> cases = {
      {"window", "settings", {{"name", "x"}, {"members", two}}, "Only the Workspace can change a companion group."},
      {"name", "workspace", {{"name", " "}, {"members", two}}, "A group name must have 1\xE2\x80\x93" "40 characters."},
      {"color", "workspace", {{"name", "x"}, {"color", ""}, {"members", two}}, "Choose a valid group color."},
      {"mode", "workspace", {{"name", "x"}, {"mode", "Lead"}, {"members", two}}, "Choose a group mode."},
      {"charter", "workspace", {{"name", "x"}, {"charter", std::string(4001, ' ')}, {"members", two}},
       "The group charter is too long."},
      {"notes", "workspace", {{"name", "x"}, {"notes", std::string(8001, 'n')}, {"members", two}},
       "The group notes are too long."},
      {"one", "workspace", {{"name", "x"}, {"members", Json::array({seat(ids[0], "lead", 0)})}},
       "A group needs at least 2 companions."},
      {"nine", "workspace", {{"name", "x"}, {"members", nine}}, "A group can have at most 8 companions."},
      {"blank seat", "workspace", {{"name", "x"}, {"members", Json::array({seat(" ", "", 0), seat(ids[0], "", 1)})}},
       "Choose a companion for every group seat."},
      {"twice", "workspace", {{"name", "x"}, {"members", Json::array({seat(ids[0], "", 0), seat(" " + ids[0], "", 1)})}},
       "A companion appears twice in this group."},
      {"unknown", "workspace", {{"name", "x"}, {"members", Json::array({seat(ids[0], "", 0), seat("who", "", 1)})}},
       "Unknown companion: who"},
      {"taken", "workspace", {{"name", "team"}, {"members", two}}, "A group with this name already exists."},
      {"gone", "workspace", {{"id", "group-gone"}, {"name", "y"}, {"members", two}}, "Group no longer exists."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(companion_group_save(store, c.window, events, s, c.group)), c.answer) << c.name;

  // Changes the case of the group's own name, which is no clash, and goes past both limits from
  // the other side: -5 speakers become 1 and 9 rounds become 3.
  auto recased = companion_group_save(store, "workspace", events, s,
                                      Json{{"id", g["id"]}, {"name", "TEAM"}, {"maxSpeakers", -5}, {"maxRounds", 9},
                                           {"members", two}});
  ASSERT_TRUE(recased.ok()) << recased.error().message;
  EXPECT_EQ((*recased)["maxSpeakers"], 1);
  EXPECT_EQ((*recased)["maxRounds"], 3);
  // Saving over an existing group keeps the time it was first created.
  EXPECT_EQ((*recased)["createdAt"], g["createdAt"]);
  EXPECT_EQ((*recased)["members"][0]["role"], "lead");
}

TEST(GroupCommands, DeleteClearAndStop) {
  const companions::CompanionsStore store;
  RunState runs;
  test::TempAppDirs dirs;
  test::RecordingSink events;
  const std::string a = qv::test::add_custom_companion("A");
  const std::string b = qv::test::add_custom_companion("B");
  const auto s = qv::test::custom_provider_settings();
  // The seats carry just an id: role and sort may be left out of a draft.
  auto saved = companion_group_save(store, 
      "workspace", events, s,
      Json{{"name", "G"}, {"members", {{{"companionId", a}}, {{"companionId", b}}}}});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const std::string id = (*saved)["id"];
  // A group message is stored under a run, so a run has to be inserted before the message.
  auto run = insert_group_run(store, id, "q");
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(append_user_group_message(store, id, run->id, "q", std::nullopt).ok());
  EXPECT_EQ((*companion_group_list(store, s))[0]["lastMessage"], "q");

  events.events.clear();
  ASSERT_TRUE(companion_group_clear_history(store, "workspace", events, id).ok());
  // Clearing a group that does not exist succeeds and still sends its event, which is why two
  // events are expected. Deleting an unknown group, in contrast, is an error.
  ASSERT_TRUE(companion_group_clear_history(store, "workspace", events, "no-such-group").ok());
  EXPECT_EQ(events.events.size(), 2u);
  // The last message goes back to null, as in a new group, and not to an empty text.
  EXPECT_TRUE((*companion_group_list(store, s))[0]["lastMessage"].is_null());
  EXPECT_TRUE(companion_group_messages(store, id)->empty());
  EXPECT_EQ(error_of(companion_group_clear_history(store, "island", events, id)),
            "Only the Workspace can clear a companion group's history.");

  // A stop request reports whether it reached a run. It returns false with no run active and false
  // for another group's id, and the latter must not leave a stop behind for the run of this group.
  EXPECT_FALSE(runs.request_group_stop(id));
  runs.begin_group_run(id);
  EXPECT_FALSE(runs.request_group_stop("other"));
  EXPECT_FALSE(runs.group_stop_requested());
  EXPECT_EQ(error_of(companion_group_delete(store, runs, "island", events, id)), "Only the Workspace can delete a companion group.");
  ASSERT_TRUE(companion_group_delete(store, runs, "workspace", events, id).ok());
  // The delete leaves its request on the active run, as with rooms; the run is ended separately.
  EXPECT_TRUE(runs.group_stop_requested());
  runs.end_group_run();
  EXPECT_TRUE(companion_group_list(store, s)->empty());
  EXPECT_EQ(error_of(companion_group_delete(store, runs, "workspace", events, id)), "Group no longer exists.");
}

}  // namespace
}  // namespace qv::rooms
