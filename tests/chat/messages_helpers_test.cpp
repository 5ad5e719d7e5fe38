/*
 * Pins down the small helpers that read chat messages, tool results, source lists and web
 * addresses. Helpers get literal JSON or raw text and their return value is compared, with no
 * store or network in between; the source helpers instead fill a list that the test hands from
 * call to call. Many cases check one rule: a field of the wrong JSON type reads as if it were
 * missing, not as an error. The second block below reopens the same unnamed namespace, so it can
 * use J from the first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat/messages.h"
#include "app/core/json.h"
#include "app/core/utf8.h"

namespace qv::chat {
namespace {

// Gives the value itself, with no result to check as parse_ordered_json has, so it suits literals
// known to be valid JSON.
OrderedJson J(std::string_view text) { return OrderedJson::parse(text); }

TEST(StoredMessageFormat, MetadataOfTheWrongTypeCountsAsAbsent) {
  // Mixes right and wrong types under one message: the private flag is a string, the request id a
  // number, and big is 2^64 - 1, about twice the largest signed 64-bit value.
  const StoredMessage m = J(R"({"role":"user","quonvelli_private":"true","quonvelli_ack":true,
    "quonvelli_at":1.5,"quonvelli_request_id":7,"quonvelli_run_id":"r","big":18446744073709551615,"n":-3})");
  EXPECT_FALSE(meta_flag(m, "quonvelli_private"));
  EXPECT_TRUE(meta_flag(m, "quonvelli_ack"));
  // A stored false and a missing flag look the same to the caller.
  EXPECT_FALSE(meta_flag(J(R"({"quonvelli_private":false})"), "quonvelli_private"));
  EXPECT_EQ(meta_int(m, "quonvelli_at"), std::nullopt);  // a fraction
  EXPECT_EQ(meta_int(m, "big"), std::nullopt);           // does not fit signed 64 bits
  EXPECT_EQ(meta_int(m, "n"), -3);
  // The number 7 is not turned into the text "7".
  EXPECT_EQ(meta_text(m, "quonvelli_request_id"), std::nullopt);
  EXPECT_EQ(meta_text(m, "quonvelli_run_id"), "r");
}

TEST(StoredMessageFormat, KeyOrderSurvivesARoundTripAndMetadataRemoval) {
  // Metadata keys sit between ordinary ones here, so a parser that sorted keys, or a removal that
  // rebuilt the object in another order, would show up in the text.
  const std::string text =
      R"({"role":"assistant","quonvelli_message_id":"x","content":"hi","tool_calls":[],"quonvelli_at":5,"zeta":1})";
  auto parsed = parse_ordered_json(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(dump_json(*parsed), text);
  (*parsed)["content"] = "changed";  // a changed key keeps its place
  (*parsed)["quonvelli_run_id"] = "r";  // a new key goes to the end
  EXPECT_EQ(dump_json(*parsed),
            R"({"role":"assistant","quonvelli_message_id":"x","content":"changed","tool_calls":[],"quonvelli_at":5,"zeta":1,"quonvelli_run_id":"r"})");
  // The three quonvelli_ keys go, the one added above included. The unknown key zeta stays, so
  // removal does not work from a list of allowed keys.
  EXPECT_EQ(dump_json(without_metadata(*parsed)), R"({"role":"assistant","content":"changed","tool_calls":[],"zeta":1})");
}

TEST(StoredMessageFormat, ToolResultsAndGenuineUserMessages) {
  struct Case {
    const char* message;
    // Two separate flags, because a message can be neither: the assistant's text and the internal
    // goal message are false for both. A tool result can also arrive under the user role, so the
    // role alone does not tell who wrote it. The goal marker "yes" is no boolean, so that message
    // still counts as the person's.
    bool tool_result;
    bool genuine_user;
  } cases[] = {
      {R"({"role":"tool","tool_call_id":"a","content":"{\"ok\":1}"})", true, false},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"}]})", true, false},
      {R"({"role":"user","content":"hello"})", false, true},
      {R"({"role":"user","content":"hello","quonvelli_goal_internal":true})", false, false},
      {R"({"role":"user","content":"hello","quonvelli_goal_internal":"yes"})", false, true},
      {R"({"role":"assistant","content":"hello"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_tool_result_message(J(c.message)), c.tool_result);
    EXPECT_EQ(is_genuine_user_message(J(c.message)), c.genuine_user);
  }
}

TEST(MessageText, ContentAndBlocks) {
  // The image and the bare string add nothing, while the block without a type still counts as
  // text; the two texts are joined by a line break.
  EXPECT_EQ(content_text(J(R"([{"type":"text","text":"a"},{"type":"image"},"bare",{"text":"b"}])")), "a\nb");
  // A value that is neither text, list nor null comes back as its JSON text.
  EXPECT_EQ(content_text(J("5")), "5");
  EXPECT_EQ(content_text(J(R"({"x":1})")), R"({"x":1})");
  EXPECT_EQ(content_text(J("null")), "");
  EXPECT_EQ(content_text(J(R"("plain")")), "plain");

  // Typed text blocks run together with no separator, so a space must already be in the text. The
  // last case, which holds an untyped block, gets a line break between its pieces instead, and
  // skips the block whose type is a number.
  EXPECT_EQ(blocks_text(J(R"([{"type":"text","text":"one "},{"type":"text","text":"two","citations":[]}])")), "one two");
  EXPECT_EQ(blocks_text(J(R"([{"type":"tool_use","id":"x","text":"no"},{"type":"text","text":"yes"}])")), "yes");
  EXPECT_EQ(blocks_text(J(R"([{"type":"text","text":"a"},{"text":"b"},{"type":7,"text":"c"},"d"])")), "a\nb");
}

TEST(ToolResults, ErrorDeniedAndCodes) {
  struct Case {
    // The helpers take raw text, so plain prose and a JSON list must work as well, and both count
    // as no error. A null error, a string "true" and the fraction 1.0 do not count either, while a
    // timeout is an error even with exit code 0. Denial needs the exact lower-case word: "Denied"
    // is only an error.
    const char* result;
    bool error;
    bool denied;
  } cases[] = {
      {R"({"error":null,"ok":true})", false, false},
      {R"({"isError":"true"})", false, false},
      {R"({"isError":true})", true, false},
      {R"({"exit_code":1})", true, false},
      {R"({"exit_code":0,"timedOut":true})", true, false},
      {R"({"exitCode":0,"timed_out":false})", false, false},
      {R"({"exit_code":1.0})", false, false},
      {R"({"error":"denied"})", true, true},
      {R"({"error":"Denied"})", true, false},
      {"plain text result", false, false},
      {R"(["error"])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(tool_result_is_error(c.result), c.error);
    EXPECT_EQ(tool_result_denied(c.result), c.denied);
  }
  // A list as content means the search worked. An object there without a code falls back to
  // "unavailable" for this block type, while an explicit error_code is read even when the block
  // has no type.
  EXPECT_EQ(tool_error_code(J(R"({"type":"web_search_tool_result","content":[]})")), std::nullopt);
  EXPECT_EQ(tool_error_code(J(R"({"type":"web_search_tool_result","content":{}})")), "unavailable");
  EXPECT_EQ(tool_error_code(J(R"({"content":{"error_code":"max_uses_exceeded"}})")), "max_uses_exceeded");
  EXPECT_EQ(tool_error_code(J(R"({"type":"x"})")), std::nullopt);
}

TEST(ToolResults, DiffExcerpt) {
  EXPECT_EQ(tool_result_diff_excerpt(R"({"diff":"  \n\t "})"), std::nullopt);
  // Any Unicode white space at the end goes, a no-break or an ideographic space too.
  EXPECT_EQ(tool_result_diff_excerpt(R"({"diff":"\u00a0\u3000\n"})"), std::nullopt);
  // Only the end is trimmed; leading spaces stay, as they belong to the first diff line.
  EXPECT_EQ(tool_result_diff_excerpt(R"({"diff":"  +a\u00a0\n"})"), "  +a");
  EXPECT_EQ(tool_result_diff_excerpt(R"({"diff":5})"), std::nullopt);
  EXPECT_EQ(tool_result_diff_excerpt("not json"), std::nullopt);
  EXPECT_EQ(tool_result_diff_excerpt(R"({"diff":"+a\n-b\n\n"})"), "+a\n-b");
  // 5,000 one-byte characters are cut to the first 4,000, with no mark added for the cut.
  OrderedJson big{{"diff", std::string(5000, 'x')}};
  auto excerpt = tool_result_diff_excerpt(dump_json(big));
  ASSERT_TRUE(excerpt);
  EXPECT_EQ(*excerpt, std::string(4000, 'x'));
  // The replace swaps all 3,000 a's for the same number of two-byte characters, giving 5,000
  // characters in 8,000 bytes. The right cut keeps 2,000 x's and 2,000 é's, 6,000 bytes; a limit
  // of 4,000 bytes would leave only 3,000 characters.
  OrderedJson wide{{"diff", std::string(2000, 'x') + std::string(3000, 'a').replace(0, 3000, [] {
                              std::string s;
                              for (int i = 0; i < 3000; ++i) s += "é";
                              return s;
                            }())}};
  auto chars = tool_result_diff_excerpt(dump_json(wide));
  ASSERT_TRUE(chars);
  EXPECT_EQ(utf8_length(*chars), 4000u);  // characters, not bytes
}

TEST(MessageChecks, PrivateThreadsAndGifLinks) {
  // One flagged message anywhere makes the whole thread private; an empty thread is not.
  EXPECT_TRUE(has_private_message({J(R"({"role":"user"})"), J(R"({"quonvelli_private":true})")}));
  EXPECT_FALSE(has_private_message({J(R"({"quonvelli_private":"true"})"), J(R"({"quonvelli_private":false})")}));
  EXPECT_FALSE(has_private_message({}));

  struct Case {
    // The match is strict: https only, no user part, a path ending in .gif, and no port, even the
    // default 443. Numbered hosts are limited too, as media3 passes and media5 does not.
    const char* url;
    bool gif;
  } cases[] = {
      {"https://media.giphy.com/media/abc/giphy.gif", true},
      {"https://media3.giphy.com/media/abc/giphy.gif", true},
      {"http://media.giphy.com/media/abc/giphy.gif", false},
      {"https://media.giphy.com:443/media/abc/giphy.gif", false},
      {"https://user@media.giphy.com/media/abc/giphy.gif", false},
      {"https://media.giphy.com/media/abc/giphy.webp", false},
      {"https://media5.giphy.com/media/abc/giphy.gif", false},
      {"https://example.com/a.gif", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(gif_message_url(c.url), c.gif);
  }
}

TEST(MessageSources, ReadsObjectsAndTriplesAndFailsWhole) {
  auto ok = message_sources(J(R"([{"title":"T","url":"https://a","snippet":"s","extra":1},["T2","https://b","s2"]])"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<Source>{{"T", "https://a", "s"}, {"T2", "https://b", "s2"}}));
  // The first entry is complete, but the second lacks a snippet, and that fails the whole list
  // instead of returning the one good source.
  EXPECT_FALSE(message_sources(J(R"([{"title":"T","url":"https://a","snippet":"s"},{"title":"T","url":"u"}])")).ok());
  EXPECT_FALSE(message_sources(J(R"([["a","b"]])")).ok());
  EXPECT_FALSE(message_sources(J(R"({"title":"T"})")).ok());
  EXPECT_EQ(dump_json(source_json({"t", "u", "s"})), R"({"title":"t","url":"u","snippet":"s"})");
}

// Builds a search tool's result with count pages numbered from the given start. Each number gives
// its own address, so no two pages in one result are duplicates.
std::string search_result(int from, int count) {
  OrderedJson results = OrderedJson::array();
  for (int i = from; i < from + count; ++i)
    results.push_back({{"title", "t" + std::to_string(i)}, {"url", "https://p/" + std::to_string(i)}, {"snippet", "s"}});
  return dump_json(OrderedJson{{"results", results}});
}

TEST(TurnSources, SearchAndFetchKeepEightDistinctPages) {
  std::vector<Source> sources;
  // Of pages 0 to 11 the first eight stay, so the last is page 7. Page 9 is then a new address,
  // which shows that the limit turns it away and not the check for duplicates.
  add_search_sources(search_result(0, 12), sources);
  ASSERT_EQ(sources.size(), 8u);
  EXPECT_EQ(sources.back().url, "https://p/7");
  add_fetch_source(R"({"url":"https://p/9","title":"nine","content":"x"})", sources);
  EXPECT_EQ(sources.size(), 8u);

  std::vector<Source> few;
  add_search_sources("an error text", few);
  EXPECT_TRUE(few.empty());
  add_search_sources(search_result(0, 2), few);
  // Page 1 is already listed by address, so the fetch neither adds an entry nor replaces the
  // earlier title.
  add_fetch_source(R"({"url":"https://p/1","title":"better title"})", few);
  ASSERT_EQ(few.size(), 2u);
  EXPECT_EQ(few[1].title, "t1");
  // Without a title the address stands in for it, and the fetched content becomes the snippet, cut
  // from 400 to 300 characters.
  add_fetch_source(R"({"url":"https://q","content":")" + std::string(400, 'c') + R"("})", few);
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[2].title, "https://q");
  EXPECT_EQ(few[2].snippet, std::string(300, 'c'));
  // An entry without an address is dropped, so the two calls add one source; an empty title is
  // treated like a missing one.
  add_fetch_source(R"({"title":"no url"})", few);
  add_fetch_source(R"({"url":"https://r","title":""})", few);
  ASSERT_EQ(few.size(), 4u);
  EXPECT_EQ(few[3].title, "https://r");
}

StoredMessage tool_message(std::string text) { return OrderedJson{{"role", "tool"}, {"tool_call_id", "c"}, {"content", text}}; }

TEST(RecentToolOutput, WalksBackToThePersonsMessageWithinTheBudget) {
  // The walk stops at "do it", so the output "old" from the earlier request stays out, as does the
  // assistant's own text. One piece may take 2,500 of its 10,000 characters.
  std::vector<StoredMessage> turn{OrderedJson{{"role", "user"}, {"content", "older request"}}, tool_message("old"),
                                  OrderedJson{{"role", "user"}, {"content", "do it"}},
                                  OrderedJson{{"role", "assistant"}, {"content", "calling"}},
                                  tool_message(std::string(10'000, 'n'))};
  EXPECT_EQ(recent_tool_output(turn), std::string(2'500, 'n'));

  std::vector<StoredMessage> none{OrderedJson{{"role", "user"}, {"content", "hi"}}};
  EXPECT_EQ(recent_tool_output(none), "");

  // A user message that carries only tool results does not end the walk. Each block in it becomes
  // a piece of its own, pieces are trimmed, and the blank last one vanishes without leaving a
  // separator.
  std::vector<StoredMessage> mixed{OrderedJson{{"role", "user"}, {"content", "go"}}, tool_message("  first  "),
                                   J(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"second"},
                                         {"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"third"}]}]})"),
                                   tool_message("   ")};
  EXPECT_EQ(recent_tool_output(mixed), "first\n---\nsecond\n---\nthird");

  std::vector<StoredMessage> ten{OrderedJson{{"role", "user"}, {"content", "go"}}};
  // Each output has its own letter, a for the oldest up to j for the newest, so the checks can
  // tell which piece was shortened.
  for (int i = 0; i < 10; ++i) ten.push_back(tool_message(std::string(3'000, static_cast<char>('a' + i))));
  // The nine separators of five characters come on top of the budget, which makes 24,045 in all.
  // Although the budget is spent from the newest back, the text reads oldest first.
  const std::string out = recent_tool_output(ten);
  // Newest first: nine pieces of 2,500 and the tenth (oldest) gets what is left of 24,000.
  EXPECT_EQ(out.size(), 24'000u + 9 * 5);
  EXPECT_EQ(out.substr(0, 1'500), std::string(1'500, 'a'));
  EXPECT_EQ(out.substr(out.size() - 2'500), std::string(2'500, 'j'));
}

}  // namespace
}  // namespace qv::chat

#include "app/chat/turn_texts.h"

namespace qv::chat {
namespace {

TEST(TurnTexts, PlainTextAndNotes) {
  EXPECT_EQ(value_plain_text(J(R"([{"type":"text","text":"a"},{"type":"image"},{"text":"b"},"s",5])")), "a\nb");
  EXPECT_EQ(value_plain_text(J(R"("x")")), "x");
  // A number gives an empty note here, whereas content_text turns the same 5 into "5".
  EXPECT_EQ(tool_result_note(J("5")), "[tool result: ]");
  EXPECT_EQ(tool_result_note(OrderedJson("  padded  ")), "[tool result: padded]");
  // Only the result's text is limited to 700 characters; the brackets and the label come on top.
  EXPECT_EQ(tool_result_note(OrderedJson(std::string(800, 'x'))), "[tool result: " + std::string(700, 'x') + "]");
  // A model name of only spaces counts as none, and then the dot separator is left out too.
  EXPECT_EQ(provider_model_label("custom", "   "), "Custom gateway");
  EXPECT_EQ(provider_model_label("custom", "m-1"), "Custom gateway \u00b7 m-1");
}

TEST(TurnTexts, LightCalls) {
  struct Case {
    const char* label;
    // The declared policy decides whether the arguments matter. For when_reading a method other
    // than GET, in either case of letters, makes the call heavy; a method that is not text is
    // ignored. For when_fresh_in_turn a null session and a background of "true" as a string count
    // as absent, so the task is still fresh.
    extension::Prefetch prefetch;
    const char* args;
    bool light;
  } cases[] = {
      {"a read", extension::Prefetch::always, "{}", true},
      {"a read with odd arguments", extension::Prefetch::always, "[]", true},
      {"a fetch that posts", extension::Prefetch::when_reading, R"({"method":"POST"})", false},
      {"a fetch that gets", extension::Prefetch::when_reading, R"({"method":"get"})", true},
      {"a fetch whose method is no text", extension::Prefetch::when_reading, R"({"method":7})", true},
      {"a fetch without an object", extension::Prefetch::when_reading, "[]", true},
      {"a task in the background", extension::Prefetch::when_fresh_in_turn, R"({"background":true})", false},
      {"a task that continues a session", extension::Prefetch::when_fresh_in_turn, R"({"session_id":"s"})", false},
      {"a fresh task in the turn", extension::Prefetch::when_fresh_in_turn,
       R"({"session_id":null,"background":"true"})", true},
      {"a tool that declares nothing", extension::Prefetch::never, "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_light_tool_call(c.prefetch, Json::parse(c.args)), c.light);
  }
}

TEST(TurnTexts, WebAddresses) {
  struct Case {
    // The result is a normalised address: outer spaces and the fragment go, the host is
    // lower-cased, http becomes https, port 443 is dropped but 8080 kept, and an empty path
    // becomes a slash. Other schemes give nothing.
    const char* text;
    std::optional<std::string> url;
  } cases[] = {
      {"  http://Example.com/a?b=1#frag ", "https://example.com/a?b=1"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"http://example.com:8080/x", "https://example.com:8080/x"},
      {"https://example.com", "https://example.com/"},
      {"ws://example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"mailto:a@example.com", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_web_url(c.text), c.url);
  }
}

}  // namespace
}  // namespace qv::chat
