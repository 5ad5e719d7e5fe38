// The embedding answer, the system-audio reset and the decision statistics.
#include <thread>
#include <vector>

#include "app/core/files.h"
#include "app/decision/decision_stats.h"
#include "app/speech/system_audio.h"
#include "tests/shell_window_commands/fixture.h"

namespace qv::shell::window_commands::testing {
namespace {

using shared_memory::EmbeddingOutcome;
using shared_memory::EmbeddingVectors;

// With 384 equal values the vector's length is value * sqrt(384), so 0.05103 gives 0.05103 *
// 19.596, very nearly 1. The default vector is therefore of unit length and of the accepted size.
Json vector_of(double value, std::size_t n = 384) { return Json(std::vector<double>(n, value)); }

class Results : public Commands {
 protected:
  // Turns an outcome into text that can be compared: the error itself, or the number of vectors.
  // The one-second limit makes a request nobody answered fail as "(nothing)" and not hang the
  // test.
  std::string outcome_text(std::future<EmbeddingOutcome>& f) {
    if (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return "(nothing)";
    // get() empties the future, so this helper can be used only once for each request.
    auto o = f.get();
    if (auto* e = std::get_if<std::string>(&o)) return *e;
    return "vectors:" + std::to_string(std::get<EmbeddingVectors>(o).size());
  }
};

TEST_F(Results, EmbeddingOutcomes) {
  const Json good = vector_of(0.05103);
  Json nan_one = vector_of(0.05103);
  // Each refused vector breaks one rule. A factor of 1.1 gives a length of 1.1; the vectors of 383
  // and 385 values have lengths of about 1.001 and 0.999, so only their size is wrong; 1e300
  // overflows to infinity when squared. Three good vectors for two texts are refused for their
  // number.
  struct Case {
    std::size_t texts;
    Json vectors;
    std::optional<std::string> error;
    std::string outcome;
  } cases[] = {
      {2, Json::array({good, good}), std::nullopt, "vectors:2"},
      {0, Json::array(), std::nullopt, "vectors:0"},
      {1, Json::array({vector_of(0.05103 * 1.1)}), std::nullopt, "The local semantic model returned invalid vectors."},
      {1, Json::array({vector_of(0.05116, 383)}), std::nullopt, "The local semantic model returned invalid vectors."},
      {1, Json::array({vector_of(0.0509, 385)}), std::nullopt, "The local semantic model returned invalid vectors."},
      {2, Json::array({good, good, good}), std::nullopt, "The local semantic model returned invalid vectors."},
      {1, Json::array({vector_of(1e300)}), std::nullopt, "The local semantic model returned invalid vectors."},
      {1, Json::array({good}), "worker crashed", "The local semantic model could not finish its request."},
      {1, Json::array({good}), "", "The local semantic model could not finish its request."},
  };
  for (const auto& c : cases) {
    auto [id, future] = add_request(c.texts);
    Json args = {{"id", id}, {"vectors", c.vectors}};
    // The key is added only when a case has an error, so an empty error text is told apart from
    // none. Even "" makes the request fail, although its vector is good.
    if (c.error) args["error"] = *c.error;
    ipc::Answer a = call("settings", "shared_memory_embedding_result", args);
    ASSERT_TRUE(a.ok()) << a.error().message;
    // The command succeeds with null whether the vectors are good or bad. The verdict goes to
    // whoever waits on the future, not to the window that delivered the result.
    EXPECT_TRUE(a->is_null());
    EXPECT_EQ(outcome_text(future), c.outcome) << args.dump().substr(0, 80);
  }
}

TEST_F(Results, AnswersAfterConsentWasWithdrawnOrTheGenerationMoved) {
  auto [id, future] = add_request(1);
  // Consent goes away while the request is waiting. The vector that follows is valid, so only the
  // missing consent can explain the outcome.
  set_semantic_consent(false);
  ASSERT_TRUE(call("workspace", "shared_memory_embedding_result", {{"id", id}, {"vectors", {vector_of(0.05103)}}}).ok());
  EXPECT_EQ(outcome_text(future), "Shared-memory semantic consent was revoked.");

  // Consent is given again before the second request, which leaves the moved generation as the
  // only reason for its refusal.
  set_semantic_consent(true);
  auto [old_id, old_future] = add_request(1);
  embeddings->advance_generation();  // as a consent save does first
  ASSERT_TRUE(call("settings", "shared_memory_embedding_result", {{"id", old_id}, {"vectors", {vector_of(0.05103)}}}).ok());
  EXPECT_EQ(outcome_text(old_future), "Shared-memory semantic consent was revoked.");
}

TEST_F(Results, TheSecondAnswerIsANoOp) {
  auto [id, future] = add_request(1);
  Json args = {{"id", id}, {"vectors", {vector_of(0.05103)}}};
  // A refused window must not use up the request: the same id and vectors are accepted from
  // Settings right after.
  EXPECT_EQ(call("island", "shared_memory_embedding_result", args).error().message,
            "Only Settings can manage shared memory.");
  ASSERT_TRUE(call("settings", "shared_memory_embedding_result", args).ok());
  EXPECT_EQ(outcome_text(future), "vectors:1");
  // The request is gone after its first answer. A repeated answer is accepted quietly, and so is
  // one for an id that was never handed out.
  ipc::Answer again = call("settings", "shared_memory_embedding_result", args);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->is_null());
  EXPECT_TRUE(call("settings", "shared_memory_embedding_result", {{"id", "never"}, {"vectors", Json::array()}}).ok());
  // Arguments of the wrong shape are still an error, even for an unknown id: here a text stands
  // where numbers belong, and below the vectors are left out.
  EXPECT_FALSE(call("settings", "shared_memory_embedding_result", {{"id", "x"}, {"vectors", {{"a"}}}}).ok());
  EXPECT_FALSE(call("settings", "shared_memory_embedding_result", {{"id", "x"}}).ok());
}

TEST_F(Results, SystemAudioResetEndsWhateverRuns) {
  EXPECT_EQ(call("workspace", "system_audio_reset").error().message, "Only the island can reset system-audio capture");
  ipc::Answer idle = call("island", "system_audio_reset");
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle->is_null());

  std::atomic<bool> ended{false};
  // The work ends only when its stop flag is set, so a reset that did not signal it would never
  // see it finish.
  system_audio->start("s1", [&](const std::atomic<bool>& stop) -> Result<Json> {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = true;
    return Json("captured");
  });
  EXPECT_EQ(system_audio->running_session(), "s1");
  EXPECT_EQ(call("workspace", "system_audio_reset").error().message, "Only the island can reset system-audio capture");
  // The refused window must leave the capture running.
  EXPECT_EQ(system_audio->running_session(), "s1");
  ASSERT_TRUE(call("island", "system_audio_reset").ok());
  // The flag is read without waiting, so the reset must return only after the worker has finished.
  // This also matters because the worker uses a local of this test by reference.
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(system_audio->running_session().has_value());
}

TEST(SystemAudio, StopEndsOnlyItsOwnSession) {
  speech::SystemAudioCapture capture;
  capture.start("mine", [](const std::atomic<bool>& stop) -> Result<Json> {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json(7);
  });
  // "min" is the beginning of "mine", so a comparison by prefix would stop the wrong session. No
  // value comes back and the capture goes on.
  EXPECT_FALSE(capture.stop("min").has_value());
  EXPECT_EQ(capture.running_session(), "mine");
  auto out = capture.stop("mine");
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(out->value(), 7);

  // The work throws at once, on the worker's side. The exception must become an error result that
  // is kept until stop asks for it, even though the session's work is already over.
  capture.start("boom", [](const std::atomic<bool>&) -> Result<Json> {
    throw std::runtime_error("x");
  });
  auto boom = capture.stop("boom");
  ASSERT_TRUE(boom.has_value());
  EXPECT_EQ(boom->error().message, "System-audio worker panicked during capture");
}

TEST_F(Results, DecisionStatisticsOfTheLastSevenDays) {
  EXPECT_EQ(call("island", "decision_stats").error().message, "Only Settings can read decision results.");
  const std::uint64_t now = now_unix_ms();
  const std::uint64_t day = 86'400'000;
  // Eight consecutive numbers give every field its own value, so two fields swapped in reading or
  // adding would show in the totals.
  auto tally = [](int base) {
    return Json{{"answered", base}, {"setAside", base + 1}, {"timeout", base + 2}, {"failed", base + 3},
                {"notSent", base + 4}, {"local", base + 5}, {"waitMs", base + 6}, {"waited", base + 7}};
  };
  // Today and six days ago are inside the window, the third day is outside. Its extra hour covers
  // a clock change: 168 hours before 23:30 can be 00:30 on the following date, which is only six
  // days back, and one hour less brings it to the seventh.
  Json file = {{decision::local_day(now), {{"tools", tally(1)}, {"reply", tally(100)}}},
               {decision::local_day(now - 6 * day), {{"tools", tally(10)}}},
               {decision::local_day(now - 7 * day - 3'600'000), {{"tools", tally(1000)}, {"old", tally(1)}}}};
  ASSERT_TRUE(write_file_atomic(decision::decision_stats_path(), file.dump()).ok());

  ipc::Answer a = call("workspace", "decision_stats");
  ASSERT_TRUE(a.ok()) << a.error().message;
  // The tools row adds two days, for example 1 + 10 = 11 answered and 8 + 17 = 25 waited. The 1000
  // of the oldest day is absent, and "old", found only on that day, gets no row.
  EXPECT_EQ(a->dump(),
            R"({"reply":{"answered":100,"setAside":101,"timeout":102,"failed":103,"notSent":104,"local":105,"waitMs":106,"waited":107},)"
            R"("tools":{"answered":11,"setAside":13,"timeout":15,"failed":17,"notSent":19,"local":21,"waitMs":23,"waited":25}})");
}

TEST(DecisionStatsFile, ReadingRules) {
  test::TempAppDirs dirs;
  // Spaces around the table and unknown fields are accepted, whatever type the field's value has,
  // and a field that is left out counts as 0.
  auto parsed = decision::parse_decision_stats(R"( {"2026-01-01":{"k":{"answered":3,"extra":"x"}}} )");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["2026-01-01"]["k"].answered, 3u);
  EXPECT_EQ((*parsed)["2026-01-01"]["k"].waited, 0u);
  // Any bad part refuses the whole file: a negative count, a count as text, a field given twice, a
  // kind or a table that is no object, and text cut short.
  for (std::string bad : {R"({"d":{"k":{"answered":-1}}})", R"({"d":{"k":{"answered":"1"}}})",
                          R"({"d":{"k":{"answered":1,"answered":2}}})", R"({"d":{"k":3}})", R"([1])", "{"}) {
    EXPECT_FALSE(decision::parse_decision_stats(bad).has_value()) << bad;
  }
  // A kind given twice is not refused as a field given twice is: the later one replaces the
  // earlier, so failed is 2 and not 3.
  auto later = decision::parse_decision_stats(R"({"d":{"k":{"failed":1},"k":{"failed":2}}})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)["d"]["k"].failed, 2u);
  std::string big = R"({"d":{"k":{"answered":1}}})";
  // Spaces pad the text to exactly the limit, which is still accepted. The one more space below
  // changes nothing in the JSON, so only the size can refuse it.
  big.append(decision::kDecisionStatsFileLimit - big.size(), ' ');
  EXPECT_TRUE(decision::parse_decision_stats(big).has_value());
  big.push_back(' ');
  EXPECT_FALSE(decision::parse_decision_stats(big).has_value());
}

// Every record is in the file by the time it returns, and records made at once from several
// threads each leave a complete file that holds them all.
TEST(DecisionStatsFile, EveryRecordIsInTheFileWhenItReturns) {
  test::TempAppDirs dirs;
  // Reads the count back from disk, not from the DecisionStats object. A file that is missing, too
  // large or unreadable as a table counts as 0, which fails the comparison in the caller.
  auto saved_answers = [] {
    auto text = read_file_limited(decision::decision_stats_path(), decision::kDecisionStatsFileLimit);
    if (!text) return std::uint64_t{0};
    auto table = decision::parse_decision_stats(*text);
    if (!table || table->empty()) return std::uint64_t{0};
    return table->begin()->second["k"].answered;
  };
  decision::DecisionStats stats;
  // The file is read after every single record, so saving that was delayed or gathered into
  // batches would fail at the first step.
  for (std::uint64_t i = 1; i <= 40; ++i) {
    decision::record_decision_outcome(stats, "k", decision::Outcome::answered, 1);
    ASSERT_EQ(saved_answers(), i);
  }
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      // All four threads record into the same object and the same file without a lock of their
      // own, so the ordering has to come from record_decision_outcome.
      for (int i = 0; i < 50; ++i) decision::record_decision_outcome(stats, "k", decision::Outcome::answered, 1);
    });
  for (auto& c : callers) c.join();
  // 40 records from the loop and 4 * 50 from the threads make 240. An older table written over a
  // newer one could leave a smaller number.
  EXPECT_EQ(saved_answers(), 240u);
}

}  // namespace
}  // namespace qv::shell::window_commands::testing
