#pragma once
// The client loop the IPC benchmarks share: each of `count` clients, on a thread of its own,
// makes one call after another until the time is up; the latencies of all calls make the
// percentiles.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace qv::bench {

struct Run {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
};

// What one call came to; `broken` also ends that client's loop.
enum class Outcome { ok, failed, broken };

// Runs `call(client)` (client in [0, count)) for `length` and measures every call, failed
// ones included.
template <class Call>
Run run_clients(std::size_t count, std::chrono::duration<double> length, Call call) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> samples(count);
  std::atomic<long> errors{0};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < count; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        const Outcome outcome = call(c);
        samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (outcome != Outcome::ok) ++errors;
        if (outcome == Outcome::broken) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  Run r;
  if (all.empty()) return r;
  r.per_second = static_cast<double>(all.size()) / elapsed;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
  r.errors = errors.load();
  return r;
}

}  // namespace qv::bench
