// The conversation, folder, reaction and goal commands on a real chat store and a real
// companion store in temporary folders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/conversation_commands.h"
#include "app/chat/conversations.h"
#include "app/chat/goal_commands.h"
#include "app/chat/message_commands.h"
#include "app/chat/run_guard.h"
#include "app/chat/thread_store.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "tests/chat/chat_store_fixture.h"
#include "tests/support/recording_sink.h"

namespace qv::chat {
namespace {

constexpr std::string_view kQuon = "quon";
// The store's tables hold this thread key in their provider column. It is not the provider_ that
// the commands take, which is the companion's own provider.
constexpr std::string_view kThread = "quon:conversation";

// Reads the row directly, so a check does not depend on the listing that the commands answer with.
// A failed query and a missing folder both give an empty string.
std::string single_folder_name(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT name FROM conversation_folders WHERE id=?1");
  if (!st) return {};
  st->bind(1, id);
  auto row = st->step();
  // The first test is for a failed step, the second for whether there was a row.
  return row && *row ? st->text(0) : std::string();
}

// Gives -1 on failure, a value COUNT cannot return, so a broken query does not pass where 0 is
// expected.
std::int64_t single_folder_count(Db& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM conversation_folders");
  if (!st) return -1;
  auto row = st->step();
  return row && *row ? st->int64(0) : -1;
}

// Holds what the commands share: the chat store of the base class, a companion store, the
// settings, the run state and a sink that records the events. A test normally starts with
// new_conversation_with_message and then calls the commands with provider_, since they refuse a
// provider other than the companion's current one.
class ConversationCommandsTest : public ChatStoreTest {
 protected:
  // Members of the base class are constructed first, so the temporary folders are in place before
  // this store.
  companions::CompanionsStore store_;

  void SetUp() override {
    // Must come first: it opens the chat store, and chat() dereferences an empty optional until
    // then.
    ChatStoreTest::SetUp();
    auto quon = companions::load_companion(store_, kQuon, companions::companion_settings(shared_.settings()));
    ASSERT_TRUE(quon.ok()) << quon.error().message;
    // Taken from the loaded companion and not written as a constant, so the tests hold whatever
    // provider the default settings give.
    provider_ = quon->provider;
  }

  // Runs one of create, select, archive or remove with the fixture's arguments. Create goes
  // without an id; remove is given the conversation it is to delete.
  Result<OrderedJson> live(ConversationCommand command, std::optional<std::string> id = std::nullopt,
                           std::string_view companion = kQuon) {
    return change_live_conversation(sink_, store_, shared_, chat(), abort_, command, companion, provider_, id);
  }

  // Creates a conversation, stores one user message in it and returns its id. The creation leaves
  // one event in sink_, which is the 1 that later checks compare with.
  std::string new_conversation_with_message(std::string_view text) {
    auto created = live(ConversationCommand::create);
    EXPECT_TRUE(created.ok());
    // The message id m1 is how the reaction tests address this message.
    StoredMessage m = OrderedJson{{"role", "user"}, {"content", std::string(text)}, {"quonvelli_message_id", "m1"}};
    EXPECT_TRUE(chat().store.append_live_message(kThread, m, std::nullopt));
    {
      std::lock_guard lock(chat().histories_mutex);
      // The message was written to the store directly. Dropping the cached history makes the next
      // reading take it from there, not from a copy made before the append.
      chat().histories.erase(std::string(kThread));
    }
    // An empty id after a failure lets the helper return without dereferencing an error; the
    // failure itself is already recorded.
    return created.ok() ? (*created)["activeId"].get<std::string>() : std::string();
  }

  settings::Shared shared_{settings::default_settings()};
  // The main slot: its busy flag, its stop request and the map of parallel runs under runs_mutex.
  ChatAbort abort_;
  test::RecordingSink sink_;
  std::string provider_;
};

TEST(ConversationNames, AreCollapsedTrimmedAndCutByCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::optional<std::string> out;
  };
  // The last character differs, so the result shows that the cut drops the end.
  const std::string sixty_one = std::string(60, 'a') + "b";
  // The accented name has 41 letters of two bytes each. It is cut to 40 letters, which is 80
  // bytes; a limit in bytes would keep only 20 of them. The ideographic space U+3000 counts as
  // white space, so a name made of it and a tab has nothing left and is refused.
  const std::vector<Case> cases = {
      {"  a   b\t\nc  ", 60, "a b c"},
      {sixty_one, 60, std::string(60, 'a')},
      {std::string(41, 'x'), 40, std::string(40, 'x')},
      {"ÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁ", 40, "ÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉÍÓÚáéíóúÁÉÍÓÚáéíóú"},
      {" \u3000 \t ", 60, std::nullopt},
      {"", 40, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument is the error given when nothing is left of the name. A name that is too
    // long is no error, it is shortened.
    auto r = normalize_conversation_name(c.in, c.max, "refused");
    if (!c.out) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message, "refused");
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    }
  }
}

TEST_F(ConversationCommandsTest, RenameMoveAndFoldersAnswerTheListing) {
  const std::string id = new_conversation_with_message("hello");
  // Each of these commands answers with the whole listing, so the effect is read from its own
  // result without a second call.
  auto renamed = rename_conversation(store_, shared_, chat(), kQuon, provider_, id, "  Trip   plans \n");
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  EXPECT_EQ((*renamed)["sessions"][0]["title"], "Trip plans");
  EXPECT_EQ(rename_conversation(store_, shared_, chat(), kQuon, provider_, id, "   ").error().message,
            "A conversation title needs 1–60 characters.");

  auto first = create_folder(store_, shared_, chat(), kQuon, provider_, " Work ");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = create_folder(store_, shared_, chat(), kQuon, provider_, "Alpha");
  ASSERT_TRUE(second.ok());
  // By position, not by name: the first folder stays first.
  ASSERT_EQ((*second)["folders"].size(), 2u);
  EXPECT_EQ((*second)["folders"][0]["name"], "Work");
  EXPECT_EQ((*second)["folders"][1]["name"], "Alpha");
  // The id is made by the store, so the test has to take it from the listing.
  const std::string work = (*second)["folders"][0]["id"];
  EXPECT_EQ(work.size(), 32u);
  EXPECT_EQ(work.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto moved = move_conversation(store_, shared_, chat(), kQuon, provider_, id, work);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ((*moved)["sessions"][0]["folder"], work);
  auto renamed_folder = rename_folder(store_, shared_, chat(), kQuon, provider_, work, "Job");
  ASSERT_TRUE(renamed_folder.ok());
  // Renaming keeps the folder's id and its place: it is still the first.
  EXPECT_EQ((*renamed_folder)["folders"][0]["name"], "Job");
  EXPECT_EQ(rename_folder(store_, shared_, chat(), kQuon, provider_, work, "").error().message,
            "A folder name needs 1–40 characters.");

  // Deleting the folder takes its conversation out of it; the conversation stays.
  auto deleted = delete_folder(store_, shared_, chat(), kQuon, provider_, work);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ((*deleted)["folders"].size(), 1u);
  EXPECT_EQ((*deleted)["sessions"][0]["id"], id);
  // With nlohmann's operator[] on a value that is not const, an absent key reads as null too, so
  // this shows that no folder is set, not that the key is listed.
  EXPECT_TRUE((*deleted)["sessions"][0]["folder"].is_null());

  // Alpha moved up to index 0 when the first folder was deleted.
  auto back = move_conversation(store_, shared_, chat(), kQuon, provider_, id, (*deleted)["folders"][0]["id"].get<std::string>());
  ASSERT_TRUE(back.ok());
  // No folder id means taking the conversation out of its folder.
  auto out = move_conversation(store_, shared_, chat(), kQuon, provider_, id, std::nullopt);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE((*out)["sessions"][0]["folder"].is_null());
  // The one event comes from the creation in new_conversation_with_message.
  EXPECT_TRUE(sink_.events.size() == 1u) << "rename, move and folders emit nothing";
}

// A row that exists under another thread and a row that does not exist are told apart by their
// errors, for folders and conversations alike.
TEST_F(ConversationCommandsTest, RowsOfAnotherThreadOrMissingOnesAreRefused) {
  const std::string id = new_conversation_with_message("hello");
  // A folder and a conversation of another companion's thread, written as that thread's.
  ASSERT_TRUE(chat().store.create_folder("nova:conversation", "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0", "Theirs").ok());
  auto theirs = chat().store.ensure_conversation("nova:conversation");
  ASSERT_TRUE(theirs.ok());

  struct Case {
    std::string name;
    Result<OrderedJson> result;
    std::string error;
  };
  // The calls run while the list is filled, one after another on the same store; the answers are
  // compared afterwards.
  std::vector<Case> cases;
  cases.push_back({"move into another's folder",
                   move_conversation(store_, shared_, chat(), kQuon, provider_, id, "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"),
                   "Folder belongs to another companion."});
  cases.push_back({"move into a missing folder", move_conversation(store_, shared_, chat(), kQuon, provider_, id, "nope"),
                   "Folder not found."});
  cases.push_back({"rename another's folder",
                   rename_folder(store_, shared_, chat(), kQuon, provider_, "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0", "Mine"),
                   "Folder belongs to another companion."});
  cases.push_back({"delete a missing folder", delete_folder(store_, shared_, chat(), kQuon, provider_, "nope"),
                   "Folder not found."});
  cases.push_back({"rename another's conversation",
                   rename_conversation(store_, shared_, chat(), kQuon, provider_, *theirs, "Mine"),
                   "Conversation belongs to another companion or provider."});
  cases.push_back({"rename a missing conversation", rename_conversation(store_, shared_, chat(), kQuon, provider_, "nope", "x"),
                   "Conversation not found."});
  cases.push_back({"move a missing conversation", move_conversation(store_, shared_, chat(), kQuon, provider_, "nope", std::nullopt),
                   "Conversation not found."});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().message, c.error) << c.name;
  }
  // Read from the table itself: the refused rename to "Mine" must not have been written before the
  // owner was checked.
  auto names = single_folder_name(db(), "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0");
  EXPECT_EQ(names, "Theirs");
}

TEST_F(ConversationCommandsTest, AStaleProviderIsRefusedByEveryCommand) {
  const std::string id = new_conversation_with_message("hello");
  // Any text that differs from the companion's current provider will do.
  const std::string stale = provider_ + "-old";
  const std::string refusal = "The companion's provider changed. Refresh the chat.";
  std::vector<std::pair<std::string, Result<OrderedJson>>> answers;
  answers.emplace_back("rename", rename_conversation(store_, shared_, chat(), kQuon, stale, id, "x"));
  answers.emplace_back("move", move_conversation(store_, shared_, chat(), kQuon, stale, id, std::nullopt));
  answers.emplace_back("folder create", create_folder(store_, shared_, chat(), kQuon, stale, "x"));
  // There is no folder "x", yet the expected answer is the provider's refusal, so the provider is
  // checked before the folder is looked up.
  answers.emplace_back("folder rename", rename_folder(store_, shared_, chat(), kQuon, stale, "x", "y"));
  answers.emplace_back("folder delete", delete_folder(store_, shared_, chat(), kQuon, stale, "x"));
  for (auto command : {ConversationCommand::create, ConversationCommand::select, ConversationCommand::archive,
                       ConversationCommand::remove})
    answers.emplace_back("live change",
                         change_live_conversation(sink_, store_, shared_, chat(), abort_, command, kQuon, stale, id));
  answers.emplace_back("goal get", goal_get(store_, shared_, chat(), kQuon, stale));
  answers.emplace_back("goal action", goal_action(sink_, store_, shared_, chat(), abort_, kQuon, stale, "start", "x", std::nullopt));
  for (const auto& [name, answer] : answers) {
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error().message, refusal) << name;
  }
  auto react = react_to_message("island", sink_, store_, shared_, chat(), kQuon, stale, id, "m1", "👍");
  ASSERT_FALSE(react.ok());
  EXPECT_EQ(react.error().message, refusal);
  // The refusals left nothing behind: no folder was created, the run guard is not held, and the
  // one conversation is still there after create, archive and remove were tried on it.
  EXPECT_EQ(single_folder_count(db()), 0);
  EXPECT_FALSE(abort_.busy.load());
  EXPECT_EQ(chat().store.conversation_list(kThread)->sessions.size(), 1u);
}

TEST_F(ConversationCommandsTest, ANewConversationWhileACompanionAnswersChangesNothing) {
  new_conversation_with_message("hello");
  // A copy taken before the refused call, against which the listings below are compared.
  const auto before = chat().store.conversation_list(kThread);
  ASSERT_TRUE(before.ok());
  {
    // A queued turn in a parallel slot: the main slot's busy byte stays clear.
    auto parallel = std::make_shared<ChatAbort>();
    {
      // The map is guarded by runs_mutex; the lock ends with this block, before the command under
      // test is called.
      std::lock_guard lock(abort_.runs_mutex);
      abort_.runs["quon"] = parallel;
    }
    // Started on the parallel slot and not on abort_, so the refusal can come only from looking
    // through the registered runs.
    ChatRunGuard running = start_chat_run(*parallel, sink_, "quon", provider_, before->sessions.front().id);
    auto refused = live(ConversationCommand::create);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "A companion is already responding. Stop or wait for that conversation first.");
    EXPECT_EQ(chat().store.conversation_list(kThread)->sessions.size(), before->sessions.size());
    EXPECT_FALSE(abort_.busy.load()) << "a refusal leaves the guard released";
    // Ended by hand before the slot is taken out of the map. The local parallel is declared before
    // the guard and so outlives it, which keeps the slot alive after the map lets go of it.
    running.release();
    std::lock_guard lock(abort_.runs_mutex);
    abort_.runs.clear();
  }
  // Twice in a row: the second finds the new conversation empty and creates nothing.
  ASSERT_TRUE(live(ConversationCommand::create).ok());
  auto again = live(ConversationCommand::create);
  ASSERT_TRUE(again.ok());
  // Two creations, one new conversation: the listing goes from 1 to 2, not to 3.
  EXPECT_EQ((*again)["sessions"].size(), before->sessions.size() + 1);
  EXPECT_FALSE(abort_.busy.load());
}

TEST_F(ConversationCommandsTest, AReactionIsStoredOnTheMessageAndClearedByNull) {
  const std::string id = new_conversation_with_message("hello");
  // The first argument names the window that asks. "settings" is refused, while "island" and
  // "workspace" are accepted below.
  auto refused = react_to_message("settings", sink_, store_, shared_, chat(), kQuon, provider_, id, "m1", "👍");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Only chat windows can react to messages.");
  EXPECT_EQ(react_to_message("island", sink_, store_, shared_, chat(), kQuon, provider_, id, "m1", "thumbs").error().message,
            "Choose a valid emoji reaction.");
  // Counted after the refusals, so the difference of one below belongs to the accepted reaction
  // alone.
  const auto events_before = sink_.events.size();

  ASSERT_TRUE(react_to_message("workspace", sink_, store_, shared_, chat(), kQuon, provider_, id, "m1", "👍").ok());
  auto stored = chat().store.live_messages(kThread);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)[0]["quonvelli_reaction"], "👍");
  // The cached history must carry the reaction as well as the stored row, or the two would
  // disagree until the next reading.
  EXPECT_EQ(cached_thread_messages(chat(), kThread)[0]["quonvelli_reaction"], "👍");
  ASSERT_EQ(sink_.events.size(), events_before + 1);
  EXPECT_EQ(sink_.events.back().first, "chat-conversations-changed");
  // The event names the companion and provider but neither the message nor the emoji; a listener
  // has to read those again.
  EXPECT_EQ(sink_.events.back().second, (Json{{"companionId", "quon"}, {"provider", provider_}}));

  ASSERT_TRUE(react_to_message("island", sink_, store_, shared_, chat(), kQuon, provider_, id, "m1", std::nullopt).ok());
  stored = chat().store.live_messages(kThread);
  EXPECT_TRUE((*stored)[0]["quonvelli_reaction"].is_null());
}

TEST_F(ConversationCommandsTest, GoalsMoveThroughTheirStatesAndEmitTheirChange) {
  const std::string id = new_conversation_with_message("hello");
  auto none = goal_get(store_, shared_, chat(), kQuon, provider_);
  ASSERT_TRUE(none.ok()) << none.error().message;
  // Having no goal is a success with null, not an error.
  EXPECT_TRUE(none->is_null());

  // goal_action takes no conversation id: it works on the thread's active conversation, which is
  // why the started goal below carries id.
  auto act = [&](std::string_view action, std::optional<std::string> objective = std::nullopt,
                 std::optional<std::string> verification = std::nullopt) {
    return goal_action(sink_, store_, shared_, chat(), abort_, kQuon, provider_, action, objective, verification);
  };
  struct Refusal {
    std::string action;
    std::optional<std::string> objective;
    std::string error;
  };
  // A blank objective is refused just like a missing one. Without a goal, "verify" has a message
  // of its own, while resume, complete and pause share one.
  for (const auto& r : std::vector<Refusal>{{"start", "   ", "Describe the goal after /goal."},
                                            {"start", std::nullopt, "Describe the goal after /goal."},
                                            {"verify", std::nullopt, "Start a goal first."},
                                            {"resume", std::nullopt, "No goal in this conversation."},
                                            {"complete", std::nullopt, "No goal in this conversation."},
                                            {"pause", std::nullopt, "No goal in this conversation."},
                                            {"dance", std::nullopt, "Unknown goal action."}}) {
    auto answer = act(r.action, r.objective);
    ASSERT_FALSE(answer.ok()) << r.action;
    EXPECT_EQ(answer.error().message, r.error) << r.action;
  }
  // The one event is from the creation of the conversation.
  EXPECT_EQ(sink_.events.size(), 1u) << "refusals emit nothing";

  auto started = act("start", "  Ship the release ", " make test ");
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Compared as text, so the set of keys, their order and the starting values are all fixed by
  // this check. Objective and verification come back trimmed.
  EXPECT_EQ(dump_json(*started), R"({"conversationId":")" + id +
                                     R"(","objective":"Ship the release","verification":"make test","status":"active","note":"","steps":0,"maxSteps":20})");
  EXPECT_EQ(sink_.events.back().first, "goal-changed");
  EXPECT_EQ(sink_.events.back().second, (Json{{"conversationId", id}}));
  // An active goal is not replaced by a new start; it has to be completed, paused or cleared
  // first.
  EXPECT_EQ(act("start", "Another").error().message, "Complete, pause or clear the current goal first.");

  // Steps and note as the goal checker leaves them; pause keeps them, start replaces them.
  ASSERT_TRUE(db().exec("UPDATE goals SET steps=7, note='half way', max_steps=9").ok());
  auto paused = act("pause");
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ((*paused)["status"], "paused");
  EXPECT_EQ((*paused)["steps"], 7);
  EXPECT_EQ((*paused)["note"], "half way");
  // The goal is paused now, so start is accepted. It begins anew: steps go from 7 to 0, the limit
  // from 9 back to 20, and the earlier verification is dropped.
  auto restarted = act("start", "Fresh");
  ASSERT_TRUE(restarted.ok());
  EXPECT_EQ((*restarted)["objective"], "Fresh");
  EXPECT_EQ((*restarted)["steps"], 0);
  EXPECT_EQ((*restarted)["maxSteps"], 20);
  EXPECT_EQ((*restarted)["verification"], "");

  // While a reply runs only "pause" goes through, and it stops the reply.
  {
    // This run is on abort_ itself, the slot that goal_action is given. The guard's scope ends
    // before resume and complete are tried again.
    ChatRunGuard running = start_chat_run(abort_, sink_, "quon", provider_, id);
    EXPECT_EQ(act("complete").error().message, "Wait for the current reply before changing this goal.");
    // A refused action must not stop the reply; the same flag is set only once pause has gone
    // through.
    EXPECT_FALSE(abort_.stop.requested());
    auto paused_while_running = act("pause");
    ASSERT_TRUE(paused_while_running.ok());
    EXPECT_TRUE(abort_.stop.requested());
  }
  auto resumed = act("resume");
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ((*resumed)["status"], "active");
  auto completed = act("complete");
  EXPECT_EQ((*completed)["status"], "complete");
  auto cleared = act("clear");
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->is_null());
  // Clear can be repeated: it asks for no goal, and that is already so.
  EXPECT_TRUE(act("clear").ok()) << "clearing when there is none succeeds";
}

TEST_F(ConversationCommandsTest, DeletingAConversationRemovesItsGoal) {
  const std::string id = new_conversation_with_message("hello");
  ASSERT_TRUE(goal_action(sink_, store_, shared_, chat(), abort_, kQuon, provider_, "start", "Finish", std::nullopt).ok());
  ASSERT_TRUE(live(ConversationCommand::remove, id).ok());
  // Counts the whole table, so a goal left behind under any conversation would show.
  auto st = db().prepare("SELECT COUNT(*) FROM goals");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST_F(ConversationCommandsTest, TheGoalOverviewTakesBothQueryFormsAndNullsTheUnknown) {
  new_conversation_with_message("hello");
  ASSERT_TRUE(goal_action(sink_, store_, shared_, chat(), abort_, kQuon, provider_, "start", "Finish", std::nullopt).ok());
  // One query is a pair of companion and provider, the other an object with the same two fields
  // and an extra one, which is ignored.
  const Json queries = Json::array({Json::array({"quon", provider_}),
                                    Json{{"companionId", "nobody"}, {"provider", provider_}, {"extra", 1}}});
  auto overview = goal_overview(store_, shared_, chat(), queries);
  ASSERT_TRUE(overview.ok()) << overview.error().message;
  ASSERT_EQ(overview->size(), 2u);
  // Answers are pairs in the order of the queries. The unknown companion keeps its place with
  // null, so a caller can match them by position.
  EXPECT_EQ((*overview)[0][0], "quon");
  EXPECT_EQ((*overview)[0][1]["objective"], "Finish");
  EXPECT_EQ((*overview)[1], OrderedJson::array({"nobody", nullptr}));
  // A query without a provider fails the whole call, unlike an unknown companion, which only gives
  // null.
  for (const Json& bad : {Json::array({Json::array({"quon"})}), Json::array({Json{{"companionId", "quon"}}})})
    EXPECT_FALSE(goal_overview(store_, shared_, chat(), bad).ok()) << bad.dump();
}

}  // namespace
}  // namespace qv::chat

namespace qv::chat {
namespace {

// Sets up live messages that belong to no conversation and finds out where an action has put them.
class OrphanLiveRows : public ChatStoreTest {
 protected:
  // Live rows with no active conversation, beside one saved conversation "saved".
  void arrange() {
    // The saved conversation starts with an empty list, so it can hold the two rows only if an
    // action wrote them into it.
    ASSERT_TRUE(db().run("INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) "
                         "VALUES ('saved',?1,'Old',1,1,0,'[]')",
                         kThread)
                    .ok());
    // Without this row the thread has no active conversation for its live messages to be saved
    // under.
    ASSERT_TRUE(db().run("DELETE FROM conversation_active WHERE provider=?1", kThread).ok());
    for (int seq = 1; seq <= 2; ++seq) {
      const std::string m = R"({"role":"user","content":"orphan )" + std::to_string(seq) + R"("})";
      ASSERT_TRUE(db().run("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)", kThread, seq, m).ok());
    }
  }
  // Gives the ids of the thread's conversations whose stored list is exactly the two rows in their
  // order. A list with a row missing, doubled or swapped does not count.
  std::vector<std::string> conversations_holding_the_rows() {
    std::vector<std::string> out;
    auto st = db().prepare("SELECT id, messages FROM conversations WHERE provider=?1 ORDER BY id");
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return out;
    st->bind(1, kThread);
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      // With false as its last argument, parse returns a discarded value on bad JSON and does not
      // throw; is_array is then false and the row is passed over.
      const auto messages = OrderedJson::parse(st->text(1), nullptr, false);
      if (messages.is_array() && messages.size() == 2 && messages[0]["content"] == "orphan 1" &&
          messages[1]["content"] == "orphan 2")
        out.push_back(st->text(0));
    }
    return out;
  }
};

TEST_F(OrphanLiveRows, AnActionWithNoActiveConversationKeepsTheLiveRows) {
  struct Case {
    const char* what;
    std::optional<std::string> select, archive, remove;
  };
  // At most one of the three ids is set in a case; with none set the action starts a new
  // conversation.
  const Case cases[] = {
      {"new", std::nullopt, std::nullopt, std::nullopt},
      {"select", "saved", std::nullopt, std::nullopt},
      {"archive", std::nullopt, "saved", std::nullopt},
      {"delete", std::nullopt, std::nullopt, "saved"},
  };
  for (const auto& c : cases) {
    // The four cases share one store, so the tables are emptied before each; the id "saved" could
    // not be inserted again otherwise.
    ASSERT_TRUE(db().exec("DELETE FROM conversations; DELETE FROM messages; DELETE FROM conversation_active").ok());
    arrange();
    auto done = conversation_action(chat(), kThread, c.select, c.archive, c.remove);
    ASSERT_TRUE(done.ok()) << c.what << ": " << done.error().message;
    auto holders = conversations_holding_the_rows();
    // Exactly one holder: none would mean the rows were lost, two that they were saved twice.
    ASSERT_EQ(holders.size(), 1u) << c.what;
    // The rows have to go into a conversation made for them, also when the action selects,
    // archives or deletes the saved one.
    EXPECT_NE(holders[0], "saved") << c.what;
  }
}

}  // namespace
}  // namespace qv::chat
