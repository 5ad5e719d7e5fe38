// companion_list over the real IPC: the real `quonvelli` in a throw-away home, 1 and then 64
// clients each sending one call after another for the given time (3 s by default). Prints
// calls per second and the p50/p99 latency of companion_list, the same for a trivial command
// (about_info) as the floor, and their ratios. Then, in this process, the store alone:
// list_companions on its shared connection against a fresh connection per call (the open,
// schema check and seeding every listing used to pay), from 1 and 64 threads.
//
//   companion_list [seconds]          (QV_BUILD_DIR=<folder with quonvelli> to measure another)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/core/paths.h"
#include "bench/common/client_loop.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

using bench::Outcome;
using bench::Run;

Run measure(std::vector<std::unique_ptr<test::WsClient>>& clients, std::size_t count, const char* cmd,
            std::chrono::duration<double> length) {
  return bench::run_clients(count, length, [&](std::size_t c) {
    Json answer = clients[c]->call(cmd);
    return answer.is_object() && answer.contains("ok") ? Outcome::ok : Outcome::failed;
  });
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// What a listing cost with a connection of its own.
Result<std::size_t> list_on_a_fresh_connection(const companions::CompanionsStore& store,
                                               const companions::CompanionSettings& settings) {
  auto db = store.open_at(app_data_dir() / "companions.db");
  if (!db) return std::move(db).error();
  if (auto r = companions::seed_initial_companion(*db, settings); !r) return std::move(r).error();
  auto st = db->prepare(fmt::format("SELECT {} FROM companions ORDER BY created_at,id", companions::kCompanionColumns));
  if (!st) return std::move(st).error();
  std::size_t n = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    if (companions::companion_from_row(*st)) ++n;
  }
  return n;
}

// Calls per second of `call` from `threads` threads for `length`.
template <class F>
double calls_per_second(std::size_t threads, std::chrono::duration<double> length, F call) {
  std::atomic<long> calls{0};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
  const auto started = Clock::now();
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      while (Clock::now() < until)
        if (call()) ++calls;
    });
  for (auto& t : pool) t.join();
  return static_cast<double>(calls.load()) / std::chrono::duration<double>(Clock::now() - started).count();
}

void measure_store(std::chrono::duration<double> length) {
  test::TempAppDirs dirs;
  const companions::CompanionsStore store;
  const companions::CompanionSettings settings;
  std::printf("the store in this process, %.1f s per run\n", length.count());
  for (std::size_t threads : {std::size_t{1}, std::size_t{64}}) {
    const double shared =
        calls_per_second(threads, length, [&] { return companions::list_companions(store, settings).ok(); });
    const double fresh = calls_per_second(threads, length, [&] { return list_on_a_fresh_connection(store, settings).ok(); });
    std::printf("%2zu thread(s): shared connection %.0f/s, fresh connection per call %.0f/s, ratio %.1f\n", threads,
                shared, fresh, ratio(shared, fresh));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::chrono::duration<double> length(seconds > 0 ? seconds : 3.0);
  test::ProgramHome home;
  test::ProgramChild program(home);
  Json info = test::wait_for_shell_json(home);
  if (!info.contains("port")) {
    std::fprintf(stderr, "companion_list: the program never wrote shell.json\n");
    return 1;
  }
  const auto port = info["port"].get<std::uint16_t>();
  const std::string token = info["windows"]["island"].get<std::string>();

  constexpr std::size_t kClients = 64;
  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    auto c = test::WsClient::connect(port, token);
    if (!c) {
      std::fprintf(stderr, "companion_list: %s\n", c.error().message.c_str());
      return 1;
    }
    clients.push_back(std::move(*c));
  }
  measure(clients, kClients, "companion_list", std::chrono::duration<double>(0.5));  // warm-up

  std::printf("companion_list against about_info, %.1f s per run\n", length.count());
  for (std::size_t count : {std::size_t{1}, kClients}) {
    Run list = measure(clients, count, "companion_list", length);
    Run floor = measure(clients, count, "about_info", length);
    std::printf(
        "%2zu client(s): companion_list %.0f/s p50 %.2f ms p99 %.2f ms (%ld errors); about_info %.0f/s p50 %.2f ms "
        "p99 %.2f ms; throughput ratio %.2f, p50 ratio %.2f\n",
        count, list.per_second, list.p50_us / 1000, list.p99_us / 1000, list.errors, floor.per_second,
        floor.p50_us / 1000, floor.p99_us / 1000, ratio(list.per_second, floor.per_second),
        ratio(list.p50_us, floor.p50_us));
  }
  clients.clear();
  program.stop();
  measure_store(length);
  return 0;
}
