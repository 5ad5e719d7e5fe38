// Parse-and-emit cost of a streamed reply: 20,000 small deltas through stream_provider_reply
// (each parsed and emitted as the program's token events), against a plain read of the same
// bytes over the same transport in the same run. The best of 5 runs of each; prints their
// ratio against the goal of at most 5x the raw read.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/platform/credentials.h"
#include "app/providers/chat.h"
#include "app/providers/state.h"
#include "app/ipc/events.h"
#include "tests/support/fake_provider.h"

namespace {

using namespace qv;
using namespace qv::providers;
using Clock = std::chrono::steady_clock;

class CountingSink : public ipc::EventSink {
 public:
  // Atomic because the coroutine that emits runs on the runtime's threads, while the main thread
  // resets and reads the count between runs.
  std::atomic<std::size_t> count{0};
  void emit_all(std::string_view, const OrderedJson&) override { ++count; }
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override { ++count; }
};

// Blocks the calling thread until the task ends, so it must not be called from a thread that
// serves rt.io().
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // When a coroutine throws, asio completes with a default-constructed value beside the exception;
  // the optional supplies one even if T has no default constructor. The task goes in as a
  // parameter, so it lives in the coroutine's own frame.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// Equal token counts give equal bodies, which lets main measure the size once and compare each raw
// read with it.
test::FakeReply make_reply(std::size_t tokens) {
  std::vector<std::string> deltas(tokens, "tok ");
  auto reply = test::FakeProvider::chat_stream(deltas);
  reply.split_every(16 * 1024);
  return reply;
}

}  // namespace

int main() {
  constexpr std::size_t kTokens = 20'000;
  constexpr int kRounds = 5;
  test::FakeProvider peer;
  AsyncRuntime rt(2, 1);
  auto transport = make_provider_transport(rt);
  CountingSink sink;
  ProvidersState provider_state;
  ProviderIo io;
  io.state = &provider_state;
  io.transport = transport.get();
  io.events = &sink;
  ResolvedEngine engine{"Bench", "custom", peer.base_url() + "/v1", "provider-custom", "m", std::nullopt, kDialectOpenAi};
  OrderedJson body{{"model", "m"}, {"messages", OrderedJson::array()}};

  double ours_best = 1e30, plain_best = 1e30;
  std::size_t bytes = make_reply(kTokens).body().size();
  for (int round = 0; round < kRounds; ++round) {
    peer.enqueue(make_reply(kTokens));
    OutboundRequest req;
    req.url = engine.base_url + "/chat/completions";
    req.body = "{}";
    std::size_t seen = 0;
    // The reply is queued and the request built before the clock starts, so generating 20,000
    // deltas is not timed.
    auto t0 = Clock::now();
    (void)run(rt, transport->stream(std::move(req), [](int, const auto&) {}, [&](std::string_view c) {
      seen += c.size();
      return true;
    }));
    plain_best = std::min(plain_best, std::chrono::duration<double>(Clock::now() - t0).count());

    peer.enqueue(make_reply(kTokens));
    sink.count = 0;
    StreamRequest s;
    s.emit_chat_tokens = true;
    auto t1 = Clock::now();
    auto r = run(rt, stream_provider_reply(io, engine, "", body, std::nullopt, s));
    ours_best = std::min(ours_best, std::chrono::duration<double>(Clock::now() - t1).count());
    // Each delta must produce two events, 40,000 in all. The raw read's own result is dropped, so
    // its byte count is what reveals a failed or short read.
    if (!r || sink.count != 2 * kTokens || seen != bytes) {
      std::printf("stream_tokens: run failed (%s)\n", r ? "wrong counts" : r.error().message.c_str());
      return 1;
    }
  }
  // Seconds to microseconds per delta: 0.060 s against 0.020 s leaves 0.040 / 20,000, or 2 us.
  double per_token_us = (ours_best - plain_best) / kTokens * 1e6;
  std::printf("stream_tokens: %zu deltas, %zu bytes\n", kTokens, bytes);
  std::printf("  raw read                 %.2f ms\n", plain_best * 1e3);
  std::printf("  parse and emit           %.2f ms, %.0f events per second\n", ours_best * 1e3, 2.0 * kTokens / ours_best);
  std::printf("  ratio to the raw read    %.2fx (goal: at most 5x)\n", ours_best / plain_best);
  std::printf("  overhead per token       %.2f us\n", per_token_us);
  // Ends the transport while the sink and provider state still exist; as locals declared later,
  // they would otherwise be destroyed before it.
  transport.reset();
  return 0;
}
