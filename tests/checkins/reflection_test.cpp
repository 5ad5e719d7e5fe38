// Reflection after room and group runs: the daily ration in a real companions store, the
// reading of the model's answer, the page it proposes into a real wiki in a temporary data
// folder, and the pass end to end with a scripted answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/async/runtime.h"
#include "app/checkins/reflection.h"
#include "app/coding/cli_routing.h"
#include "app/core/paths.h"
#include "app/memory/wiki_store.h"
#include "tests/support/temp_dir.h"

namespace qv::checkins {
namespace {

namespace asio = boost::asio;

// Line n carries the text "line n" and the time n * 1,000, so times rise with the numbers:
// lines_from(1, 16) ends at 16,000 and lines_from(50, 30) runs from 50,000 to 79,000.
std::vector<TranscriptLine> lines_from(int first, int count) {
  std::vector<TranscriptLine> out;
  for (int i = first; i < first + count; ++i) out.push_back({"Ana", "line " + std::to_string(i), i * 1'000});
  return out;
}

TEST(Reflection, AdmitsThreeRunsADayAfterSixteenNewLines) {
  test::TempDir dir;
  auto db = Db::open(dir / "companions.db");
  ASSERT_TRUE(db) << db.error().message;
  struct Case {
    const char* name;
    std::vector<TranscriptLine> lines;
    const char* day;
    bool admitted;
  };
  const Case cases[] = {
      {"fifteen new lines", lines_from(1, 15), "2026-12-15", false},
      {"sixteen new lines", lines_from(1, 16), "2026-12-15", true},
      {"nothing newer than the last run", lines_from(1, 16), "2026-12-15", false},
      {"second run", lines_from(1, 32), "2026-12-15", true},
      {"third run", lines_from(1, 48), "2026-12-15", true},
      {"fourth run of the day", lines_from(1, 64), "2026-12-15", false},
      {"after midnight", lines_from(1, 64), "2026-12-16", true},
      {"old lines do not count again", lines_from(50, 30), "2026-12-16", false},
  };
  for (const Case& c : cases) {
    auto admitted = admit_reflection_run(*db, "room:r1", c.lines, c.day);
    // A refused run is a successful result holding false; an error here means the store itself
    // failed, so the two are checked apart.
    ASSERT_TRUE(admitted) << c.name << ": " << admitted.error().message;
    EXPECT_EQ(*admitted, c.admitted) << c.name;
  }
  // One row per source holds the whole ration. The refused last case left seen_at at 64,000
  // instead of 79,000, and the new day restarted the run count at 1.
  auto st = db->prepare("SELECT seen_at, day, runs FROM reflection_marks WHERE source='room:r1'");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 64'000);
  EXPECT_EQ(st->text(1), "2026-12-16");
  EXPECT_EQ(st->int64(2), 1);
}

TEST(Reflection, AcceptsOnlyQuotedSettledItems) {
  const std::vector<TranscriptLine> lines = {
      {"Ana", "We will ship the beta on Friday, no later.", 1},
      {"Bo", "Agreed: ship the beta on Friday.", 2},
      {"Cy", "The staging server runs out of disk every Monday.", 3},
  };
  // The `by` argument is the model's own claim about the speaker. It is wrong on purpose in the
  // first two items below, to show that it is not relied on.
  auto item = [](const char* kind, const char* text, const char* evidence, const char* by) {
    return Json{{"kind", kind}, {"text", text}, {"evidence", evidence}, {"by", by}};
  };
  // Twelve items go in and six come out. Dropped are the paraphrase, the quote "Friday," for its
  // length, the unknown kind, the blank text, and the decision that differs from the first only in
  // letter case even though its quote is real. Items one, two and "Third" to "Sixth" fill the six
  // places, so "Seventh" falls to the cap although its quote is genuine.
  Json answer = {{"items",
                  {item("decision", "Ship the beta on Friday.", "ship the beta on Friday", "Cy"),
                   item("fact", "Staging fills up weekly.", "\"runs out of disk every Monday\"", "Ana"),
                   item("lesson", "Paraphrase", "the server is often full", "Cy"),
                   item("fact", "Too short", "Friday,", "Ana"),
                   item("opinion", "Not a kind", "We will ship the beta", "Ana"),
                   item("decision", "SHIP THE BETA ON FRIDAY.", "We will ship the beta", "Ana"),
                   item("decision", "   ", "We will ship the beta", "Ana"),
                   item("lesson", "Third", "The staging server", "Cy"), item("lesson", "Fourth", "staging server", "Cy"),
                   item("lesson", "Fifth", "server runs out", "Cy"), item("lesson", "Sixth", "out of disk", "Cy"),
                   item("lesson", "Seventh", "every Monday.", "Cy")}}};
  const auto accepted = accept_reflection_items(answer, lines);
  ASSERT_EQ(accepted.size(), 6u);
  // The first line holding the quote names the author, whoever the model named.
  EXPECT_EQ(accepted[0], (ReflectionItem{"decision", "Ship the beta on Friday.", "ship the beta on Friday", "Ana"}));
  // The model wrapped this quote in quotation marks. They are stripped before the search and stay
  // out of the stored evidence.
  EXPECT_EQ(accepted[1], (ReflectionItem{"fact", "Staging fills up weekly.", "runs out of disk every Monday", "Cy"}));
  EXPECT_EQ(accepted[5].text, "Sixth");
  // Items of the wrong JSON type count as no items; they neither throw nor raise an error.
  EXPECT_TRUE(accept_reflection_items(Json{{"items", "none"}}, lines).empty());

  // Models tend to put prose around their JSON, so the object is cut out of the surrounding text
  // before it is parsed.
  auto prose = parse_reflection_reply("Here you go:\n{\"items\": []}\nThanks!");
  ASSERT_TRUE(prose);
  EXPECT_EQ(*prose, Json({{"items", Json::array()}}));
  // This text is well-formed JSON, refused only for its nesting of 100,000 arrays. A parser that
  // recursed once per level could exhaust the stack on it.
  const std::string deep = R"({"items":[],"deep":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The second sample has both braces in the wrong order, so finding one of each is not enough to
  // cut out an object.
  const std::vector<std::string> unreadable = {"no braces at all", "} backwards {", "{not json}", deep};
  for (const std::string& bad : unreadable) {
    auto parsed = parse_reflection_reply(bad);
    // Only the first 40 characters are printed, because the nested sample is over 200,000
    // characters long.
    ASSERT_FALSE(parsed) << bad.substr(0, 40);
    EXPECT_EQ(parsed.error().message, "The reflection was not JSON.") << bad.substr(0, 40);
  }
}

TEST(Reflection, PageNamesAndTexts) {
  // Nothing in this name is usable in a page name, so the id takes its place.
  EXPECT_EQ(reflection_page_name("room", "?!/.", "r-9"), "Rooms/r-9");
  // The slash is dropped because it would add another folder level to the path. The spaces on both
  // sides of it stay, hence the double space.
  EXPECT_EQ(reflection_page_name("group", "Launch / Plan: Q3 (draft)", "g-1"), "Groups/Launch  Plan Q3 draft");
  // Accented letters survive while the dash goes, so the filter is not simply a test for ASCII.
  EXPECT_EQ(reflection_page_name("room", "Café — équipe", "r-1"), "Rooms/Café  équipe");

  ReflectionJob job;
  job.kind = "room";
  job.name = "Launch / Plan";
  job.date = "2026-12-15";
  // The line break inside the first quote must become a space, or the second half would fall out
  // of the page's quoted line.
  const std::vector<ReflectionItem> items = {{"decision", "Ship Friday.", "ship\nFriday", "Bo"},
                                             {"lesson", "Check disks.", "out of disk", "Cy"}};
  // With no earlier page the text gets a title and an introduction before the dated section.
  EXPECT_EQ(reflection_page_text(std::nullopt, job, items),
            "# Launch / Plan\n\nWhat this room settled, proposed by Quonvelli after reading the conversation and kept "
            "only after you applied it.\n\n## 2026-12-15\n\n- **Decision:** Ship Friday.\n  > ship Friday — Bo\n"
            "- **Lesson:** Check disks.\n  > out of disk — Cy\n");
  // An existing page keeps its text and gains only the new section. Its missing final line break
  // is supplied first, so the date heading starts on a line of its own after a blank one.
  EXPECT_EQ(reflection_page_text(std::string("# Old page\nno final break"), job, {items[1]}),
            "# Old page\nno final break\n\n## 2026-12-15\n\n- **Lesson:** Check disks.\n  > out of disk — Cy\n");

  job.lines = lines_from(1, 70);
  const std::string request = reflection_request_text(job);
  EXPECT_EQ(request.rfind("The room \"Launch / Plan\":\n\nAna: line 11\n", 0), 0u);
  EXPECT_NE(request.find("Ana: line 70"), std::string::npos);
}

// The rooms' side of reflection as each test sets it: off unless `on`, no count without
// `claims`, and the companion's answer from `asks`.
struct SetReflectionHost final : ReflectionHost {
  bool on = false;
  std::function<Result<LentDb>()> marks;
  // A returned text is the reason the run is held; no value lets it go ahead.
  std::function<std::optional<std::string>(std::string_view, std::string_view)> claims;
  std::function<Task<Result<std::string>>(std::string, std::string, std::string)> asks;
  std::function<void(std::int64_t)> told;

  bool enabled() const override { return on; }
  Result<LentDb> open_marks() const override {
    if (!marks) return fail("The companion store is unavailable.");
    return marks();
  }
  std::optional<std::string> claim(std::string_view label, std::string_view detail) const override {
    return claims ? claims(label, detail) : std::nullopt;
  }
  // Unlike the other hooks, `asks` is called without a check, so a test whose pass gets as far as
  // asking must set it. Calling an empty std::function throws.
  Task<Result<std::string>> ask(std::string companion_id, std::string system, std::string user) const override {
    return asks(std::move(companion_id), std::move(system), std::move(user));
  }
  void wiki_changed(std::int64_t pending) const override {
    if (told) told(pending);
  }
};

class ReflectionPass : public ::testing::Test {
 protected:
  ReflectionPass() : runtime(1, 1) {}

  // Spawns the pass on the runtime and blocks the test thread until it has ended, rethrowing any
  // exception. Expectations after the call therefore see its finished effects, and locals captured
  // by reference outlive it. It goes straight to the pass, past the daily ration, so one
  // transcript line is enough.
  void run(ReflectionServices services, ReflectionJob job) {
    asio::co_spawn(runtime.io(), reflection_pass(std::move(services), std::move(job)), asio::use_future).get();
  }

  // Reads the whole log from the start on each call, so a text found after a second run could also
  // stem from the first unless the messages differ. A log that does not exist yet reads as empty.
  std::string log() {
    std::ifstream in(local_app_dir() / "quonvelli.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  ReflectionJob job() {
    ReflectionJob j;
    j.kind = "group";
    j.id = "g-1";
    j.name = "Launch";
    j.companion_id = "quon";
    j.lines = {{"Ana", "We will ship the beta on Friday, no later.", 1}};
    j.date = "2026-12-15";
    j.source = "group:g-1";
    return j;
  }

  // Declared before the runtime, so it is destroyed after it and the folders outlast the runtime's
  // threads.
  test::TempAppDirs dirs;
  AsyncRuntime runtime;
};

TEST_F(ReflectionPass, ProposesThePageOnceAndTellsTheWindows) {
  std::vector<std::int64_t> told;
  auto host = std::make_shared<SetReflectionHost>();
  ReflectionServices s;
  s.host = host;
  // The checks inside use EXPECT because ASSERT expands to a plain return, which a coroutine may
  // not contain.
  host->asks = [](std::string, std::string system, std::string user) -> Task<Result<std::string>> {
    EXPECT_EQ(system, std::string(reflection_instructions()));
    EXPECT_EQ(user, "The group \"Launch\":\n\nAna: We will ship the beta on Friday, no later.");
    // The evidence must occur word for word in the job's only line, otherwise the item is dropped
    // and there is nothing to propose.
    co_return std::string(R"({"items":[{"kind":"decision","text":"Ship on Friday.","evidence":"ship the beta on Friday","by":"x"}]})");
  };
  host->told = [&](std::int64_t pending) { told.push_back(pending); };
  run(s, job());
  EXPECT_EQ(told, std::vector<std::int64_t>{1});
  auto db = memory::open_wiki_db();
  ASSERT_TRUE(db);
  // The proposal is a row in the wiki's table of changes, with ".md" added to the page name.
  auto st = db->prepare("SELECT path, companion, summary, state FROM changes");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0), "Groups/Launch.md");
  EXPECT_EQ(st->text(1), "quon");
  EXPECT_EQ(st->text(2), "Reflection: 1 item");

  run(s, job());  // the page already waits for review
  // The second pass ends without another call to `told`, so the windows hear of the page once.
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(ReflectionPass, FailuresAreLoggedWithTheirSource) {
  auto host = std::make_shared<SetReflectionHost>();
  ReflectionServices s;
  s.host = host;
  host->asks = [](std::string, std::string, std::string) -> Task<Result<std::string>> { co_return std::string("no json"); };
  run(s, job());
  EXPECT_NE(log().find("ui  reflection group:g-1: The reflection was not JSON."), std::string::npos);
  // The hook can be replaced between runs because the services share this host and `run` returns
  // only after the pass has ended.
  host->asks = [](std::string, std::string, std::string) -> Task<Result<std::string>> { co_return fail("Claude Code gave no answer."); };
  run(s, job());
  EXPECT_NE(log().find("ui  reflection group:g-1: Claude Code gave no answer."), std::string::npos);
}

TEST_F(ReflectionPass, AHeldRunStillCountsAndStartsNothing) {
  bool asked = false;
  auto host = std::make_shared<SetReflectionHost>();
  ReflectionServices s;
  s.host = host;
  host->on = true;
  const StoreFile marks([] { return app_data_dir() / "companions.db"; }, kWalFullSync, nullptr);
  host->marks = [&marks] { return marks.lend(); };
  // The claim is made under the label "reflection" with the group's or room's name as detail, and
  // the returned text ends up in the log as the reason.
  host->claims = [](std::string_view label, std::string_view detail) -> std::optional<std::string> {
    EXPECT_EQ(label, "reflection");
    EXPECT_EQ(detail, "Launch");
    return std::string("Companions already started 50 runs on their own.");
  };
  host->asks = [&](std::string, std::string, std::string) -> Task<Result<std::string>> {
    asked = true;
    co_return std::string("{}");
  };
  // Needed here because reflect_after_room_run starts the pass itself; the tests that call `run`
  // spawn it on the fixture's runtime and leave this unset.
  s.runtime = &runtime;
  std::filesystem::create_directories(app_data_dir());
  // Sixteen lines just meet the ration. The mark is spent even though the claim then holds the
  // run.
  reflect_after_room_run(s, "room", "r-1", "Launch", "quon", lines_from(1, 16));
  EXPECT_NE(log().find("ui  reflection held room:r-1: Companions already started 50 runs on their own."),
            std::string::npos);
  // The same lines admit no later run.
  host->claims = {};
  // Nothing holds the run this time, so only the mark left by the held run can stop it.
  reflect_after_room_run(s, "room", "r-1", "Launch", "quon", lines_from(1, 16));
  EXPECT_FALSE(asked);
  host->on = false;
  // Forty lines would be plenty for admission, but with reflection off no mark is written for r-2,
  // which the count of one row below confirms.
  reflect_after_room_run(s, "room", "r-2", "Other", "quon", lines_from(1, 40));
  auto db = Db::open(app_data_dir() / "companions.db");
  auto st = db->prepare("SELECT COUNT(*) FROM reflection_marks");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 1);
}

TEST_F(ReflectionPass, ACommandLineEngineAnswersTheSchemaThroughTheCodingAgent) {
  // A scripted Claude Code on the search path keeps what it was given and answers as the real one does.
  test::TempDir bin;
  test::TempDir seen;
  // The search path holds nothing but the script's folder, so an engine installed on the machine
  // cannot be picked up. It is also why the script calls /bin/cat by its full path.
  test::ScopedEnv path("PATH", bin.path().string());
  test::ScopedEnv home("HOME", (dirs.root().path() / "home").string());
  // The script prints this between single quotes, so the text must not contain an apostrophe. The
  // items sit under "structured_output" and have to be unwrapped before they can be read.
  const std::string answer =
      R"({"structured_output":{"items":[{"kind":"decision","text":"Ship on Friday.","evidence":"ship the beta on Friday","by":"x"}]}})";
  {
    // The stream is a temporary, closed at the end of the statement, so the script is completely
    // written before it is made executable and run. It records its arguments one per line.
    std::ofstream(bin / "claude") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (seen / "args").string() << "; /bin/cat > "
                                  << (seen / "stdin").string() << "; printf '%s' '" << answer << "'\n";
  }
  ::chmod((bin / "claude").c_str(), 0755);
  const CliDecision decide = [](std::string prompt, OrderedJson schema) {
    return coding::cli_routing_decision(prompt, schema);
  };
  std::vector<std::int64_t> told;
  auto host = std::make_shared<SetReflectionHost>();
  ReflectionServices s;
  s.host = host;
  // This is a plain function that hands back the engine's task, so the whole way through the real
  // command-line call is exercised, with only the program itself scripted.
  host->asks = [&](std::string, std::string system, std::string user) {
    return ask_cli_engine(runtime, decide, "Claude Code", std::move(system), std::move(user));
  };
  host->told = [&](std::int64_t pending) { told.push_back(pending); };
  run(s, job());
  EXPECT_EQ(told, std::vector<std::int64_t>{1}) << log();
  std::ifstream in(seen / "stdin");
  std::stringstream given;
  given << in.rdbuf();
  // The prompt travels on standard input, instructions first, then a blank line and the request.
  EXPECT_EQ(given.str(), std::string(reflection_instructions()) +
                             "\n\nThe group \"Launch\":\n\nAna: We will ship the beta on Friday, no later.");
  std::ifstream args_in(seen / "args");
  std::stringstream args;
  args << args_in.rdbuf();
  // The schema travels as an argument and is compared as text, so its keys must keep the order
  // they were written in. Its limit of six items matches the cap applied when items are accepted.
  EXPECT_NE(args.str().find(
                R"({"type":"object","required":["items"],"additionalProperties":false,"properties":{"items":{"type":"array","maxItems":6,"items":{"type":"object","additionalProperties":false,"required":["kind","text","evidence","by"],"properties":{"kind":{"type":"string","enum":["decision","fact","lesson"]},"text":{"type":"string"},"evidence":{"type":"string"},"by":{"type":"string"}}}}}})"),
            std::string::npos)
      << args.str();

  // Without an installed engine the pass ends with the engine's name.
  std::filesystem::remove(bin / "claude");
  // Another name gives this run its own page, so the Launch page already waiting cannot affect the
  // outcome, and another source makes its log line distinct.
  ReflectionJob other = job();
  other.id = "g-2";
  other.name = "Other";
  other.source = "group:g-2";
  run(s, other);
  EXPECT_NE(log().find("ui  reflection group:g-2: Claude Code gave no answer."), std::string::npos) << log();
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace qv::checkins
