// The provider's view a thread's turn leaves for the next one: whatever changed in the stored
// history since, the view taken over gives the request the fresh conversion would give.

#include <gtest/gtest.h>

#include <functional>

#include "app/chat/history_views.h"
#include "app/chat/messages.h"
#include "app/chat/system_text.h"
#include "app/chat/thread_history.h"
#include "app/providers/providers.h"

namespace qv::chat {
namespace {

using Stored = std::vector<OrderedJson>;

// Each message made here carries the program's own time key, so the comparisons below also show
// that such keys stay out of what the provider is sent.
OrderedJson message(std::string role, OrderedJson content) {
  OrderedJson m = OrderedJson::object();
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  m["quonvelli_at"] = 1'800'000'000'000LL;
  return m;
}

Stored history() {
  Stored s;
  for (int i = 0; i < 6; ++i) s.push_back(message(i % 2 == 0 ? "user" : "assistant", "line " + std::to_string(i)));
  s[3]["quonvelli_run_id"] = "run-1";
  return s;
}

// What the turn read before views were kept.
Messages fresh(const Stored& stored, std::uint8_t dialect) {
  Messages out;
  // Converts the whole history in one go and strips the program's keys afterwards. This is the
  // yardstick: a view taken over in part must give the same messages as this full conversion.
  for (auto& m : convert_history_part(provider_messages_from(stored), dialect)) {
    strip_metadata(m);
    out.push_back(std::move(m));
  }
  return out;
}

// The match has to be worked out before the kept view is moved, because it reads that view. With
// the default empty one nothing matches, and the whole history is converted.
ProviderHistory view_of(const Stored& stored, std::uint8_t dialect, SizedMessages kept = {}) {
  auto match = match_history(stored, kept);
  return provider_history(std::move(kept), std::move(match), dialect);
}

struct ChangeCase {
  const char* name;
  std::function<void(Stored&)> change;
  std::size_t reused;  // leading messages of the kept view still taken over
  // Runs before the first view is made, for a case whose starting history needs a special shape.
  // The default does nothing, so the other cases can leave it out.
  std::function<void(Stored&)> before = [](Stored&) {};
};

TEST(HistoryViews, AKeptViewIsTakenOverOnlyAsFarAsTheStoredHistoryStillGivesIt) {
  const ChangeCase cases[] = {
      {"nothing changed, one message added", [](Stored& s) { s.push_back(message("user", "line 6")); }, 5},
      {"an earlier message edited", [](Stored& s) { s[2]["content"] = "line 2, edited"; }, 2},
      {"an earlier message deleted", [](Stored& s) { s.erase(s.begin() + 1); }, 1},
      {"the last message deleted", [](Stored& s) { s.pop_back(); }, 4},
      {"a program key changed only", [](Stored& s) { s[1]["quonvelli_reaction"] = "thumbs"; }, 5},
      {"an earlier message made internal", [](Stored& s) { s[1]["quonvelli_moa"] = true; }, 1},
      {"an internal message made visible", [](Stored& s) { s[4].erase("quonvelli_compaction"); }, 4},
      {"a key added to an earlier message", [](Stored& s) { s[0]["name"] = "sam"; }, 0},
      {"keys of an earlier message reordered",
       [](Stored& s) {
         // The same values in another key order are a different written text, so the match stops
         // at this message and keeps the three before it. The program's keys are lost here too,
         // but changing those alone doesn't end a match.
         OrderedJson m = OrderedJson::object();
         m["content"] = s[3]["content"];
         m["role"] = s[3]["role"];
         s[3] = std::move(m);
       },
       3},
      {"a whole number written as a fraction", [](Stored& s) { s[2]["content"][0]["n"] = 1.0; }, 2,
       [](Stored& s) { s[2]["content"] = OrderedJson::array({{{"type", "text"}, {"text", "x"}, {"n", 1}}}); }},
      {"the history replaced", [](Stored& s) { s = {message("user", "a new conversation")}; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored stored = history();
    stored[4]["quonvelli_compaction"] = true;
    c.before(stored);
    auto first = view_of(stored, providers::kDialectOpenAi);
    ASSERT_TRUE(first.keepable);
    ASSERT_EQ(first.messages.list(), fresh(stored, providers::kDialectOpenAi));

    c.change(stored);
    // Matched against the history as changed, while the first view is still in place; the next
    // step moves that view away.
    auto match = match_history(stored, first.messages);
    EXPECT_EQ(match.matched, c.reused);
    auto next = provider_history(std::move(first.messages), std::move(match), providers::kDialectOpenAi);
    const Messages expected = fresh(stored, providers::kDialectOpenAi);
    ASSERT_EQ(next.messages.size(), expected.size());
    // Adds up the written sizes independently, to check that the total was corrected when the tail
    // of the old view was cut off and new messages were added.
    std::size_t total = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Same value and same written text: a kept text is what the request carries.
      EXPECT_EQ(next.messages[i].dump(), expected[i].dump()) << i;
      // Both the messages taken over and the newly converted ones must have their written text at
      // hand. Comparing it matters where values compare equal but are written differently, as with
      // 1 and 1.0 in the fraction case.
      ASSERT_NE(next.messages.text(i), nullptr);
      EXPECT_EQ(*next.messages.text(i), expected[i].dump()) << i;
      total += expected[i].dump().size();
    }
    EXPECT_EQ(next.messages.total_bytes(), total);
  }
}

TEST(HistoryViews, AHistoryTheDialectFlattensIsMadeWholeAndNotKept) {
  Stored stored = history();
  // The first view can be kept because plain user and assistant lines suit this dialect. That
  // makes the tool message added next the one thing that changes the outcome.
  auto first = view_of(stored, providers::kDialectAnthropic);
  ASSERT_TRUE(first.keepable);
  // A tool message of the other dialect makes the whole history flat text.
  OrderedJson tool = OrderedJson::object();
  tool["role"] = "tool";
  tool["tool_call_id"] = "call-1";
  tool["content"] = "result";
  stored.push_back(tool);
  stored.push_back(message("user", "and now?"));
  auto match = match_history(stored, first.messages);
  auto next = provider_history(std::move(first.messages), std::move(match), providers::kDialectAnthropic);
  // Flattening changes the form of messages that had already matched, so the old view can't simply
  // be extended. The result still has to equal the full conversion, and it is marked as not to be
  // kept for a later turn.
  EXPECT_FALSE(next.keepable);
  EXPECT_EQ(next.messages.list(), fresh(stored, providers::kDialectAnthropic));
}

TEST(HistoryViews, TheKeptViewsAreByThreadAndDialectAndAFewAtMost) {
  HistoryViews views;
  auto sized = [](std::string text) {
    KeptView kept;
    kept.view.push_back(message("user", std::move(text)));
    return kept;
  };
  views.keep("a:conversation", providers::kDialectOpenAi, sized("a"));
  // Asking in another dialect finds nothing and also removes the view. The second take shows this:
  // it asks in the dialect the view was kept in and still gets nothing.
  EXPECT_TRUE(views.take("a:conversation", providers::kDialectAnthropic).view.empty());
  EXPECT_TRUE(views.take("a:conversation", providers::kDialectOpenAi).view.empty())
      << "a view of another dialect is dropped";

  views.keep("a:conversation", providers::kDialectOpenAi, sized("a"));
  // Fills the places with as many new threads as there is room for. The view of "a:conversation"
  // is the oldest and has to go, while t0 just fits.
  for (std::size_t i = 0; i < HistoryViews::kThreads; ++i)
    views.keep("t" + std::to_string(i), providers::kDialectOpenAi, sized("t"));
  EXPECT_TRUE(views.take("a:conversation", providers::kDialectOpenAi).view.empty()) << "the least recent goes first";
  auto kept = views.take("t0", providers::kDialectOpenAi).view;
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["content"], "t");
  EXPECT_TRUE(views.take("t0", providers::kDialectOpenAi).view.empty()) << "a view is taken once";
}

// A walk over a history may go on from where it stopped only while the history has had
// nothing but appends since; every other way a history changes starts the walk again.
struct MarkCase {
  const char* name;
  std::function<void(ThreadHistory&)> change;
  bool resumes;
};

// In each case the point is taken first and the history is changed afterwards. Appending leaves
// the history's mark as it was; edit(), assignment and moving do not.
TEST(ThreadHistory, AWalkGoesOnFromWhereItStoppedOnlyAfterAppends) {
  const MarkCase cases[] = {
      {"nothing changed", [](ThreadHistory&) {}, true},
      {"a message appended", [](ThreadHistory& h) { h.push_back(message("user", "more")); }, true},
      {"a message edited in place", [](ThreadHistory& h) { h.edit()[1]["content"] = "other"; }, false},
      {"the last message removed, another appended",
       [](ThreadHistory& h) {
         // One message off and one on leaves the size at six, so the length alone would not show
         // that the last message is another one.
         h.edit().pop_back();
         h.push_back(message("user", "instead"));
       },
       false},
      {"replaced by a longer list",
       [](ThreadHistory& h) {
         Stored longer = history();
         longer.push_back(message("user", "a seventh"));
         h = longer;
       },
       false},
      {"replaced by a copy of itself", [](ThreadHistory& h) { h = ThreadHistory(h); }, false},
      {"moved away and refilled",
       [](ThreadHistory& h) {
         // The refilled history ends up with the same messages as before, but it has been emptied
         // in between, so a point taken earlier must not fit it.
         ThreadHistory away = std::move(h);
         for (const auto& m : away) h.push_back(m);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadHistory h(history());
    const WalkPoint point{h.mark(), h.size()};
    c.change(h);
    // After an append the walk goes on at the six messages already seen, which makes the seventh
    // the first new one. In the cases that do not resume it starts at 0.
    EXPECT_EQ(resume_at(h, point), c.resumes ? point.seen : 0u);
  }
  // Two histories made alike still differ.
  ThreadHistory a(history()), b(history());
  // Equal contents are not enough: a mark belongs to one history, so a point from a does not fit
  // b. A default point fits no history at all.
  EXPECT_EQ(resume_at(b, WalkPoint{a.mark(), a.size()}), 0u);
  EXPECT_EQ(resume_at(a, WalkPoint{}), 0u) << "a point never taken";
}

TEST(ThreadHistory, WhatAWalkFoundIsKeptByThreadAndDroppedWithTheHistorysMark) {
  HistoryWalks<int> walks;
  ThreadHistory a(history()), b(history());
  walks.keep("a", a, 7);
  walks.keep("b", b, 9);
  a.push_back(message("user", "more"));
  // The result pairs the value kept with the number of messages it covers. The message appended
  // since is not counted, so the walk goes on at index 6 with 7 in hand.
  EXPECT_EQ(walks.resume("a", a), std::make_pair(7, history().size()));
  EXPECT_EQ(walks.resume("b", b), std::make_pair(9, history().size()));
  EXPECT_EQ(walks.resume("b", a), std::make_pair(0, std::size_t{0})) << "another thread's history";
  // Going through edit() ends the kept walk, and resuming then gives a zero value and position 0,
  // the same answer as for a thread that was never walked.
  b.edit().clear();
  EXPECT_EQ(walks.resume("b", b), std::make_pair(0, std::size_t{0}));

  const ThreadHistory c(history());
  // Together with "a" these are one thread more than fits. Each round resumes "a" before it adds
  // another, so "a" is recent whenever room is needed, and t0 is the one to go.
  for (std::size_t i = 0; i < HistoryWalks<int>::kThreads; ++i) {
    (void)walks.resume("a", a);  // used lately: it stays
    walks.keep("t" + std::to_string(i), c, 1);
  }
  EXPECT_EQ(walks.resume("a", a).first, 7);
  EXPECT_EQ(walks.resume("t1", c).first, 1);
  EXPECT_EQ(walks.resume("t0", c).first, 0) << "the least recent goes first";
}

}  // namespace
}  // namespace qv::chat
