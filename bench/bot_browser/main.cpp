// bot_browser_bench: what a page read through the bot browser costs. Serves one page on
// loopback and times, each `rounds` times (20 by default):
//   - the reader session's "navigate" then "read" of it, on a browser already started (the
//     start is timed once, apart);
//   - `chromium --headless=new --dump-dom` of the same page, the reference, which starts a
//     browser for every read.
// It prints p50 and p95 of each in milliseconds and the warm read's p50 as a ratio to the
// reference's p50.
//
//   bot_browser_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/bots/browser_runtime.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

struct Spread {
  double p50 = 0;
  double p95 = 0;
};

Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto chromium = platform::find_trusted_program("chromium");
  if (!chromium) {
    std::fprintf(stderr, "bot_browser_bench: chromium is not installed\n");
    return 1;
  }
  std::string body = "<html><head><title>Bench</title></head><body>";
  for (int i = 0; i < 200; ++i) body += fmt::format("<p>Row {} of the timetable, with some text to read.</p>", i);
  body += "</body></html>";
  test::RawHttpServer server([&](const test::RawRequest&) {
    return test::RawReply::text(200, body, {{"Content-Type", "text/html"}});
  });
  test::TempDir dir;
  AsyncRuntime runtime(2, 1);
  bots::BrowserConfig config;
  config.program = *chromium;
  config.profiles = dir.path() / "browsers";
  bots::BrowserBots bots(config);
  const std::string url = server.url("/page");
  const OrderedJson allow = OrderedJson::array({server.url("/")});

  auto start = Clock::now();
  auto session = asio::co_spawn(runtime.io(), bots.start_browser_runtime("reader"), asio::use_future).get();
  const double started = since(start);
  if (!session) {
    std::fprintf(stderr, "bot_browser_bench: %s\n", session.error().message.c_str());
    return 1;
  }
  std::vector<double> reads;
  std::size_t chars = 0;
  for (int i = 0; i < rounds; ++i) {
    start = Clock::now();
    auto opened = asio::co_spawn(runtime.io(),
                                 (*session)->request("reader", "navigate", OrderedJson{{"url", url}, {"allowPrivate", allow}}),
                                 asio::use_future)
                      .get();
    auto read = asio::co_spawn(runtime.io(), (*session)->request("reader", "read", OrderedJson{{"kind", "text"}}),
                               asio::use_future)
                    .get();
    reads.push_back(since(start));
    if (!opened || !read) {
      std::fprintf(stderr, "bot_browser_bench: the read failed\n");
      return 1;
    }
    chars = (*read)["text"].get<std::string>().size();
  }
  bots.close_all();

  std::vector<double> dumps;
  for (int i = 0; i < rounds; ++i) {
    platform::SpawnOptions options;
    options.argv = {chromium->string(), "--headless=new", "--user-data-dir=" + (dir.path() / "dump").string(), "--dump-dom", url};
    if (platform::running_as_root()) options.argv.insert(options.argv.begin() + 1, "--no-sandbox");
    start = Clock::now();
    auto out = platform::run_process(options, "", std::chrono::seconds(60));
    dumps.push_back(since(start));
    if (!out || !out->status.success()) {
      std::fprintf(stderr, "bot_browser_bench: --dump-dom failed\n");
      return 1;
    }
  }
  const Spread warm = spread(reads), dump = spread(dumps);
  std::printf("bot browser start: %.1f ms (once)\n", started);
  std::printf("reader read (navigate + read, %zu chars): p50 %.1f ms, p95 %.1f ms\n", chars, warm.p50, warm.p95);
  std::printf("chromium --dump-dom:                       p50 %.1f ms, p95 %.1f ms\n", dump.p50, dump.p95);
  std::printf("warm read / dump-dom p50: %.2f\n", dump.p50 > 0 ? warm.p50 / dump.p50 : 0.0);
  return 0;
}
