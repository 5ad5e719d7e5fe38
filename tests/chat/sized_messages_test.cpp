// What a sized list found of its messages when they were added (sizes, byte totals, image,
// tool and trimming marks) answers every later walk as reading the messages again would,
// through every change of the list and of the thread it was made from.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/chat/context.h"
#include "app/chat/history_views.h"
#include "app/chat/loop_parts.h"
#include "app/chat/messages.h"
#include "app/chat/system_text.h"
#include "app/chat/thread_history.h"
#include "app/providers/chat.h"
#include "app/providers/providers.h"
#include "app/providers/request_view.h"
#include "tests/chat/context_budget.h"
#include "tests/support/chat_messages.h"

namespace qv::chat {
namespace {

constexpr auto msg = &qv::test::chat_message;

// A tool call without text: its content is null, not an empty string. The id is set after parsing,
// so the JSON library does any escaping.
OrderedJson call(std::string_view id) {
  OrderedJson m = OrderedJson::parse(R"({"role":"assistant","content":null,"tool_calls":[{"type":"function",
      "function":{"name":"probe","arguments":"{}"}}]})");
  m["tool_calls"][0]["id"] = id;
  return m;
}

// The length sets how many bytes the result weighs, which lets a test place it under or over a
// trimming limit.
OrderedJson result(std::string_view id, std::size_t length) {
  OrderedJson m = msg("tool", std::string(length, 'r'));
  m["tool_call_id"] = id;
  return m;
}

OrderedJson image(std::string_view text) {
  OrderedJson m = OrderedJson::parse(R"({"role":"user","content":[{"type":"text","text":""},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})");
  m["content"][0]["text"] = text;
  return m;
}

// A tool result in the parts form. Its role is user, so the role alone does not tell a person's
// message from a tool's; a walk has to look into the content.
OrderedJson parts_result(std::string_view id, std::size_t length) {
  OrderedJson m = OrderedJson::parse(R"({"role":"user","content":[{"type":"tool_result","content":""}]})");
  m["content"][0]["tool_use_id"] = id;
  m["content"][0]["content"] = std::string(length, 'p');
  return m;
}

// A thread of every kind of message the walks tell apart, `n` rounds long, tagged `tag`.
Messages mixed(std::size_t n, std::string_view tag) {
  // Five rounds give 4 + 3 + 3 + 3 + 2 = 15 messages, since round 0 of each five has a call and
  // its result and round 4 has nothing between question and answer. So 12 rounds are 37 messages,
  // and the indexes and counts used in the cases below rest on that.
  Messages m;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = std::string(tag) + "-" + std::to_string(i);
    m.push_back(msg("user", "question " + id));
    switch (i % 5) {
      case 0:
        m.push_back(call(id));
        // Each result has another length (40, 75, 110 for rounds 0, 5, 10), so a size kept for the
        // wrong message shows up.
        m.push_back(result(id, 40 + i * 7));
        break;
      case 1:
        m.push_back(image("look " + id));
        break;
      case 2:
        m.push_back(parts_result(id, 30 + i));
        break;
      case 3:
        m.push_back(msg("user", std::string("\xff", 1) + id));  // cannot be written
        break;
      default:
        break;
    }
    m.push_back(msg("assistant", "answer " + id));
  }
  return m;
}

using qv::test::budget_with;

// Every answer the kept marks give about `kept` against reading its messages afresh: the
// marks of a list made new from the same messages, and the walks over the plain list.
void expect_walks_as_fresh(const SizedMessages& kept) {
  const Messages& list = kept.list();
  // Built from a copy of the messages, so nothing kept by the list under test can reach the one it
  // is compared with.
  const SizedMessages fresh{Messages(list)};
  const std::size_t n = list.size();
  ASSERT_EQ(fresh.size(), n);
  EXPECT_EQ(kept.total_bytes(), messages_len(list));
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept.bytes(i), static_cast<std::size_t>(json_text_len(list[i])));
    // The kept text may be null, as for a message with invalid UTF-8. dump() throws on such a
    // message, so it is only called once a text is known to exist.
    EXPECT_EQ(kept.text(i) == nullptr, fresh.text(i) == nullptr);
    if (kept.text(i) != nullptr) {
      EXPECT_EQ(*kept.text(i), list[i].dump());
    }
    EXPECT_EQ(kept.image(i), holds_image(list[i]));
    EXPECT_EQ(kept.tooling(i), providers::pairs_tooling(list[i]));
    EXPECT_EQ(kept.assistant(i), fresh.assistant(i));
    EXPECT_EQ(kept.person(i), fresh.person(i));
    EXPECT_EQ(kept.tool_result(i), is_tool_result(list[i]));
    // Whether a message may shrink is asked for both forms, plain and parts, because the trimming
    // further down runs in both.
    EXPECT_EQ(kept.may_shrink(i, true), fresh.may_shrink(i, true));
    EXPECT_EQ(kept.may_shrink(i, false), fresh.may_shrink(i, false));
  }
  // With 37 messages the starts are 0, 12, 18 and 37 and the ends 18, 28 and 37. This covers the
  // whole list, inner ranges and empty ones such as 18..18 and 37..37; with an empty list each
  // range is 0..0.
  for (std::size_t from : {std::size_t{0}, n / 3, n / 2, n}) {
    for (std::size_t to : {n / 2, n - n / 4, n}) {
      if (to < from) continue;
      SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
      std::size_t bytes = 0;
      for (std::size_t i = from; i < to; ++i) bytes += static_cast<std::size_t>(json_text_len(list[i]));
      EXPECT_EQ(kept.range_bytes(from, to), bytes);
      EXPECT_EQ(kept.range_assistants(from, to), fresh.range_assistants(from, to));
      const auto [a, b] = kept.notable(from, to);
      const auto [fa, fb] = fresh.notable(from, to);
      // Iterators of two different lists cannot be compared, so the positions they give are copied
      // out first.
      EXPECT_EQ(std::vector<std::size_t>(a, b), std::vector<std::size_t>(fa, fb));
    }
  }

  // The whole list as one round's view.
  RoundView whole;
  // The view covers all messages from the first, and must give the same answers as the plain array
  // and pointer list built next.
  whole.share(kept, 0, n);
  OrderedJson array = OrderedJson::array();
  std::vector<const OrderedJson*> all;
  for (const auto& m : list) {
    array.push_back(m);
    // These pointers stay valid because the list is not changed while they are in use.
    all.push_back(&m);
  }
  // The length of the written array, so the brackets and the commas between messages count as well
  // as the messages.
  EXPECT_EQ(whole.list_bytes(), static_cast<std::size_t>(json_text_len(array)));
  EXPECT_EQ(whole.any_image(),
            std::any_of(list.begin(), list.end(), [](const OrderedJson& m) { return holds_image(m); }));
  EXPECT_EQ(whole.needs_pair_repair(), providers::pairs_need_repair(all));

  // The trimming under each budget and summary, in both forms.
  const std::uint64_t total = messages_len(list);
  // The limits are taken from the list's own size, so a short and a long list both meet limits
  // below, at and above what they hold.
  const ContextBudget budgets[] = {budget_with(total, 100, 0), budget_with(0, 50, 0), budget_with(0, 20, total / 3),
                                   budget_with(total / 2, 4000, total * 2)};
  // No summary, one covering three messages, one claiming far more than any list here holds, and
  // one whose text is only blanks.
  const std::optional<Summary> summaries[] = {std::nullopt, Summary{"the older events", 3},
                                              Summary{"the older events", 10'000}, Summary{"  ", 5}};
  for (const auto& budget : budgets) {
    for (const auto& summary : summaries) {
      for (const bool plain : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "threshold " << budget.trim_threshold_bytes << ", tail "
                                          << budget.tail_min_bytes << ", summary "
                                          << (summary ? summary->covered : 0) << (plain ? ", plain" : ", parts"));
        // The walk over the plain list measures each message afresh and is the reference for the
        // three answers from kept marks: the round view, the bare size and the sized copy.
        const auto measured = trim_provider_messages(list, plain, summary, budget);
        auto round = trim_round_view(kept, plain, summary, budget);
        EXPECT_EQ(round.size, measured.size);
        EXPECT_EQ(round.tool_outputs_elided, measured.tool_outputs_elided);
        EXPECT_EQ(round.media_elided, measured.media_elided);
        EXPECT_EQ(round.bytes_saved, measured.bytes_saved);
        EXPECT_EQ(round.summary_inserted, measured.summary_inserted);
        EXPECT_EQ(round.view.size(), measured.messages.size());
        // Compared after the view's size, since this hands over the messages themselves.
        EXPECT_EQ(round.view.take_all(), measured.messages);
        EXPECT_EQ(trimmed_size(kept, plain, summary, budget), measured.size);
        const auto sized = trim_provider_messages(kept, plain, summary, budget);
        EXPECT_EQ(sized.messages, measured.messages);
        EXPECT_EQ(sized.sizes, measured.sizes);
        // Compaction is asked with and without a protected head of four, and must choose the same
        // range from marks as from messages.
        for (std::size_t head : {std::size_t{0}, std::size_t{4}})
          EXPECT_EQ(compaction_range(kept, 2, budget.tail_min_bytes, head),
                    compaction_range(list, 2, budget.tail_min_bytes, head));
      }
    }
  }
}

// Adds the messages one at a time, so the marks are built by push_back and not by the constructor
// that takes a whole list.
SizedMessages sized_of(const Messages& messages) {
  SizedMessages s;
  for (const auto& m : messages) s.push_back(m);
  return s;
}

// The list is made by a function, so each case builds its own and no change leaks into the next.
struct ListCase {
  const char* name;
  std::function<SizedMessages()> make;
};

TEST(SizedMessages, KeptMarksFollowEveryChangeOfTheList) {
  const ListCase cases[] = {
      {"grown one by one", [] { return sized_of(mixed(12, "a")); }},
      {"made whole", [] { return SizedMessages(mixed(12, "a")); }},
      {"a history appended after the system message, then the turn's messages",
       [] {
         SizedMessages s;
         s.push_back(msg("system", "the system text"));
         // The appended list brings marks counted from its own start; behind the system message
         // its totals have to be shifted by that message's size.
         s.append(SizedMessages(mixed(10, "h")));
         for (auto& m : mixed(2, "t")) s.push_back(std::move(m));
         return s;
       }},
      {"the history taken out after a turn and appended to the next",
       [] {
         SizedMessages s;
         s.push_back(msg("system", "the system text"));
         s.append(SizedMessages(mixed(10, "h")));
         // Counted before the turn's messages are added: 31 messages less the system one gives 30,
         // exactly the history that is taken out again.
         const std::size_t count = s.size() - 1;
         for (auto& m : mixed(2, "t")) s.push_back(std::move(m));
         SizedMessages history = s.take(1, count);
         SizedMessages next;
         // A system text of another length, so totals carried over from the first list without
         // adjusting would be wrong.
         next.push_back(msg("system", "another system text, longer than the first"));
         next.append(std::move(history));
         for (auto& m : mixed(3, "u")) next.push_back(std::move(m));
         return next;
       }},
      {"what a take leaves",
       [] {
         SizedMessages s(mixed(12, "a"));
         (void)s.take(5, 9);
         for (auto& m : mixed(2, "b")) s.push_back(std::move(m));
         return s;
       }},
      {"what a take gives", [] { return SizedMessages(mixed(12, "a")).take(4, 17); }},
      {"a take past the end", [] { return SizedMessages(mixed(6, "a")).take(10, 100); }},
      {"most of it taken from the start", [] { return SizedMessages(mixed(12, "a")).take(0, 30); }},
      {"what taking most of it from the start leaves",
       [] {
         // Takes 30 of the 37 messages and leaves 7, where the case before it keeps the larger
         // piece. Both sides of an uneven split are checked this way.
         SizedMessages s(mixed(12, "a"));
         (void)s.take(0, 30);
         for (auto& m : mixed(2, "b")) s.push_back(std::move(m));
         return s;
       }},
      {"messages set in place, longer, shorter, of other kinds",
       [] {
         SizedMessages s(mixed(12, "a"));
         // Replacing the first message with a longer one moves the running totals of all messages
         // behind it.
         s.set(0, msg("system", "a system text much longer than any before it"));
         s.set(2, msg("assistant", "x"));     // a tool call becomes an answer
         s.set(5, result("a-9", 500));         // an answer becomes a long tool result
         s.set(7, image("now an image"));
         s.set(s.size() - 1, call("last"));
         return s;
       }},
      {"truncated, then grown with other messages",
       [] {
         SizedMessages s(mixed(12, "a"));
         // Thirteen messages are exactly the first four rounds, so the cut falls after an answer
         // and the new rounds follow it.
         s.truncate(13);
         for (auto& m : mixed(4, "b")) s.push_back(std::move(m));
         return s;
       }},
      {"truncated to nothing, then grown",
       [] {
         SizedMessages s(mixed(12, "a"));
         // Nothing may remain of the old totals or positions once the list is empty, or the new
         // messages would start from them.
         s.truncate(0);
         for (auto& m : mixed(3, "b")) s.push_back(std::move(m));
         return s;
       }},
      {"appended to an empty list, then appended to",
       [] {
         SizedMessages s;
         // The first append meets an empty list and the second a filled one, 13 messages and then
         // 15 more.
         s.append(SizedMessages(mixed(4, "a")));
         s.append(SizedMessages(mixed(5, "b")));
         return s;
       }},
      {"empty", [] { return SizedMessages(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_walks_as_fresh(c.make());
  }
}

// The view a thread's turn keeps for the next one, through what happens to the thread in
// between: the turn's list (system message, kept history, the turn's own messages) answers
// every walk as the fresh one, whatever the stored history went through.
struct ThreadChange {
  // The change is applied once, between the first and the second turn, when a kept view already
  // exists.
  const char* name;
  std::function<void(ThreadHistory&)> change;
};

OrderedJson stored(OrderedJson m) {
  // Adds a mark that belongs to storage only. The provider's view must come without it, so a kept
  // view that still had it would differ from the fresh one.
  m["quonvelli_at"] = 1'800'000'000'000LL;
  return m;
}

// A stored thread of `n` rounds in the chat-completions form: questions, tool calls and
// their results, images and answers.
std::vector<StoredMessage> thread(std::size_t n, std::string_view tag) {
  // Three rounds give 4 + 2 + 2 = 8 messages, so 8 rounds are 22. Index 2 is the first tool result
  // and index 3 the answer after it, which is what the edits by index below reach.
  std::vector<StoredMessage> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = std::string(tag) + "-" + std::to_string(i);
    out.push_back(stored(i % 3 == 1 ? image("look " + id) : msg("user", "question " + id)));
    if (i % 3 == 0) {
      out.push_back(stored(call(id)));
      out.push_back(stored(result(id, 40 + i * 9)));
    }
    out.push_back(stored(msg("assistant", "answer " + id)));
  }
  return out;
}

// The provider's view of the stored thread, read afresh.
Messages fresh_view(const ThreadHistory& history) {
  Messages out;
  // Converts the whole history from its first message and keeps nothing between calls, which makes
  // it the measure for the view that is carried on.
  for (auto& m : convert_history_part(provider_messages_from(history.messages()), providers::kDialectOpenAi)) {
    strip_metadata(m);
    out.push_back(std::move(m));
  }
  return out;
}

TEST(SizedMessages, ATurnsKeptViewAnswersAsAFreshWalkAfterEveryChangeOfTheThread) {
  const ThreadChange cases[] = {
      {"nothing", [](ThreadHistory&) {}},
      {"a round appended",
       [](ThreadHistory& h) {
         for (auto& m : thread(2, "more")) h.push_back(std::move(m));
       }},
      {"an earlier message edited", [](ThreadHistory& h) { h.edit()[3]["content"] = "a longer text than it had"; }},
      {"a tool result made longer", [](ThreadHistory& h) { h.edit()[2]["content"] = std::string(900, 'x'); }},
      {"replaced by a longer thread", [](ThreadHistory& h) { h = thread(20, "other"); }},
      {"an earlier message deleted and the thread grown again",
       [](ThreadHistory& h) {
         // Removes the first tool call and leaves its result behind. With the round added next the
         // thread has 25 messages where it had 22, so growth in length alone does not prove that
         // the earlier part is unchanged.
         h.edit().erase(h.edit().begin() + 1);
         for (auto& m : thread(1, "again")) h.push_back(std::move(m));
       }},
      {"deleted and made again",
       [](ThreadHistory& h) {
         // The new thread has the same length and text as the old one, so only the record of the
         // edit tells that it was rebuilt.
         h.edit().clear();
         for (auto& m : thread(8, "h")) h.push_back(std::move(m));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadHistory history(thread(8, "h"));
    // Empty at first, with no leading system message, so turn 0 has to build its view from
    // nothing.
    KeptView kept;
    // Four turns: one before the change, one after it, one after a plain append, one with
    // the system text of the turn before.
    for (int turn = 0; turn < 4; ++turn) {
      SCOPED_TRACE(turn);
      if (turn == 1) c.change(history);
      if (turn == 2) history.push_back(stored(msg("user", "one more")));
      // The texts are 0, 1, 2 and 2 again. The last turn therefore finds its system message
      // already in place and leaves it alone.
      const OrderedJson system = msg("system", "system text " + std::to_string(std::min(turn, 2)));
      // As the turn makes its list: the kept one goes on, with this turn's system message.
      auto match = match_history(history, kept.view, resume_at(history, kept.made_from), kept.lead);
      // The match is worked out before this line because the kept view is moved away here.
      auto view = provider_history(std::move(kept.view), std::move(match), providers::kDialectOpenAi, kept.lead);
      ASSERT_TRUE(view.keepable);
      ASSERT_EQ(view.lead, turn == 0 ? 0u : 1u);
      SizedMessages messages;
      // From the second turn on the view already begins with a system message. It is only replaced
      // if the text changed; pushing another would give the list two.
      if (view.lead == 1) {
        messages = std::move(view.messages);
        if (messages[0] != system) messages.set(0, system);
      } else {
        messages.push_back(system);
        messages.append(std::move(view.messages));
      }
      // The history's length without the system message, read before the turn adds its own three
      // messages.
      const std::size_t count = messages.size() - 1;
      messages.push_back(msg("user", "this turn's question"));
      messages.push_back(call("turn-call"));
      messages.push_back(result("turn-call", 300));

      Messages expected{system};
      for (auto& m : fresh_view(history)) expected.push_back(std::move(m));
      expected.push_back(msg("user", "this turn's question"));
      expected.push_back(call("turn-call"));
      expected.push_back(result("turn-call", 300));
      // The messages themselves are checked first, since right marks over a wrong list would prove
      // nothing.
      ASSERT_EQ(messages.list(), expected);
      expect_walks_as_fresh(messages);
      // Takes the system message and the history and leaves this turn's three messages in the
      // list. The walk point records the thread's mark and size at this moment, from which the
      // next turn works out where it may resume.
      kept = KeptView{messages.take(0, 1 + count), WalkPoint{history.mark(), history.size()}, 1};
      expect_walks_as_fresh(kept.view);
      // What is left starts in the middle of the old list, so its marks must have been counted
      // anew from zero.
      expect_walks_as_fresh(messages);
    }
  }
}

}  // namespace
}  // namespace qv::chat
