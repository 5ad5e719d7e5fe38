// Own cost of one decision call: a yes/no question routed to the loopback decision server,
// which answers at once, with a catalogue file of 1,024 rows in the data folder and the
// settings read as the program reads them (the live record, held to the catalogue). The
// server's share is the time the same request body takes when posted straight through the
// same HTTP client; the rest is the call's own work (settings, route check against the
// catalogue, body, reply check, the statistics count; the file itself is written on the
// blocking pool after the answer). Medians over the calls (200, or the first argument).
// Goal: under 1 ms.
//
//   bench_decision [calls]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/decision/catalog.h"
#include "app/decision/decision_stats.h"
#include "app/decision/engine.h"
#include "app/http/http.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"

namespace {

using namespace qv;
using SteadyClock = std::chrono::steady_clock;

template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

Task<bool> post_raw(http::HttpClient& client, std::string url, std::string body) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer sk-bench"}};
  request.body = std::move(body);
  auto reply = co_await client.send(std::move(request));
  co_return static_cast<bool>(reply);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char tmpl[] = "/tmp/qv-bench-decision-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root == nullptr) return 1;
  setenv("HOME", root, 1);
  setenv("XDG_DATA_HOME", (std::string(root) + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(root) + "/state").c_str(), 1);
  unsetenv("APPDATA");
  unsetenv("LOCALAPPDATA");

  // 1,024 rows padded to just under the 2 MiB file limit.
  std::vector<decision::DecisionModel> rows;
  for (std::size_t i = 0; i < decision::kMaxCatalogRows; ++i)
    rows.push_back({"openrouter", fmt::format("bench/model-{}", i), fmt::format("Bench model {}", i), "0.0000001",
                    "0.0000002", {"text"}, true});
  std::string text = decision::write_decision_catalog_json(rows);
  const std::size_t pad = (decision::kCatalogFileLimit - 64 - text.size()) / rows.size();
  for (auto& r : rows) r.name += std::string(std::min<std::size_t>(pad, 250), 'n');
  text = decision::write_decision_catalog_json(rows);
  (void)create_private_dirs(decision::decision_catalog_path().parent_path());
  if (auto written = write_file_atomic(decision::decision_catalog_path(), text); !written) {
    std::fprintf(stderr, "catalogue: %s\n", written.error().message.c_str());
    return 1;
  }
  // A catalogue is refreshed at most daily, so the program meets it long settled; a file
  // written this very second is re-read on every call until its time is past.
  std::error_code aged;
  std::filesystem::last_write_time(decision::decision_catalog_path(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), aged);

  settings::Settings s;
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", "bench/model-1000"}};
  s.decision_models.routes = {{"tools", "openrouter::bench/model-1000"}};
  if (auto written = settings::write_settings(s); !written) {
    std::fprintf(stderr, "settings: %s\n", written.error().message.c_str());
    return 1;
  }

  test::FakeProvider server;
  const std::string reply = R"({"model":"bench/model-1000","answers":{"q":{"type":"noul","noul":0.9}}})";
  server.set_handler([&](const test::RecordedRequest&) { return test::FakeProvider::json(200, reply); });

  AsyncRuntime rt(2, 2);
  decision::DecisionStats stats;
  decision::DecisionCatalog catalog;
  decision::DecisionEngine engine;
  engine.client = std::make_shared<http::HttpClient>(rt.executor());
  engine.hosts.openrouter = server.base_url();
  engine.hosts.typesafe = server.base_url();
  engine.runtime = &rt;
  engine.catalog = &catalog;
  engine.stats = &stats;
  // The routes as the program reads them, from the live settings held to the catalogue, and
  // one key for every provider.
  const settings::Shared shared(settings::load_settings(*catalog.refs()));
  struct Routes final : decision::DecisionRoutes {
    const settings::Shared& shared;
    const decision::DecisionCatalog& catalog;
    Routes(const settings::Shared& s, const decision::DecisionCatalog& c) : shared(s), catalog(c) {}
    settings::DecisionSettings routes() const override {
      const auto refs = catalog.refs();
      auto routes = shared.settings().decision_models;
      settings::normalize_decision_routes(routes, *refs);
      return routes;
    }
  };
  struct Keys final : decision::DecisionKeys {
    std::optional<std::string> key(std::string_view) const override { return std::string("sk-bench"); }
  };
  struct NoLog final : LogSink {
    void line(std::string_view) const override {}
  };
  static const NoLog quiet;
  engine.routes = std::make_shared<const Routes>(shared, catalog);
  engine.keys = std::make_shared<const Keys>();
  engine.log = &quiet;

  OrderedJson questions = OrderedJson::object();
  questions["q"] = OrderedJson::parse(R"({"type":"noul","instructions":"Does one operation fit the request?"})");
  OrderedJson state = OrderedJson::object();
  state["request"] = "send the weekly report to the team";

  std::vector<double> whole, raw;
  std::size_t answered = 0;
  for (int i = 0; i < calls + 5; ++i) {
    const auto started = SteadyClock::now();
    auto result = run(rt, decision::ask_decision_model(engine, "tools", questions, state));
    const auto ended = SteadyClock::now();
    if (i < 5) continue;  // warm-up
    answered += result.has_value();
    whole.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
  }
  if (server.request_count() == 0) {
    std::fprintf(stderr, "no decision request was sent\n");
    return 1;
  }
  const std::string body = server.requests().back().body;
  const std::string url = *decision::decision_endpoint("openrouter", engine.hosts);
  for (int i = 0; i < calls + 5; ++i) {
    const auto started = SteadyClock::now();
    (void)run(rt, post_raw(*engine.client, url, body));
    const auto ended = SteadyClock::now();
    if (i >= 5) raw.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
  }
  const double call_ms = median(whole);
  const double server_ms = median(raw);
  std::printf("decision call, %d calls, catalogue %zu bytes, %zu answered\n", calls, text.size(), answered);
  std::printf("  median call      %.3f ms\n", call_ms);
  std::printf("  median raw post  %.3f ms\n", server_ms);
  std::printf("  own overhead     %.3f ms (goal under 1 ms: %s)\n", call_ms - server_ms,
              call_ms - server_ms < 1.0 ? "met" : "not met");
  std::printf("  ratio            %.2fx\n", server_ms > 0 ? call_ms / server_ms : 0.0);
  // The counts still being written end before the table they write goes.
  rt.shutdown(std::chrono::seconds(5));
  engine.client.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
