// The humanizer: its pattern checks on texts, and the pass over a turn's final reply against
// the scripted loopback provider, which answers both the turn and the rewrite request.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/humanizer.h"
#include "app/chat/thread_access.h"
#include "app/chat/turn_loop.h"
#include "app/memory/memory.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;
using Strings = std::vector<std::string>;

// The allowed texts are what the person wrote; a phrase found in them, in any case, is not
// reported. The expected list holds the phrases in lower case, in the order of the pattern table.
struct PatternCase {
  const char* name;
  std::string text;
  Strings allowed;
  Strings expected;
};

TEST(WritingPatterns, FindsOpenersAndStockPhrasesOutsideCodeAndQuotes) {
  // Openers count just at the start of the text, after any spaces, while stock phrases count
  // anywhere outside code and quoted lines. Matching is by plain part of the text, so "delved"
  // reports "delve", and "it's not just" also reports the shorter "not just" inside it. A backtick
  // that is not closed hides the rest of the text.
  const std::vector<PatternCase> cases = {
      {"opener after spaces, any case", "   Claro! Vou ver.", {}, {"claro!"}},
      {"opener only at the start", "Vou ver. Claro! Sim.", {}, {}},
      {"inside a fenced block", "```\nvale ressaltar\n```\nok", {}, {}},
      {"on a quoted line", "> vale ressaltar\nok", {}, {}},
      {"between backticks", "use `vale ressaltar` here", {}, {}},
      {"after a lone backtick", "ok ` vale ressaltar", {}, {}},
      {"the longer phrase and its part", "It's not just speed.", {}, {"it's not just", "not just"}},
      {"inside a longer word", "They delved in.", {}, {"delve"}},
      {"allowed by the person", "Let me know if it breaks.", {"LET ME KNOW IF you can"}, {}},
      {"opener then phrases in table order", "Sure! I hope this helps, not only today.", {},
       {"sure!", "not only", "i hope this helps"}},
      {"accented capitals lower-cased", "É IMPORTANTE NOTAR isso.", {}, {"é importante notar"}},
      {"plain text", "The build is green.", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_writing_patterns(c.text, c.allowed), c.expected) << c.name;
}

TEST(LinkPatterns, ListsCodeSpansAddressesAndWordsWithDigits) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"see (https://a.test/x), then", {"https://a.test/x"}},
      {"up 45% today", {"45"}},
      {"model gpt4 and model gpt", {"gpt4"}},
      {"https://a.test and https://a.test again", {"https://a.test"}},
      {"run `make` and `` then", {"", "make"}},
      {"a lone ` tick rest", {" tick rest"}},
      {"at 10:30 sharp", {"10:30"}},
      {"no links here", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(find_link_patterns(text), expected) << text;
  // The two lists differ because a time in digits is listed and one in words is not. Comparing the
  // lists before and after is how a changed figure shows.
  EXPECT_NE(find_link_patterns("at 10:30"), find_link_patterns("at half past ten"));
}

TEST(HumanizerShortForm, HasItsHeadingAndWindowsLineEnds) {
  const std::string_view form = humanizer_short_form();
  EXPECT_TRUE(form.starts_with("# Humanizer: remove AI writing patterns\r\n"));
  EXPECT_NE(form.find("The short form of the Humanizer rules, for writing replies as you go."), std::string_view::npos);
  EXPECT_NE(form.find("vale ressaltar"), std::string_view::npos);
  // Steps from one line feed to the next and checks the character before it, so a single bare line
  // feed in the text fails the test and names its position.
  for (std::size_t i = form.find('\n'); i != std::string_view::npos; i = form.find('\n', i + 1))
    ASSERT_EQ(form[i - 1], '\r') << "at byte " << i;
}

class HumanizedTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    // The credential name must match the one in the engines below, which both use
    // "provider-custom".
    ASSERT_TRUE(h.credentials.write("provider-custom", "sk-test").ok());
    services.io = &h.io;
    services.events = &h.sink;
  }

  // Both dialects talk to the same loopback provider, so one queue of replies and one list of
  // requests serve either. The chat completions engine has "/v1" in its base address and the
  // messages engine does not.
  providers::ResolvedEngine engine(bool anthropic) {
    if (anthropic)
      return providers::ResolvedEngine{"Anthropic-compatible", "custom", peer.base_url(), "provider-custom",
                                       "claude-test", std::nullopt, providers::kDialectAnthropic};
    return providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                     "gpt-test", std::nullopt, providers::kDialectOpenAi};
  }

  TurnRequest request(bool anthropic) {
    TurnRequest r;
    r.chat = chat.get();
    r.thread_key = companion + ":conversation";
    r.engine = engine(anthropic);
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = companion;
    return r;
  }

  // Stands for the person's side of the turn and has to run before the request. The text counts
  // for more than the question: whether the person writes dashes decides if dashes in the reply
  // are kept.
  void store_user(std::string text) {
    StoredMessage m = StoredMessage::object();
    m["role"] = "user";
    m["content"] = std::move(text);
    append_message(*chat, companion + ":conversation", std::move(m));
  }

  // Reads the last message of the thread, whose content is a plain string in one dialect and a
  // list of parts in the other. Of a list it reads just the first part, so the test with thinking
  // in front joins the text parts itself.
  std::string stored_reply() {
    auto rows = cached_thread_messages(*chat, companion + ":conversation");
    if (rows.empty()) return {};
    const auto& content = rows.back()["content"];
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array() && !content.empty()) return content[0].value("text", std::string());
    return {};
  }

  // Declared first, so the temporary directories are there before the other members are built and
  // are removed after those are gone.
  test::TempAppDirs dirs;
  test::ProviderHarness h;
  FakeProvider peer;
  std::unique_ptr<Chat> chat;
  TurnServices services;
  std::string companion = "comp1";  // each case talks in a thread of its own
};

struct TurnCase {
  const char* name;
  std::string person;                 // what the person wrote
  std::string answer;                 // the turn's final answer
  std::optional<std::string> rewrite;  // the rewrite the model gives; none: no rewrite is asked
  std::string shown;                  // the reply stored and returned
};

TEST_F(HumanizedTurn, TheFinalReplyIsCleanedAndRewrittenOnlyWhenTheRewriteHolds) {
  const std::string em = "\u2014", en = "\u2013";
  // "Sure! " has 6 characters, and 3,995 more make 4,001, one over the limit for a rewrite.
  const std::string long_reply = "Sure! " + std::string(3'995, 'a');
  // A rewrite is asked for when a listed phrase is found, and it replaces the reply if it has
  // fewer of them, keeps links and code, and is at least half as long. "It works now, fine." has
  // 19 characters against 38, exactly half, and is taken; "Works." has 6 against 37 and is not.
  // "Of course" in place of "Sure!" leaves as many phrases as before. The first two cases have a
  // dash but no phrase, so no second request is made.
  const std::vector<TurnCase> cases = {
      {"a dash for a person who writes none", "is it ready?", "It is ready " + em + " ship it.", std::nullopt,
       "It is ready, ship it."},
      {"a person who writes with dashes", "ready " + en + " or not?", "It is ready " + em + " ship it.", std::nullopt,
       "It is ready " + em + " ship it."},
      {"a rewrite that drops the phrase", "is it ready?", "Sure! The build is green " + em + " ship it.",
       "The build is green, ship it.", "The build is green, ship it."},
      {"a rewrite half as long", "status?", "Sure! It works now. I hope this helps.", "It works now, fine.",
       "It works now, fine."},
      {"a rewrite shorter than half", "status?", "Sure! It works well now, see the log.", "Works.",
       "Sure! It works well now, see the log."},
      {"a rewrite that drops a link", "where?", "Sure! It is at https://a.test/doc now.", "It is in the docs now.",
       "Sure! It is at https://a.test/doc now."},
      {"a rewrite that changes a code span", "how?", "Sure! Run `make all` first.", "Run `make` first, then go.",
       "Sure! Run `make all` first."},
      {"a rewrite that keeps as many phrases", "ok?", "Sure! It is fine.", "Of course it is fine.",
       "Sure! It is fine."},
      {"a fenced code block is never sent", "code?", "Sure! Here:\n```\nls\n```", std::nullopt,
       "Sure! Here:\n```\nls\n```"},
      {"a reply over 4,000 characters is never sent", "long?", long_reply, std::nullopt, long_reply},
  };
  int n = 0;
  // The store's work inline, and on the blocking pool as in the program.
  for (const bool pooled : {false, true})
  for (const bool anthropic : {false, true}) {
    services.runtime = pooled ? &h.rt : nullptr;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (anthropic ? " (messages)" : " (chat completions)") +
                   (pooled ? ", pooled" : ""));
      // The counter runs on through all four passes, so no thread name is used twice and the
      // history of one case can't reach another.
      companion = "comp" + std::to_string(++n);
      // Requests of the case before are dropped, because the count and the index of the rewrite
      // request below start from zero.
      peer.clear_requests();
      store_user(c.person);
      // The provider hands out its replies in the order they were queued, so the answer to the
      // turn has to go in before the rewrite.
      peer.enqueue(anthropic ? FakeProvider::anthropic_message(c.answer) : FakeProvider::chat_completion(c.answer));
      if (c.rewrite)
        peer.enqueue(anthropic ? FakeProvider::anthropic_message(*c.rewrite)
                               : FakeProvider::chat_completion(*c.rewrite));
      auto outcome = test::run(h.rt, run_chat_turn(services, request(anthropic)));
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome->text, c.shown);
      EXPECT_EQ(stored_reply(), c.shown);
      // The stored answer is the turn's, marked with its run, and stored once.
      const auto rows = cached_thread_messages(*chat, companion + ":conversation");
      // One row is the person's message and one the answer. A rewrite that was stored as a message
      // of its own would make a third.
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_FALSE(rows.back().value("quonvelli_run_id", std::string()).empty());
      const auto sent = peer.requests();
      // Counts what was really sent, so a rewrite asked for where none is expected fails here, as
      // does one that was left out.
      ASSERT_EQ(sent.size(), c.rewrite ? 2u : 1u);
      if (c.rewrite) {
        const Json body = Json::parse(sent[1].body);
        EXPECT_EQ(body.value("max_tokens", 0), 2'048);
        EXPECT_NE(sent[1].body.find("Rewrite this chat reply so it reads like a person wrote it."), std::string::npos);
        // The request names the phrases found in the reply. Each case with a rewrite opens with
        // "Sure!", so this one phrase can be checked for all of them.
        EXPECT_NE(sent[1].body.find("Remove: sure!"), std::string::npos) << sent[1].body;
      }
    }
  }
}

// In the messages dialect the pass takes an answer of one text part without citations,
// whatever thinking came before it; two texts or a cited one stay as the model wrote them.
TEST_F(HumanizedTurn, AMessagesAnswerIsCleanedWhenItHoldsOneUncitedText) {
  const std::string em = "\u2014";
  const OrderedJson thinking = {{"type", "thinking"}, {"thinking", "The person asks about the build."}, {"signature", "s"}};
  auto text = [](std::string t) { return OrderedJson{{"type", "text"}, {"text", std::move(t)}}; };
  // The same sentence as in the first case but with a citation attached, so the citation alone
  // accounts for the dash staying.
  OrderedJson cited = text("It is ready " + em + " ship it.");
  cited["citations"] = OrderedJson::array({{{"type", "web_search_result_location"}, {"url", "https://a.test/"}}});
  struct Case {
    std::string name;
    OrderedJson content;
    std::string shown;
  };
  // None of the texts has a listed phrase, so just the dash shows whether the pass ran, and one
  // queued reply per case is enough. The two texts join to the very sentence that is cleaned when
  // it comes as one part.
  const Case cases[] = {
      {"thinking, then the text", OrderedJson::array({thinking, text("It is ready " + em + " ship it.")}),
       "It is ready, ship it."},
      {"two texts", OrderedJson::array({text("It is ready " + em + " "), text("ship it.")}),
       "It is ready " + em + " ship it."},
      {"a cited text", OrderedJson::array({thinking, cited}), "It is ready " + em + " ship it."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    companion = "thinker" + std::to_string(++n);
    peer.clear_requests();
    store_user("is it ready?");
    OrderedJson answer = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", c.content},
                          {"stop_reason", "end_turn"}};
    // The reply is written out here in full, because these cases need content made of several
    // parts.
    peer.enqueue(FakeProvider::json(200, answer.dump()));
    auto outcome = test::run(h.rt, run_chat_turn(services, request(true)));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->text, c.shown);
    const auto rows = cached_thread_messages(*chat, companion + ":conversation");
    ASSERT_EQ(rows.size(), 2u);
    std::string stored;
    // Joins the text parts and skips the thinking, so the stored answer can be compared with the
    // text the turn returned.
    for (const auto& part : rows.back()["content"])
      if (part.value("type", std::string()) == "text") stored += part.value("text", std::string());
    EXPECT_EQ(stored, c.shown);
    EXPECT_EQ(rows.back()["content"].size(), c.content.size()) << "the thinking stays with the answer";
  }
}

TEST_F(HumanizedTurn, AStopDuringTheRewriteKeepsTheReply) {
  store_user("is it ready?");
  peer.enqueue(FakeProvider::chat_completion("Sure! The build is green."));
  FakeReply stalled = FakeProvider::chat_completion("The build is green.");
  // Far longer than the time the test allows, so the turn can't end in time by receiving this
  // rewrite.
  stalled.stall_before_head = 60s;
  peer.enqueue(stalled);
  TurnRequest r = request(false);
  // A copy of the stop handle is taken before the request is moved into the turn, since the other
  // thread needs it afterwards.
  auto stop = r.stop;
  // Stops from a second thread, as this one is busy running the turn. Waiting for the second
  // request makes sure that the first answer is already complete; a stop before that would test
  // something else.
  std::thread stopper([&] {
    // The rewrite is the second request.
    while (peer.request_count() < 2) std::this_thread::sleep_for(5ms);
    stop->request();
  });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = test::run(h.rt, run_chat_turn(services, std::move(r)));
  stopper.join();
  // A stop at this stage is no failure of the turn. The answer was there already, so it is
  // returned and stored with its opener still in place.
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->text, "Sure! The build is green.");
  EXPECT_EQ(stored_reply(), "Sure! The build is green.");
  // The rewrite's own limit is 15 s: ending well before it shows the stop ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
}

}  // namespace
}  // namespace qv::chat
