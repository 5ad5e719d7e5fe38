// `quon_ui_query` on real stores: companions.db and the chat store's conversations and facts.
#include <gtest/gtest.h>

#include "app/chat/chat.h"
#include "app/companions/companions.h"
#include "app/memory/memory.h"
#include "app/shell/interface/chat_queries.h"
#include "app/shell/interface/interface.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::interface {
namespace {

class UiQuery : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the chat store opens inside the temporary
  // directories. If opening fails, the chat is made without a database. EXPECT is used because a
  // constructor cannot return from a failed ASSERT.
  UiQuery() {
    auto db = memory::open_chat_store();
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
    chat = std::make_shared<chat::Chat>(db.ok() ? std::optional<Db>(std::move(db).value()) : std::nullopt);
    // The queries read through the same chat object that the helpers write to, so inserted rows
    // and a closed store are visible to them at once.
    use_chat_store(state, chat);
  }

  companions::CompanionsStore store;

  // Leaving out args passes no arguments at all, which is a different input from an empty object.
  Result<OrderedJson> query(const std::string& name, std::optional<Json> args = std::nullopt) {
    return quon_ui_query(store, shared, state, name, std::move(args));
  }

  // The companion is stored as a key in the provider column, such as quon:conversation, and that
  // is how a conversation is tied to its companion. One time serves as both created_at and
  // updated_at through the repeated ?4.
  void add_conversation(const std::string& companion, const std::string& id, std::int64_t updated, bool archived = false) {
    ASSERT_TRUE(chat->store.unguarded_connection()
                    ->run("INSERT INTO conversations (id, provider, title, created_at, updated_at, archived) "
                          "VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
                          id, companion + ":conversation", "Title " + id, updated, archived ? 1 : 0)
                    .ok());
  }

  // Row ids follow the order of the calls, and MemorySearch expects one of them in its output, so
  // a fact added earlier in that test shifts the number. Each fact names conversation c1, which
  // the results print.
  void add_fact(const std::string& companion, const std::string& text, std::int64_t updated,
                const std::string& state_text = "active") {
    ASSERT_TRUE(chat->store.unguarded_connection()
                    ->run("INSERT INTO memory_facts (companion_id, conversation_id, text, created_at, updated_at, state) "
                          "VALUES (?1, 'c1', ?2, ?3, ?3, ?4)",
                          companion, text, updated, state_text)
                    .ok());
  }

  // Returns the saved record because its id is assigned on saving. After a failed save the caller
  // gets the unsaved one, with the failure already recorded.
  companions::Companion add_companion(const std::string& name) {
    companions::Companion c;
    c.name = name;
    c.color = "#A0B0C0";
    c.theme = "luna";
    c.provider = "openai";
    c.model = "gpt-5.5";
    c.effort = "high";
    auto saved = companions::save_companion(store, c, {});
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
    return saved.ok() ? *saved : c;
  }

  test::TempAppDirs dirs;
  settings::Shared shared;
  InterfaceState state;
  // Shared with the state, so a test can insert rows into the store or close it behind the query's
  // back.
  std::shared_ptr<chat::Chat> chat;
};

TEST_F(UiQuery, RecentSessionsOfTheFirstOrTheNamedCompanion) {
  // Updated at 1000 to 1006. With a limit of five the answer runs from q6 down to q2, and q1 and
  // q0 fall off.
  for (int i = 0; i < 7; ++i) add_conversation("quon", "q" + std::to_string(i), 1000 + i);
  // The newest of all at 5000: it would come first if archived conversations were not left out.
  add_conversation("quon", "old", 5000, true);
  auto mira = add_companion("Mira");
  add_conversation(mira.id, "m1", 10);

  auto first = query("sessions.recent");
  ASSERT_TRUE(first.ok()) << first.error().message;
  const auto& sessions = (*first)["sessions"];
  ASSERT_EQ(sessions.size(), 5u);
  EXPECT_EQ(sessions[0]["id"], "q6");  // newest unarchived first
  EXPECT_EQ(sessions[4]["id"], "q2");
  // Comparing the dump also fixes the order of the keys and that a missing preview is written as
  // null.
  EXPECT_EQ(sessions[0].dump(),
            R"({"id":"q6","companionId":"quon","title":"Title q6","preview":null,"updatedAt":1006})");

  auto named = query("sessions.recent", Json{{"companionId", mira.id}});
  ASSERT_TRUE(named.ok());
  ASSERT_EQ((*named)["sessions"].size(), 1u);
  EXPECT_EQ((*named)["sessions"][0]["companionId"], mira.id);

  // A companion that does not exist gives an empty list, not an error and not the first
  // companion's sessions.
  auto unknown = query("sessions.recent", Json{{"companionId", "nobody"}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->dump(), R"({"sessions":[]})");

  // An empty or non-text id counts as not given.
  auto empty_id = query("sessions.recent", Json{{"companionId", ""}});
  ASSERT_TRUE(empty_id.ok());
  EXPECT_EQ((*empty_id)["sessions"].size(), 5u);
  // Arguments that are not an object are treated like no arguments, so the first companion answers
  // again.
  auto not_object = query("sessions.recent", Json::array({1}));
  ASSERT_TRUE(not_object.ok());
  EXPECT_EQ((*not_object)["sessions"].size(), 5u);
}

TEST_F(UiQuery, RecentSessionsWithTheChatStoreClosed) {
  // The two queries differ without storage: recent sessions report an error, while a memory search
  // answers with empty text as if nothing matched.
  chat->store.close();
  auto r = query("sessions.recent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Chat storage is unavailable.");
  auto search = query("memory.search", Json{{"query", "coffee"}});
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(search->dump(), R"({"text":""})");
}

TEST_F(UiQuery, MemorySearch) {
  ASSERT_TRUE(query("companion.status").ok());  // seeds quon
  add_fact("quon", "likes coffee in the morning", 10);
  add_fact("quon", "drinks tea with coffee friends", 20);
  add_fact("quon", "coffee was dismissed", 30, "dismissed");
  add_fact("other", "coffee for someone else", 40);

  auto r = query("memory.search", Json{{"query", "  coffee  "}});
  ASSERT_TRUE(r.ok());
  std::string text = (*r)["text"];
  EXPECT_NE(text.find("likes coffee in the morning (conversation c1)"), std::string::npos) << text;
  EXPECT_NE(text.find("drinks tea with coffee friends"), std::string::npos);
  // The word stands in the text of the third fact, which does match coffee, so its absence shows
  // the filter on state. The next check does the same for another companion's fact.
  EXPECT_EQ(text.find("dismissed"), std::string::npos);
  EXPECT_EQ(text.find("someone else"), std::string::npos);
  EXPECT_TRUE(text.starts_with("- [")) << text;

  // Search syntax in the query is plain text.
  auto syntax = query("memory.search", Json{{"query", "coffee\" OR text:* NEAR("}});
  ASSERT_TRUE(syntax.ok());

  // A blank query, a number, 2001 characters, an unknown companion and no query at all give empty
  // text and no error.
  for (const Json& args : {Json{{"query", "   "}}, Json{{"query", 5}}, Json{{"query", std::string(2001, 'a')}},
                           Json{{"query", "coffee"}, {"companionId", "nobody"}}, Json::object()}) {
    auto empty = query("memory.search", args);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->dump(), R"({"text":""})") << args.dump();
  }
  add_fact("quon", std::string(1990, 'b') + " zebra", 50);
  // 1994 + 6 = 2000 characters, the longest query still accepted. The long word of x matches
  // nothing, so the fact is found by zebra alone: one matching word is enough.
  auto long_query = query("memory.search", Json{{"query", std::string(1994, 'x') + " zebra"}});
  ASSERT_TRUE(long_query.ok());
  EXPECT_NE((*long_query)["text"].get<std::string>().find(" zebra (conversation"), std::string::npos);

  // The words are searched as the turns' memory searches them: lower-cased, by their stems,
  // without stop words or words under three letters.
  add_fact("quon", "spends Sundays gardening", 60);
  // Made of the words the second search asks for, so it would be found if stop words were
  // searched.
  add_fact("quon", "what do you know about me", 70);
  // The number in brackets is the row id: the gardening fact is the sixth one inserted in this
  // test. GARDEN reaches it by lower-casing and stemming.
  const std::pair<const char*, const char*> searches[] = {
      {"GARDEN", "- [6] spends Sundays gardening (conversation c1)"},
      {"what do you know?", ""},
  };
  for (const auto& [words, want] : searches) {
    auto found = query("memory.search", Json{{"query", words}});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ((*found)["text"], want) << words;
  }
}

TEST_F(UiQuery, CompanionStatusAndUnknownNames) {
  // Quon is seeded ahead of the saved companion, so Mira is second of two and quon stays the
  // active one.
  auto mira = add_companion("Mira");
  auto r = query("companion.status");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)["companions"].size(), 2u);
  // The colour and theme set by the helper must not appear; the answer carries the fields listed
  // here, in this order.
  EXPECT_EQ((*r)["companions"][1].dump(),
            R"({"id":")" + mira.id + R"(","name":"Mira","provider":"openai","model":"gpt-5.5","effort":"high"})");
  EXPECT_EQ((*r)["activeCompanionId"], "quon");
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"companions", "activeCompanionId"}));

  // Names are matched exactly: another case, a trailing space, the first part alone and an empty
  // name are all refused.
  for (const std::string name : {"Companion.status", "companion.status ", "sessions", ""}) {
    auto unknown = query(name);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "Unknown Quon UI query.");
  }
}

}  // namespace
}  // namespace qv::shell::interface
