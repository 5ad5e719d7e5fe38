// Context trimming and compaction rules: the kept tail, the cut point, the fold range, the
// trimming of older tool output and media, and the summary transcript.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/async/runtime.h"
#include "app/chat/context.h"
#include "app/providers/chat.h"
#include "app/providers/request_view.h"
#include "tests/chat/context_budget.h"
#include "tests/support/chat_messages.h"

namespace qv::chat {
namespace {

constexpr auto msg = &qv::test::chat_message;

OrderedJson tool_msg(std::string_view id, std::string_view text) {
  OrderedJson m = msg("tool", text);
  m["tool_call_id"] = id;
  return m;
}

// system, `older` user messages, then the tail "assistant, user, assistant".
Messages thread_with(std::size_t older) {
  Messages m{msg("system", "s")};
  for (std::size_t i = 0; i < older; ++i) m.push_back(msg("user", "u" + std::to_string(i)));
  m.push_back(msg("assistant", "a"));
  m.push_back(msg("user", "u"));
  m.push_back(msg("assistant", "a"));
  return m;
}

TEST(PrepareContext, BudgetWorkedExamples) {
  // 200,000 tokens: reserve 30,000, 170,000 input tokens, 680,000 bytes.
  auto big = context_budget_for_window(200'000);
  EXPECT_EQ(big.trim_threshold_bytes, 476'000u);
  EXPECT_EQ(big.item_cap_bytes, 4'000u);
  EXPECT_EQ(big.tail_min_bytes, 80'000u);
  // 1,000 tokens: the 15 % reserve alone, 850 input tokens, 3,400 bytes.
  auto small = context_budget_for_window(1'000);
  EXPECT_EQ(small.trim_threshold_bytes, 2'380u);
  EXPECT_EQ(small.item_cap_bytes, 400u);
  EXPECT_EQ(small.tail_min_bytes, 1'700u);
  // Unknown: 128,000.
  EXPECT_EQ(context_budget_for_window(std::nullopt), context_budget_for_window(128'000));
}

TEST(PrepareContext, TailNeverStartsWithAToolResult) {
  Messages m{msg("system", "s"), msg("user", "q"), msg("assistant", "calling"), tool_msg("t1", "out"),
             msg("assistant", "done")};
  // Two assistant messages reach back to "calling"; one would start at the result.
  EXPECT_EQ(recent_tail_start(m, 2, 0), 2u);
  EXPECT_EQ(recent_tail_start(m, 1, 0), 4u);
  Messages after_call{msg("system", "s"), msg("assistant", "calling"), tool_msg("t1", "out"), msg("assistant", "ok")};
  EXPECT_EQ(recent_tail_start(after_call, 1, 40), 1u);
  // The system message is never part of the walk.
  EXPECT_EQ(recent_tail_start(Messages{msg("system", "s")}, 2, 100), 1u);
}

TEST(PrepareContext, FoldRangeMovesInStepsOfEight) {
  struct Case {
    std::size_t older, head;
    std::optional<std::pair<std::size_t, std::size_t>> range;
  };
  const Case cases[] = {
      {13, 0, std::make_pair<std::size_t, std::size_t>(1, 9)},
      {7, 0, std::nullopt},
      {16, 0, std::make_pair<std::size_t, std::size_t>(1, 17)},
      {16, 8, std::make_pair<std::size_t, std::size_t>(9, 17)},
      {13, 8, std::nullopt},  // the previous summary covers everything up to the cut
      {13, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = thread_with(c.older);
    EXPECT_EQ(compaction_range(m, 2, 0, c.head), c.range) << c.older << " older, head " << c.head;
  }
  // A cut that lands on a tool result moves back to the call.
  auto m = thread_with(13);
  m[9] = tool_msg("t", "r");
  EXPECT_EQ(compaction_cut_point(m, 1, 14), 8u);
  EXPECT_EQ(compaction_cut_point(m, 1, 5), 1u);  // a span under 8 folds nothing
}

using qv::test::budget_with;

TEST(PrepareContext, TrimStartsOneByteAboveTheThreshold) {
  Messages m = thread_with(13);
  m[2] = tool_msg("call-1", std::string(500, 'x'));
  std::size_t total = messages_len(m);
  auto at = trim_provider_messages(m, true, std::nullopt, budget_with(total, 100, 0));
  EXPECT_EQ(at.messages, m);
  EXPECT_EQ(at.size, total);
  EXPECT_EQ(at.tool_outputs_elided, 0u);
  EXPECT_FALSE(at.summary_inserted);

  auto over = trim_provider_messages(m, true, std::nullopt, budget_with(total - 1, 100, 0));
  ASSERT_EQ(over.messages.size(), m.size());  // without a summary nothing is left out
  EXPECT_EQ(over.tool_outputs_elided, 1u);
  std::string elided = over.messages[2]["content"].get<std::string>();
  EXPECT_EQ(elided.rfind("[tool output elided: 502 chars, id call-1. Starts: «", 0), 0u) << elided;
  EXPECT_NE(elided.find("…». Read the rest with tool_output_read"), std::string::npos);
  EXPECT_EQ(over.bytes_saved, 502u - 96u);
  EXPECT_LT(over.size, total);
}

// The start of an elided output is single-spaced at every Unicode white space.
TEST(PrepareContext, TheStartOfAnElidedOutputIsSingleSpacedAtAnyWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\u00a0\u00a0b\u3000c", "a b c"},
      {"\u2003a\u2028b\u0085c\u202f", "a b c"},
      {"a \u205f\tb\fc", "a b c"},
  };
  for (const auto& [output, start] : cases)
    EXPECT_EQ(elided_tool_output_text(9, std::nullopt, OrderedJson(output)),
              "[tool output elided: 9 chars. Starts: «" + start +
                  "». Re-run the tool or re-read the file to get it again.]")
        << output;
}

// The start is the output's first 240 characters, single-spaced afterwards: white space
// inside them counts towards the 240, and the mark of a longer output follows the last word.
TEST(PrepareContext, TheStartOfAnElidedOutputIsCutBeforeItIsSingleSpaced) {
  const std::string xs(200, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"a" + std::string(300, ' ') + "b", "a\u2026"},
      {xs + std::string(100, '\n') + "tail", xs + "\u2026"},
      {"{\n" + std::string(238, ' ') + "\"k\"", "{\u2026"},
      {"a" + std::string(238, '\t') + "b", "a b"},
      {std::string(120, 'y') + "  " + std::string(118, 'z') + " more", std::string(120, 'y') + " " + std::string(118, 'z') + "\u2026"},
  };
  for (const auto& [output, start] : cases)
    EXPECT_EQ(elided_tool_output_text(9, std::nullopt, OrderedJson(output)),
              "[tool output elided: 9 chars. Starts: \u00ab" + start +
                  "\u00bb. Re-run the tool or re-read the file to get it again.]")
        << output;
}

TEST(PrepareContext, ToolOutputAtExactlyTheCapIsShortened) {
  Messages m = thread_with(13);
  m[2] = tool_msg("c", "abc");  // content "abc" is 5 bytes of JSON
  m[3] = tool_msg("d", "ab");   // 4 bytes
  auto r = trim_provider_messages(m, true, std::nullopt, budget_with(0, 5, 0));
  EXPECT_EQ(r.tool_outputs_elided, 1u);
  EXPECT_NE(r.messages[2]["content"], "abc");
  EXPECT_EQ(r.messages[3]["content"], "ab");
}

TEST(PrepareContext, SummaryReplacesCoveredMessagesAndTheLatestRequestLeadsTheRest) {
  Messages m{msg("system", "s")};
  for (int i = 0; i < 12; ++i) m.push_back(msg("assistant", "old" + std::to_string(i)));
  m[5] = msg("user", "the request");
  m.push_back(msg("assistant", "a"));
  m.push_back(msg("assistant", "b"));
  // Tail starts at 13 (two assistants); cut = 1 + 8 = 9; the request at 5 lies inside.
  Summary summary{"  folded  ", 100};  // covers more than lies before the cut
  auto r = trim_provider_messages(m, false, summary, budget_with(0, 1000, 0));
  ASSERT_TRUE(r.summary_inserted);
  ASSERT_GE(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0], m[0]);
  std::string text = r.messages[1]["content"][0]["text"].get<std::string>();
  EXPECT_EQ(text.rfind("<context-summary>\nfolded\n(Older events were summarized.", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 19), "\n</context-summary>");
  EXPECT_EQ(r.messages[2], m[5]);
  // Skipped up to the cut (8 messages), so after the request come the cut's messages on.
  Messages expected{m[0], r.messages[1], m[5], m[9], m[10], m[11], m[12], m[13], m[14]};
  EXPECT_EQ(r.messages, expected);
}

TEST(PrepareContext, OlderMediaBecomeNotes) {
  OrderedJson image = OrderedJson::parse(R"({"role":"user","content":[{"type":"text","text":"see"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})");
  OrderedJson doc = OrderedJson::parse(R"({"role":"user","content":[{"type":"document","source":{"data":"x"}},
      {"type":"tool_result","tool_use_id":"tu","content":"0123456789"}]})");
  Messages plain = thread_with(13);
  plain[1] = image;
  auto r = trim_provider_messages(plain, true, std::nullopt, budget_with(0, 4000, 0));
  EXPECT_EQ(r.media_elided, 1u);
  std::size_t size = json_text_len(image["content"][1]);
  EXPECT_EQ(r.messages[1]["content"][1]["text"],
            "[older image elided: ~" + std::to_string(size / 1024) +
                " KB. Ask again or re-read the source if it becomes relevant.]");
  EXPECT_EQ(r.messages[1]["content"][0], image["content"][0]);

  Messages parts = thread_with(13);
  parts[1] = doc;
  auto p = trim_provider_messages(parts, false, std::nullopt, budget_with(0, 12, 0));
  EXPECT_EQ(p.media_elided, 1u);
  EXPECT_EQ(p.tool_outputs_elided, 1u);
  EXPECT_EQ(p.messages[1]["content"][0]["type"], "text");
  EXPECT_EQ(p.messages[1]["content"][1]["content"].get<std::string>().rfind(
                "[tool output elided: 12 chars, id tu. Starts: «0123456789».", 0),
            0u);
}

TEST(PrepareContext, ImagePartsAreFoundAndReplacedInsideToolResults) {
  OrderedJson m = OrderedJson::parse(R"({"role":"user","content":[{"type":"tool_result","content":[
      {"type":"text","text":"x"},{"type":"image","source":{}}]},{"type":"input_image"}]})");
  EXPECT_TRUE(has_image_part(m));
  std::size_t count = 0;
  replace_image_parts(m, "no image", count);
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(has_image_part(m));
  EXPECT_EQ(m["content"][0]["content"][1], OrderedJson::parse(R"({"type":"text","text":"no image"})"));
  EXPECT_FALSE(has_image_part(OrderedJson::parse(R"({"type":"text","content":"image"})")));
}

TEST(PrepareContext, TranscriptFallsBackLevelByLevel) {
  Messages m{msg("user", "hello"), tool_msg("t", std::string(400, 'r')), msg("assistant", "done")};
  OrderedJson call = msg("assistant", "");
  call["tool_calls"] = OrderedJson::parse(R"([{"function":{"name":"web_search","arguments":"{\"q\":1}"}}])");
  m.insert(m.begin() + 1, call);
  std::string full = compaction_transcript(m, 0, m.size(), 100'000);
  EXPECT_EQ(full.rfind("user: hello\n", 0), 0u);
  EXPECT_NE(full.find("assistant: web_search({\"q\":1})\n"), std::string::npos);
  EXPECT_NE(full.find("tool: tool result: rrr"), std::string::npos);

  std::string level2 = render_events(m, 0, m.size(), TranscriptLevel::no_tools);
  std::string fitted = compaction_transcript(m, 0, m.size(), level2.size());
  EXPECT_EQ(fitted.rfind("[Older tool output is shortened or left out here to fit; the events are in order.]\n", 0),
            0u);
  EXPECT_EQ(fitted.find("tool result:"), std::string::npos);

  std::string tiny = compaction_transcript(m, 0, m.size(), 16);
  EXPECT_EQ(tiny, "[The oldest events were left out to fit; only what was said is shown.]\nassistant: done\n");
}

TEST(PrepareContext, SummaryRequestFoldsTheRangeOrGivesNone) {
  AsyncRuntime rt(2, 1);
  providers::ModelCache models;
  providers::ResolvedEngine engine;
  engine.provider = "anthropic";
  engine.model = "claude-sonnet-4-5";  // 64,000 output tokens: the cap is 32,000
  Messages m = thread_with(13);
  for (int i = 0; i < 3; ++i) m.push_back(msg("assistant", std::string(50'000, 'z')));  // a long tail
  std::string seen_user;
  std::uint32_t seen_max = 0;
  auto reply = std::make_shared<std::string>("  the summary  ");
  SummaryAsker ask = [&](const providers::ResolvedEngine&, std::string system, std::string user,
                         std::uint32_t max) -> Task<Result<std::string>> {
    EXPECT_EQ(system, kCompactionSystemText);
    seen_user = user;
    seen_max = max;
    co_return *reply;
  };
  auto run = [&](std::optional<Summary> previous) {
    auto fut = asio::co_spawn(rt.io(), compact_conversation(ask, engine, models, m, previous), asio::use_future);
    return fut.get();
  };
  // The tail needs 80,000 bytes and two assistant messages: it starts at the second long one.
  auto folded = run(std::nullopt);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->text, "the summary");
  EXPECT_EQ(seen_max, 32'000u);
  EXPECT_EQ(seen_user.rfind("user: u0\n", 0), 0u);
  std::size_t covered = folded->covered;
  EXPECT_EQ(covered % 8, 0u);

  auto again = run(Summary{" old ", 8});
  ASSERT_TRUE(again);
  EXPECT_EQ(seen_user.rfind("Previous summary:\nold\n\nNew events:\nuser: u8\n", 0), 0u) << seen_user;

  *reply = "   ";
  EXPECT_FALSE(run(std::nullopt));
  EXPECT_FALSE(run(Summary{"all", 1000}));
}

// The kept sizes give the very result of measuring every message: the same list, counts and
// size, whether nothing, tool output, media or a summary changes the list.
TEST(PrepareContext, KeptSizesTrimAsMeasuringDoes) {
  Messages big_tool = thread_with(13);
  big_tool[3] = tool_msg("t9", std::string(300, 'x'));
  Messages media = thread_with(13);
  media[2] = OrderedJson::parse(R"({"role":"user","content":[{"type":"text","text":"see"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})");
  Messages parts = thread_with(13);
  parts[1] = OrderedJson::parse(R"({"role":"user","content":[{"type":"document","source":{"data":"x"}},
      {"type":"tool_result","tool_use_id":"tu","content":"0123456789"}]})");
  struct Case {
    const char* name;
    Messages messages;
    bool plain;
    std::optional<Summary> summary;
    ContextBudget budget;
  };
  const std::vector<Case> cases = {
      {"under the threshold", thread_with(13), true, std::nullopt, budget_with(100'000, 100, 0)},
      {"trimmed, nothing elided", thread_with(13), true, std::nullopt, budget_with(0, 100, 0)},
      {"a long tool output", big_tool, true, std::nullopt, budget_with(0, 100, 0)},
      {"an older image", media, true, std::nullopt, budget_with(0, 4000, 0)},
      {"parts form", parts, false, std::nullopt, budget_with(0, 12, 0)},
      {"with a summary", thread_with(13), false, Summary{"older events", 4}, budget_with(0, 1000, 0)},
      {"a tail by bytes", big_tool, true, Summary{"s", 2}, budget_with(0, 100, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SizedMessages sized(c.messages);
    EXPECT_EQ(sized.total_bytes(), messages_len(c.messages));
    const auto measured = trim_provider_messages(c.messages, c.plain, c.summary, c.budget);
    const auto kept = trim_provider_messages(sized, c.plain, c.summary, c.budget);
    EXPECT_EQ(kept.messages, measured.messages);
    EXPECT_EQ(kept.size, measured.size);
    EXPECT_EQ(kept.size, messages_len(kept.messages));
    ASSERT_EQ(kept.sizes.size(), kept.messages.size());
    EXPECT_EQ(kept.sizes, measured.sizes);
    for (std::size_t i = 0; i < kept.messages.size(); ++i) EXPECT_EQ(kept.sizes[i], json_text_len(kept.messages[i])) << i;
    // Each message taken over keeps its written text; only what the trimming made has none.
    ASSERT_EQ(kept.texts.size(), kept.messages.size());
    std::size_t written = 0;
    for (std::size_t i = 0; i < kept.messages.size(); ++i)
      if (kept.texts[i] != nullptr) {
        ++written;
        EXPECT_EQ(*kept.texts[i], kept.messages[i].dump()) << i;
      }
    // One message may hold several elided parts.
    EXPECT_GE(written, kept.messages.size() - kept.tool_outputs_elided - kept.media_elided -
                           (kept.summary_inserted ? 1 : 0));
    EXPECT_EQ(kept.tool_outputs_elided, measured.tool_outputs_elided);
    EXPECT_EQ(kept.media_elided, measured.media_elided);
    EXPECT_EQ(kept.bytes_saved, measured.bytes_saved);
    EXPECT_EQ(kept.summary_inserted, measured.summary_inserted);
    EXPECT_EQ(trimmed_size(sized, c.plain, c.summary, c.budget), measured.size);
    EXPECT_EQ(compaction_range(sized, 2, c.budget.tail_min_bytes, 0),
              compaction_range(c.messages, 2, c.budget.tail_min_bytes, 0));
    // The round's view is the same trimming, sharing what it takes over.
    auto round = trim_round_view(sized, c.plain, c.summary, c.budget);
    EXPECT_EQ(round.size, measured.size);
    EXPECT_EQ(round.tool_outputs_elided, measured.tool_outputs_elided);
    EXPECT_EQ(round.media_elided, measured.media_elided);
    EXPECT_EQ(round.bytes_saved, measured.bytes_saved);
    EXPECT_EQ(round.summary_inserted, measured.summary_inserted);
    std::size_t shared = 0;
    for (std::size_t i = 0; i < round.view.size(); ++i)
      for (std::size_t j = 0; j < sized.size(); ++j)
        if (&round.view[i] == &sized[j]) ++shared;
    EXPECT_GE(shared, round.view.size() - round.tool_outputs_elided - round.media_elided -
                          (round.summary_inserted ? 1 : 0));
    EXPECT_EQ(round.view.take_all(), measured.messages);
  }
}

// A long list grown one message at a time keeps each tool message's ids where its strings
// are: a round's pair check over those kept ids says what reading every message says.
TEST(PrepareContext, KeptToolIdsOfAGrownListJudgeThePairsAsTheMessagesDo) {
  SizedMessages sized;
  sized.push_back(msg("system", "s"));
  for (int i = 0; i < 300; ++i) {
    const std::string id = "call-" + std::to_string(i);
    OrderedJson call = OrderedJson::parse(R"({"role":"assistant","content":null,"tool_calls":[{"type":"function"}]})");
    call["tool_calls"][0]["id"] = id;
    sized.push_back(std::move(call));
    sized.push_back(tool_msg(id, "ok"));
    sized.push_back(msg("user", "u" + std::to_string(i)));
  }
  sized.push_back(tool_msg("call-7", "a second result"));
  sized.push_back(tool_msg("call-none", "a result without a call"));
  const std::size_t end = sized.size();
  // The view of [0, last) without message `skip`.
  auto judged = [&sized](std::size_t last, std::size_t skip) {
    RoundView view;
    std::vector<const OrderedJson*> all;
    for (std::size_t i = 0; i < last; ++i) {
      if (i == skip) continue;
      view.share(sized, i);
      all.push_back(&sized[i]);
    }
    const bool kept = view.needs_pair_repair();
    EXPECT_EQ(kept, providers::pairs_need_repair(all)) << last << " " << skip;
    return kept;
  };
  EXPECT_FALSE(judged(end - 2, end));      // every call answered once
  EXPECT_TRUE(judged(end - 2, 1 + 3 * 150));  // a result whose call is left out
  EXPECT_TRUE(judged(end - 2, 2 + 3 * 150));  // a call whose result is left out
  EXPECT_TRUE(judged(end - 1, end));      // a call answered twice
  EXPECT_TRUE(judged(end, end - 2));      // a result answering no call
}

// A round's view: its size is the written list's, its body written from the kept texts is
// the whole body's dump byte for byte, each step copies only what it changes, and the
// tool-pair check sees what mending the whole list would see.
TEST(PrepareContext, RoundViewWritesTheBodyOfTheWholeList) {
  Messages tools = thread_with(3);
  tools.push_back(OrderedJson::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
      "function":{"name":"probe","arguments":"{}"}}]})"));
  tools.push_back(tool_msg("c1", "ok"));
  Messages orphan = tools;
  orphan.push_back(tool_msg("c9", "no call"));
  Messages uncalled = thread_with(3);
  uncalled.push_back(OrderedJson::parse(R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"p",
      "input":{}}]})"));
  struct Case {
    const char* name;
    Messages messages;
    std::function<void(RoundView&)> step;
    std::size_t stand_ins;  // messages the body writes from their kept text
  };
  const std::vector<Case> cases = {
      {"unchanged", thread_with(5), [](RoundView&) {}, 9},
      {"with tool pairs", tools, [](RoundView&) {}, 9},
      {"an orphan result", orphan, [](RoundView&) {}, 10},
      {"a call without result", uncalled, [](RoundView&) {}, 8},
      {"a paired call's id edited", tools, [](RoundView& v) { v.edit(7)["tool_calls"][0]["id"] = "c2"; }, 8},
      {"an orphan result replaced by its pair", orphan,
       [](RoundView& v) { v.replace(9, OrderedJson::parse(R"({"role":"user","content":"fine"})")); }, 9},
      {"a result added for the round", tools, [](RoundView& v) { v.push_back(tool_msg("c1", "again")); }, 9},
      {"one message edited", thread_with(5), [](RoundView& v) { v.edit(2)["content"] = "a longer text than before"; },
       8},
      {"the first replaced and one added", thread_with(5),
       [](RoundView& v) {
         v.replace(0, msg("system", "the round's system text"));
         v.push_back(msg("user", "<system-reminder> r </system-reminder>"));
       },
       8},
      {"taken whole and back", thread_with(5), [](RoundView& v) { v.adopt(v.take_all()); }, 0},
      {"a message that cannot be written", {msg("user", "ok"), msg("user", std::string("\xff\xfe", 2))},
       [](RoundView&) {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SizedMessages sized(c.messages);
    RoundView view;
    for (std::size_t i = 0; i < sized.size(); ++i) view.share(sized, i);
    c.step(view);
    std::vector<OrderedJson> copy;
    for (std::size_t i = 0; i < view.size(); ++i) copy.push_back(view[i]);
    std::vector<OrderedJson> mended = copy;
    bool changed = false;
    providers::repair_pairs(mended, &changed);
    EXPECT_EQ(view.needs_pair_repair(), changed);
    OrderedJson whole = OrderedJson::array();
    for (const auto& m : copy) whole.push_back(m);
    const bool writable = json_text_len(whole) != 0;
    EXPECT_EQ(view.list_bytes(), writable ? static_cast<std::size_t>(json_text_len(whole)) : 0u);

    std::vector<const std::string*> texts;
    std::vector<const OrderedJson*> shared;
    OrderedJson body = OrderedJson::object();
    body["model"] = "m";
    body["messages"] = view.body_messages(texts, shared);
    body["stream"] = false;
    ASSERT_EQ(texts.size(), copy.size());
    ASSERT_EQ(shared.size(), copy.size());
    std::size_t stand_ins = 0;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      EXPECT_EQ(texts[i] != nullptr, shared[i] != nullptr) << i;
      if (shared[i] == nullptr) {
        EXPECT_EQ(body["messages"][i], copy[i]) << i;
        continue;
      }
      ++stand_ins;
      EXPECT_TRUE(body["messages"][i].is_null()) << i;  // nothing copied
      EXPECT_EQ(*shared[i], copy[i]) << i;
    }
    EXPECT_EQ(stand_ins, c.stand_ins);
    OrderedJson full = body;
    full["messages"] = whole;
    if (writable) {
      EXPECT_EQ(providers::write_body_text(body, texts), dump_json(full));
    }
  }
}

// A view's size from kept sizes is the size of the view written as one list, whatever the
// steps after the trimming changed, added or rebuilt, as long as each says what it changed;
// and a request body written from the kept texts is the body's own dump, byte for byte.
TEST(PrepareContext, ViewSizeFromKeptSizesIsTheWrittenListsSize) {
  auto sizes_of = [](const Messages& view) {
    std::vector<std::size_t> out;
    for (const auto& m : view) out.push_back(json_text_len(m));
    return out;
  };
  auto as_list = [](const Messages& view) {
    OrderedJson list = OrderedJson::array();
    for (const auto& m : view) list.push_back(m);
    return static_cast<std::size_t>(json_text_len(list));
  };
  struct Case {
    const char* name;
    Messages view;
    std::function<void(Messages&, ViewSizes&)> step;
    std::size_t kept_texts;  // messages the body takes from their kept text
  };
  const std::vector<Case> cases = {
      {"empty", {}, [](Messages&, ViewSizes&) {}, 0},
      {"one message", {msg("user", "hi")}, [](Messages&, ViewSizes&) {}, 1},
      {"unchanged", thread_with(5), [](Messages&, ViewSizes&) {}, 9},
      {"a message grows", thread_with(5),
       [](Messages& v, ViewSizes& s) {
         v[2]["content"] = "a much longer text than the one it replaces";
         s.forget(2);
       },
       8},
      {"the last gets a marker", thread_with(5),
       [](Messages& v, ViewSizes& s) {
         v.back()["content"] = OrderedJson::parse(R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}])");
         s.forget(v.size() - 1);
       },
       8},
      {"reminders appended", thread_with(5),
       [](Messages& v, ViewSizes& s) {
         v.push_back(msg("user", "<system-reminder> one </system-reminder>"));
         s.added();
         v.push_back(msg("user", "two"));
         s.added();
       },
       9},
      {"rebuilt", thread_with(5),
       [](Messages& v, ViewSizes& s) {
         v.erase(v.begin() + 1);
         v.insert(v.begin() + 2, msg("user", "Image(s) from tool result #1:"));
         s.forget_all();
       },
       0},
      {"a message that cannot be written", {msg("user", "ok"), msg("user", std::string("\xff\xfe", 2))},
       [](Messages&, ViewSizes&) {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Messages view = c.view;
    const SizedMessages sized(c.view);
    std::vector<const std::string*> texts;
    for (std::size_t i = 0; i < sized.size(); ++i) texts.push_back(sized.text(i));
    ViewSizes sizes(sizes_of(view), texts);
    c.step(view, sizes);
    EXPECT_EQ(sizes.list_bytes(view), as_list(view));
    const auto kept = sizes.texts(view);
    ASSERT_EQ(kept.size(), view.size());
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [](auto* t) { return t != nullptr; })),
              c.kept_texts);
    OrderedJson body = OrderedJson::object();
    body["model"] = "m";
    body["messages"] = OrderedJson::array();
    for (const auto& m : view) body["messages"].push_back(m);
    body["stream"] = false;
    EXPECT_EQ(providers::write_body_text(body, kept), dump_json(body));
  }
}

}  // namespace
}  // namespace qv::chat
