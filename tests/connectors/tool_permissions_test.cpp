// Each companion's tool rules for an integration account in connectors.db: the decision per
// tool, reading (older tables, unreadable rows), and the revision-checked save with its
// refusals, its review after an account change and its revision cap.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/tool_permissions.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

using Rules = std::map<std::string, std::string>;

// Builds an integration account: its document carries the x-quonvelli-1password member, which the
// last test removes to get an ordinary connection.
ApiConnection adapter(std::string id = "0123456789abcdef0123456789abcdef") {
  ApiConnection c;
  c.id = std::move(id);
  c.name = "1Password";
  c.kind = "openapi";
  c.endpoint = std::string(kOnePasswordEndpoint);
  c.enabled = true;
  c.auth = "bearer";
  c.document = onepassword_api_document();
  return c;
}

TEST(ToolPermissions, TheDecisionForOneTool) {
  struct Case {
    std::string why;
    bool needs_review;
    std::string rule;  // the companion's; empty: none
    std::string connection_policy;
    bool explicit_approval;
    std::string decision;
  };
  // The order of precedence is a pending review, then a connection-level deny, then the
  // companion's own rule, then the connection policy. Explicit approval turns a resulting allow
  // into ask, whether it came from the companion or the connection. A connection policy that is
  // not recognised ends in ask, not allow.
  const std::vector<Case> cases = {
      {"a review pending denies everything", true, "allow", "allow", false, "deny"},
      {"a connection-level deny beats the companion's allow", false, "allow", "deny", false, "deny"},
      {"the companion's deny", false, "deny", "allow", false, "deny"},
      {"the companion's ask", false, "ask", "allow", false, "ask"},
      {"the companion's allow", false, "allow", "ask", false, "allow"},
      {"the companion's allow of an explicit-approval operation", false, "allow", "allow", true, "ask"},
      {"no rule: the connection allows", false, "", "allow", false, "allow"},
      {"no rule: an explicit-approval operation asks", false, "", "allow", true, "ask"},
      {"no rule: the connection asks", false, "", "ask", false, "ask"},
      {"no rule: an unknown connection policy asks", false, "", "sometimes", false, "ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PermissionSnapshot s;
    s.needs_review = c.needs_review;
    // A deny for a different tool sits in every snapshot, so a lookup that ignored the tool name
    // would show up as a wrong deny.
    s.policies["other"] = "deny";
    if (!c.rule.empty()) s.policies["listItems"] = c.rule;
    EXPECT_EQ(permission_for_operation(s, "listItems", c.connection_policy, c.explicit_approval), c.decision);
  }
}

// Member order matters: dirs is built first, so db opens inside the temporary directories, and it
// is destroyed last, after the database has been closed.
struct Store {
  test::TempAppDirs dirs;
  ApiConnection account = adapter();
  Db db;

  Store() : db(open_connectors_db().value()) {
    // Saving compares the account it is given with the stored row, so that row has to exist before
    // any test saves. EXPECT is used because the ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(write_connection_row(account).ok());
    EXPECT_TRUE(ensure_permissions_table(db).ok());
  }
  // The connection is a parameter here, so a test can read the rules as a changed account would
  // see them. save below always uses the account member.
  Result<PermissionSnapshot> read(const ApiConnection& c) { return read_companion_permissions(db, c, "companion:quon"); }
  Result<PermissionSnapshot> save(const PermissionSnapshot& expected, const Rules& rules) {
    return save_companion_permissions(db, account, "companion:quon", expected, rules);
  }
  // Returns the policies column as raw text, and "" when there is no row. That keeps a companion
  // without a row apart from one whose saved rules are empty, which gives "{}".
  std::string stored_rules() {
    auto st = db.prepare("SELECT policies FROM integration_tool_permissions WHERE agent_id='companion:quon'");
    EXPECT_TRUE(st.ok());
    auto row = st->step();
    return row.ok() && *row ? st->text(0) : "";
  }
  // Plants a row without the checks of a save. The values follow the table's column order:
  // connection, companion, revision, policies, binding. They are pasted into the SQL, so policies
  // must not contain a single quote.
  void put_row(const std::string& revision_sql, const std::string& policies, const std::string& binding) {
    ASSERT_TRUE(db.exec("INSERT OR REPLACE INTO integration_tool_permissions VALUES ('" + account.id +
                        "', 'companion:quon', " + revision_sql + ", '" + policies + "', '" + binding + "')"));
  }
};

TEST(ToolPermissions, ACompanionWithoutRulesAndTheFirstSaves) {
  Store s;
  // Without a row the snapshot has revision 0 and the account's current fingerprint as its
  // binding, so it can be handed straight back as the expected state of the first save.
  auto none = s.read(s.account);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ(none->revision, 0u);
  EXPECT_EQ(none->binding, account_fingerprint(s.account).value());
  EXPECT_TRUE(none->policies.empty());
  EXPECT_FALSE(none->needs_review);
  EXPECT_EQ(dump_json(permission_snapshot_json(*none)),
            R"({"revision":0,"binding":")" + none->binding + R"(","policies":{},"needsReview":false})");

  auto first = s.save(*none, {{"listVaults", "deny"}, {"ListItems", "ask"}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(s.stored_rules(), R"({"ListItems":"ask","listVaults":"deny"})") << "compact, names in byte order";
  EXPECT_EQ(s.read(s.account)->policies, first->policies);

  // Because an identical save leaves the revision at 1, snapshots that were already open stay
  // valid.
  auto again = s.save(*first, first->policies);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, 1u) << "the same rules write nothing";

  // none still carries revision 0 while the row is at 1, so saving from it would overwrite rules
  // its holder has not seen.
  auto stale = s.save(*none, {{"listVaults", "allow"}});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "Tool permissions changed since you opened this account. Reopen it before saving.");
  // The revision is right in this copy and in the next; just the binding, then just the review
  // flag, is off. Each of the three has to match the stored state for a save to go through.
  PermissionSnapshot other_binding = *first;
  other_binding.binding = std::string(64, '0');
  EXPECT_EQ(s.save(other_binding, {}).error().message,
            "Tool permissions changed since you opened this account. Reopen it before saving.");
  PermissionSnapshot review_claimed = *first;
  review_claimed.needs_review = true;
  EXPECT_EQ(s.save(review_claimed, {}).error().message,
            "Tool permissions changed since you opened this account. Reopen it before saving.");
  EXPECT_EQ(s.read(s.account)->revision, 1u);

  // Removing the last rule keeps the row, with "{}" and the next revision. If the row were
  // deleted, the count would start again at 0 and an old snapshot could match once more.
  auto second = s.save(*first, {});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(s.stored_rules(), "{}");
}

TEST(ToolPermissions, AChangedAccountNeedsReviewUntilSavedAgain) {
  Store s;
  auto first = s.save(s.read(s.account).value(), {{"listVaults", "allow"}});
  ASSERT_TRUE(first.ok());

  // A rename keeps the fingerprint; another sign-in method does not.
  ApiConnection renamed = s.account;
  renamed.name = "Vault";
  renamed.enabled = false;
  EXPECT_FALSE(s.read(renamed)->needs_review);
  // The member and the stored row are changed together. If they differed, the later save would be
  // refused because the account configuration had changed.
  s.account.auth = "header";
  s.account.auth_name = "X-Token";
  ASSERT_TRUE(write_connection_row(s.account).ok());
  auto changed = s.read(s.account);
  ASSERT_TRUE(changed.ok());
  // The review follows from comparing the stored binding with the current fingerprint. The
  // revision is still 1, and the saved allow is kept but overruled until the review is done.
  EXPECT_TRUE(changed->needs_review);
  EXPECT_EQ(changed->revision, 1u);
  EXPECT_EQ(permission_for_operation(*changed, "listVaults", "allow", false), "deny");

  // Identical rules normally write nothing, but here the row needs the new binding, so the save
  // goes ahead and the revision moves from 1 to 2.
  auto reviewed = s.save(*changed, changed->policies);
  ASSERT_TRUE(reviewed.ok()) << reviewed.error().message;
  EXPECT_EQ(reviewed->revision, 2u) << "unchanged rules clear the review";
  EXPECT_FALSE(reviewed->needs_review);
  EXPECT_FALSE(s.read(s.account)->needs_review);
  EXPECT_EQ(permission_for_operation(*reviewed, "listVaults", "allow", false), "allow");
}

TEST(ToolPermissions, SaveRefusalsLeaveTheRowAlone) {
  struct Case {
    std::string why;
    std::function<void(Store&)> arrange;
    std::string refusal;
  };
  // Each arrangement spoils one thing after the first snapshot was taken: the stored account, the
  // stored rules or the room left for another revision. The refusals differ, so a caller can tell
  // which of them applies.
  const std::vector<Case> cases = {
      {"the stored account moved since it was loaded",
       [](Store& s) {
         // Just the stored row gets the new endpoint. s.account keeps the old one, which is the
         // mismatch the save has to notice.
         ApiConnection moved = s.account;
         moved.endpoint = "https://other.1password.com";
         ASSERT_TRUE(write_connection_row(moved).ok());
       },
       "The account configuration changed before its tool permissions were saved."},
      {"the account deleted",
       [](Store& s) { ASSERT_TRUE(s.db.exec("DELETE FROM connections")); },
       "This integration account no longer exists."},
      {"the stored account unreadable",
       [](Store& s) { ASSERT_TRUE(s.db.exec("UPDATE connections SET config='{\"id\":1}'")); },
       "The saved account configuration is unreadable."},
      {"the stored rules unreadable",
       [](Store& s) { s.put_row("1", R"({"listVaults":"block"})", account_fingerprint(s.account).value()); },
       "Saved tool permissions are unreadable. No operation was authorized."},
      {"the revision at its cap",
       [](Store& s) { s.put_row("9007199254740991", "{}", account_fingerprint(s.account).value()); },
       "The tool permission revision cannot be advanced."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Store s;
    PermissionSnapshot expected = s.read(s.account).value();
    c.arrange(s);
    // A fresh snapshot keeps the cap case from being refused as merely stale, since the first one
    // had revision 0. Where the rules cannot be read, the old snapshot stays, and the save must
    // report the unreadable rules first.
    if (auto now = s.read(s.account); now.ok()) expected = *now;
    // This is "" in the cases that have no rules row, so the comparison after the save also shows
    // that a refused save inserted nothing.
    const std::string before = s.stored_rules();
    auto saved = s.save(expected, {{"listItems", "ask"}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, c.refusal);
    EXPECT_EQ(s.stored_rules(), before);
    // SQLite rejects BEGIN inside an open transaction, so success here means the refused save
    // ended its own. The ROLLBACK then closes the one opened for this check.
    EXPECT_TRUE(s.db.exec("BEGIN IMMEDIATE").ok()) << "no transaction was left open";
    EXPECT_TRUE(s.db.exec("ROLLBACK").ok());
  }
}

TEST(ToolPermissions, TheRevisionCap) {
  Store s;
  const std::string binding = account_fingerprint(s.account).value();
  s.put_row("9007199254740991", R"({"listVaults":"deny"})", binding);
  auto at_cap = s.read(s.account);
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->revision, kMaxPermissionRevision);
  // Position 1 is right after the opening brace, so revision comes first in the object. The comma
  // in the pattern shows that the number is written in full, with no fraction or exponent.
  EXPECT_EQ(dump_json(permission_snapshot_json(*at_cap)).find(R"("revision":9007199254740991,)"), 1u);
  auto same = s.save(*at_cap, at_cap->policies);
  ASSERT_TRUE(same.ok()) << "the same rules need no new revision";
  EXPECT_EQ(same->revision, kMaxPermissionRevision);
  // Dropping the rule is a real change and would need a revision above the cap, unlike the
  // identical save just before.
  EXPECT_EQ(s.save(*at_cap, {}).error().message, "The tool permission revision cannot be advanced.");
  // A review at the cap cannot be cleared either.
  s.put_row("9007199254740991", R"({"listVaults":"deny"})", "");
  auto review = s.read(s.account).value();
  EXPECT_TRUE(review.needs_review);
  // Clearing a review means writing a new binding under a new revision, so even unchanged rules
  // are refused here.
  EXPECT_EQ(s.save(review, review.policies).error().message, "The tool permission revision cannot be advanced.");
  // One below it advances to it.
  s.put_row("9007199254740990", "{}", binding);
  auto last = s.save(s.read(s.account).value(), {{"listItems", "ask"}});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->revision, kMaxPermissionRevision);
}

TEST(ToolPermissions, ReadingOlderAndDamagedRows) {
  test::TempAppDirs dirs;
  const ApiConnection account = adapter();
  auto db = open_connectors_db();
  ASSERT_TRUE(db.ok());
  // A table from before the binding column: its rows need review until saved again.
  ASSERT_TRUE(db->exec("CREATE TABLE integration_tool_permissions (connection_id TEXT NOT NULL, agent_id TEXT NOT "
                       "NULL, revision INTEGER NOT NULL, policies TEXT NOT NULL, PRIMARY KEY(connection_id, agent_id))"));
  // The row has four values because the table has no binding column yet. The repeated listItems
  // goes from "deny" to "ask", and the later one is what must be read.
  ASSERT_TRUE(db->exec("INSERT INTO integration_tool_permissions VALUES ('" + account.id +
                       R"(', 'companion:quon', 4, '{"listItems":"deny","listItems":"ask"}'))"));
  // The upgrade has to add the column and keep existing rows: revision 4 and its rules are still
  // there afterwards.
  ASSERT_TRUE(ensure_permissions_table(*db).ok());
  ASSERT_TRUE(ensure_permissions_table(*db).ok()) << "a second run changes nothing";
  auto old = read_companion_permissions(*db, account, "companion:quon");
  ASSERT_TRUE(old.ok()) << old.error().message;
  EXPECT_EQ(old->revision, 4u);
  EXPECT_TRUE(old->needs_review);
  EXPECT_EQ(old->policies, (Rules{{"listItems", "ask"}})) << "a repeated name keeps its last value";
  EXPECT_TRUE(read_companion_permissions(*db, account, "companion:other")->policies.empty());

  struct Case {
    std::string revision;
    std::string policies;
    std::string error;
  };
  // A bad revision and bad rules give different errors. The text 'four' stays text in an INTEGER
  // column because SQLite cannot convert it, so the reader has to check the type as well as the
  // sign. Rules must be a JSON object whose values are known decisions.
  const std::vector<Case> cases = {
      {"-1", "{}", "Could not read local tool permissions."},
      {"'four'", "{}", "Could not read local tool permissions."},
      {"4", "[]", "Saved tool permissions are unreadable. No operation was authorized."},
      {"4", R"({"listItems":"block"})", "Saved tool permissions are unreadable. No operation was authorized."},
      {"4", R"({"listItems":1})", "Saved tool permissions are unreadable. No operation was authorized."},
      {"4", "{", "Saved tool permissions are unreadable. No operation was authorized."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision + " " + c.policies);
    // There is no WHERE because the table holds a single row. Both columns are set each time, so
    // no damage carries over from the case before.
    ASSERT_TRUE(db->exec("UPDATE integration_tool_permissions SET revision=" + c.revision + ", policies='" +
                         c.policies + "'"));
    auto read = read_companion_permissions(*db, account, "companion:quon");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.error);
  }
}

TEST(ToolPermissions, TurnsReadTheRulesOfIntegrationAccountsOnly) {
  test::TempAppDirs dirs;
  ApiConnection plain = adapter();
  // Without this member the connection is no longer an integration account, and its snapshot comes
  // back empty, without even a binding.
  plain.document.erase("x-quonvelli-1password");
  auto empty = companion_tool_permissions("quon", plain);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->revision, 0u);
  EXPECT_TRUE(empty->binding.empty());
  // This has to come before the first write of the test, since opening the connectors database
  // creates the file.
  EXPECT_FALSE(std::filesystem::exists(connectors_db_path())) << "the database is not touched";

  const ApiConnection account = adapter();
  ASSERT_TRUE(write_connection_row(account).ok());
  {
    // The inner scope closes this handle before companion_tool_permissions, which is given none,
    // reads the saved rules.
    auto db = open_connectors_db();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(ensure_permissions_table(*db).ok());
    auto fresh = read_companion_permissions(*db, account, "companion:quon").value();
    ASSERT_TRUE(save_companion_permissions(*db, account, "companion:quon", fresh, {{"listVaults", "deny"}}).ok());
  }
  // The caller passes the bare name "quon", while the rules were saved under "companion:quon", so
  // the prefix is added on the way to the table.
  auto read = companion_tool_permissions("quon", account);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->revision, 1u);
  EXPECT_EQ(read->binding, account_fingerprint(account).value());
  EXPECT_EQ(read->policies, (Rules{{"listVaults", "deny"}}));
  EXPECT_EQ(companion_tool_permissions("mira", account)->revision, 0u) << "rules are per companion";
}

}  // namespace
}  // namespace qv::connectors
