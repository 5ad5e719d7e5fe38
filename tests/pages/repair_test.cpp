// Pages and their edits cut off by the last exit are marked failed at start.
#include <gtest/gtest.h>

#include <string>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/pages/pages.h"
#include "tests/support/temp_dir.h"

namespace qv::pages {
namespace {

// A failed ASSERT leaves this helper only, so the test would go on without the page and fail later
// in page_of.
void save(Db& db, const char* json) {
  auto page = parse_ordered_json(json);
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(save_page(db, *page).ok());
}

// Returns a copy of the page. An unknown id is reported as a failure and gives a null value, so
// the test carries on.
OrderedJson page_of(Db& db, const std::string& id) {
  auto all = list_pages(db);
  EXPECT_TRUE(all.ok());
  for (auto& p : *all)
    if (p["id"] == id) return p;
  ADD_FAILURE() << "no page " << id;
  return {};
}

TEST(SetupRecovery, PagesCutOffWhileBuildingAreMarkedFailed) {
  test::TempAppDirs dirs;
  {
    // The block closes this handle before the repair starts, so the repair works from what was
    // stored.
    auto db = open_pages_store();
    ASSERT_TRUE(db.ok()) << db.error().message;
    save(*db, R"({"id":"p1","title":"Trip","status":"building"})");
    save(*db,
         R"({"id":"p2","status":"installed","edit":{"instruction":"blue","status":"building","error":"","proposal":"e2"},)"
         R"("proposals":[{"id":"e1","status":"done"},{"id":"e2","status":"building","error":null}]})");
    save(*db, R"({"id":"p3","status":"building","edit":{"status":"building","proposal":"zz"},"proposals":[]})");
    save(*db, R"({"id":"p4","status":"installed","edit":{"status":"Building ","proposal":"e1"}})");
  }
  PagesStore store;
  fail_pages_cut_off(store);
  auto db = open_pages_store();
  ASSERT_TRUE(db.ok());

  auto p1 = page_of(*db, "p1");
  // The whole text is compared: ordered JSON keeps the order of the keys, so the error is added at
  // the end and the rest stays in place.
  EXPECT_EQ(p1.dump(),
            R"({"id":"p1","title":"Trip","status":"failed","error":"The app closed while this page was being built."})");
  // Here only the edit was cut off, so the installed page keeps its status. The edit names
  // proposal e2, which fails with it and has its null error replaced, while the finished e1 stays
  // as it was.
  auto p2 = page_of(*db, "p2");
  EXPECT_EQ(p2["status"], "installed");
  EXPECT_FALSE(p2.contains("error"));
  EXPECT_EQ(p2["edit"]["status"], "failed");
  EXPECT_EQ(p2["edit"]["error"], "The app closed while this change was being made.");
  EXPECT_EQ(p2["edit"]["instruction"], "blue");
  EXPECT_EQ(p2["proposals"][0].dump(), R"({"id":"e1","status":"done"})");
  EXPECT_EQ(p2["proposals"][1]["status"], "failed");
  EXPECT_EQ(p2["proposals"][1]["error"], "The app closed while this change was being made.");
  // This edit names a proposal that is not in the list. The page and its edit must still both be
  // marked.
  auto p3 = page_of(*db, "p3");
  EXPECT_EQ(p3["status"], "failed");
  EXPECT_EQ(p3["edit"]["status"], "failed");
  // The status is matched exactly: a capital letter and a trailing space make it another value,
  // which is left alone.
  auto p4 = page_of(*db, "p4");
  EXPECT_EQ(p4["edit"]["status"], "Building ");
}

}  // namespace
}  // namespace qv::pages
