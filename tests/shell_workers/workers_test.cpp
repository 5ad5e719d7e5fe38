#include <time.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/core/sqlite.h"
#include "app/platform/proxy.h"
#include "app/settings/backup.h"
#include "app/shell/workers/workers.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::workers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempAppDirs;

std::string app_log(const TempAppDirs& dirs) {
  auto text = read_file(dirs.local() / "quonvelli.log");
  return text ? *text : std::string();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

void make_store(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto db = Db::open(file);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
}

// Dates follow the local time zone; the tests pin it.
struct UtcZone {
  ScopedEnv tz{"TZ", "UTC"};
  UtcZone() { ::tzset(); }
  ~UtcZone() { ::tzset(); }
};

constexpr std::uint64_t kMarch1At2359Utc = 1'772'409'540'000;  // 2026-03-01 23:59:00 UTC

// A clock that only moves when the thread sleeps, and ends the thread after `sleeps` naps.
struct FakeTime final : WorkerSleep {
  mutable std::mutex mu;
  mutable std::uint64_t now_ms;
  mutable std::vector<std::chrono::seconds> naps;
  std::size_t sleeps;
  FakeTime(std::uint64_t start, std::size_t n) : now_ms(start), sleeps(n) {}
  bool sleep(std::chrono::seconds d) const override {
    std::lock_guard lock(mu);
    naps.push_back(d);
    if (naps.size() > sleeps) return false;
    now_ms += static_cast<std::uint64_t>(d.count()) * 1000;
    return true;
  }
  std::uint64_t now() {
    std::lock_guard lock(mu);
    return now_ms;
  }
};

// Each thread gets three naps of its own, then its fourth ends it.
struct ThreeNapsEach final : WorkerSleep {
  mutable std::mutex mu;
  mutable std::vector<std::chrono::seconds> naps;
  bool sleep(std::chrono::seconds d) const override {
    thread_local int taken = 0;
    std::lock_guard lock(mu);
    naps.push_back(d);
    return ++taken <= 3;
  }
};

TEST(BackupThread, FirstPassAfterTwoMinutesThenHourlyOneBackupPerDay) {
  TempAppDirs dirs;
  UtcZone zone;
  make_store(dirs.data() / "tasks.db");
  // Started at 23:59: the first pass at 00:01 belongs to March 2; the pass 24 hours later
  // to March 3; the 23 passes between find the marker and do nothing.
  FakeTime time(kMarch1At2359Utc, 25);
  Clock wall{[&time] { return time.now(); }};
  settings::Backups store_backups;
  run_backup_schedule(time, &store_backups, wall);

  ASSERT_EQ(time.naps.size(), 26u);
  EXPECT_EQ(time.naps[0], 120s);
  for (std::size_t i = 1; i < time.naps.size(); ++i) EXPECT_EQ(time.naps[i], 3600s);

  fs::path backups = dirs.data() / "backups";
  EXPECT_FALSE(fs::exists(backups / "2026-03-01"));
  for (const char* day : {"2026-03-02", "2026-03-03"}) {
    EXPECT_TRUE(fs::exists(backups / day / ".done")) << day;
    EXPECT_TRUE(fs::exists(backups / day / "config-tasks.db")) << day;
    EXPECT_EQ(read_file(backups / day / ".done").value_or(""), "1\n") << day;
  }
  std::string log = app_log(dirs);
  EXPECT_EQ(count(log, "ui  backup: "), 2u) << log;
  EXPECT_EQ(count(log, "ui  backup: 1 database(s) copied to " + (backups / "2026-03-02").string() + "\n"), 1u) << log;
}

TEST(BackupThread, AFailingBackupIsLoggedAtEveryPassWithoutAMarker) {
  TempAppDirs dirs;
  make_store(dirs.data() / "tasks.db");
  fs::create_directories(dirs.data());
  std::ofstream(dirs.data() / "backups") << "a file where the folder belongs";
  FakeTime time(kMarch1At2359Utc, 3);
  Clock wall{[&time] { return time.now(); }};
  settings::Backups store_backups;
  run_backup_schedule(time, &store_backups, wall);
  EXPECT_EQ(count(app_log(dirs), "ui  backup: "), 3u) << app_log(dirs);
  EXPECT_EQ(count(app_log(dirs), "database(s) copied"), 0u);
}

TEST(LongLivedWorkers, BothThreadsRunTheirFirstAndRepeatedPassesAndStartOncePerProcess) {
  TempAppDirs dirs;
  UtcZone zone;
  make_store(dirs.data() / "tasks.db");
  test::RawHttpServer site([](const test::RawRequest&) {
    return test::RawReply::text(200, R"({"version":"0.2.0","notes":"New."})", {{"Content-Type", "application/json"}});
  });
  AsyncRuntime runtime(2, 1);
  test::RecordingSink sink;
  update::LastUpdate last;
  WorkerStarts starts;

  ThreeNapsEach sleeps;
  WorkerContext context;
  context.runtime = &runtime;
  context.events = &sink;
  auto checking = settings::default_settings();
  checking.update_check = true;
  ASSERT_TRUE(settings::write_settings(checking));
  context.clock.wall = Clock{[] { return kMarch1At2359Utc; }};
  context.clock.sleep = &sleeps;
  context.update.site_url = site.url("/");
  context.update.last = &last;
  context.starts = &starts;
  context.update.client.proxy = platform::SystemProxy{};  // direct
  context.update.timeout = 5s;
  settings::Backups store_backups;
  context.backups = &store_backups;

  auto started = start_long_lived_workers(context);
  ASSERT_TRUE(started) << started.error().message;
  auto& workers = *started;
  EXPECT_TRUE(workers->backup_thread_running());
  EXPECT_TRUE(workers->update_thread_running());
  workers->stop();

  // Update: checks at 90 s, then a day later twice more; one announcement for one update.
  EXPECT_EQ(site.requests().size(), 3u);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "update-available");
  EXPECT_EQ(sink.events[0].second["version"], "0.2.0");
  // Backup: the first pass copies, the two later ones find today's marker.
  EXPECT_TRUE(fs::exists(dirs.data() / "backups" / "2026-03-01" / ".done"));
  std::string log = app_log(dirs);
  EXPECT_EQ(count(log, "database(s) copied"), 1u) << log;
  EXPECT_EQ(count(log, "ui  update: version 0.2.0 is available"), 1u) << log;
  std::vector<std::chrono::seconds> naps = sleeps.naps;
  std::sort(naps.begin(), naps.end());
  EXPECT_EQ(naps, (std::vector<std::chrono::seconds>{90s, 120s, 3600s, 3600s, 3600s, 86400s, 86400s, 86400s}));

  // A second start with the same record starts neither thread again.
  auto again = start_long_lived_workers(context);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->backup_thread_running());
  EXPECT_FALSE((*again)->update_thread_running());
}

TEST(LongLivedWorkers, RefuseToStartWithoutRuntimeOrEvents) {
  auto started = start_long_lived_workers(WorkerContext{});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "The long-lived workers need the async runtime and the event sink.");
}

TEST(LongLivedWorkers, StopEndsTheProductionSleepsAtOnce) {
  LongLivedWorkers workers;
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    workers.stop();
  });
  EXPECT_FALSE(workers.sleep(3600s));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(workers.sleep(1s));  // stays stopped
}

TEST(SystemProxyUse, TheLogLineLeavesOutTheUserNameAndPassword) {
  TempAppDirs dirs;
  ScopedEnv vars[] = {{"HTTPS_PROXY", "http://alice:s3cret@proxy.example:3128"},
                      {"https_proxy", std::nullopt},
                      {"HTTP_PROXY", std::nullopt},
                      {"http_proxy", std::nullopt},
                      {"ALL_PROXY", std::nullopt},
                      {"all_proxy", std::nullopt}};
  const auto& proxy = platform::system_proxy();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->https_proxy_url, "http://alice:s3cret@proxy.example:3128");  // the client still gets them
  std::string log = app_log(dirs);
  EXPECT_NE(log.find("ui  network: using the system proxy (http://proxy.example:3128)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(SystemProxyUse, TheUpdateCheckGoesThroughTheSystemProxy) {
  TempAppDirs dirs;
  test::RawHttpServer proxy([](const test::RawRequest&) {
    return test::RawReply::text(200, R"({"version":"0.3.0"})", {{"Content-Type", "application/json"}});
  });
  std::string address = proxy.url("/");
  address.pop_back();
  ScopedEnv vars[] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", address},
                      {"http_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
                      {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  AsyncRuntime runtime(2, 1);
  test::RecordingSink sink;
  update::LastUpdate last;
  update::UpdateCheckContext check;
  check.events = &sink;
  check.last = &last;
  check.site_url = "http://updates.quonvelli.invalid/";  // only the proxy can answer for it
  check.timeout = 5s;
  auto checked = update::run_update_check_blocking(runtime, check);
  ASSERT_TRUE(checked) << checked.error().message;
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://updates.quonvelli.invalid/version.json");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second["version"], "0.3.0");
}

}  // namespace
}  // namespace qv::shell::workers
