// Fixed costs a chat turn pays in its stores, each against the form it replaced, in one run:
// the usage receipt (usage.db on WAL with normal sync against the same write with a full
// sync) and the goal read of every turn (one cached SELECT against the same SELECT after a
// CREATE TABLE IF NOT EXISTS). Medians of several hundred writes and reads; ratios printed.
//
//   bench_turn_fixed_costs [count]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/sqlite.h"
#include "app/memory/goals.h"
#include "app/memory/memory.h"
#include "app/providers/usage.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

template <class F>
double median_us(int count, F&& once) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    once(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

providers::TokenUsage receipt(int i) {
  providers::TokenUsage u;
  u.run_id = "run-" + std::to_string(i);
  u.companion = "quon";
  u.thread = "quon:conversation";
  u.provider = "custom";
  u.model = "scripted-model";
  u.input = 1200;
  u.output = 80;
  u.rounds = 1;
  u.at = 1'800'000'000;
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  char folder[] = "/tmp/qv-bench-fixed-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path root(folder);
  setenv("APPDATA", (root / "data").c_str(), 1);
  setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  std::filesystem::create_directories(root / "data" / "Quonvelli");

  // The receipt as a turn writes it, and the same upsert through a full-sync connection.
  providers::UsageStore store;
  const double store_us = median_us(count, [&](int i) {
    auto u = receipt(i);
    store.record_reply_receipt(u);
  });
  auto full = Db::open(root / "full-sync.db", kWalFullSync);
  if (!full || !full->exec("CREATE TABLE replies (run_id TEXT PRIMARY KEY, input INTEGER, at INTEGER)")) return 1;
  const double full_us = median_us(count, [&](int i) {
    (void)full->run("INSERT INTO replies VALUES (?1, 1200, 1800000000) ON CONFLICT(run_id) DO UPDATE SET input = input + 1",
                    "run-" + std::to_string(i));
  });

  // The goal read of a turn without a goal, on the chat store.
  auto chat = memory::open_chat_store();
  if (!chat) return 1;
  const double read_us = median_us(count, [&](int) { (void)memory::read_goal(*chat, "c1"); });
  const double ensured_us = median_us(count, [&](int) {
    (void)memory::ensure_goals_table(*chat);
    (void)memory::read_goal(*chat, "c1");
  });

  std::printf("usage receipt per turn: %.1f us; with a full sync %.1f us; full sync / store = %.1fx\n", store_us,
              full_us, full_us / store_us);
  std::printf("goal read per turn: %.1f us; after a CREATE TABLE IF NOT EXISTS %.1f us; with / without = %.1fx\n",
              read_us, ensured_us, ensured_us / read_us);
  std::filesystem::remove_all(root);
  return 0;
}
