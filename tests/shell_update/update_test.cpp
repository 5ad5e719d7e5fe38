/*
 * Tests version parsing, single update checks against a loopback server, and the repeating
 * schedule on a fake clock. A check fetches version.json from a Site, and its outcome shows in the
 * events of the RecordingSink, in the log file and in LastUpdate. LastUpdate carries over from one
 * check to the next within a Checker, so the order of checks in a test decides what counts as new.
 * The schedule tests use no network: they replace sleeping, the setting and the check itself, and
 * compare the times at which each was called.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/async/runtime.h"
#include "app/shell/update/update.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::update {
namespace {

using namespace std::chrono_literals;
using test::RawReply;
using test::RawRequest;

// Keeps each broadcast event in order. The lock is there because a check runs on the runtime's
// threads while the test thread reads, and events() hands out a copy so that nothing is read
// outside the lock.
class RecordingSink : public ipc::EventSink {
 public:
  void emit_all(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  // Update events go to all windows, so a call here fails the test that caused it.
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override { ADD_FAILURE() << "no single-window events"; }
  std::vector<std::pair<std::string, OrderedJson>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
};

// A log file that does not exist reads as an empty string, which the cases that expect no log line
// rely on.
std::string read_log(const test::TempAppDirs& dirs) {
  std::ifstream in(dirs.local() / "quonvelli.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Counts matches that do not overlap: "aaaa" holds "aa" twice. The part must not be empty, because
// the position would then never advance and the loop would not end.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A loopback site serving whatever `reply` holds at the moment of the request.
class Site {
 public:
  // The handler copies the reply under the lock, so a test can change it between requests without
  // disturbing one being answered.
  Site()
      : server_([this](const RawRequest&) {
          std::lock_guard lock(mu_);
          return reply_;
        }) {}
  void serve(RawReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  void serve_json(const std::string& body) { serve(RawReply::text(200, body, {{"Content-Type", "application/json"}})); }
  std::string base() const { return server_.url("/"); }
  std::vector<RawRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  RawReply reply_ = RawReply::text(404, "");
  // Declared last so that the lock and the reply exist before the server can call the handler, and
  // are destroyed only after the server is gone.
  test::RawHttpServer server_;
};

// Everything one check touches, new for each test or case. The context holds plain pointers to
// sink and last, so a Checker has to outlive the checks it starts.
struct Checker {
  test::TempAppDirs dirs;
  AsyncRuntime rt{2, 1};
  Site site;
  RecordingSink sink;
  LastUpdate last;

  // Returns a fresh context each time, so a test can change the time-out or address of its copy
  // without affecting check().
  UpdateCheckContext context() {
    UpdateCheckContext c;
    c.events = &sink;
    c.last = &last;
    c.site_url = site.base();
    c.client.proxy = platform::SystemProxy{};  // direct
    c.timeout = 5s;
    return c;
  }
  Result<void> check() { return run_update_check_blocking(rt, context()); }
};

TEST(ParseVersion, ReadsPartsAndPrerelease) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> parts;
    bool prerelease;
  };
  // Blanks around the text and leading lowercase v's are dropped, and a capital V is not, which
  // makes its part 0. Everything from the first "-" is cut and marks a prerelease: "1.-2" leaves
  // "1.", hence 1 and 0. A part that is empty, not a number or too large for 64 bits counts as 0,
  // so the result has at least one part.
  const std::vector<Case> cases = {
      {"0.1.1", {0, 1, 1}, false},
      {"  v0.2 \n", {0, 2}, false},
      {"vvv1.2.3", {1, 2, 3}, false},
      {"V1.2", {0, 2}, false},
      {"0.1.1-beta.2", {0, 1, 1}, true},
      {"1.0-", {1, 0}, true},
      {"0.1.x", {0, 1, 0}, false},
      {"1..2", {1, 0, 2}, false},
      {"+1.+2", {1, 2}, false},
      {"1.-2", {1, 0}, true},
      {"1.99999999999999999999", {1, 0}, false},
      {"18446744073709551615", {18446744073709551615ull}, false},
      {"", {0}, false},
      {"1.2 3", {1, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), (ParsedVersion{c.parts, c.prerelease})) << c.text;
}

TEST(ParseVersion, NewerThanTheProgram) {
  struct Case {
    std::string published;
    std::string own;
    bool newer;
  };
  // Parts compare as numbers, so 0.10.0 is above 0.9.0, and missing parts count as 0, so 0.1
  // equals 0.1.0. With equal parts a release is newer than a prerelease, but rc2 is not newer than
  // rc1: the text after the "-" is not compared.
  const std::vector<Case> cases = {
      {"0.1.1", "0.1.1", false},   {"v0.2", "0.1.1", true},       {"0.1.1.1", "0.1.1", true},
      {"0.1.1-beta", "0.1.1", false}, {"0.1.x", "0.1.1", false},  {"0.1.1", "0.1.1-rc1", true},
      {"0.1.1-rc2", "0.1.1-rc1", false}, {"0.1", "0.1.0", false}, {"0.1.0.0.1", "0.1", true},
      {"0.0.9", "0.1.1", false},   {"1", "0.9.9", true},          {"0.10.0", "0.9.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(parse_version(c.published), parse_version(c.own)), c.newer)
        << c.published << " over " << c.own;
}

TEST(UpdateCheck, AnnouncesANewerVersionWithTheSitePage) {
  Checker k;
  // The JSON escapes reach the parser as written. The line break, the tab and U+0085 are control
  // characters and are removed without a blank in their place, which gives "Fasterand". The
  // unknown key extra is ignored.
  k.site.serve_json(R"({"version":" v0.2 ","url":")" + k.site.base() +
                    R"(releases/0.2","notes":"Faster\n\tand\u0085 caf\u00e9","extra":1})");
  auto r = k.check();
  ASSERT_TRUE(r) << r.error().message;

  auto requests = k.site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/version.json");
  // The program's own version appears here; 0.1.1 is also what the published versions in these
  // tests are measured against.
  EXPECT_EQ(requests[0].header("User-Agent"), "Quonvelli/0.1.1");

  auto events = k.sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "update-available");
  // The version is announced without its blanks but keeps the leading v, which only the comparison
  // ignores.
  EXPECT_EQ(events[0].second,
            (OrderedJson{{"version", "v0.2"}, {"url", k.site.base() + "releases/0.2"}, {"notes", "Fasterand café"}}));
  EXPECT_EQ(count(read_log(k.dirs), "ui  update: version v0.2 is available"), 1u);
  EXPECT_EQ(k.last.get()->version, "v0.2");
}

// Repeats a piece of several characters, which the string constructor can do only for a single
// one.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(UpdateCheck, DocumentsThatYieldNoUpdateOrACleanedOne) {
  const std::string site = "SITE/";  // replaced by the loopback base in each document
  struct Case {
    const char* what;
    std::string document;
    std::optional<UpdateInfo> found;
  };
  const std::string notes500(500, 'n');
  // A version may have 32 characters: "0.2." and 28 zeros pass, 29 do not. A url that lies outside
  // the site, holds a blank or markup, is too long or is no string falls back to the site's
  // address instead of losing the update. Notes stop at 280 characters, counted after control
  // characters are removed: 290 of them vanish, then é and 279 of the 300 e's remain, 281 bytes in
  // UTF-8.
  const std::vector<Case> cases = {
      {"same version", R"({"version":"0.1.1"})", std::nullopt},
      {"prerelease of the same", R"({"version":"0.1.1-beta"})", std::nullopt},
      {"letters count as zero", R"({"version":"0.1.x"})", std::nullopt},
      {"four parts", R"({"version":"0.1.1.1"})", UpdateInfo{"0.1.1.1", site, ""}},
      {"33 characters", R"({"version":"0.2.)" + std::string(29, '0') + R"("})", std::nullopt},
      {"32 characters", R"({"version":"0.2.)" + std::string(28, '0') + R"("})",
       UpdateInfo{"0.2." + std::string(28, '0'), site, ""}},
      {"blanks only", R"({"version":"   "})", std::nullopt},
      {"not a string", R"({"version":2})", std::nullopt},
      {"no version", R"({"url":"x"})", std::nullopt},
      {"not an object", R"(["0.2"])", std::nullopt},
      {"url with a space", R"({"version":"0.2","url":"SITE/a b"})", UpdateInfo{"0.2", site, ""}},
      {"url elsewhere", R"({"version":"0.2","url":"https://elsewhere.example/"})", UpdateInfo{"0.2", site, ""}},
      {"url with markup", R"({"version":"0.2","url":"SITE/<x>"})", UpdateInfo{"0.2", site, ""}},
      {"url of 300 bytes", R"({"version":"0.2","url":"SITE/)" + std::string(300, 'p') + R"("})",
       UpdateInfo{"0.2", site, ""}},
      {"url not a string", R"({"version":"0.2","url":5})", UpdateInfo{"0.2", site, ""}},
      {"notes not a string", R"({"version":"0.2","notes":["a"]})", UpdateInfo{"0.2", site, ""}},
      {"500 characters of notes", R"({"version":"0.2","notes":")" + notes500 + R"("})",
       UpdateInfo{"0.2", site, std::string(280, 'n')}},
      {"notes counted in characters", R"({"version":"0.2","notes":")" + repeat("\\t\\u0001", 145) + "\\u00e9" +
                                          std::string(300, 'e') + R"("})",
       UpdateInfo{"0.2", site, "é" + std::string(279, 'e')}},
  };
  for (const auto& c : cases) {
    // A new Checker per case, so that an update remembered or logged by one case cannot hide or
    // add an event in the next.
    Checker k;
    auto with_site = [&](std::string text) {
      // The server's address is known only once the Checker exists, so it is filled in here. The
      // search starts over after each replacement and ends because the address does not itself
      // contain the text searched for.
      for (std::size_t at; (at = text.find(site)) != std::string::npos;) text.replace(at, site.size(), k.site.base());
      return text;
    };
    k.site.serve_json(with_site(c.document));
    auto r = k.check();
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    auto events = k.sink.events();
    if (!c.found) {
      EXPECT_TRUE(events.empty()) << c.what;
      // Finding nothing is a success that leaves no trace: no event and no log line.
      EXPECT_EQ(read_log(k.dirs), "") << c.what;
      continue;
    }
    UpdateInfo expected = *c.found;
    // The expected address gets the same replacement as the document, or the two could not match.
    expected.url = with_site(expected.url);
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].second, update_info_json(expected)) << c.what;
  }
}

TEST(UpdateCheck, FailuresCarryTheirReasonAndKeepTheLastUpdate) {
  struct Case {
    const char* what;
    RawReply reply;
    std::string error;
  };
  // The object takes 17 bytes, so the padding brings the total to one byte over the limit. Blanks
  // after a JSON value are valid, so only the size can make this document fail.
  std::string big = "{\"version\":\"0.2\"}" + std::string(kVersionDocumentLimit + 1 - 17, ' ');
  // The status is judged before the body: the 500 reply with 100,000 bytes reports its status and
  // not its size, and the HTML of the 404 is never reported as bad JSON.
  const std::vector<Case> cases = {
      {"503", RawReply::text(503, "busy"), "version.json answered 503 Service Unavailable"},
      {"404", RawReply::text(404, "<html>"), "version.json answered 404 Not Found"},
      {"418", RawReply::text(418, "teapot"), "version.json answered 418 I'm a teapot"},
      {"499, a proxy's own code", RawReply::text(499, "closed"), "version.json answered 499 <unknown status code>"},
      {"520, without standard words", RawReply::text(520, "origin"), "version.json answered 520 <unknown status code>"},
      {"a large error page", RawReply::text(500, std::string(100'000, 'e')),
       "version.json answered 500 Internal Server Error"},
      {"16,385 bytes", RawReply::text(200, big), "version.json is too large"},
      {"not JSON", RawReply::text(200, "{\"version\":"), "The version document is not valid JSON."},
  };
  for (const auto& c : cases) {
    Checker k;
    k.site.serve_json(R"({"version":"0.3"})");
    // Stores 0.3 first, so that the check below can show a failure leaving it in place.
    ASSERT_TRUE(k.check());
    k.site.serve(c.reply);
    auto r = k.check();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    ASSERT_TRUE(k.last.get()) << c.what;
    EXPECT_EQ(k.last.get()->version, "0.3") << c.what;
  }
}

TEST(UpdateCheck, ExactlyTheLimitIsRead) {
  Checker k;
  std::string doc = "{\"version\":\"0.2\"}";
  // Padded to exactly the limit, which is still accepted; together with the 16,385-byte case this
  // fixes the bound from both sides.
  k.site.serve_json(doc + std::string(kVersionDocumentLimit - doc.size(), ' '));
  auto r = k.check();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(k.sink.events().size(), 1u);
}

TEST(UpdateCheck, StopsReadingAtTheLimitWhileTheBodyStreams) {
  // The server promises far more than the limit and then stalls: the check must end at the
  // limit instead of waiting for the rest (or for its time-out).
  struct Case {
    const char* what;
    RawReply reply;
  };
  // Chunk sizes are hexadecimal, so 2710 announces 10,000 bytes. One chunk stays below the limit
  // of 16,384 and the second crosses it, so the reader has to add up across chunks.
  const std::vector<Case> cases = {
      {"announced length",
       RawReply{}.send(test::raw_head(200, {{"Content-Length", "10000000"}}) + std::string(20'000, ' ')).stall()},
      {"chunked", RawReply{}
                      .send(test::raw_head(200, {{"Transfer-Encoding", "chunked"}}))
                      .send("2710\r\n" + std::string(10'000, ' ') + "\r\n")
                      .send("2710\r\n" + std::string(10'000, ' ') + "\r\n")
                      .stall()},
  };
  for (const auto& c : cases) {
    Checker k;
    k.site.serve(c.reply);
    auto context = k.context();
    // Longer than the 10 s allowed below, so a check that ended only through its time-out would
    // fail the test.
    context.timeout = 20s;
    auto start = std::chrono::steady_clock::now();
    auto r = run_update_check_blocking(k.rt, context);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, "version.json is too large") << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
  }
}

TEST(UpdateCheck, ConnectionFailuresAndTimeOutsComeFromTheClient) {
  Checker k;
  // The server accepts the request and sends nothing, so only the 200 ms time-out can end the
  // check.
  k.site.serve(RawReply{}.stall());
  auto context = k.context();
  context.timeout = 200ms;
  auto r = run_update_check_blocking(k.rt, context);
  ASSERT_FALSE(r);
  // The wording belongs to the HTTP client, so the test asks only that there is some.
  EXPECT_FALSE(r.error().message.empty());

  // Nothing is expected to listen on port 1, so the connection itself fails.
  context.site_url = "http://127.0.0.1:1/";
  r = run_update_check_blocking(k.rt, context);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_TRUE(k.sink.events().empty());
}

TEST(UpdateCheck, TheSameUpdateIsAnnouncedOnceUntilACheckFindsNothing) {
  Checker k;
  k.site.serve_json(R"({"version":"0.2","notes":"a"})");
  ASSERT_TRUE(k.check());
  ASSERT_TRUE(k.check());
  EXPECT_EQ(k.sink.events().size(), 1u);
  k.site.serve_json(R"({"version":"0.2","notes":"b"})");  // changed notes count as a new one
  ASSERT_TRUE(k.check());
  EXPECT_EQ(k.sink.events().size(), 2u);
  k.site.serve_json(R"({"version":"0.1.1"})");
  ASSERT_TRUE(k.check());
  // A successful check without an update clears the remembered one, which is why the same version
  // and notes are announced a third time below. A failed check, by contrast, keeps it.
  EXPECT_FALSE(k.last.get());
  k.site.serve_json(R"({"version":"0.2","notes":"b"})");
  ASSERT_TRUE(k.check());
  EXPECT_EQ(k.sink.events().size(), 3u);
  EXPECT_EQ(count(read_log(k.dirs), "ui  update: version 0.2 is available"), 3u);
}

TEST(UpdateCheck, TheTaskLogsItsFailure) {
  Checker k;
  k.site.serve(RawReply::text(500, ""));
  auto done = asio::co_spawn(k.rt.executor(), update_check_task(k.context()), asio::use_future);
  // Returns normally although the check failed: the task writes the error to the log instead of
  // passing it on. Waiting here also makes sure that the line is written before the log is read.
  done.get();
  EXPECT_EQ(count(read_log(k.dirs), "ui  update check: version.json answered 500 Internal Server Error"), 1u);
}

// The schedule on a fake clock: each sleep advances it; the run ends when it passes `until`.
struct FakeSchedule {
  std::chrono::seconds now{0};
  // The last moment still included: an event due exactly then happens.
  std::chrono::seconds until;
  // Must be set before run(), since calling an empty std::function throws.
  std::function<bool(std::chrono::seconds)> enabled_at;
  std::vector<std::chrono::seconds> checks;
  std::vector<std::chrono::seconds> reads;
  bool fail_checks = false;

  void run() {
    // Adapts the fake to the interface the schedule expects. It holds a reference, so times
    // recorded through it stay in the FakeSchedule after run() returns.
    struct Clocked final : UpdateSchedule {
      explicit Clocked(FakeSchedule& s) : s(s) {}
      bool sleep(std::chrono::seconds d) override {
        // Advances the time first and then compares, so false, which ends the run, means that the
        // wake-up would have come after until.
        s.now += d;
        return s.now <= s.until;
      }
      bool checks_enabled() override {
        s.reads.push_back(s.now);
        return s.enabled_at(s.now);
      }
      Result<void> check() override {
        // Recorded before the outcome is chosen, so failed checks appear in the list as well.
        s.checks.push_back(s.now);
        if (s.fail_checks) return fail("version.json answered 502 Bad Gateway");
        return ok();
      }
      FakeSchedule& s;
    } schedule(*this);
    run_update_schedule(schedule);
  }
};

TEST(UpdateSchedule, FirstAfter90sThenDailyAndHourlyWhileOff) {
  using std::chrono::seconds;
  const seconds day{86'400}, hour{3'600};
  struct Case {
    const char* what;
    std::function<bool(seconds)> enabled_at;
    seconds until;
    std::vector<seconds> checks;
  };
  // In the third case the setting is read at 90, 3690, 7290 and 10,890 s. It turns on at 9000 s,
  // so the check comes at 10,890 s, and the next one, a day later, is past the end. In the first
  // case until equals the time of the third check, which still counts.
  const std::vector<Case> cases = {
      {"on from the start", [](seconds) { return true; }, 2 * day + seconds(90),
       {seconds(90), seconds(90) + day, seconds(90) + 2 * day}},
      {"off: no check at all", [](seconds) { return false; }, 3 * day, {}},
      {"switched on after two and a half hours: checked at the next hourly wake-up",
       [=](seconds t) { return t >= 2 * hour + hour / 2; }, day, {seconds(90) + 3 * hour}},
      {"switched off after the first check: none after it", [](seconds t) { return t < seconds(100); }, 3 * day,
       {seconds(90)}},
  };
  for (const auto& c : cases) {
    FakeSchedule s{.until = c.until, .enabled_at = c.enabled_at};
    s.run();
    EXPECT_EQ(s.checks, c.checks) << c.what;
  }
  // While off the setting is read hourly.
  FakeSchedule off{.until = 4 * hour, .enabled_at = [](seconds) { return false; }};
  off.run();
  // The next read would come at 14,490 s, after the end at 14,400 s.
  EXPECT_EQ(off.reads, (std::vector<seconds>{seconds(90), seconds(90) + hour, seconds(90) + 2 * hour,
                                              seconds(90) + 3 * hour}));
}

TEST(UpdateSchedule, AFailedCheckIsLoggedAndWaitsADay) {
  test::TempAppDirs dirs;
  // Ends exactly at the second check. An earlier retry after the failure would show up as an extra
  // entry in checks.
  FakeSchedule s{.until = std::chrono::seconds(90 + 86'400), .enabled_at = [](std::chrono::seconds) { return true; }};
  s.fail_checks = true;
  s.run();
  EXPECT_EQ(s.checks, (std::vector<std::chrono::seconds>{std::chrono::seconds(90), std::chrono::seconds(90 + 86'400)}));
  EXPECT_EQ(count(read_log(dirs), "ui  update check: version.json answered 502 Bad Gateway"), 2u);
}

}  // namespace
}  // namespace qv::shell::update
