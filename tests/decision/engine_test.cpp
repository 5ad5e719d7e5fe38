// The decision call: the reply rules, the yes/no form of "respan/" models, and whole
// batches against loopback decision servers speaking the endpoint's JSON.
#include <atomic>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/decision/decision_stats.h"
#include "app/decision/engine.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"
#include "tests/decision/decision_harness.h"
#include "tests/support/temp_dir.h"

namespace qv::decision {
namespace {

using test::FakeProvider;
using test::FakeReply;

// The exact text and member order of these questions reappear in the request bodies and converted
// forms compared below, so a change here breaks those expectations.
OrderedJson yes_no() { return j(R"({"type":"noul","instructions":"Is it?"})"); }
OrderedJson choice_ab() { return j(R"({"type":"choice","instructions":"Which?","criteria":{"a":"A","b":"B"}})"); }
OrderedJson score3() { return j(R"({"type":"score","instructions":"How much?","criteria":["low","mid","high"]})"); }

TEST(DecisionReply, EachAnswerIsCheckedAgainstItsQuestionAndFloor) {
  OrderedJson questions = OrderedJson::object();
  questions["q"] = yes_no();
  questions["c"] = choice_ab();
  questions["s"] = score3();
  struct Case {
    const char* what;
    const char* purpose;
    const char* key;
    const char* answer;
    bool accepted;
  };
  // The pairs of near values bracket the tolerances. Probabilities adding up to 0.9995 pass and
  // 0.9985 do not; a choice outranked by 0.0000005 passes and one by 0.002 does not. A score must
  // match the mean its probabilities give: 0 x 0.1 + 1 x 0.8 + 2 x 0.1 = 1.0, so a score of 2 is
  // refused.
  const Case cases[] = {
      {"yes 0.9", "tools", "q", R"({"type":"noul","noul":0.9})", true},
      {"0.5 under 0.6", "tools", "q", R"({"type":"noul","noul":0.5})", false},
      {"0.35 under 0.6 reads as no", "tools", "q", R"({"type":"noul","noul":0.35})", true},
      {"0.35 under 0.7", "companions", "q", R"({"type":"noul","noul":0.35})", false},
      {"0.75 under 0.8", "priority", "q", R"({"type":"noul","noul":0.75})", false},
      {"0.85 under 0.8", "routing", "q", R"({"type":"noul","noul":0.85})", true},
      {"yes/no above 1", "tools", "q", R"({"type":"noul","noul":1.2})", false},
      {"wrong type", "tools", "q", R"({"type":"choice","noul":0.9})", false},
      {"extra member", "tools", "q", R"({"type":"noul","noul":0.9,"why":"x"})", false},
      {"missing noul", "tools", "q", R"({"type":"noul"})", false},
      {"choice", "tools", "c", R"({"type":"choice","choice":"a","probabilities":{"a":0.7,"b":0.3},"confidence":0.7})",
       true},
      {"sum 0.9985", "tools", "c",
       R"({"type":"choice","choice":"a","probabilities":{"a":0.7,"b":0.2985},"confidence":0.7})", false},
      {"sum 0.9995", "tools", "c",
       R"({"type":"choice","choice":"a","probabilities":{"a":0.7,"b":0.2995},"confidence":0.7})", true},
      {"outranked by less than 0.000001", "tools", "c",
       R"({"type":"choice","choice":"a","probabilities":{"a":0.5,"b":0.5000005},"confidence":0.9})", true},
      {"outranked by 0.002", "tools", "c",
       R"({"type":"choice","choice":"a","probabilities":{"a":0.499,"b":0.501},"confidence":0.9})", false},
      {"choice not an option", "tools", "c",
       R"({"type":"choice","choice":"z","probabilities":{"a":0.7,"b":0.3},"confidence":0.7})", false},
      {"a probability missing", "tools", "c", R"({"type":"choice","choice":"a","probabilities":{"a":1},"confidence":0.9})",
       false},
      {"confidence under 0.7", "companions", "c",
       R"({"type":"choice","choice":"a","probabilities":{"a":0.7,"b":0.3},"confidence":0.65})", false},
      {"no confidence", "tools", "c", R"({"type":"choice","choice":"a","probabilities":{"a":0.7,"b":0.3}})", false},
      {"score 1.0", "tools", "s",
       R"({"type":"score","score":1.0,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":0.1,"1":0.8,"2":0.1},"confidence":0.8})",
       true},
      {"score 2 off the expected 1", "tools", "s",
       R"({"type":"score","score":2,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":0.1,"1":0.8,"2":0.1},"confidence":0.8})",
       false},
      {"legend label differs", "tools", "s",
       R"({"type":"score","score":1.0,"legend":{"0":"low","1":"MID","2":"high"},"probabilities":{"0":0.1,"1":0.8,"2":0.1},"confidence":0.8})",
       false},
      {"legend short", "tools", "s",
       R"({"type":"score","score":1.0,"legend":{"0":"low","1":"mid"},"probabilities":{"0":0.1,"1":0.8,"2":0.1},"confidence":0.8})",
       false},
  };
  // Each reply answers one of the three questions. The accepted cases still expect nothing set
  // aside, so a question left without an answer does not count as a refused one.
  for (const auto& c : cases) {
    OrderedJson reply = OrderedJson::object();
    reply["model"] = "m-1";
    reply["answers"] = OrderedJson::object();
    reply["answers"][c.key] = j(c.answer);
    // The callback maps a question key to its purpose, which is how one reply can hold answers
    // judged by different floors.
    auto checked = check_decision_reply(reply, questions, [&](std::string_view) { return std::string(c.purpose); });
    EXPECT_EQ(checked.reply.has_value(), c.accepted) << c.what;
    EXPECT_EQ(checked.set_aside.empty(), c.accepted) << c.what;
  }
}

TEST(DecisionReply, AMalformedReplySetsEveryAnswerAside) {
  OrderedJson questions = OrderedJson::object();
  questions["q"] = yes_no();
  // This answer passes on its own, so a refusal in the cases below comes from what surrounds it.
  const char* good = R"({"type":"noul","noul":0.9})";
  struct Case {
    const char* what;
    std::string reply;
    bool accepted;
  };
  // One unknown key spoils the whole reply, including the good answer beside it. A reply inside a
  // data member is unwrapped first and then held to the same rules.
  const Case cases[] = {
      {"plain", std::string(R"({"model":"m","answers":{"q":)") + good + "}}", true},
      {"wrapped in data", std::string(R"({"data":{"model":"m","answers":{"q":)") + good + "}}}", true},
      {"a key not asked", std::string(R"({"model":"m","answers":{"q":)") + good + R"(,"x":)" + good + "}}", false},
      {"no model", std::string(R"({"answers":{"q":)") + good + "}}", false},
      {"model with a space", std::string(R"({"model":"m 1","answers":{"q":)") + good + "}}", false},
      {"answers not an object", R"({"model":"m","answers":[]})", false},
  };
  for (const auto& c : cases) {
    auto checked = check_decision_reply(j(c.reply), questions, [](std::string_view) { return std::string("tools"); });
    EXPECT_EQ(checked.reply.has_value(), c.accepted) << c.what;
  }
}

TEST(DecisionRequest, BoundsOfQuestionsAndState) {
  auto one = [](OrderedJson q, std::string key = "k") {
    OrderedJson out = OrderedJson::object();
    out[key] = std::move(q);
    return out;
  };
  // Forty plain questions break the limit on their number, while the next set has just three
  // questions and breaks the limit on weight, so the two limits are tested apart.
  OrderedJson forty = OrderedJson::object();
  for (int i = 0; i < 40; ++i) forty["k" + std::to_string(i)] = yes_no();
  OrderedJson heavy = OrderedJson::object();  // 3 x 50 options: weight 150
  for (int i = 0; i < 3; ++i) {
    OrderedJson q = choice_ab();
    // The two options already there plus 48 more make the 50 of each question.
    for (int o = 0; o < 48; ++o) q["criteria"]["o" + std::to_string(o)] = "x";
    heavy["c" + std::to_string(i)] = std::move(q);
  }
  OrderedJson one_option = choice_ab();
  one_option["criteria"].erase("b");
  // Three labels plus eight more give eleven.
  OrderedJson eleven = score3();
  for (int i = 0; i < 8; ++i) eleven["criteria"].push_back("l");
  // With this member the question has three in total, type, instructions and why, the same number
  // as a valid choice. It is the unknown name that gets it refused, not the count.
  OrderedJson fourth = yes_no();
  fourth["why"] = "x";
  OrderedJson blank = yes_no();
  blank["instructions"] = " \n\t ";
  // These are spaces outside ASCII, so a blank check that looks for ASCII white space alone would
  // take the text as filled.
  OrderedJson wide_blank = yes_no();
  wide_blank["instructions"] = "\u00a0\u2003\u3000";
  // This and the next text sit on either side of the limit: 8,193 bytes are refused and 8,192 are
  // allowed.
  OrderedJson long_text = yes_no();
  long_text["instructions"] = std::string(8193, 'a');
  OrderedJson long_ok = yes_no();
  long_ok["instructions"] = std::string(8192, 'a');
  struct Case {
    const char* what;
    OrderedJson questions;
    OrderedJson state;
    bool within;
  };
  const Case cases[] = {
      {"one yes/no", one(yes_no()), j(R"({"a":1})"), true},
      {"8,192 bytes of instructions", one(long_ok), j("\"s\""), true},
      {"40 questions", forty, j("{}"), false},
      {"weight over 128", heavy, j("{}"), false},
      {"a choice of one option", one(one_option), j("{}"), false},
      {"a key of 201 bytes", one(yes_no(), std::string(201, 'k')), j("{}"), false},
      {"a key with a space", one(yes_no(), "a b"), j("{}"), false},
      {"blank instructions", one(blank), j("{}"), false},
      {"instructions of no-break and wide spaces", one(wide_blank), j("{}"), false},
      {"8,193 bytes of instructions", one(long_text), j("{}"), false},
      {"a score of 11 labels", one(eleven), j("{}"), false},
      {"a fourth member", one(fourth), j("{}"), false},
      {"a number as state", one(yes_no()), j("3"), false},
      {"no questions", OrderedJson::object(), j("{}"), false},
  };
  // The state is judged along with the questions: an object or a string passes, a bare number does
  // not.
  for (const auto& c : cases) EXPECT_EQ(questions_within_bounds(c.questions, c.state), c.within) << c.what;
}

TEST(RespanForm, ChoicesBecomeOneYesNoPerOption) {
  OrderedJson questions = OrderedJson::object();
  // The option named none gets no question of its own in the converted form. It stands for every
  // other option being turned down, and returns with probability 0 when the answer is rebuilt.
  questions["q"] = j(R"({"type":"choice","instructions":"Which?","criteria":{"a":"Alpha","b":"Beta","none":"None"}})");
  questions["y"] = yes_no();
  auto converted = respan_yes_no_questions(questions);
  ASSERT_TRUE(converted);
  // Compared as text, so the order of keys counts too. A converted key joins the question's key
  // and the option's key with two underscores, while the option's label goes into the wording. The
  // plain yes/no question keeps its key and gains true and false criteria.
  EXPECT_EQ(converted->dump(),
            R"({"q__a":{"type":"noul","instructions":"Which?\n\nDoes this option describe it: Alpha","criteria":{"true":"Yes: Alpha","false":"No: another option fits better, or this one does not apply"}},)"
            R"("q__b":{"type":"noul","instructions":"Which?\n\nDoes this option describe it: Beta","criteria":{"true":"Yes: Beta","false":"No: another option fits better, or this one does not apply"}},)"
            R"("y":{"type":"noul","instructions":"Is it?","criteria":{"true":"Yes","false":"No"}}})");
  // An object state becomes a string of JSON indented by two spaces; a string state passes through
  // without quotes.
  EXPECT_EQ(respan_state(j(R"({"a":1})")).get<std::string>(), "{\n  \"a\": 1\n}");
  EXPECT_EQ(respan_state(j("\"text\"")).get<std::string>(), "text");

  // Each of these choices has two options and so turns into two yes/no questions: 16 choices make
  // 32, which still fits, and 17 make 34, which is over the limit of 32.
  auto many = [](int n) {
    OrderedJson q = OrderedJson::object();
    for (int i = 0; i < n; ++i) q["c" + std::to_string(i)] = choice_ab();
    return q;
  };
  EXPECT_TRUE(respan_yes_no_questions(many(16)));
  EXPECT_FALSE(respan_yes_no_questions(many(17)));
  // A score has no yes/no form, so its presence fails the whole conversion and not just that
  // question.
  OrderedJson with_score = OrderedJson::object();
  with_score["s"] = score3();
  EXPECT_FALSE(respan_yes_no_questions(with_score));

  struct Rebuild {
    const char* what;
    const char* answers;
    const char* expected;  // empty: the rebuild fails
  };
  // Probabilities are the yes values divided by their sum: 0.9 / 1.5 = 0.6 and 0.6 / 1.5 = 0.4.
  // The confidence is the winner's own yes value, 0.9, and not its share. With 0.7 twice the
  // shares are 0.5 each and the option listed first wins. An option without an answer makes the
  // rebuild fail, since the shares could not be worked out.
  const Rebuild rebuilds[] = {
      {"0.9 and 0.6", R"({"q__a":{"type":"noul","noul":0.9},"q__b":{"type":"noul","noul":0.6},"y":{"type":"noul","noul":0.2}})",
       R"({"model":"respan/span-01","answers":{"q":{"type":"choice","choice":"a","probabilities":{"a":0.6,"b":0.4,"none":0.0},"confidence":0.9},"y":{"type":"noul","noul":0.2}}})"},
      {"ties go to the first", R"({"q__a":{"type":"noul","noul":0.7},"q__b":{"type":"noul","noul":0.7},"y":{"type":"noul","noul":0.2}})",
       R"({"model":"respan/span-01","answers":{"q":{"type":"choice","choice":"a","probabilities":{"a":0.5,"b":0.5,"none":0.0},"confidence":0.7},"y":{"type":"noul","noul":0.2}}})"},
      {"one option missing", R"({"q__a":{"type":"noul","noul":0.7},"y":{"type":"noul","noul":0.2}})", ""},
  };
  for (const auto& r : rebuilds) {
    auto reply = j(std::string(R"({"model":"respan/span-01","answers":)") + r.answers + "}");
    // Takes the questions as first asked, not the converted ones, because they hold the options
    // and their order.
    auto rebuilt = respan_rebuild_reply(reply, questions);
    if (*r.expected == '\0') {
      EXPECT_FALSE(rebuilt) << r.what;
      continue;
    }
    // Stops the test here on failure, as the lines below dereference the result.
    ASSERT_TRUE(rebuilt) << r.what;
    // Compared as values: the division leaves no exact decimal text.
    auto expected = j(r.expected);
    EXPECT_EQ((*rebuilt)["answers"]["q"]["choice"], expected["answers"]["q"]["choice"]) << r.what;
    EXPECT_NEAR((*rebuilt)["answers"]["q"]["probabilities"]["a"].get<double>(),
                expected["answers"]["q"]["probabilities"]["a"].get<double>(), 1e-9)
        << r.what;
    // Exact equality works here because the confidence is carried over without a division.
    EXPECT_EQ((*rebuilt)["answers"]["q"]["confidence"], expected["answers"]["q"]["confidence"]) << r.what;
    EXPECT_EQ((*rebuilt)["answers"]["y"], expected["answers"]["y"]) << r.what;
  }
}

TEST(DecisionReaders, ChoiceAndYesNo) {
  // The options none and needs_context are real answers that mean no choice was made, so the
  // reader returns nothing for them. A yes/no value of exactly 0.5 reads as yes. Reading a choice
  // as a yes/no, or reading from an item without a result, also gives nothing, so callers need no
  // check beforehand.
  ItemResult r = j(R"({"model":"m","answers":{"c":{"choice":"a"},"n":{"choice":"none"},"x":{"choice":"needs_context"},"y":{"noul":0.5},"z":{"noul":0.3}}})");
  EXPECT_EQ(decision_choice_of(r, "c"), "a");
  EXPECT_EQ(decision_choice_of(r, "n"), std::nullopt);
  EXPECT_EQ(decision_choice_of(r, "x"), std::nullopt);
  EXPECT_EQ(decision_choice_of(std::nullopt, "c"), std::nullopt);
  EXPECT_EQ(decision_answer_of(r, "y"), true);
  EXPECT_EQ(decision_answer_of(r, "z"), false);
  EXPECT_EQ(decision_answer_of(r, "c"), std::nullopt);
}

// ---- batches on loopback servers ----



TEST(DecisionBatch, ItemsSharingARouteGoInOneRequest) {
  // Two purposes share one route and a third has none, so one batch covers an accepted answer, a
  // refused one and an item that is left out.
  Harness h;
  h.route("skills", "openrouter::morph/reflex");
  h.route("tools", "openrouter::morph/reflex");
  // Just one reply is queued, and it answers both questions, since the two items are expected to
  // travel together.
  h.openrouter.enqueue(answer(
      R"({"model":"morph/reflex","answers":{"a":{"type":"noul","noul":0.9},"b":{"type":"noul","noul":0.55}}})"));
  TurnDecisions turn;
  std::vector<DecisionItem> items = {item("skills", "a", yes_no()), item("tools", "b", yes_no()),
                                     item("priority", "c", yes_no())};
  auto results = h.ask(items, j(R"({"request":"hi"})"), &turn);

  ASSERT_EQ(h.openrouter.request_count(), 1u);
  const auto sent = h.openrouter.requests()[0];
  EXPECT_EQ(sent.path(), "/api/alpha/decisions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-or");
  // The questions of both items are merged into one object in the order of the items. The question
  // without a route does not appear.
  EXPECT_EQ(sent.body,
            R"({"model":"morph/reflex","state":{"request":"hi"},"questions":{"a":{"type":"noul","instructions":"Is it?"},"b":{"type":"noul","instructions":"Is it?"}}})");
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  // The shared reply is split again: an item gets back the answers to its own questions under the
  // common model name.
  EXPECT_EQ(results[0]->dump(), R"({"model":"morph/reflex","answers":{"a":{"type":"noul","noul":0.9}}})");
  EXPECT_FALSE(results[1]);  // 0.55 under the floor 0.6
  EXPECT_FALSE(results[2]);  // no route: nothing sent, counted or noted
  auto totals = h.totals();
  EXPECT_EQ(totals["skills"].answered, 1u);
  EXPECT_EQ(totals["tools"].set_aside, 1u);
  EXPECT_EQ(totals["skills"].waited, 1u);
  EXPECT_EQ(totals.count("priority"), 0u);
  // The turn's notes have one entry for each routed item, even though a single request served
  // both, and a refused answer is noted as not answered.
  auto records = turn.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dump(), R"({"purpose":"skills","model":"morph/reflex","answered":true})");
  EXPECT_EQ(records[1].dump(), R"({"purpose":"tools","model":"morph/reflex","answered":false})");
  auto log = h.log();
  ASSERT_EQ(log.size(), 1u);
  // The line names the purposes of the whole request but quotes just the answer that was refused.
  EXPECT_EQ(log[0], R"(decision: skills+tools answer set aside (low confidence or malformed): {"b":{"type":"noul","noul":0.55}})");
  // The table reached the file.
  auto file = read_file_limited(decision_stats_path(), kDecisionStatsFileLimit);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"skills\":{\"answered\":1"), std::string::npos);
}

// The file is synced on every count: an answer does not wait for that. With the table's lock
// held elsewhere the answer still comes, and its count follows once the lock is free.
TEST(DecisionBatch, TheAnswerDoesNotWaitForItsCountToReachTheFile) {
  Harness h;
  // With a runtime set, the count is written by a task of its own and can arrive after the answer.
  // The tests that leave it unset read the totals straight after asking.
  h.engine.runtime = &h.rt;
  h.route("skills", "openrouter::morph/reflex");
  h.openrouter.enqueue(answer(R"({"model":"morph/reflex","answers":{"a":{"type":"noul","noul":0.9}}})"));
  std::vector<DecisionItem> items = {item("skills", "a", yes_no())};
  std::future<std::vector<ItemResult>> asked;
  {
    // Keeps the count from being recorded for as long as this block lasts. It must be released
    // before the wait for running tasks below, or the counting task could not finish.
    qv::MutexLock held(h.stats.mu);
    // Spawned by hand because the harness's own call waits without a limit: if the answer did
    // depend on the table, the test would hang with the lock held instead of failing.
    asked = asio::co_spawn(h.rt.executor(), ask_decision_batch(h.engine, std::move(items), j(R"({"request":"hi"})")),
                           asio::use_future);
    // The limit is generous: it only proves the answer is not held behind the table.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  auto results = asked.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  // The totals are read once the runtime has no tasks left, because the count may still be under
  // way when the answer arrives.
  EXPECT_TRUE(test::eventually([&] { return h.rt.running_tasks() == 0; }));
  EXPECT_EQ(h.totals()["skills"].answered, 1u);
  auto file = read_file_limited(decision_stats_path(), kDecisionStatsFileLimit);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"skills\":{\"answered\":1"), std::string::npos);
}

// A statistics file the disk will not take keeps the count in the table, and the log says why.
TEST(DecisionStatsFile, AWriteTheDiskRefusesIsLogged) {
  test::TempAppDirs dirs;
  // A directory at the file's own path makes the save fail whatever rights the user running the
  // test has.
  std::filesystem::create_directories(decision_stats_path());  // a folder where the file goes
  DecisionStats stats;
  record_decision_outcome(stats, "skills", Outcome::answered, 5);
  // The failed save neither loses the count nor reaches the caller as an error.
  EXPECT_EQ(decision_stats_totals(stats)["skills"].answered, 1u);
  EXPECT_NE(dirs.log_text().find("decision: the statistics could not be saved: "), std::string::npos)
      << dirs.log_text();
}

TEST(DecisionBatch, RoutesAreAskedAtTheSameTime) {
  Harness h;
  h.route("skills", "openrouter::morph/reflex");
  h.route("tools", "typesafe::jev-latest");
  // Each server holds its answer until the other has its request: asked one after the
  // other, the first would wait past its time limit.
  std::mutex m;
  std::condition_variable cv;
  // Guarded by the mutex above, as the two servers' handlers may run on different threads.
  int arrived = 0;
  auto hold = [&](std::string body) {
    // The body is captured by value because the parameter is gone once the outer lambda returns;
    // the mutex, condition and counter are shared by reference so that both handlers meet on the
    // same ones.
    return [&, body](const test::RecordedRequest&) {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // The second request to arrive finds the count at 2 and goes straight on, having already
      // woken the first. The time limit lets a handler end even when the other request does not
      // come.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
      return answer(body);
    };
  };
  h.openrouter.set_handler(hold(R"({"model":"morph/reflex","answers":{"a":{"type":"noul","noul":0.9}}})"));
  h.typesafe.set_handler(hold(R"({"model":"jev-latest","answers":{"b":{"type":"noul","noul":0.1}}})"));
  auto results = h.ask({item("skills", "a", yes_no()), item("tools", "b", yes_no())}, j("\"s\""));
  // Results stand in the order of the items, whichever server replies first.
  ASSERT_TRUE(results[0]);
  ASSERT_TRUE(results[1]);
  // 0.1 is a no held with 0.9 confidence, so it clears the floor and is not set aside.
  EXPECT_EQ(decision_answer_of(results[1], "b"), false);
  EXPECT_EQ(h.typesafe.requests()[0].path(), "/v1/systemone");
  EXPECT_EQ(h.typesafe.requests()[0].header("authorization"), "Bearer sk-ts");
}

TEST(DecisionBatch, OutcomesOfOneRoute) {
  const std::string good = R"({"model":"morph/reflex","answers":{"a":{"type":"noul","noul":0.9}}})";
  FakeReply late = answer(good);
  // Four seconds before the first byte is longer than the engine waits, so this case ends as a
  // timeout although the reply itself is good.
  late.stall_before_head = std::chrono::seconds(4);
  // Well-formed JSON with status 200, refused for its size alone: it is counted as failed, not as
  // set aside.
  FakeReply big = answer(R"({"model":"morph/reflex","pad":")" + std::string(70'000, 'x') + R"("})");
  FakeReply refused = FakeProvider::json(500, std::string(2000, 'e'));
  struct Case {
    const char* what;
    std::optional<FakeReply> reply;
    bool drop_key;  // the key is removed while the request is out
    bool change_settings;
    bool answered;
    // A pointer to a member, so that each case can name the tally it expects to reach 1.
    std::uint64_t Tally::*counter;
    std::string log_start;  // empty: no line
  };
  // Set aside is kept for a reply that came but may not be used; failed covers bad statuses,
  // unreadable bodies and a missing key. Three of the unsuccessful cases expect no log line at
  // all.
  std::vector<Case> cases = {
      {"answered", answer(good), false, false, true, &Tally::answered, ""},
      {"wrapped in data", answer(R"({"data":)" + good + "}"), false, false, true, &Tally::answered, ""},
      {"late", late, false, false, false, &Tally::timeout, "decision: skills no answer within "},
      {"oversized", big, false, false, false, &Tally::failed, "decision: skills provider answered 200 OK"},
      {"status 500", refused, false, false, false, &Tally::failed,
       "decision: skills provider answered 500 Internal Server Error: " + std::string(500, 'e')},
      {"status 410", FakeProvider::json(410, "gone"), false, false, false, &Tally::failed,
       "decision: skills provider answered 410 Gone: gone"},
      {"not JSON", answer("{nope"), false, false, false, &Tally::failed, ""},
      {"key removed meanwhile", answer(good), true, false, false, &Tally::failed, ""},
      {"settings changed meanwhile", answer(good), false, true, false, &Tally::set_aside, ""},
  };
  // A new harness for each case gives it empty tallies, an empty log and its own reply queue, so
  // the exact counts of 1 hold.
  for (auto& c : cases) {
    Harness h;
    h.route("skills", "openrouter::morph/reflex");
    h.openrouter.enqueue(*c.reply);
    int reads = 0;
    if (c.drop_key || c.change_settings) {
      h.on_key_read = [&h, &reads, &c] {
        // The engine reads the key before sending and again once the reply is in. The first read
        // passes untouched and the second makes the change, so the request goes out under the old
        // state and its reply is judged under the new one.
        if (++reads < 2) return;
        std::lock_guard lock(h.mu);
        if (c.drop_key) h.keys.erase("provider-openrouter");
        // The new route belongs to a purpose this batch does not ask about. That is still enough
        // to have the answer set aside.
        if (c.change_settings) h.decisions.routes["tools"] = "typesafe::jev-latest";
      };
    }
    auto results = h.ask({item("skills", "a", yes_no())}, j("{}"));
    EXPECT_EQ(results[0].has_value(), c.answered) << c.what;
    auto totals = h.totals();
    EXPECT_EQ(totals["skills"].*c.counter, 1u) << c.what;
    auto log = h.log();
    if (c.log_start.empty()) {
      EXPECT_TRUE(log.empty()) << c.what << ": " << (log.empty() ? "" : log[0]);
    } else {
      ASSERT_EQ(log.size(), 1u) << c.what;
      // Compared by its start, because the timeout line goes on with a duration and others may go
      // on with the reply's text.
      EXPECT_EQ(log[0].substr(0, c.log_start.size()), c.log_start) << c.what;
      // The refused body has 2,000 characters and the expected line has 500 of them. Comparing the
      // whole line shows that the text is cut there with nothing added.
      if (c.log_start.find("500") != std::string::npos) {
        EXPECT_EQ(log[0], c.log_start) << c.what;
      }
    }
  }
}

// A steady clock that moves on 250 ms at each reading.
class TickingTime final : public TimeSource {
 public:
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override {
    // The first reading gives 5,250 ms, the next 5,500, so a measured span tells how many readings
    // lie between its ends.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks_ += 250));
  }
  // Sleeping stays on the real clock, so time limits built on it are not shortened by the ticks.
  Task<void> sleep(std::chrono::nanoseconds d) const override { co_await system_time().sleep(d); }
  void wait(std::chrono::nanoseconds d) const override { system_time().wait(d); }

 private:
  // Mutable because reading the clock is const yet moves it on; atomic because runtime threads may
  // read it at the same time.
  mutable std::atomic<std::int64_t> ticks_{5'000};
};

TEST(DecisionBatch, WaitsComeFromTheInjectedClock) {
  Harness h;
  h.route("skills", "openrouter::morph/reflex");
  TickingTime ticks;
  h.engine.time = &ticks;
  h.openrouter.enqueue(answer(R"({"model":"morph/reflex","answers":{"a":{"type":"noul","noul":0.9}}})"));
  h.ask({item("skills", "a", yes_no())}, j("{}"));
  // One step of 250 means the wait was taken from two readings in a row. Another reading of this
  // clock between them would make it 500, so adding one to the engine's path changes this number.
  EXPECT_EQ(h.totals()["skills"].wait_ms, 250u);
}

TEST(DecisionBatch, NotSentBeyondTheBounds) {
  Harness h;
  h.route("skills", "openrouter::morph/reflex");
  h.route("tools", "openrouter::morph/reflex");
  h.route("priority", "openrouter::respan/span-01");
  DecisionItem a{"skills", OrderedJson::object()};
  DecisionItem b{"tools", OrderedJson::object()};
  // Twenty questions for each of two purposes on the same route merge into one request of forty,
  // the number the bounds test refuses.
  for (int i = 0; i < 20; ++i) {
    a.questions["a" + std::to_string(i)] = yes_no();
    b.questions["b" + std::to_string(i)] = yes_no();
  }
  // This one fails for a different reason: its route leads to a respan model, and a score cannot
  // be turned into yes/no questions.
  DecisionItem s = item("priority", "s", score3());
  auto results = h.ask({a, b, s}, j("{}"));
  EXPECT_FALSE(results[0] || results[1] || results[2]);
  EXPECT_EQ(h.openrouter.request_count(), 0u);
  auto totals = h.totals();
  // The refusal concerns the merged request, but each purpose in it gets its own count.
  EXPECT_EQ(totals["skills"].not_sent, 1u);
  EXPECT_EQ(totals["tools"].not_sent, 1u);
  EXPECT_EQ(totals["priority"].not_sent, 1u);
  auto log = h.log();
  // Two lines for three items, because a line is written per request and the first two items share
  // one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "decision: skills+tools not sent: the question or state is outside the request bounds");
  EXPECT_EQ(log[1], "decision: priority not sent: Respan models answer at most 32 yes/no questions");
}

TEST(DecisionBatch, RespanModelsGetTheYesNoFormAndAnswerAsChoices) {
  Harness h;
  h.route("routing", "openrouter::respan/span-01");
  h.openrouter.enqueue(answer(
      R"({"model":"respan/span-01","answers":{"route__a":{"type":"noul","noul":0.95},"route__b":{"type":"noul","noul":0.05}}})"));
  // The yes values 0.95 and 0.05 add up to 1, so option a keeps a share of 0.95 and a confidence
  // of 0.95, above the 0.8 floor of routing. The caller reads an ordinary choice and does not see
  // the converted keys.
  auto results = h.ask({item("routing", "route", choice_ab())}, j(R"({"x":1})"));
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(decision_choice_of(results[0], "route"), "a");
  auto sent = j(h.openrouter.requests()[0].body);
  // The state goes out as a string holding indented JSON, not as an object.
  EXPECT_EQ(sent["state"], "{\n  \"x\": 1\n}");
  EXPECT_TRUE(sent["questions"].contains("route__a"));
}

TEST(DecisionBatch, NoKeyOrDecisionsOffSendNothing) {
  {
    Harness h;
    h.route("skills", "openrouter::morph/reflex");
    // A missing key counts as a failure for the purpose but leaves no line in the log.
    h.keys.clear();
    auto results = h.ask({item("skills", "a", yes_no())}, j("{}"));
    EXPECT_FALSE(results[0]);
    EXPECT_EQ(h.totals()["skills"].failed, 1u);
    EXPECT_TRUE(h.log().empty());
  }
  {
    Harness h;
    h.route("skills", "openrouter::morph/reflex");
    // Written without the lock, as no batch is running yet.
    h.decisions.enabled = false;
    auto results = h.ask({item("skills", "a", yes_no())}, j("{}"));
    EXPECT_FALSE(results[0]);
    // With decisions switched off the item is not even counted, unlike the missing key above,
    // which does leave a tally.
    EXPECT_TRUE(h.totals().empty());
    EXPECT_EQ(h.openrouter.request_count(), 0u);
  }
}

}  // namespace
}  // namespace qv::decision
