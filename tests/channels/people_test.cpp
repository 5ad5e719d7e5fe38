// The owner's outreach view: modes, the log, opt-outs, contact profiles and the people the
// companions can reach, against a real channels.db in a temp folder.
#include <gtest/gtest.h>

#include "app/channels/commands.h"
#include "app/channels/people.h"
#include "tests/channels/channel_fixture.h"

namespace qv::channels {
namespace {

using test_support::ChannelFixture;
using test_support::kConn;

class People : public ChannelFixture {
 protected:
  // Writes rows directly, past the commands under test, and may hold several statements at once.
  // The ASSERTs return from this helper only: a failed statement marks the test as failed, but the
  // test body carries on.
  void exec(std::string_view sql) {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  }
};

TEST(OutreachModes, OnlyTheThreeLowercaseWords) {
  EXPECT_EQ(parse_outreach_mode("off"), OutreachMode::off);
  EXPECT_EQ(parse_outreach_mode("ask"), OutreachMode::ask);
  EXPECT_EQ(parse_outreach_mode("on"), OutreachMode::on);
  // The near misses show that nothing is trimmed or folded to lower case before the comparison.
  for (std::string_view bad : {"On", " on", "on ", "", "yes"}) EXPECT_EQ(parse_outreach_mode(bad), std::nullopt);
}

TEST_F(People, EveryCommandRefusesOtherWindows) {
  // "island" stands for a window other than "settings" and "workspace", the two labels the later
  // tests use with success. Every command has to give the same refusal text, so a new command
  // belongs in this list too.
  const std::string refusal(kOnlySettings);
  EXPECT_EQ(channel_outreach_state("island", state.store).error().message, refusal);
  EXPECT_EQ(channel_outreach_log("island", state.store).error().message, refusal);
  EXPECT_EQ(channel_outreach_set("island", state.store, companion_store, "quon", "on").error().message, refusal);
  EXPECT_EQ(channel_optout_clear("island", state.store, kConn, "c").error().message, refusal);
  EXPECT_EQ(channel_profile_set("island", state.store, kConn, "c", {}, "").error().message, refusal);
  EXPECT_EQ(channel_profile_clear("island", state.store, kConn, "c").error().message, refusal);
  EXPECT_EQ(channel_people("island", state, nullptr).error().message, refusal);
}

TEST_F(People, ModesAreStoredPerCompanionAndListed) {
  auto empty = channel_outreach_state("settings", state.store);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  // Comparing the dump pins the key order and shows that empty lists appear as [] and modes as {},
  // not as null or missing keys.
  EXPECT_EQ(empty->dump(), R"({"modes":{},"log":[],"logTotal":0,"optOuts":[],"profiles":[]})");

  ASSERT_TRUE(channel_outreach_set("settings", state.store, companion_store, "quon", "off").ok());
  // Setting "off" for a companion without a stored mode succeeds but writes no row, so a missing
  // row has to be read as off.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_prefs"), 0);
  ASSERT_TRUE(channel_outreach_set("workspace", state.store, companion_store, "quon", "ask").ok());
  ASSERT_TRUE(channel_outreach_set("workspace", state.store, companion_store, "quon", "on").ok());
  // After "ask" and then "on", the row for this companion holds the later value.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_prefs WHERE key='outreach:quon' AND value='on'"), 1);
  EXPECT_EQ(channel_outreach_set("settings", state.store, companion_store, "quon", "On").error().message, "Unknown outreach mode.");
  EXPECT_EQ(channel_outreach_set("settings", state.store, companion_store, "nobody", "on").error().message, "Companion no longer exists.");

  // Rows the commands would not write: an empty companion id is still listed under "", an unknown
  // mode is left out, and the upper-case key is not taken as a match. SQLite's LIKE ignores ASCII
  // case by default, so a plain LIKE on the prefix would let that last one in.
  exec("INSERT INTO channel_prefs VALUES ('outreach:', 'on'), ('outreach:zed', 'sometimes'), ('OUTREACH:x', 'on')");
  auto listed = channel_outreach_state("settings", state.store);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["modes"].dump(), R"({"":"on","quon":"on"})");
}

TEST_F(People, TheLogOptOutsAndProfilesWithChatNames) {
  allow("chat-a", "guest");  // named "Ana"
  // The name is empty here, so the opt-out of chat-b has to fall back to the chat key when it is
  // shown.
  exec("INSERT INTO channel_allowed VALUES ('0123456789abcdef0123456789abcdef', 'chat-b', 'guest', '')");
  // The id written out in these rows has to equal kConn, or the clear through kConn further down
  // would find nothing. The columns detail and reason are left out and must read back as empty
  // strings.
  exec("INSERT INTO channel_outreach (companion_id, connection_id, chat_key, contact_name, text, status, at) VALUES "
       "('quon', '0123456789abcdef0123456789abcdef', 'chat-a', 'Ana', 'first', 'sent', 1),"
       "('quon', '0123456789abcdef0123456789abcdef', 'chat-a', 'Ana', 'second', 'failed', 2)");
  // The older opt-out is inserted first, yet chat-a with time 9 is expected ahead of chat-b with
  // time 5: the list runs newest first, not in insertion order.
  exec("INSERT INTO channel_optout VALUES ('0123456789abcdef0123456789abcdef', 'chat-b', 5),"
       "('0123456789abcdef0123456789abcdef', 'chat-a', 9)");
  // Tags are stored as one comma-separated text. Empty pieces are dropped on reading, so ",a,,b,"
  // becomes a and b.
  exec("INSERT INTO channel_contact_profiles VALUES ('0123456789abcdef0123456789abcdef', 'chat-a', ',a,,b,', 'n', 3)");
  auto got = channel_outreach_state("settings", state.store);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ((*got)["logTotal"], 2);
  EXPECT_EQ((*got)["log"][0]["text"], "second");
  // The entry carries the contact's name but not the chat key, although the row has one.
  EXPECT_EQ((*got)["log"][0].dump(),
            R"({"companionId":"quon","connectionId":"0123456789abcdef0123456789abcdef","contactName":"Ana",)"
            R"("text":"second","status":"failed","detail":"","reason":"","at":2})");
  EXPECT_EQ((*got)["optOuts"][0]["name"], "Ana");
  EXPECT_EQ((*got)["optOuts"][1]["name"], "chat-b");
  EXPECT_EQ((*got)["profiles"][0]["tags"], OrderedJson::array({"a", "b"}));
  EXPECT_EQ(channel_outreach_log("settings", state.store)->size(), 2u);

  ASSERT_TRUE(channel_optout_clear("settings", state.store, kConn, "chat-b").ok());
  // Clearing an opt-out that is already gone is a success too. The count below shows that the
  // other person's opt-out was left alone.
  ASSERT_TRUE(channel_optout_clear("settings", state.store, kConn, "chat-b").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_optout"), 1);
}

TEST_F(People, ProfilesAreNormalisedAndLimited) {
  struct Case {
    std::vector<std::string> tags;
    std::string notes;
    // An empty refusal means the profile must be accepted.
    std::string refusal;
  };
  std::vector<std::string> twenty_one, twenty_five_repeated;
  for (int i = 0; i < 21; ++i) twenty_one.push_back("tag " + std::to_string(i));
  // The remainder gives 20 different tags among 25 entries, which is accepted: the limit of 20
  // counts tags after duplicates are removed, not entries as sent.
  for (int i = 0; i < 25; ++i) twenty_five_repeated.push_back("Tag  " + std::to_string(i % 20));
  // Each round adds two characters that take four bytes in UTF-8, so the text ends at 2000
  // characters but 4000 bytes. It must pass, which shows the limit counts characters; one more "x"
  // makes 2001 and is refused.
  std::string notes2000;
  for (int i = 0; i < 1000; ++i) notes2000 += "çé";
  const std::vector<Case> cases{
      {{"   "}, "", "A tag is 1 to 40 characters without commas."},
      {{std::string(41, 'x')}, "", "A tag is 1 to 40 characters without commas."},
      {{"a,b"}, "", "A tag is 1 to 40 characters without commas."},
      {twenty_one, "", "At most 20 tags per person."},
      {{"ok"}, notes2000 + "x", "Notes keep at most 2000 characters."},
      {twenty_five_repeated, notes2000, ""},
      {{" Close  Friend ", "close friend", "CLOSE FRIEND"}, "  Met at work.  ", ""},
  };
  // The order of the rows matters. Both accepted rows save to the same chat and the last one
  // replaces the one before, so the checks after the loop look at the "close friend" row.
  for (const auto& c : cases) {
    auto r = channel_profile_set("settings", state.store, kConn, "chat-a", c.tags, c.notes);
    if (c.refusal.empty()) EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    else EXPECT_EQ(r.ok() ? "" : r.error().message, c.refusal);
  }
  auto got = channel_outreach_state("settings", state.store);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ((*got)["profiles"].size(), 1u);
  // The three spellings become one tag: outer spaces go, the double space shrinks to one and
  // capitals are lowered before duplicates are compared.
  EXPECT_EQ((*got)["profiles"][0]["tags"], OrderedJson::array({"close friend"}));
  EXPECT_EQ((*got)["profiles"][0]["notes"], "Met at work.");

  // Saving no tags together with blank notes deletes the row instead of keeping an empty profile.
  ASSERT_TRUE(channel_profile_set("settings", state.store, kConn, "chat-a", {}, "   ").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_contact_profiles"), 0);
  // Saved again so that the explicit clear has a row to remove.
  ASSERT_TRUE(channel_profile_set("settings", state.store, kConn, "chat-a", {"x"}, "").ok());
  ASSERT_TRUE(channel_profile_clear("settings", state.store, kConn, "chat-a").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_contact_profiles"), 0);
}

TEST_F(People, PeopleAreListedNewestFirstWithTheirSendsAndConsent) {
  connection("googlechat");
  allow("bea", "guest");
  allow("cid", "guest");
  allow("dan", "guest");
  // The allow helper gives everyone the same name, so each person gets their own here; the order
  // check below tells them apart by name.
  exec("UPDATE channel_allowed SET sender_name=CASE sender_id WHEN 'bea' THEN 'Bea' WHEN 'cid' THEN 'Cid' ELSE 'Dan' "
       "END");
  // Cid wrote last, at 200, then Bea at 100. Dan has no inbound row at all, and a person without
  // one belongs at the end.
  exec("INSERT INTO channel_inbound VALUES ('0123456789abcdef0123456789abcdef', 'bea', 100),"
       "('0123456789abcdef0123456789abcdef', 'cid', 200)");
  // Six sends, m0 to m5, are one more than the view returns per person. Five remain, starting with
  // m5, so the oldest is the one dropped.
  for (int i = 0; i < 6; ++i)
    exec(fmt::format("INSERT INTO channel_outreach (companion_id, connection_id, chat_key, contact_name, text, status, "
                     "at) VALUES ('quon', '0123456789abcdef0123456789abcdef', 'bea', 'Bea', 'm{}', 'sent', {})",
                     i, i));
  exec("INSERT INTO channel_consent VALUES ('0123456789abcdef0123456789abcdef', 'cid', 'quon', 'cid@x', 'asked', "
       "'said yes', 7)");
  exec("INSERT INTO channel_optout VALUES ('0123456789abcdef0123456789abcdef', 'dan', 1)");
  auto people = channel_people("workspace", state, nullptr);
  ASSERT_TRUE(people.ok()) << people.error().message;
  std::vector<std::string> names;
  for (const auto& p : *people) names.push_back(p["name"]);
  // An ASSERT, because the checks below pick people by position: 0 is Cid, 1 is Bea and 2 is Dan.
  ASSERT_EQ(names, (std::vector<std::string>{"Cid", "Bea", "Dan"})) << people->dump();
  const auto& bea = (*people)[1];
  ASSERT_EQ(bea["sends"].size(), 5u);
  EXPECT_EQ(bea["sends"][0].dump(), R"({"companionId":"quon","text":"m5","status":"sent","at":5})");
  EXPECT_TRUE(bea["consent"].is_null());
  EXPECT_EQ((*people)[0]["consent"].dump(), R"({"basis":"asked","evidence":"said yes","address":"cid@x","at":7})");
  EXPECT_EQ((*people)[2]["optedOut"], true);
  EXPECT_EQ(bea["companionId"], "quon");
  // Walks the keys to pin both the set of fields and their order. A field added to the view has to
  // be added here at the same place.
  std::vector<std::string> keys;
  for (auto it = bea.begin(); it != bea.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionId", "chatKey", "companionId", "name", "channel", "connection",
                                            "role", "lastMessageAt", "reachable", "whyNot", "needsTemplate",
                                            "optedOut", "tags", "notes", "sends", "consent"}));
}

TEST_F(People, AnOptOutThatCannotBeReadShowsThePersonOptedOut) {
  connection("googlechat");
  allow("bea", "guest");
  // The view keeps the column names, so a query on it still prepares. It fails when run: SQLite's
  // abs() raises an overflow error for the smallest 64-bit integer. That number is written as a
  // subtraction because its digits alone would not fit an integer and would be read as a
  // floating-point value.
  exec("DROP TABLE channel_optout; CREATE VIEW channel_optout AS SELECT '' AS connection_id, '' AS chat_key, 0 AS at "
       "WHERE abs(-9223372036854775807 - 1) > 0");
  auto people = channel_people("workspace", state, nullptr);
  ASSERT_TRUE(people.ok()) << people.error().message;
  ASSERT_EQ(people->size(), 1u);
  // No opt-out was ever stored for this person. A read error must count as opted out, so that
  // nobody is messaged while their wish is unknown, and the list itself still succeeds.
  EXPECT_EQ((*people)[0]["optedOut"], true);
  EXPECT_EQ((*people)[0]["reachable"], false);
  EXPECT_EQ((*people)[0]["whyNot"], "This person asked not to get messages.");
}

}  // namespace
}  // namespace qv::channels
