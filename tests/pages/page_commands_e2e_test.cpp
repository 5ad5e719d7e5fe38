// The real quonvelli binary: the page commands read and write the pages store in
// connectors.db over the IPC.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/pages/pages.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

// The id has 32 hex digits, the only form check_page_id accepts. The seeding, the commands and the
// scheme addresses all use this one value.
const std::string kPage = "00112233445566778899aabbccddeeff";



// Run this before the program starts, so that the page is already in the store it opens. APPDATA
// points at the test home only until this function returns. A failed ASSERT here leaves only this
// function, not the test that called it.
void seed_page(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = pages::open_pages_store();
  ASSERT_TRUE(db.ok()) << db.error().message;
  // The raw string stops just after the opening quote of the id and the next one starts with its
  // closing quote, so kPage lands between them.
  auto page = parse_ordered_json(R"({"id":")" + kPage +
                                 R"(","companionId":"quon","title":"Budget","status":"installed","html":"<p>v2</p>"})");
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(pages::save_page(*db, *page).ok());
  // The earlier HTML is written straight into its column, which gives page_revert something to
  // bring back. The row has to be saved first: an UPDATE that matches no row still succeeds in
  // SQLite, and the mistake would only show at the revert.
  ASSERT_TRUE(db->run("UPDATE created_pages SET previous_html = '<p>v1</p>' WHERE id = ?1", kPage).ok());
}

TEST(PageCommandsEndToEnd, DataPreviewsUpdatesAndRevertsReachTheStore) {
  test::ProgramHome home;
  seed_page(home);
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto workspace = program.connect("workspace");
  auto island = program.connect("island");
  ASSERT_TRUE(workspace && island);

  // The steps run in order against one store, so later rows rest on earlier ones. Keys come back
  // sorted, "b" before "rows", though "rows" was set first. The size is 11: keys of 4 and 1
  // characters plus values "[1,2]" of 5 and "x" of 1. The client pointers are borrowed from the
  // two connections above.
  struct Step {
    const char* what;
    test::WsClient* from;
    const char* command;
    Json args;
    const char* answer;  // the "ok" value, or the error sentence when `error`
    bool error = false;
  } steps[] = {
      {"set a value", island.get(), "page_data_set", {{"id", kPage}, {"key", "rows"}, {"value", "[1,2]"}}, "null"},
      {"set another", workspace.get(), "page_data_set", {{"id", kPage}, {"key", "b"}, {"value", "x"}}, "null"},
      {"keys in order", island.get(), "page_data_keys", {{"id", kPage}}, R"(["b","rows"])"},
      {"size of keys and values", island.get(), "page_data_size", {{"id", kPage}}, "11"},
      {"the value back", island.get(), "page_data_get", {{"id", kPage}, {"key", "rows"}}, R"("[1,2]")"},
      {"no page of that id", workspace.get(), "page_data_set",
       {{"id", std::string(32, 'f')}, {"key", "k"}, {"value", "v"}}, "That page no longer exists.", true},
      {"an id that is no id", workspace.get(), "page_data_keys", {{"id", "../x"}}, "That page no longer exists.", true},
      {"no preview yet", island.get(), "page_preview_get", {{"id", kPage}}, "null"},
      {"set the preview", workspace.get(), "page_preview_set", {{"id", kPage}, {"preview", {{"w", 320}}}}, "null"},
      {"the preview back", island.get(), "page_preview_get", {{"id", kPage}}, R"({"w":320})"},
      {"update from the island", island.get(), "page_update", {{"id", kPage}, {"patch", {{"title", "X"}}}},
       "Only the workspace can change a page.", true},
      {"update of an owned key", workspace.get(), "page_update", {{"id", kPage}, {"patch", {{"status", "removed"}}}},
       "A page update cannot change \"status\".", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto answer = s.from->call(s.command, s.args);
    if (s.error) {
      // An answer without an error yields "" here, so a command that wrongly succeeds fails the
      // comparison instead of throwing.
      EXPECT_EQ(answer.value("error", ""), s.answer) << answer.dump();
    } else {
      // Indexing a missing "ok" would add a null to the answer, and its dump "null" would match
      // the rows that expect null. This check has to come first.
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      // The comparison is on dumped JSON, so a string value is expected with its quotes, as in
      // "[1,2]" inside quotes, and an empty result as the bare word null.
      EXPECT_EQ(answer["ok"].dump(), s.answer);
    }
  }

  // The patch holds the title alone. The status coming back unchanged shows that a patch is merged
  // into the page and does not replace it.
  auto updated = workspace->call("page_update", {{"id", kPage}, {"patch", {{"title", "Budget 2027"}}}});
  ASSERT_TRUE(updated.contains("ok")) << updated.dump();
  EXPECT_EQ(updated["ok"]["title"], "Budget 2027");
  EXPECT_EQ(updated["ok"]["status"], "installed");

  // A revert brings the earlier HTML back and keeps the current one as the earlier version.
  auto reverted = workspace->call("page_revert", {{"id", kPage}});
  ASSERT_TRUE(reverted.contains("ok")) << reverted.dump();
  EXPECT_EQ(reverted["ok"]["html"], "<p>v1</p>");
  // The second revert undoes the first, which shows the two versions trade places. It also leaves
  // v2 as the current HTML, which the scheme requests and the final look at the store expect.
  auto again = workspace->call("page_revert", {{"id", kPage}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["html"], "<p>v2</p>");

  // A page reads the web only through the public read: never this computer's own servers.
  test::RawHttpServer local([](const test::RawRequest&) { return test::RawReply::text(200, "local"); });
  // The same page and an ordinary public address are refused here because of the window that asks,
  // before the cases that depend on the address or the page.
  auto island_fetch = island->call("page_fetch", {{"id", kPage}, {"request", {{"url", "https://example.com/"}}}});
  EXPECT_EQ(island_fetch.value("error", ""), "Only the workspace can read the web for a page.");
  auto local_fetch = workspace->call("page_fetch", {{"id", kPage}, {"request", {{"url", local.url("/")}}}});
  ASSERT_TRUE(local_fetch.contains("error")) << local_fetch.dump();
  // An error alone could also follow a request that did go out. The empty request list is what
  // shows that the local server was never reached.
  EXPECT_TRUE(local.requests().empty());
  // This id is well formed but was never saved, so the refusal comes from looking for the page and
  // not from the form of the id.
  auto gone_fetch =
      workspace->call("page_fetch", {{"id", std::string(32, 'e')}, {"request", {{"url", "https://example.com/"}}}});
  EXPECT_EQ(gone_fetch.value("error", ""), "That page no longer exists.");

  // The installed page is served to the windows under the scheme token, and nothing else.
  const std::string token = program.info()["schemeToken"];
  // A wrong token gives 401 even for a page that exists. With the right token, an unknown page and
  // a file name other than index.html both give 404.
  struct Get {
    std::string target;
    std::string token;
    int status;
  } gets[] = {
      {"/scheme/quonpage/" + kPage + "/", token, 200},
      {"/scheme/quonpage/" + kPage + "/index.html", token, 200},
      {"/scheme/quonpage/" + kPage + "/", "wrong", 401},
      {"/scheme/quonpage/" + std::string(32, 'e') + "/", token, 404},
      {"/scheme/quonpage/" + kPage + "/other.js", token, 404},
  };
  for (const auto& g : gets) {
    SCOPED_TRACE(g.target + " " + g.token);
    auto got = test::scheme_get(program.port(), g.token, g.target);
    EXPECT_EQ(got.status, g.status);
    // Only a served page has a body and a policy to compare. The policy is matched by its start,
    // so what follows default-src may change without breaking this test.
    if (g.status == 200) {
      EXPECT_EQ(got.body, "<p>v2</p>");
      EXPECT_TRUE(got.csp.starts_with("default-src 'none';")) << got.csp;
    }
  }

  auto listed = island->call("pages_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // The refused commands above, some with ids of pages that do not exist, must not have added a
  // page: the seeded one is still alone.
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["title"], "Budget 2027");
  // The program has to end before the store is opened below, so that what is read is what it left
  // on disk. Any exit code passes here.
  ASSERT_TRUE(program.stop().has_value());

  // The variable set in seed_page ended with that function, so it is set again for this process to
  // open the same store.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = pages::open_pages_store();
  ASSERT_TRUE(db.ok());
  auto stored = pages::load_page(*db, kPage);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["title"], "Budget 2027");
  EXPECT_EQ((*stored)["html"], "<p>v2</p>");
}

// The page store is read off the program's I/O threads: a program told to abort on disk work
// there serves an installed page and is still running after it.
TEST(PageCommandsEndToEnd, AnInstalledPageIsServedWithoutDiskWorkOnTheIoThreads) {
  test::ProgramHome home;
  seed_page(home);
  test::RunningProgram program(home, {"QV_IO_THREAD_CHECK=abort"});
  ASSERT_TRUE(program.started());
  const std::string token = program.info()["schemeToken"];
  auto got = test::scheme_get(program.port(), token, "/scheme/quonpage/" + kPage + "/");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "<p>v2</p>");
  // A wait of zero returns at once, and an empty result means the process has not ended. It comes
  // after the request, since an abort could happen only once the page was read.
  EXPECT_FALSE(program.wait(std::chrono::milliseconds(0)).has_value()) << "the program aborted";
}

}  // namespace
}  // namespace qv
