// Waiting hook requests: each is answered at most once, by id.
#include <gtest/gtest.h>

#include <optional>

#include "app/approvals/pending.h"

namespace qv::approvals {
namespace {

// Checks the table of waiting requests: insert stores a callback under an id, resolve calls it
// once and drops the entry, and remove drops it uncalled. The bool results tell a caller whether
// its id was still waiting.
TEST(Pending, StartsEmptyAndAnswersEachRequestOnce) {
  Pending pending;
  EXPECT_EQ(pending.size(), 0u);
  std::optional<PendingAnswer> got;
  ASSERT_TRUE(pending.insert("req-1", [&](PendingAnswer a) { got = std::move(a); }));
  // The first waiter keeps its place. Had this one replaced it, the resolve below would run
  // FAIL().
  EXPECT_FALSE(pending.insert("req-1", [](PendingAnswer) { FAIL() << "a duplicate id must not replace the waiter"; }));
  EXPECT_TRUE(pending.contains("req-1"));

  EXPECT_TRUE(pending.resolve("req-1", {"allow", "ok"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->decision, "allow");
  EXPECT_EQ(got->note, "ok");
  EXPECT_FALSE(pending.resolve("req-1", {"deny", ""}));
  EXPECT_EQ(pending.size(), 0u);
}

TEST(Pending, RemovedOrUnknownRequestsAreNotAnswered) {
  Pending pending;
  bool called = false;
  pending.insert("a", [&](PendingAnswer) { called = true; });
  pending.insert("b", [](PendingAnswer) {});
  EXPECT_EQ(pending.ids().size(), 2u);
  EXPECT_TRUE(pending.remove("a"));
  EXPECT_FALSE(pending.remove("a"));
  EXPECT_FALSE(pending.resolve("a", {"allow", ""}));
  EXPECT_FALSE(pending.resolve("zzz", {"allow", ""}));
  // Neither the removal nor the late resolve may reach the callback, whose owner has stopped
  // waiting.
  EXPECT_FALSE(called);
  EXPECT_EQ(pending.ids(), std::vector<std::string>{"b"});
}

TEST(Pending, AWaiterMayQueueTheNextRequestWhileBeingAnswered) {
  Pending pending;
  // The callback inserts into the same Pending while resolve is still running, so a plain mutex
  // held during the callback would deadlock here.
  pending.insert("first", [&](PendingAnswer) { pending.insert("second", [](PendingAnswer) {}); });
  EXPECT_TRUE(pending.resolve("first", {"allow", ""}));
  EXPECT_TRUE(pending.contains("second"));
}

}  // namespace
}  // namespace qv::approvals
