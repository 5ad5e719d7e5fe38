// The real quonvelli binary reads and saves a companion's tool rules for an integration
// account over the IPC: the first snapshot, a save with its event to every window, a stale
// revision refused, the window and argument checks, rules naming no current operation, and
// a row at the revision cap.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/tool_permissions.h"
#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

using namespace std::chrono_literals;

// Prepares connectors.db in a temporary home, starts the program on it and then calls it through
// two windows, settings and island. This helper serves both the seeding and the test, so a
// fingerprint computed here can be compared with the binding the program returns. The calls build
// on one another: a snapshot is read, sent back as "expected" with new policies, and replaced by
// the saved one for the calls that follow.
ApiConnection adapter(std::string id) {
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

// Three separate accounts keep the cases apart: saves on the first do not touch the capped row,
// and the plain one exists only to be refused.
const std::string kAccount = "0123456789abcdef0123456789abcdef";
const std::string kCapped = "fedcba9876543210fedcba9876543210";
const std::string kPlain = "00000000000000000000000000000001";

// connectors.db as saving the accounts left it: two 1Password accounts, the second with
// the companion's rules at the last revision a front end reads exactly, and a plain API.
void seed(const test::ProgramHome& home) {
  // While this is in scope, the database helpers below resolve to the temporary home, the same one
  // the program is later started with.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  ASSERT_TRUE(write_connection_row(adapter(kAccount)).ok());
  ASSERT_TRUE(write_connection_row(adapter(kCapped)).ok());
  ApiConnection plain = adapter(kPlain);
  // This key is the only difference between the plain account and a 1Password one, and it decides
  // whether the account counts as managed by the Integrations Hub.
  plain.document.erase("x-quonvelli-1password");
  ASSERT_TRUE(write_connection_row(plain).ok());
  auto db = open_connectors_db();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(ensure_permissions_table(*db).ok());
  // 9007199254740991 is 2^53 - 1, the largest value up to which a double holds each integer
  // exactly. The row is inserted directly, since reaching that revision by saving is not
  // practical, and it carries the account's real fingerprint as its binding.
  ASSERT_TRUE(db->run("INSERT INTO integration_tool_permissions VALUES (?1, 'companion:quon', 9007199254740991, "
                      "'{\"listVaults\":\"deny\"}', ?2)",
                      kCapped, account_fingerprint(adapter(kCapped)).value()));
}

TEST(IntegrationPermissionsEndToEnd, ReadAndSaveThroughTheRealProgram) {
  test::ProgramHome home;
  seed(home);
  // A failed ASSERT in seed() returns only from seed(), so the test has to stop itself before
  // starting the program on a half-filled database.
  if (HasFatalFailure()) return;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const std::string binding = account_fingerprint(adapter(kAccount)).value();
  const Json ids = {{"connectionId", kAccount}, {"companionId", "quon"}};

  // The ordered call keeps the members as they were sent, which the text comparison below relies
  // on. An account without a saved row reads as revision 0 with no policies.
  auto first = settings->call_ordered("integration_permissions_get", ids);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"].dump(), R"({"revision":0,"binding":")" + binding + R"(","policies":{},"needsReview":false})");

  Json save = ids;
  // The whole snapshot is sent back, not just the revision, and the save is accepted only while it
  // still matches what is stored.
  save["expected"] = Json::parse(first["ok"].dump());
  save["policies"] = {{"listVaults", "deny"}, {"listItems", "ask"}};
  auto saved = settings->call("integration_permissions_save", save);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["revision"], 1);
  EXPECT_EQ(saved["ok"]["policies"], save["policies"]);
  EXPECT_EQ(saved["ok"]["needsReview"], false);
  // The save came from settings, so waiting on island shows that the event reaches a window that
  // did not ask for it. The event has no payload; a window has to read the rules again.
  auto event = island->next_event_named("integration-permissions-changed", 10s);
  ASSERT_TRUE(event.has_value()) << "every window hears of the save";
  EXPECT_TRUE(event->is_null());
  EXPECT_EQ(settings->call("integration_permissions_get", ids)["ok"], saved["ok"]);

  // The snapshot the page opened before that save is stale now.
  save["policies"] = {{"listVaults", "allow"}};
  EXPECT_EQ(settings->call("integration_permissions_save", save)["error"],
            "Tool permissions changed since you opened this account. Reopen it before saving.");

  // Takes the fresh snapshot first. With the old one, the next save would be refused as stale
  // before its unknown operation name was noticed.
  save["expected"] = saved["ok"];
  save["policies"] = {{"deleteVault", "deny"}};
  EXPECT_EQ(settings->call("integration_permissions_save", save)["error"],
            "Tool permissions must name current account operations.");
  // The policies are valid again, so the window is the only thing left to refuse.
  save["policies"] = {{"listVaults", "allow"}};
  EXPECT_EQ(island->call("integration_permissions_save", save)["error"],
            "Only Settings can change integration tool permissions.");
  EXPECT_EQ(island->call("integration_permissions_get", ids)["error"],
            "Only Settings can inspect integration tool permissions.");
  // Sent from island, where a valid save gets the message about Settings. Getting one about
  // policies instead shows that the value is checked before the window.
  save["policies"] = {{"listVaults", "block"}};
  const std::string block = island->call("integration_permissions_save", save)["error"];
  EXPECT_NE(block.find("policies"), std::string::npos) << "refused when the arguments are read: " << block;
  EXPECT_NE(block.find("block"), std::string::npos) << block;

  EXPECT_EQ(settings->call("integration_permissions_get", {{"connectionId", kPlain}, {"companionId", "quon"}})["error"],
            "Choose an account managed by the Integrations Hub.");
  EXPECT_EQ(settings->call("integration_permissions_get", {{"connectionId", kAccount}, {"companionId", "nobody"}})["error"],
            "Companion no longer exists.");

  // The capped row reads exactly, and can no longer change.
  const Json capped_ids = {{"connectionId", kCapped}, {"companionId", "quon"}};
  auto capped = settings->call_ordered("integration_permissions_get", capped_ids);
  ASSERT_TRUE(capped.contains("ok")) << capped.dump();
  EXPECT_NE(capped["ok"].dump().find(R"({"revision":9007199254740991,)"), std::string::npos) << capped.dump();
  Json capped_save = capped_ids;
  // The parse must keep the revision as an integer, because a rounded one would no longer match
  // the stored row.
  capped_save["expected"] = Json::parse(capped["ok"].dump());
  capped_save["policies"] = {{"listVaults", "ask"}};
  EXPECT_EQ(settings->call("integration_permissions_save", capped_save)["error"],
            "The tool permission revision cannot be advanced.");
  // These are the rules already stored, so no new revision is needed and the save succeeds where
  // the changed one just failed.
  capped_save["policies"] = {{"listVaults", "deny"}};
  auto unchanged = settings->call("integration_permissions_save", capped_save);
  ASSERT_TRUE(unchanged.contains("ok")) << unchanged.dump();
  EXPECT_EQ(unchanged["ok"]["revision"].get<std::uint64_t>(), kMaxPermissionRevision);
  EXPECT_TRUE(island->next_event_named("integration-permissions-changed", 10s).has_value())
      << "a save that writes nothing still tells the windows";
  // Exit code 0 means that the program also shuts down normally after the refused calls.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::connectors
