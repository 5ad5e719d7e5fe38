// A chat turn's own time through the real `quonvelli`: `chat_send` over the IPC, from the
// island, against the loopback provider answering at once, in threads of 0, 1,000, 2,000 and
// 3,000 stored messages. The turn includes everything the program does for it (preparation,
// the rounds, storing, the capture after the answer); the provider's share is the time the
// same request bodies take when this process sends their bytes straight to the same provider
// over the same kind of transport, in the same run. Own time = turn minus the provider alone.
// The program's CPU per turn is read from its threads' scheduler counters and includes what
// it does after the answer. Goal: own time under 2 ms per round at 1,000 messages, flat in the
// thread's length.
//
//   bench_turn_overhead [turns per size] [sizes...]          (default 20; 0 1000 2000 3000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/sqlite.h"
#include "app/memory/memory.h"
#include "app/providers/transport.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 2.0;
constexpr const char* kThread = "quon:conversation";

template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU the process has run, in ms, summed over its threads (ns counters, not 10 ms ticks).
double process_cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ran = 0;
    if (in >> ran) total += static_cast<double>(ran) / 1e6;
  }
  return total;
}

// Context switches the process's threads have made, voluntary and not, summed.
double process_switches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::atof(line.c_str() + line.find(':') + 1);
  }
  return total;
}

// `count` alternating user and assistant messages in the thread, written before the start.
bool fill_thread(const test::ProgramHome& home, int count) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto store = memory::open_chat_store();
  if (!store) {
    std::fprintf(stderr, "chat store: %s\n", store.error().message.c_str());
    return false;
  }
  auto tx = Transaction::begin(*store);
  if (!tx) return false;
  for (int i = 0; i < count; ++i) {
    OrderedJson m = OrderedJson::object();
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "Stored message number " + std::to_string(i) + " with a few words of ordinary chat text in it.";
    m["quonvelli_at"] = 1'800'000'000'000LL + i;
    if (!store->run("INSERT INTO messages (provider, seq, message) VALUES (?1, ?2, ?3)", kThread, i + 1, m.dump()))
      return false;
  }
  // The thread's active conversation, so the program reads them as the one on screen.
  if (!store->run("INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES "
                  "('bench-conversation',?1,'Bench',1800000000000,1800000000000,0,'[]')",
                  kThread) ||
      !store->run("INSERT INTO conversation_active(provider,session_id) VALUES (?1,'bench-conversation')", kThread))
    return false;
  return tx->commit().ok();
}

struct Figures {
  int stored = 0;
  double turn_ms = 0;      // median wall time of chat_send
  double provider_ms = 0;  // the same turn's requests sent straight to the provider
  double rounds = 0;       // provider requests per turn
  double cpu_ms = 0;       // program CPU per turn, the capture after the answer included
  double switches = 0;     // program context switches per turn, the same span
  double own_ms() const { return turn_ms - provider_ms; }
};

std::optional<Figures> measure(int stored, int turns, AsyncRuntime& rt, providers::ProviderTransport& transport) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  if (!fill_thread(home, stored)) return std::nullopt;
  test::ProgramChild program(home);
  const Json info = test::wait_for_shell_json(home);
  if (!info.contains("port")) return std::nullopt;
  {
    auto settings = test::connect_window(info, "settings");
    if (!settings ||
        !settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-turn-bench-000111"}}).contains("ok"))
      return std::nullopt;
  }
  auto island = test::connect_window(info, "island");
  if (!island) return std::nullopt;
  int asked = 0;
  auto turn = [&]() -> std::optional<double> {
    const Json args = {{"query", "Question number " + std::to_string(asked++) + " of the turn benchmark."},
                       {"context", Json::array()},
                       {"companionId", "quon"}};
    const auto t0 = Clock::now();
    const Json answer = island->call("chat_send", args, std::chrono::seconds(60));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    while (island->next_event(std::chrono::milliseconds(0))) {
    }
    if (!answer.contains("ok")) {
      std::fprintf(stderr, "turn failed: %s\n", answer.dump().c_str());
      return std::nullopt;
    }
    return ms;
  };
  for (int i = 0; i < 3; ++i)
    if (!turn()) return std::nullopt;  // warm-up: caches, connections, the store's pages
  // What the warm-up left running after its answers ends before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.clear_requests();

  std::vector<double> walls;
  const double cpu0 = process_cpu_ms(program.pid());
  const double switches0 = process_switches(program.pid());
  for (int i = 0; i < turns; ++i) {
    auto ms = turn();
    if (!ms) return std::nullopt;
    walls.push_back(*ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu = process_cpu_ms(program.pid()) - cpu0;
  const double switches = process_switches(program.pid()) - switches0;
  const auto sent = peer.requests();
  program.stop();

  // The provider alone: each recorded body, prepared before the clock starts, sent straight.
  auto fetch = [&](std::string body) -> Task<bool> {
    providers::OutboundRequest req;
    req.url = peer.base_url() + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-turn-bench-000111"}};
    req.body = std::move(body);
    req.total_timeout = std::chrono::seconds(30);
    auto fetched = co_await transport.fetch(std::move(req));
    auto* resp = std::get_if<providers::InboundResponse>(&fetched);
    co_return resp != nullptr && resp->status == 200;
  };
  (void)run(rt, fetch(sent.empty() ? std::string("{}") : sent.front().body));  // the connection
  std::vector<double> provider;
  for (const auto& req : sent) {
    std::string body = req.body;
    const auto t0 = Clock::now();
    if (!run(rt, fetch(std::move(body)))) return std::nullopt;
    provider.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (!sent.empty()) {
    const auto last = OrderedJson::parse(sent.back().body, nullptr, false);
    if (last.is_object() && last.contains("messages"))
      std::printf("  the last request carried %zu messages in %zu bytes\n", last["messages"].size(), sent.back().body.size());
  }
  const double rounds = static_cast<double>(sent.size()) / turns;
  Figures f;
  f.stored = stored;
  f.turn_ms = median(walls);
  f.provider_ms = median(provider) * rounds;
  f.rounds = rounds;
  f.cpu_ms = cpu / turns;
  f.switches = switches / turns;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  AsyncRuntime rt(2, 1);
  auto transport = providers::make_provider_transport(rt);
  std::vector<Figures> all;
  std::printf("turn_overhead: chat_send through the real program, %d turns per thread size, medians\n", turns);
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(0, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {0, 1000, 2000, 3000};
  for (int stored : sizes) {
    auto f = measure(stored, turns, rt, *transport);
    if (!f) {
      std::fprintf(stderr, "turn_overhead: the run with %d stored messages failed\n", stored);
      return 1;
    }
    all.push_back(*f);
    std::printf("%5d stored: turn %6.2f ms, provider alone %5.2f ms (%.1f requests), own %6.2f ms per turn, "
                "%6.2f ms per round, ratio to the %.0f ms goal %.2f; program CPU %6.2f ms and %.0f context switches per turn\n",
                f->stored, f->turn_ms, f->provider_ms, f->rounds, f->own_ms(), f->own_ms() / f->rounds, kGoalMs,
                f->own_ms() / f->rounds / kGoalMs, f->cpu_ms, f->switches);
  }
  const Figures& empty = all.front();
  const Figures& longest = all.back();
  std::printf("flatness, %d stored / %d: own time %.2fx, program CPU %.2fx (goal: flat, 1.0x)\n", longest.stored,
              empty.stored, longest.own_ms() / std::max(empty.own_ms(), 1e-3),
              longest.cpu_ms / std::max(empty.cpu_ms, 1e-3));
  transport.reset();
  return 0;
}
