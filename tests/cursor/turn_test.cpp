// Cursor turns as the chat loop sees them, against the Connect fake: a run that asks for a
// tool is parked and continues inside the same run with the next request's results; parked
// runs expire on the clock; steps end on the announced count or a quiet second; replies are
// shaped from the step's texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/cursor/turn.h"
#include "tests/cursor/run_fixture.h"
#include "tests/support/program_child.h"

namespace qv::cursor {
namespace {

using namespace std::chrono_literals;
using test::pb;
using test::pv;

OrderedJson user(std::string text) { return OrderedJson{{"role", "user"}, {"content", std::move(text)}}; }
OrderedJson asks(std::vector<std::string> ids) {
  OrderedJson calls = OrderedJson::array();
  for (auto& id : ids) calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "list"}, {"arguments", "{}"}}}});
  return OrderedJson{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}
OrderedJson result(std::string id, std::string text) {
  return OrderedJson{{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(text)}};
}

class CursorTurns : public test::CursorRunWorld {
 protected:
  Task<Result<OrderedJson>> send(OrderedJson messages, std::string model = "m") {
    OrderedJson request = {{"model", model}, {"messages", std::move(messages)}};
    return send_cursor_request(service_, *parked_, "tok", std::move(request), bare_cursor_model_entry(model), model);
  }
  // Per run (by its RunRequestId), the number of appends the script has seen.
  std::map<std::string, int> seen_;
};

TEST_F(CursorTurns, AToolCallParksTheRunAndTheResultsContinueIt) {
  std::vector<std::string> results;
  script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    auto [member, body] = test::client_member(a.message);
    if (member == 1) {
      s.send(test::text_update("Let me look."));
      s.send(test::expected_update(1));
      s.send(test::tool_call_request(1, "ex-1", "c1", "list", OrderedJson{{"path", "/tmp"}, {"depth", 2.0}}));
    } else if (member == 2) {
      results.push_back(test::tool_result_text(a.message));
      if (results.size() == 1) {
        s.send(test::expected_update(1));
        s.send(test::tool_call_request(2, "ex-2", "c2", "list"));
      } else {
        s.send(test::text_update("Found a.txt and b.txt."));
        s.send(test::usage_update(100, 20));
        s.end();
      }
    }
  };
  OrderedJson messages = {{{"role", "system"}, {"content", "S"}}, user("list files")};
  auto first = run(send(messages));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->dump(),
            R"({"choices":[{"message":{"role":"assistant","content":"Let me look.","tool_calls":[{"id":"c1","type":"function","function":{"name":"list","arguments":"{\"path\":\"/tmp\",\"depth\":2}"}}]},"finish_reason":"tool_calls"}]})");
  EXPECT_EQ(parked_->size(), 1u);

  messages.push_back(asks({"c1"}));
  messages.push_back(result("c1", "a.txt"));
  messages.push_back(user("also b"));
  messages.push_back(user("and c"));
  auto second = run(send(messages));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ((*second)["choices"][0]["message"]["tool_calls"][0]["id"], "c2");

  // The same follow-up again is not repeated in the reminder.
  messages.push_back(asks({"c2"}));
  messages.push_back(result("c2", "b.txt"));
  messages.push_back(user("also b"));
  auto third = run(send(messages));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->dump(),
            R"({"choices":[{"message":{"role":"assistant","content":"Found a.txt and b.txt."},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120}})");

  EXPECT_EQ(results,
            (std::vector<std::string>{"a.txt\n\n<system-reminder>\nalso b\n\nand c\n</system-reminder>", "b.txt"}));
  EXPECT_EQ(run_streams(), 1u);  // one run all along
  EXPECT_EQ(parked_->size(), 0u);
  auto appends = fake_.appends();
  for (std::size_t i = 0; i < appends.size(); ++i) EXPECT_EQ(appends[i].sequence, i);
}

// A follow-up written twice is given twice: the reminder holds what the person wrote.
TEST_F(CursorTurns, AFollowUpWrittenTwiceReachesTheRunTwice) {
  std::vector<std::string> results;
  script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    auto [member, body] = test::client_member(a.message);
    if (member == 1) {
      s.send(test::expected_update(1));
      s.send(test::tool_call_request(1, "ex-1", "c1", "list"));
    } else if (member == 2) {
      results.push_back(test::tool_result_text(a.message));
      s.send(test::text_update("Done."));
      s.end();
    }
  };
  OrderedJson messages = {user("list files")};
  auto first = run(send(messages));
  ASSERT_TRUE(first) << first.error().message;
  messages.push_back(asks({"c1"}));
  messages.push_back(result("c1", "a.txt"));
  messages.push_back(user("again"));
  messages.push_back(user("again"));
  auto second = run(send(messages));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(results, (std::vector<std::string>{"a.txt\n\n<system-reminder>\nagain\n\nagain\n</system-reminder>"}));
}

TEST_F(CursorTurns, AParkedRunExpiresAfterNineHundredSeconds) {
  script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    if (test::client_member(a.message).first != 1) return;
    if (seen_[a.run]++ == 0 && seen_.size() == 1) {
      s.send(test::tool_call_request(1, "ex", "c1", "list"));
    } else {
      s.send(test::text_update("Fresh start."));
      s.end();
    }
  };
  OrderedJson messages = {user("go")};
  auto future = start(send(messages));
  ASSERT_TRUE(clock_.wait_for_waiting(1s, 1, 10s));
  clock_.advance(999ms);
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);  // no count announced: it waits
  clock_.advance(1ms);  // the quiet second after the call
  auto first = future.get();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(parked_->size(), 1u);
  ASSERT_TRUE(clock_.wait_for_waiting(900s, 1, 10s));
  clock_.advance(899s);
  EXPECT_EQ(parked_->size(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return parked_->size() == 0; }));

  messages.push_back(asks({"c1"}));
  messages.push_back(result("c1", "out"));
  auto second = run(send(messages));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["choices"][0]["message"]["content"], "Fresh start.");
  EXPECT_EQ(run_streams(), 2u);
}

TEST_F(CursorTurns, OnlyExactlyTheWaitingCallsResumeARun) {
  script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    if (test::client_member(a.message).first != 1) return;
    if (seen_.emplace(a.run, 1).second && seen_.size() == 1) {
      s.send(test::expected_update(2));
      s.send(test::tool_call_request(1, "ea", "a", "list"));
      s.send(test::tool_call_request(2, "eb", "b", "list"));
    } else {
      s.send(test::text_update("New run."));
      s.end();
    }
  };
  OrderedJson messages = {user("go")};
  // With two calls announced the step ends on the second one: no quiet second is waited for.
  auto pending = start(send(messages));
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto first = pending.get();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["choices"][0]["message"]["tool_calls"].size(), 2u);
  EXPECT_EQ(parked_->size(), 1u);

  messages.push_back(asks({"a"}));
  messages.push_back(result("a", "only a"));
  auto wrong_model = run(send(messages, "other-model"));
  ASSERT_TRUE(wrong_model) << wrong_model.error().message;
  auto second = run(send(messages));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["choices"][0]["message"]["content"], "New run.");
  EXPECT_EQ(run_streams(), 3u);
  EXPECT_EQ(parked_->size(), 1u);  // the run waiting for a and b is still there
}

TEST_F(CursorTurns, AResumedRunThatHadEndedGivesWayToANewRun) {
  script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    if (test::client_member(a.message).first != 1) return;
    if (seen_.emplace(a.run, 1).second && seen_.size() == 1) {
      s.send(test::expected_update(1));
      s.send(test::tool_call_request(1, "e", "c1", "list"));
      s.end();  // read only after the step ended on the call
    } else {
      s.send(test::text_update("From a new run."));
      s.end();
    }
  };
  OrderedJson messages = {user("go")};
  auto first = run(send(messages));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(parked_->size(), 1u);
  messages.push_back(asks({"c1"}));
  messages.push_back(result("c1", "out"));
  auto second = run(send(messages));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["choices"][0]["message"]["content"], "From a new run.");
  EXPECT_EQ(run_streams(), 2u);
  EXPECT_EQ(parked_->size(), 0u);
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Cursor parked run had ended; starting a new run"), lines.end());
}

TEST_F(CursorTurns, RepliesAreShapedFromTheStepsTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool end = true;
    std::string content;
    std::string finish = "stop";
    std::optional<std::string> error;
    std::size_t parked = 0;
  };
  const std::vector<Case> cases = {
      {"own step between two texts", {test::text_update("A"), test::prompt_request(1, 2), test::text_update("B")}, true,
       "A\n\nB"},
      {"own step then a tool call", {test::text_update("A"), test::prompt_request(1, 9), test::text_update("B"),
                                     test::expected_update(1), test::tool_call_request(2, "e", "c", "list")},
       false, "B", "tool_calls", std::nullopt, 1},
      {"refused after text", {test::text_update("noise"), test::exec_request(1, 12, ""), test::text_update("real")}, true,
       "real"},
      {"one sentence twice", {test::text_update("Hello there."), test::text_update("Hello there.")}, true, "Hello there."},
      {"twice with a blank line", {test::text_update("Hello there.\n\nHello there.")}, true, "Hello there."},
      {"five characters", {test::text_update("abcab")}, true, "abcab"},
      {"a call in a finished stream is not parked",
       {test::tool_call_request(1, "e", "c", "list")}, true, "", "tool_calls"},
      {"nothing but usage", {test::usage_update(1, 2)}, true, "", "", "Cursor returned no content."},
      {"nothing at all", {}, true, "", "", "Cursor ended the stream before the turn finished."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parked_ = std::make_unique<ParkedCursorRuns>();
    script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
      if (test::client_member(a.message).first != 1) return;
      for (const auto& m : c.messages) s.send(m);
      if (c.end) s.end();
    };
    auto reply = run(send({user(c.name)}));
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["choices"][0]["message"]["content"], c.content);
    EXPECT_EQ((*reply)["choices"][0]["finish_reason"], c.finish);
    EXPECT_EQ(parked_->size(), c.parked);
  }
  bool logged = false;
  for (const auto& line : log()) logged = logged || line == "cursor: ran its own step (interaction 2)";
  EXPECT_TRUE(logged);
}

TEST(CursorPendingResults, ReadFromTheTailOfTheRequest) {
  struct Case {
    const char* name;
    OrderedJson messages;
    std::optional<std::map<std::string, std::string>> results;
    std::vector<std::string> user_texts;
  };
  const std::vector<Case> cases = {
      {"results then two user texts",
       {user("go"), asks({"a", "b"}), result("a", "A"), result("b", "B"), user("one"), user(" "), user("two")},
       std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}},
       {"one", "two"}},
      {"a repeated id keeps the later result", {asks({"a"}), result("a", "old"), result("a", "new")},
       std::map<std::string, std::string>{{"a", "new"}}, {}},
      {"ids are sanitised", {asks({"x y"}), result("x y", "r")}, std::map<std::string, std::string>{{"x_y", "r"}}, {}},
      {"no assistant before the results", {user("go"), result("a", "A")}, std::nullopt, {}},
      {"only results", {result("a", "A")}, std::nullopt, {}},
      {"no results", {asks({"a"}), user("go")}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cursor_pending_results(OrderedJson{{"messages", c.messages}});
    ASSERT_EQ(got.has_value(), c.results.has_value());
    if (!got) continue;
    EXPECT_EQ(got->results, *c.results);
    EXPECT_EQ(got->user_texts, c.user_texts);
  }
  EXPECT_FALSE(cursor_pending_results(OrderedJson{{"messages", "no"}}));
}

TEST(CursorParkedRuns, IdsStartAtOneAndOnlyExactMatchesAreTaken) {
  ParkedCursorRuns parked;
  CursorRun a;
  a.model_id = "m";
  a.pending = {{"", "x", 1}, {"", "y", 2}};
  EXPECT_EQ(parked.park(std::move(a)), 1u);
  EXPECT_EQ(parked.park(CursorRun{}), 2u);
  CursorPendingResults results;
  results.results = {{"x", ""}};
  EXPECT_FALSE(parked.find("m", results));
  results.results = {{"x", ""}, {"y", ""}};
  EXPECT_FALSE(parked.find("M", results));
  auto found = parked.find("m", results);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pending.size(), 2u);
  EXPECT_EQ(parked.size(), 1u);
  EXPECT_TRUE(parked.take(2));
  EXPECT_FALSE(parked.take(2));
}

}  // namespace
}  // namespace qv::cursor
