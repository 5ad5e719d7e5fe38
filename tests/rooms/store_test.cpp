// The room and group tables read back as the windows see them, and the writers' rows,
// against a companions.db in a temporary folder.
#include <gtest/gtest.h>

#include <set>

#include "app/companions/companions.h"
#include "app/core/ids.h"
#include "app/rooms/records.h"
#include "app/rooms/run_state.h"
#include "app/rooms/writers.h"
#include "tests/support/custom_companions.h"
#include "tests/support/temp_dir.h"

namespace qv::rooms {
namespace {

// Exercises the room and group readers and writers against a real SQLite file in a temporary data
// folder. Raw inserts set up rows with chosen times, parents or malformed JSON, and the public
// list functions then show what a window would get. Each store test creates its `TempAppDirs`
// before the first open, since that decides where the database lives; the store object may be
// built earlier because it finds the file when it is used. Whether a room is running comes from a
// `RunState` in memory, while a group's running flag comes from stored runs. The last test needs
// no database.
Db open_db() {
  auto db = companions::CompanionsStore().lend();
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  return std::move(*db).release();
}

// The id doubles as the name, and the position in the list becomes the sort value. Member ids need
// not belong to a known companion, which is how former companions are set up. A failed ASSERT ends
// only this helper, not the calling test.
void make_room(const std::string& id, const std::vector<std::string>& members, std::int64_t created = 1) {
  Db db = open_db();
  ASSERT_TRUE(db.run("INSERT INTO rooms (id,name,color,created_at) VALUES (?1,?2,'#000000',?3)", id, id, created));
  for (std::size_t i = 0; i < members.size(); ++i)
    ASSERT_TRUE(db.run("INSERT INTO room_members (room_id,companion_id,sort) VALUES (?1,?2,?3)", id, members[i],
                       static_cast<std::int64_t>(i)));
}

// Takes an open connection so that a loop of inserts can share it. The id is bound once and used
// twice, so each row's text equals its id.
void insert_row(Db& db, const std::string& id, const std::string& room, std::optional<std::string> parent,
                const std::string& kind, std::int64_t at, std::optional<std::string> activity = std::nullopt,
                std::optional<std::string> media = std::nullopt) {
  ASSERT_TRUE(db.run("INSERT INTO room_messages (id,room_id,run_id,parent_id,author_kind,author_id,author_name,text,"
                     "created_at,activity,media) VALUES (?1,?2,NULL,?3,?4,NULL,'n',?1,?5,?6,?7)",
                     id, room, parent, kind, at, activity, media));
}

// OR IGNORE lets the table's key drop a repeated reaction without an error, so a test can send the
// same one twice.
void react(const std::string& message, const std::string& room, const std::string& kind, const std::string& who,
           const std::string& emoji, std::int64_t at) {
  Db db = open_db();
  ASSERT_TRUE(db.run("INSERT OR IGNORE INTO room_reactions (message_id,room_id,author_kind,author_id,emoji,created_at) VALUES "
                     "(?1,?2,?3,?4,?5,?6)",
                     message, room, kind, who, emoji, at));
}

TEST(RoomsStore, TopLevelListingKeepsTheNewestTwoHundredWithThreadsAndReactions) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  make_room("r", {});
  Db db = open_db();
  // Halving the index gives neighbours the same time: m50 and m51 both get 1025. The 200-row limit
  // then cuts between m49 and m50, and insertion order has to settle the ties.
  for (int i = 0; i < 250; ++i) insert_row(db, "m" + std::to_string(i), "r", std::nullopt, "companion", 1000 + i / 2);
  // Replies of m249, the newest at 5000; none of them is a top-level message.
  insert_row(db, "t1", "r", "m249", "companion", 4000);
  // The replies are inserted out of time order. The thread must come back as t1, t3, t2, and the
  // last reply time must be the highest, 5000, not that of the last row inserted.
  insert_row(db, "t2", "r", "m249", "user", 5000);
  insert_row(db, "t3", "r", "m249", "companion", 4500);
  // Three authors with one emoji merge into a single entry with a count of 3. The owner's reaction
  // is the one that makes it `mine`.
  react("m249", "r", "user", "owner", "👍", 1);
  react("m249", "r", "companion", "a", "👍", 2);
  react("m249", "r", "companion", "b", "👍", 3);
  react("m249", "r", "companion", "b", "👍", 3);  // ignored by the key: stays one
  react("m248", "r", "companion", "a", "🎉", 4);
  react("m0", "r", "user", "owner", "🙃", 5);  // outside the listed 200

  auto top = list_room_messages(store, "r", std::nullopt);
  ASSERT_TRUE(top.ok()) << top.error().message;
  ASSERT_EQ(top->size(), 200u);
  EXPECT_EQ(top->front().id, "m50");
  EXPECT_EQ(top->back().id, "m249");
  // Equal times come in insertion order.
  EXPECT_EQ((*top)[0].created_at, (*top)[1].created_at);
  EXPECT_EQ((*top)[1].id, "m51");
  EXPECT_EQ(top->back().reply_count, 3);
  EXPECT_EQ(top->back().last_reply_at, 5000);
  // Index 198 is m248, as the list starts at m50. It has no replies, and its one reaction comes
  // from a companion, so `mine` stays false.
  EXPECT_EQ((*top)[198].reply_count, 0);
  ASSERT_EQ(top->back().reactions.size(), 1u);
  EXPECT_EQ(top->back().reactions[0].count, 3);
  EXPECT_TRUE(top->back().reactions[0].mine);
  EXPECT_EQ(top->back().reactions[0].by.size(), 3u);
  ASSERT_EQ((*top)[198].reactions.size(), 1u);
  EXPECT_FALSE((*top)[198].reactions[0].mine);
  EXPECT_TRUE(top->front().reactions.empty());

  // Passing a parent id switches from the top level to that message's replies, which report no
  // replies of their own.
  auto thread = list_room_messages(store, "r", std::string("m249"));
  ASSERT_TRUE(thread.ok());
  ASSERT_EQ(thread->size(), 3u);
  EXPECT_EQ((*thread)[0].id, "t1");
  EXPECT_EQ((*thread)[1].id, "t3");
  EXPECT_EQ((*thread)[2].id, "t2");
  for (const auto& m : *thread) EXPECT_EQ(m.reply_count, 0);
}

TEST(RoomsStore, StoredActivityAndMediaReadWithoutFailing) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  make_room("r", {});
  struct Case {
    std::string name;
    std::optional<std::string> activity, media;
    std::size_t steps;
    bool gif;
    std::optional<std::string> attachment;
  };
  // Each field is read on its own, so a bad one costs only itself: a gif that gives `url` twice is
  // dropped while the attachment name beside it survives. A repeated unknown key does no harm.
  // Steps that are not an array count as none, and an attachment name that is a number is ignored.
  const std::vector<Case> cases = {
      {"not json", "{oops", "[1", 0, false, std::nullopt},
      {"arrays", R"({"steps":[{"a":1},2],"sources":[3]})", R"({"gif":{"url":"u"},"attachmentName":"a.txt"})", 2, true,
       "a.txt"},
      {"gif without url", R"({"steps":{}})", R"({"gif":{"title":"t"},"attachmentName":5})", 0, false, std::nullopt},
      {"gif giving its url twice", std::nullopt, R"({"gif":{"url":"u","url":"v"},"attachmentName":"b.txt"})", 0, false,
       "b.txt"},
      {"gif giving an unknown key twice", std::nullopt, R"({"gif":{"url":"u","x":1,"x":2}})", 0, true, std::nullopt},
  };
  Db db = open_db();
  // The index serves as the time, so the listing returns the rows in the order of the cases and
  // both can be walked together.
  for (std::size_t i = 0; i < cases.size(); ++i)
    insert_row(db, "c" + std::to_string(i), "r", std::nullopt, "companion", static_cast<std::int64_t>(i), cases[i].activity,
               cases[i].media);
  auto listed = list_room_messages(store, "r", std::nullopt);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& m = (*listed)[i];
    EXPECT_EQ(m.steps.size(), cases[i].steps) << cases[i].name;
    EXPECT_EQ(m.gif.has_value(), cases[i].gif) << cases[i].name;
    EXPECT_EQ(m.attachment_name, cases[i].attachment) << cases[i].name;
  }
  EXPECT_EQ((*listed)[1].sources.size(), 1u);
  // The stored gif gave only a url, so the title reads as empty and the width as 0.
  EXPECT_EQ((*listed)[1].gif->title, "");
  EXPECT_EQ((*listed)[1].gif->width, 0u);
}

TEST(RoomsStore, GifReaderTakesObjectsAndArraysAndRefusesOddValues) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Only the url is required. The array form is positional (url, title, width, height) and may
  // stop early, but a fifth item is refused. Sizes are unsigned 32-bit integers: 4294967295
  // passes, while 4294967296, -1 and 200.0 do not. A null title is refused, though a missing one
  // is fine.
  const std::vector<Case> cases = {
      {R"({"url":"u"})", true},
      {R"({"title":"t","url":"u","width":200,"height":4294967295,"other":1})", true},
      {R"(["u","t",1])", true},
      {R"(["u","t",1,2,3])", false},
      {R"({"title":"t"})", false},
      {R"({"url":"u","width":4294967296})", false},
      {R"({"url":"u","width":200.0})", false},
      {R"({"url":"u","width":-1})", false},
      {R"({"url":"u","title":null})", false},
      {R"("u")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_gif(Json::parse(c.json)).ok(), c.ok) << c.json;
  // Three items leave out the height, which then reads as 0.
  auto gif = read_gif(Json::parse(R"(["u","t",7])"));
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(gif_json(*gif).dump(), R"({"url":"u","title":"t","width":7,"height":0})");
}

TEST(RoomsStore, RoomsListNewestFirstWithMembersUnreadAndRunning) {
  const companions::CompanionsStore store;
  RunState runs;
  test::TempAppDirs dirs;
  // Ada is a real custom companion, so her name can be looked up; "gone" was never added and has
  // to read as a former companion.
  const std::string ada = qv::test::add_custom_companion("Ada");
  // The creation times would put "busy" last. Its messages, stamped when they are written, lift it
  // to the front, while the two silent rooms keep their creation order, 5 before 2.
  make_room("quiet", {ada, "gone"}, 5);
  make_room("busy", {ada}, 1);
  make_room("older", {}, 2);
  // A companion note, a system note and the person's message: two unread.
  {
    auto db = open_db();
    ASSERT_TRUE(insert_room_message(db, "busy", "run", std::nullopt, "companion", ada, "Ada", "hi").ok());
    ASSERT_TRUE(insert_room_message(db, "busy", "run", std::nullopt, "system", std::nullopt, "Room", "note").ok());
    ASSERT_TRUE(insert_room_message(db, "busy", "run", std::nullopt, "user", std::nullopt, "You", "me").ok());
  }
  // The running flag is taken from this object and not from the database, so the same `runs` has
  // to be passed to the listing.
  runs.begin_room_run("busy");
  auto rooms = list_rooms(store, qv::test::custom_provider_settings(), runs);
  ASSERT_TRUE(rooms.ok()) << rooms.error().message;
  ASSERT_EQ(rooms->size(), 3u);
  EXPECT_EQ((*rooms)[0].id, "busy");
  EXPECT_EQ((*rooms)[1].id, "quiet");
  EXPECT_EQ((*rooms)[2].id, "older");
  EXPECT_EQ((*rooms)[0].unread, 2);
  EXPECT_TRUE((*rooms)[0].running);
  EXPECT_EQ((*rooms)[0].last_preview, "me");
  ASSERT_EQ((*rooms)[1].members.size(), 2u);
  // Picks the member by id, so the check does not depend on the order of the members.
  const auto& former = (*rooms)[1].members[0].companion_id == "gone" ? (*rooms)[1].members[0] : (*rooms)[1].members[1];
  EXPECT_EQ(former.name, "Former companion");
  EXPECT_EQ(former.color, "#C8D2FC");
  // A stop asked for makes the room read as not running.
  EXPECT_TRUE(runs.request_room_stop("busy"));
  // A stop is accepted only for the room whose run is going on.
  EXPECT_FALSE(runs.request_room_stop("quiet"));
  auto stopped = list_rooms(store, qv::test::custom_provider_settings(), runs);
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE((*stopped)[0].running);
  runs.end_room_run();
  // Counts the keys of the JSON object, so a field added or lost shows up here.
  EXPECT_EQ(room_json((*rooms)[0]).size(), 11u);
}

TEST(RoomsStore, AnOldMessageTableGainsItsColumnsOnce) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  // The file is opened directly here, before any store has been used, so the folder has to exist
  // first.
  std::filesystem::create_directories(dirs.data());
  {
    // The inner scope closes this connection before the store opens the same file and upgrades it.
    auto db = Db::open(dirs.data() / "companions.db");
    ASSERT_TRUE(db.ok());
    // The older table has ten columns, without `activity` and `media`, and holds one row that must
    // survive the upgrade.
    ASSERT_TRUE(db->exec("CREATE TABLE room_messages (id TEXT PRIMARY KEY, room_id TEXT NOT NULL, run_id TEXT, "
                         "parent_id TEXT, author_kind TEXT NOT NULL, author_id TEXT, author_name TEXT NOT NULL, text "
                         "TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'ok', created_at INTEGER NOT NULL);"
                         "INSERT INTO room_messages VALUES ('old','r',NULL,NULL,'user',NULL,'You','x','ok',1);"));
  }
  // The first pass adds the columns; the second shows that opening again does not try to add them
  // twice, which SQLite would reject as a duplicate column.
  for (int open = 0; open < 2; ++open) {
    Db db = open_db();
    auto st = db.prepare("SELECT name FROM pragma_table_info('room_messages')");
    ASSERT_TRUE(st.ok());
    std::vector<std::string> names;
    while (*st->step()) names.push_back(st->text(0));
    // Ten old columns plus two new ones. The additions sit at the end, at indexes 10 and 11.
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[10], "activity");
    EXPECT_EQ(names[11], "media");
  }
  auto listed = list_room_messages(store, "r", std::nullopt);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The old row has no stored activity, and that reads as an empty list of steps.
  EXPECT_TRUE((*listed)[0].steps.empty());
}

TEST(RoomsWriters, PreviewsIdsAndTheRoomsLastActivity) {
  const companions::CompanionsStore store;
  RunState runs;
  struct Case {
    std::string text, preview;
  };
  // Cards are masked before the preview is shortened, so card code never reaches it; a fence left
  // open is masked to the end of the text. The limit of 120 includes the ellipsis: 120 letters
  // stay whole, and 121 become 119 plus the mark.
  const std::vector<Case> cases = {
      {"one  two\n\n```openui-lang\n{card}\n```  three", "one two [interactive card] three"},
      {"before ```openui-lang never closed", "before [interactive card]"},
      // Any Unicode white space separates words: a no-break, an ideographic or an em space.
      {"\u00a0Plans\u3000for\u2003\u2003today\u00a0", "Plans for today"},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::string(119, 'a') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(mask_interactive_cards(c.text), 120), c.preview) << c.text;

  const std::string a = new_id("msg");
  const std::string b = new_id("run");
  EXPECT_TRUE(a.starts_with("msg-"));
  const auto last_number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  // The number after the last hyphen comes from one counter shared by all prefixes, so a "run" id
  // follows a "msg" id directly. No other id may be made between the two calls.
  EXPECT_EQ(last_number(b), last_number(a) + 1);

  test::TempAppDirs dirs;
  make_room("r", {});
  auto note = post_room_system_message(store, "r", "run", "note");
  ASSERT_TRUE(note.ok());
  auto rooms = list_rooms(store, qv::test::custom_provider_settings(), runs);
  ASSERT_TRUE(rooms.ok());
  // A system note does not count as activity, so the room's last time is still 0 although a
  // message exists.
  EXPECT_EQ((*rooms)[0].last_at, 0);
  auto gif_message = post_person_room_message(store, "r", "run", std::nullopt, "");
  ASSERT_TRUE(gif_message.ok());
  // Media is attached in a second step, after the message row exists. The message text is empty,
  // so the preview falls back to the word "GIF".
  ASSERT_TRUE(set_room_message_media(store, *gif_message, Gif{"https://media.giphy.com/x.gif", "cat", 1, 2}, std::nullopt,
                                     std::nullopt));
  rooms = list_rooms(store, qv::test::custom_provider_settings(), runs);
  EXPECT_EQ((*rooms)[0].last_preview, "GIF");
  EXPECT_EQ((*rooms)[0].last_at, gif_message->created_at);
  auto file_message = post_room_message(store, "r", "run", std::string("c"), "C", "", std::nullopt);
  ASSERT_TRUE(file_message.ok());
  // With neither text nor gif, the preview falls back to the attachment's name. The path is stored
  // separately and is not shown there.
  ASSERT_TRUE(set_room_message_media(store, *file_message, std::nullopt, std::string("notes.txt"), std::string("/tmp/n")));
  ASSERT_TRUE(set_room_message_activity(store, file_message->id, {}, {}));
  rooms = list_rooms(store, qv::test::custom_provider_settings(), runs);
  EXPECT_EQ((*rooms)[0].last_preview, "notes.txt");
  auto listed = list_room_messages(store, "r", std::nullopt);
  ASSERT_TRUE(listed.ok());
  // The system note is listed too, as the first of three, which puts the gif at index 1 and the
  // file at index 2.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].gif->title, "cat");
  EXPECT_EQ((*listed)[2].attachment_path, "/tmp/n");
  EXPECT_EQ((*listed)[2].author_kind, "companion");
  EXPECT_TRUE((*listed)[2].steps.empty());
  // The name ends at the first "could not answer:", so a repeat inside the error text does not
  // lengthen it. With nothing after the colon, no author is returned.
  EXPECT_EQ(failed_reply_author("Ada could not answer: x could not answer: y"), "Ada");
  EXPECT_EQ(failed_reply_author("Ada could not answer:"), std::nullopt);
}

TEST(GroupsStore, MessagesRunsAndTheGroupRecord) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  const std::string ada = qv::test::add_custom_companion("Ada");
  {
    Db db = open_db();
    ASSERT_TRUE(db.run("INSERT INTO companion_groups (id,name,color,created_at) VALUES ('g2','Two','#000000',5)"));
    ASSERT_TRUE(db.run("INSERT INTO companion_groups (id,name,color,created_at) VALUES ('g1','One','#000000',5)"));
    // Both members get the sort value 0, so the companion id has to break the tie; the check on
    // the two ids below relies on it.
    ASSERT_TRUE(db.run("INSERT INTO companion_group_members VALUES ('g1','zz','member',0)"));
    ASSERT_TRUE(db.run("INSERT INTO companion_group_members VALUES ('g1',?1,'lead',0)", ada));
  }
  auto run = insert_group_run(store, "g1", "question");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->created_at, run->updated_at);
  auto user = append_user_group_message(store, "g1", run->id, "question", std::nullopt);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->step, 0);
  EXPECT_FALSE(user->reply_to.has_value());
  // A second run in the same group gets a message in between. The notice that follows still has
  // step 1, which shows that steps are counted per run; counted per group it would be 2.
  auto other = insert_group_run(store, "g1", "other");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(append_system_group_message(store, "g1", other->id, "x").ok());
  auto notice = append_system_group_message(store, "g1", run->id, "notice");
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice->step, 1);

  auto groups = list_companion_groups(store, qv::test::custom_provider_settings());
  ASSERT_TRUE(groups.ok()) << groups.error().message;
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].id, "g1");
  const auto& g = (*groups)[0];
  ASSERT_EQ(g.members.size(), 2u);
  EXPECT_EQ(g.members[0].companion_id < g.members[1].companion_id, true);
  // No `RunState` is passed in: a group reads as running from the status of its stored runs. Both
  // runs have to reach a final status before the flag clears.
  EXPECT_TRUE(g.running);
  EXPECT_EQ(g.last_message, "question");  // notices never count
  set_group_run_status(store, run->id, "interrupted");
  set_group_run_status(store, other->id, "complete");
  auto again = load_companion_group(store, "g1", qv::test::custom_provider_settings());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->running);
  // The role belongs to the membership row, so it survives even though the companion cannot be
  // found.
  const auto& former = again->members[0].companion_id == "zz" ? again->members[0] : again->members[1];
  EXPECT_EQ(former.name, "Former companion");
  EXPECT_EQ(former.role, "member");
  EXPECT_EQ(load_companion_group(store, "nope", qv::test::custom_provider_settings()).error().message,
            "Group no longer exists.");

  // The group holds three messages. A limit of 2 keeps the newest two and returns them oldest
  // first, so the notice is last.
  auto listed = list_group_messages(store, "g1", 2);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back().text, "notice");
  EXPECT_EQ(group_message_json(listed->back()).size(), 16u);
  EXPECT_TRUE(find_group_message(store, "g1", user->id).has_value());
  // The lookup is tied to the group: a valid message id asked for under another group finds
  // nothing.
  EXPECT_FALSE(find_group_message(store, "g2", user->id).has_value());
}

TEST(RunState, OneRoomOrGroupRunAnswersAtATime) {
  RunState runs;
  // Holding the returned value is what keeps the gate closed. It opens on `release()` or when the
  // value is destroyed, and a second attempt meanwhile gets nullopt at once instead of waiting.
  auto first = runs.acquire_gate();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(runs.acquire_gate().has_value());
  first->release();
  auto second = runs.acquire_gate();
  EXPECT_TRUE(second.has_value());
  second.reset();
  EXPECT_TRUE(runs.acquire_gate().has_value());

  runs.register_thread(ThreadInfo{"k", "g", "r1", "c", "m", std::nullopt, ThreadKind::group});
  // Registering a key again replaces the earlier entry, so r2 is found and one unregister clears
  // it. Removing a key that was never registered does nothing.
  runs.register_thread(ThreadInfo{"k", "g", "r2", "c", "m", std::nullopt, ThreadKind::group});
  EXPECT_EQ(runs.registered_thread("k")->run_id, "r2");
  runs.unregister_thread("k");
  runs.unregister_thread("never");
  EXPECT_FALSE(runs.registered_thread("k").has_value());
}

}  // namespace
}  // namespace qv::rooms
