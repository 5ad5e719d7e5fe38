// The page commands on a real page store: listing, per-page data and card decisions.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/async/runtime.h"
#include "app/pages/pages.h"
#include "app/shell/interface/page_commands.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::interface {
namespace {

// Thirty-two hex digits in both cases, so lower and upper case must both pass as an id.
// DataGetAndDelete cuts it to 31 digits to get a malformed one.
const std::string kId = "0123456789abcdef0123456789ABCDEF";

class PageCommands : public ::testing::Test {
 protected:
  // The context is given the addresses of three members declared above it, so they are built
  // before it and destroyed after it.
  PageCommands() : runtime(2, 1), context{&registry_state, &sink, &runtime} {
    // Stands in for the real builder: it notes the provider, counts the call and finishes at once
    // without touching the page. It captures the fixture, so no build may outlive the members it
    // writes to.
    page_builds.set_builder([this](PageBuildRequest request, ipc::EventSink&) -> Task<void> {
      last_engine_provider = request.engine.provider;  // before the count that publishes it
      builds.fetch_add(1);
      co_return;
    });
  }

  // Saving a second page under the same id replaces the first; UndoRestoreAndDismiss relies on
  // that to swap in a larger body. The assertions end just this helper when they fail, and the
  // calling test goes on.
  void store_page(const std::string& id, const std::string& status, std::string html = "<p>hi</p>") {
    auto db = pages::open_pages_store();
    ASSERT_TRUE(db.ok());
    pages::Page page = OrderedJson::object();
    page["id"] = id;
    page["companionId"] = "quon";
    page["status"] = status;
    page["html"] = std::move(html);
    ASSERT_TRUE(pages::save_page(*db, page).ok());
  }

  // Runs a card action as the workspace window would. The caller is new for each action, but the
  // stores and the running builds belong to the fixture, so one action sees what the previous one
  // left.
  Result<OrderedJson> decide(const std::string& id, const std::string& action) {
    ipc::Caller caller("workspace", context);
    return page_decide(caller, companion_store, shared, page_builds, id, action);
  }

  // Declared first, so the temporary directories exist before the stores are constructed and are
  // removed after them.
  test::TempAppDirs dirs;
  companions::CompanionsStore companion_store;
  ipc::StateRegistry registry_state;
  test::RecordingSink sink;
  settings::Shared shared;
  PageBuilds page_builds;
  // Atomic because the builder counts on a runtime thread while the test polls from its own.
  std::atomic<int> builds{0};
  std::string last_engine_provider;
  // Last, so it goes first: a build still running (the stored status is set before the build
  // announces it) ends before the sink and the builds it uses.
  AsyncRuntime runtime;
  ipc::DispatchContext context;
};

TEST_F(PageCommands, ListLeavesOutDismissedPages) {
  store_page(kId, "installed");
  store_page(std::string(32, 'a'), "dismissed");
  auto list = pages_list(page_builds.store());
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], kId);
}

TEST_F(PageCommands, DataGetAndDelete) {
  // A wrong length and a wrong character are both answered like a page that is gone, so the
  // message does not tell a malformed id from a missing one.
  auto missing = page_data_get(page_builds.store(), kId.substr(0, 31), "k");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "That page no longer exists.");
  auto not_hex = page_data_delete(page_builds.store(), std::string(31, 'a') + "g", "k");
  ASSERT_FALSE(not_hex.ok());
  EXPECT_EQ(not_hex.error().message, "That page no longer exists.");

  // No page was stored under this id, yet the read succeeds with null: a well-formed id is enough,
  // and a key without a value is no error.
  auto none = page_data_get(page_builds.store(), kId, "k");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->is_null());
  {
    auto db = pages::open_pages_store();
    ASSERT_TRUE(db.ok());
    // The row is written by SQL, since the commands tested here just read and delete. The plain
    // text v comes back as a JSON string.
    ASSERT_TRUE(db->run("INSERT INTO created_page_data (page_id, key, value) VALUES (?1, ?2, ?3)", kId, "k", "v").ok());
  }
  auto value = page_data_get(page_builds.store(), kId, "k");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "v");
  // Spliced into the statement, this key would match any row of the table; null shows it is
  // compared as a plain value.
  EXPECT_TRUE(page_data_get(page_builds.store(), kId, "k' OR '1'='1")->is_null());
  // Deleting is idempotent: a key that was not there still counts as success.
  ASSERT_TRUE(page_data_delete(page_builds.store(), kId, "absent").ok());
  ASSERT_TRUE(page_data_delete(page_builds.store(), kId, "k").ok());
  EXPECT_TRUE(page_data_get(page_builds.store(), kId, "k")->is_null());
}

TEST_F(PageCommands, CreateCancelAndTheirRefusals) {
  // A failed page may be built again, so create is tried from here and not from a fresh proposal.
  store_page(kId, "failed");
  auto created = decide(kId, "create");
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ((*created)["status"], "building");
  EXPECT_TRUE(page_builds.registered(kId));
  // The page is already building, so a second create must be refused and must not start another
  // build; the count of 1 below confirms it.
  auto again = decide(kId, "create");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "This card no longer accepts that action.");

  auto cancelled = decide(kId, "cancel");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  // Cancelling has to drop the registration as well as store the status, or the page would still
  // count as being built.
  EXPECT_FALSE(page_builds.registered(kId));
  EXPECT_FALSE(decide(kId, "cancel").ok());
  EXPECT_FALSE(decide(kId, "Create").ok());

  std::size_t changes = 0;
  {
    // The lock is needed because a build on the runtime may emit into the same sink while the
    // events are counted.
    std::lock_guard lock(sink.mu);
    for (const auto& e : sink.events) changes += e.first == "pages-changed";
  }
  // One event for the accepted create and one for the accepted cancel; the three refused actions
  // add none.
  EXPECT_EQ(changes, 2u);
  // The builder runs on the runtime and may not have been reached when cancel returns, so this
  // waits up to 1000 x 5 ms = 5 s. Seeing the count also makes the provider string, written before
  // it, readable here.
  for (int i = 0; i < 1000 && builds.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(last_engine_provider, "anthropic");
}

TEST_F(PageCommands, UndoRestoreAndDismiss) {
  store_page(kId, "installed");
  EXPECT_EQ((*decide(kId, "undo"))["status"], "removed");
  EXPECT_EQ((*decide(kId, "restore"))["status"], "installed");
  ASSERT_TRUE(decide(kId, "undo").ok());
  // 512 * 1024 + 1 = 524289 bytes, one over the limit. The status is stored as removed so that
  // restore is an allowed action and the size alone can refuse it.
  store_page(kId, "removed", std::string(512 * 1024 + 1, 'x'));
  auto too_big = decide(kId, "restore");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "This page is larger than 512 KB.");
  // The size is checked before anything changes: after the refusal the page is still removed, not
  // half restored.
  EXPECT_EQ((*pages_list(page_builds.store()))[0]["status"], "removed");

  const std::string other(32, 'b');
  store_page(other, "proposed");
  // Dismissing is refused for a removed page but accepted for a proposed one, so of the two stored
  // pages the removed one stays in the list.
  EXPECT_FALSE(decide(kId, "dismiss").ok());
  ASSERT_TRUE(decide(other, "dismiss").ok());
  EXPECT_EQ(pages_list(page_builds.store())->size(), 1u);
  // This id is well formed but has no row, and gets the same message as a malformed one.
  EXPECT_EQ(decide(std::string(32, 'c'), "undo").error().message, "That page no longer exists.");
}

TEST_F(PageCommands, WithoutABuilderTheBuildFails) {
  // An empty function takes the place of the fixture's builder, as in a program without page
  // building.
  page_builds.set_builder({});
  store_page(kId, "proposed");
  // The create itself still succeeds; the missing builder shows up later, as a status and an error
  // stored with the page.
  ASSERT_TRUE(decide(kId, "create").ok());
  std::string status;
  for (int i = 0; i < 1000; ++i) {
    status = (*pages_list(page_builds.store()))[0]["status"];
    // Leaves on the first status other than building, so a wrong final status fails at once below
    // and does not use up the 5 s.
    if (status != "building") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, "failed");
  EXPECT_EQ((*pages_list(page_builds.store()))[0]["error"], "Building pages is not available in this build.");
}

}  // namespace
}  // namespace qv::shell::interface
