// meetings_mentions: what an @meetings lookup costs.
//
// A store of `meetings` (default 1,000) meetings of an hour each, one final passage every
// three seconds (1,200 a meeting), is seeded with a fixed generator; every tenth meeting is
// held partly in Portuguese, so its passages are not ASCII. Each question of a fixed
// list is answered with answer_meetings_mention `rounds` times (default 5); p50 and p95 of
// the lookups are printed, and as ratios to one scan of the same rows in the same run (every
// passage's text read by one plain SELECT without full-text search). Goal: p95 under 50 ms.
//
//   meetings_mentions [meetings] [rounds]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/core/paths.h"
#include "app/meetings/meeting_mentions.h"
#include "app/meetings/meeting_store.h"
#include "tests/support/temp_dir.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace qv;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// Order matters: the first 20 are subject words, from which titles are drawn, and the last 10 are
// filler that appears in passages only.
constexpr const char* kWords[] = {
    "budget",  "launch", "roadmap", "hiring", "customer", "pricing", "release", "design",  "review",   "deadline",
    "contract", "vendor", "metrics", "support", "backlog", "sprint", "migration", "security", "invoice", "forecast",
    "we",      "should", "think",   "about",  "the",      "next",    "week",    "maybe",   "agreed",   "decided"};
constexpr const char* kWordsPt[] = {"orçamento", "reunião", "próxima", "ação",  "cronograma",
                                    "decisão",   "entrega", "cliente", "preço", "equipe"};

// Accepts DONE and ROW as well as OK, because a successful sqlite3_step of an INSERT returns DONE.
bool check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// Writes through a connection of its own into tables that must already exist, so main opens the
// meetings database first. False means that opening, a row or the commit failed.
bool seed(const std::string& path, int meetings) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // The constant seed makes runs with the same standard library produce the same words, so their
  // timings cover the same data.
  std::mt19937 gen(20'240'501);
  std::uniform_int_distribution<int> word(0, std::size(kWords) - 1);
  // One transaction for all rows, 1,201,000 by default; without it SQLite would commit after each
  // INSERT.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* meeting = nullptr;
  sqlite3_stmt* segment = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
                     "VALUES (?, ?, ?, ?, ?, ?, 1)",
                     -1, &meeting, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, "
                     "translation, translated_source, translated_language) VALUES (?, ?, ?, ?, ?, ?, '', '', '')",
                     -1, &segment, nullptr);
  const std::int64_t first = 1'640'995'200'000;  // 2022-01-01
  for (int m = 0; m < meetings; ++m) {
    const std::string id = "m" + std::to_string(m);
    // One meeting a day, in milliseconds. The 64-bit factor is needed, since a 32-bit product
    // would overflow from m = 25 on. Meetings 424 to 454 fall in March 2023 (UTC), which one of
    // the questions asks about.
    const std::int64_t start = first + std::int64_t{m} * 86'400'000;
    // Folds a draw from 0 to 29 onto the 20 subject words: 25 becomes 5, "pricing".
    const std::string title = std::string("Meeting about ") + kWords[word(gen) % 20];
    // SQLITE_TRANSIENT makes SQLite copy the string; SQLITE_STATIC is used for literals, which
    // live as long as the program.
    sqlite3_bind_text(meeting, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 3, "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(meeting, 4, start);
    sqlite3_bind_int64(meeting, 5, start + 3'600'000);
    sqlite3_bind_int64(meeting, 6, start + 3'600'000);
    if (!check(sqlite3_step(meeting), db, "meeting")) return false;
    // A statement has to be reset before new values can be bound. Old bindings survive a reset, so
    // each pass sets all the parameters again.
    sqlite3_reset(meeting);
    for (int s = 0; s < 1'200; ++s) {
      std::string text;
      for (int w = 0; w < 12; ++w) {
        // In meetings 9, 19, 29 and so on, words 2, 5, 8 and 11 are Portuguese, 4 of the 12 in a
        // passage.
        const bool pt = m % 10 == 9 && w % 3 == 2;
        (text += text.empty() ? "" : " ") += pt ? kWordsPt[word(gen) % 10] : kWords[word(gen)];
      }
      const std::string sid = "s" + std::to_string(s);
      sqlite3_bind_text(segment, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(segment, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(segment, 3, s % 2 ? "mic" : "system", -1, SQLITE_STATIC);
      // 1,200 steps of 3,000 ms fill the hour exactly: the last passage starts at 3,597,000 ms and
      // ends at 3,599,500, before the meeting does.
      sqlite3_bind_int64(segment, 4, start + s * 3'000);
      sqlite3_bind_int64(segment, 5, start + s * 3'000 + 2'500);
      sqlite3_bind_text(segment, 6, text.c_str(), -1, SQLITE_TRANSIENT);
      if (!check(sqlite3_step(segment), db, "segment")) return false;
      sqlite3_reset(segment);
    }
  }
  // Statements have to be finalized before sqlite3_close, which otherwise refuses with SQLITE_BUSY
  // and leaves the connection open.
  sqlite3_finalize(meeting);
  sqlite3_finalize(segment);
  const bool committed = check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return committed;
}

// One plain read of every passage's text, the floor any lookup over these rows stands on.
double scan_ms(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // Starts after the open, so the scan's time covers preparing, stepping and finalizing the
  // statement but not connecting.
  const auto t0 = Steady::now();
  sqlite3_prepare_v2(db, "SELECT meeting_id, text FROM meeting_segments", -1, &st, nullptr);
  // The total shows that rows were really read; zero brings a warning, as the ratios would then
  // mean nothing.
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
  sqlite3_finalize(st);
  const double ms = ms_since(t0);
  sqlite3_close(db);
  if (bytes == 0) std::fprintf(stderr, "the scan read nothing\n");
  return ms;
}

// Picks the nearest rank without interpolating. For the default 40 lookups p95 gives 0.95 * 39 +
// 0.5 = 37.55, so index 37, the third slowest. v must not be empty, because size() - 1 would wrap
// round.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[at];
}

}  // namespace

int main(int argc, char** argv) {
  const int meetings = argc > 1 ? std::atoi(argv[1]) : 1'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  test::TempAppDirs dirs;
  // Opening it here puts the tables in place for seed. The handle lives only as long as this if
  // statement, so it is gone before seed opens the file.
  if (auto db = meetings::open_meetings_db(); !db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  const std::string path = (app_data_dir() / "meetings.db").string();
  const auto s0 = Steady::now();
  if (!seed(path, meetings)) return 1;
  std::printf("seeded %d meetings, %d passages, in %.1f s\n", meetings, meetings * 1'200, ms_since(s0) / 1000);

  // "orçamento" and "reunião" occur only in every tenth meeting, so that question has far fewer
  // matching passages than one about the budget.
  const std::vector<std::string> questions = {
      "what did we decide about the budget?",
      "the launch roadmap in March 2023",
      "hiring and pricing last year",
      "security migration deadline",
      "what happened with the vendor contract maybe",
      "latest meeting next steps",
      "o orçamento da reunião",
      "recap of the recorded meetings",
  };
  scan_ms(path);  // warms the page cache as the lookups' first round does
  const double scan = scan_ms(path);
  std::vector<double> times;
  // Keeps the times by question as well, since the pooled list cannot show which question is slow.
  std::vector<std::vector<double>> per_question(questions.size());
  std::size_t answered_bytes = 0;
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < questions.size(); ++i) {
      const auto t0 = Steady::now();
      auto answer = meetings::answer_meetings_mention(questions[i]);
      // Read before the answer is checked, so error handling stays out of the time.
      times.push_back(ms_since(t0));
      per_question[i].push_back(times.back());
      if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().message.c_str());
        return 1;
      }
      answered_bytes += answer->size();
    }
  const double p50 = percentile(times, 0.50);
  const double p95 = percentile(times, 0.95);
  std::printf("answer_meetings_mention: %zu lookups, %zu bytes of excerpts\n", times.size(), answered_bytes);
  // With 5 rounds the p50 of a question is its third fastest lookup, shown as a multiple of the
  // second, warmed scan.
  for (std::size_t i = 0; i < questions.size(); ++i)
    std::printf("  %-48s p50 %.2fx the scan\n", questions[i].c_str(), percentile(per_question[i], 0.50) / scan);
  std::printf("p50 %.2f ms, p95 %.2f ms (goal: p95 under 50 ms)\n", p50, p95);
  std::printf("one scan of the same rows: %.2f ms; p50 / scan = %.2fx, p95 / scan = %.2fx\n", scan, p50 / scan, p95 / scan);
  return 0;
}
