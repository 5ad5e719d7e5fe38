// Own cost of the turn loop: a 20-round tool-using turn (19 tool rounds and the answer)
// against the loopback provider answering at once, in a thread of 1,000 stored messages.
// The provider's share is the time the same 20 request bodies take when their bytes are sent
// straight through the same transport; the rest is the loop's own work (building, trimming,
// writing the bodies, judging, storing, dispatching). Each kind of turn runs several times
// (5, or the first argument) and the medians are printed. Goals: under 3 ms of time and
// 1 ms of CPU per round.
//
//   bench_turn_loop [turns]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/turn_loop.h"
#include "app/memory/memory.h"
#include "app/platform/credentials.h"
#include "app/providers/chat.h"
#include "app/providers/state.h"
#include "app/providers/transport.h"
#include "tests/support/fake_provider.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

constexpr int kRounds = 20;
constexpr std::string_view kThread = "bench:conversation";

}  // namespace

int main(int argc, char** argv) {
  // Measured turns of each kind, reported by their median; the thread grows by one turn each.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/qv-bench-turn-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root == nullptr) return 1;
  setenv("HOME", root, 1);
  setenv("XDG_DATA_HOME", (std::string(root) + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (std::string(root) + "/state").c_str(), 1);

  auto db = memory::open_chat_store();
  if (!db) {
    std::fprintf(stderr, "chat store: %s\n", db.error().message.c_str());
    return 1;
  }
  chat::Chat chat(std::move(*db));
  // The store alone: each message is one transaction with its conversation's time.
  const double store_cpu0 = cpu_ms();
  const auto store_t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    chat::StoredMessage m = chat::StoredMessage::object();
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "Stored message number " + std::to_string(i) + " with a few words of ordinary chat text in it.";
    chat::append_message(chat, kThread, std::move(m));
  }
  const double store_ms = std::chrono::duration<double, std::milli>(Clock::now() - store_t0).count();
  std::printf("storing 1,000 messages: %.3f ms and %.3f ms CPU per message\n", store_ms / 1000,
              (cpu_ms() - store_cpu0) / 1000);

  test::FakeProvider peer;
  int calls = 0;
  peer.set_handler([&calls](const test::RecordedRequest&) {
    ++calls;
    if (calls % kRounds == 0) return test::FakeProvider::chat_completion("All done.");
    return test::FakeProvider::chat_tool_calls({{"c" + std::to_string(calls), "probe",
                                                 "{\"step\":" + std::to_string(calls) + "}"}});
  });

  AsyncRuntime rt(2, 2);
  auto transport = providers::make_provider_transport(rt);
  providers::ProvidersState provider_state;
  providers::ProviderIo io;
  io.state = &provider_state;
  io.transport = transport.get();
  chat::ToolExecutors tools;
  tools.by_name["probe"] = [](const qv::tools::ToolCallInput&) -> Task<qv::tools::ToolResult> {
    co_return qv::tools::ToolResult{R"({"ok":true,"value":42})", {}};
  };
  chat::TurnServices services;
  services.io = &io;
  services.tools = &tools;
  // As in the program: store work on the blocking pool.
  services.runtime = &rt;

  bool store = true;
  auto make_request = [&] {
    chat::TurnRequest r;
    r.chat = store ? &chat : nullptr;
    r.thread_key = std::string(kThread);
    r.engine = providers::ResolvedEngine{"Bench", "custom", peer.base_url() + "/v1", "provider-custom", "bench-model",
                                         std::nullopt, providers::kDialectOpenAi};
    r.api_key = "sk-bench";
    r.system_text = "You are a companion.";
    r.companion_id = "bench";
    r.tools.push_back({{"name", "probe"}, {"description", "probe"}, {"input_schema", {{"type", "object"}}}});
    return r;
  };

  // Warm-up turn: caches, connections, the store's pages.
  (void)run(rt, chat::run_chat_turn(services, make_request()));

  struct Sample {
    double own_ms = 0;
    double own_cpu = 0;
    double json_own_ms = 0;  // against the parsed bodies sent through the provider call
    double json_own_cpu = 0;
    double growth_kib = 0;
  };
  auto fetch_raw = [&](std::string body) -> Task<bool> {
    providers::OutboundRequest req;
    req.url = peer.base_url() + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
    req.body = std::move(body);
    req.total_timeout = std::chrono::seconds(30);
    auto fetched = co_await transport->fetch(std::move(req));
    auto* resp = std::get_if<providers::InboundResponse>(&fetched);
    co_return resp != nullptr && resp->status == 200 && !parse_ordered_json_or_discarded(resp->body).is_discarded();
  };
  auto measure = [&](const char* label, Sample& out) -> bool {
    peer.clear_requests();
    const long rss_before = resident_kib();
    const double cpu0 = cpu_ms();
    const auto t0 = Clock::now();
    auto outcome = run(rt, chat::run_chat_turn(services, make_request()));
    const auto turn_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    const double turn_cpu = cpu_ms() - cpu0;
    const long rss_after = resident_kib();
    if (!outcome) {
      std::fprintf(stderr, "turn failed: %s\n", outcome.error().message.c_str());
      return false;
    }
    const auto sent = peer.requests();
    // The provider's share: the same request bytes, prepared before the clock starts and
    // sent straight through the same transport, so building and writing the bodies is the
    // program's own work.
    std::vector<std::string> raw;
    for (const auto& req : sent) raw.push_back(req.body);
    const double pcpu0 = cpu_ms();
    const auto p0 = Clock::now();
    for (auto& body : raw)
      if (!run(rt, fetch_raw(std::move(body)))) return false;
    const auto provider_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - p0).count();
    const double provider_cpu = cpu_ms() - pcpu0;
    // The earlier baseline: parsed bodies through the provider call, which writes them out.
    auto engine = make_request().engine;
    std::vector<OrderedJson> bodies;
    for (const auto& req : sent) bodies.push_back(OrderedJson::parse(req.body));
    const double jcpu0 = cpu_ms();
    const auto j0 = Clock::now();
    for (auto& body : bodies) {
      auto r = run(rt, providers::send_with_retry(io, std::chrono::seconds(30), engine, "sk-bench", std::move(body),
                                                  std::nullopt));
      if (!r) return false;
    }
    const auto json_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - j0).count();
    const double json_cpu = cpu_ms() - jcpu0;
    const double rounds = static_cast<double>(sent.size());
    out.own_ms = static_cast<double>(turn_ns - provider_ns) / 1e6 / rounds;
    out.own_cpu = (turn_cpu - provider_cpu) / rounds;
    out.json_own_ms = static_cast<double>(turn_ns - json_ns) / 1e6 / rounds;
    out.json_own_cpu = (turn_cpu - json_cpu) / rounds;
    out.growth_kib = static_cast<double>(rss_after - rss_before) / rounds;
    std::printf("%s: %zu rounds, turn %.2f ms, provider share %.2f ms (%.2f ms as parsed bodies)\n", label,
                sent.size(), turn_ns / 1e6, provider_ns / 1e6, json_ns / 1e6);
    std::printf("  own per round: %.3f ms time, %.3f ms CPU (%.3f ms and %.3f ms against the parsed bodies)\n",
                out.own_ms, out.own_cpu, out.json_own_ms, out.json_own_cpu);
    return true;
  };
  auto median = [](std::vector<Sample>& all, double Sample::*field) {
    std::sort(all.begin(), all.end(), [field](const Sample& a, const Sample& b) { return a.*field < b.*field; });
    return all[all.size() / 2].*field;
  };
  auto report = [&](const char* label, int turns) -> bool {
    std::vector<Sample> all(static_cast<std::size_t>(turns));
    for (auto& sample : all)
      if (!measure(label, sample)) return false;
    const double own_ms = median(all, &Sample::own_ms), own_cpu = median(all, &Sample::own_cpu);
    const double json_ms = median(all, &Sample::json_own_ms), json_cpu = median(all, &Sample::json_own_cpu);
    const double growth = median(all, &Sample::growth_kib);
    std::printf("%s, median of %d turns:\n", label, turns);
    std::printf("  own time per round: %.3f ms, ratio to the 3 ms goal %.2f (parsed-body baseline %.3f ms)\n", own_ms,
                own_ms / 3.0, json_ms);
    std::printf("  own CPU per round: %.3f ms, ratio to the 1 ms goal %.2f (parsed-body baseline %.3f ms)\n", own_cpu,
                own_cpu / 1.0, json_cpu);
    std::printf("  memory growth per round: %.1f KiB\n", growth);
    return true;
  };
  if (!report("thread of 1,000 stored messages, every message stored", repeats)) return 1;
  store = false;
  if (!report("same turn, nothing stored (the loop alone)", repeats)) return 1;
  std::filesystem::remove_all(root);
  return 0;
}
