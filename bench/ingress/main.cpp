// The inbound channel server under load, in this process: a webhook route whose runner
// passes every request through the gate and the outbox (an approved owner, an instant
// companion turn) and answers with the reply. wrk (8 connections, one request each, as the
// server closes every connection) gives requests per second and p50/p99; then 64 callers,
// each from its own loopback address, send a 4 MiB body at once while the runner holds
// the answers, and the peak resident memory is printed. Goal: 5,000 requests per second.
//
//   ingress_bench [seconds]          (default 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/channels/ports.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/http.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/outbox.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/platform/credentials.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qv;
using namespace qv::channels;

// The database rows, the route, the secret lookup and the URL path all use this one id, so they
// must keep agreeing on it.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// Reads one line of /proc/self/status by its prefix, which must include the colon. stol skips the
// padding and stops at the unit, so "VmRSS:   20480 kB" gives 20480. A field that is not found
// gives -1.
long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Returns what the command writes to its standard output; a caller who wants error text too must
// redirect it in `cmd`. If popen fails the string is empty.
std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// One caller from its own loopback address; gives whether an answer came.
bool post_from(int host, std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  // Builds 127.0.1.host, so host 64 binds to 127.0.1.64. The value must stay within 1 to 254 to
  // remain in the last octet. The port is left at zero, so the kernel picks one.
  self.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<unsigned>(host));
  ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return false;
  }
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Header and body go out as two views, so a 4 MiB body is not copied into a joined string for
  // each caller.
  std::string_view parts[] = {head, body};
  for (auto part : parts)
    while (!part.empty()) {
      // send may take only part of a large body, so the view shrinks by what was accepted.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the whole bench.
      auto n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  char buf[256];
  // Blocks until the first bytes of an answer come, which is what keeps a caller waiting while
  // answers are held. A close without data (0) or an error (-1) counts as unanswered.
  const bool answered = ::recv(fd, buf, sizeof buf, 0) > 0;
  ::close(fd);
  return answered;
}

// Answers every turn at once, so the bench measures the ingress alone.
struct EchoChat final : ChannelChat {
  Task<Result<ChannelTurnRun>> run_turn(ChannelTurnInput input) override {
    // Only the first 16 characters come back, so a 4 MiB message still gets a tiny reply: "hello
    // from the benchmark" gives "ok: hello from the b".
    co_return ChannelTurnRun{.reply = "ok: " + input.text.substr(0, 16)};
  }
  void append_user_message(std::string, std::string) override {}
  std::optional<std::string> active_conversation(const std::string&) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  test::TempAppDirs dirs;
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_memory_credential_store();
  AsyncRuntime runtime(4, 4);
  ChannelsState state(&runtime, settings::Credentials(credentials));
  settings::Shared shared;
  state.services.settings = &shared;
  EchoChat chat;
  state.services.chat = &chat;
  {
    // The allowed sender 'bench' is the sender_id that the messages below carry. The connection
    // row has to exist before find_channel_connection, whose result is dereferenced unchecked.
    auto db = state.store.open();
    (void)db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled) "
                  "VALUES (?1, 'googlechat', 'Bench', 'quon', 1)",
                  kId);
    (void)db->run("INSERT INTO channel_allowed (connection_id, sender_id, role, sender_name) VALUES (?1,'bench','owner','B')",
                  kId);
  }
  // Port 0 lets the system choose a free port; the real one is read back from listening() after
  // the route is registered.
  state.ingress.set_port_override(0);
  auto queue = state.ingress.register_route(kId, false);
  if (!queue) {
    std::fprintf(stderr, "route: %s\n", queue.error().message.c_str());
    return 1;
  }
  auto connection = **find_channel_connection(state, kId);
  const std::uint16_t port = state.ingress.listening()->first;
  const std::string path =
      "/hooks/" + std::string(kId) + "/" + *read_channel_secret(state.credentials(), kId, "_ingress");

  // The signals serve as gates: wait() passes once request() was called. open_gate is opened here,
  // while held stays shut until the memory test has taken its reading.
  StopSignal open_gate;
  open_gate.request();
  StopSignal held;
  // Atomic because main switches the gate while the runner reads it on a runtime thread.
  std::atomic<StopSignal*> hold{&open_gate};
  std::atomic<std::uint64_t> next_key{0};
  // Captures nothing and takes its values as parameters, which live in the coroutine frame; only
  // `s` is a reference and must outlive the task.
  auto one = [](ChannelsState& s, ChannelConnection c, IngressRequest r, std::string key,
                StopSignal* hold) -> Task<void> {
    co_await hold->wait();
    InboundMessage m{.sender_id = "bench", .sender_name = "B", .chat_key = "bench-chat", .text = std::move(r.body)};
    auto reply = r.reply;
    // The HTTP answer is given only when the outbox calls this send, so a request's latency covers
    // the gate, the turn and the outbox.
    ReplySend send = [reply](std::string, std::string text) -> Task<SendResult> {
      reply->answer(text_response(200, std::move(text)));
      co_return SendResult();
    };
    co_await answer_inbound_message(s, std::move(c), std::move(key), std::move(m), std::move(send));
  };
  auto runner = [&]() -> Task<void> {
    while (auto request = co_await (*queue)->next()) {
      if (request->path == "/bare") {  // the server alone, for comparison
        request->reply->answer(text_response(200, "ok"));
        continue;
      }
      // Each request gets its own task, because awaiting it here would let the first held request
      // block the other 63. The gate is chosen at spawn time, and keys count up from 1, distinct
      // from the "seq-" keys below.
      runtime.spawn(one(state, connection, std::move(*request), std::to_string(++next_key), hold.load()),
                    "bench request");
    }
  };
  runtime.spawn(runner(), "bench runner");

  // What one opening of channels.db costs; the per-message path opens it about ten times.
  {
    const int n = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) (void)state.store.open();
    std::printf("one opening of channels.db: %.0f us\n",
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n);
  }
  // One message at a time through the gate and the outbox, without HTTP.
  {
    const int n = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      InboundMessage message{.sender_id = "bench", .sender_name = "B", .chat_key = "bench-chat", .text = "hi"};
      ReplySend send = [](std::string, std::string) -> Task<SendResult> { co_return SendResult(); };
      // get() blocks main until the turn is done, so just one message is in flight and the average
      // is a plain per-message time. It also rethrows an exception from the coroutine.
      asio::co_spawn(runtime.executor(),
                     answer_inbound_message(state, connection, "seq-" + std::to_string(i), std::move(message),
                                            std::move(send)),
                     asio::use_future)
          .get();
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::printf("one message through gate and outbox, in process: %.0f us\n", us);
  }

  const std::string script = (dirs.root().path() / "post.lua").string();
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"hello from the benchmark\"\n";
  auto measure = [&](const std::string& target, const char* what) {
    // Error output is merged in, so when wrk cannot run, its message is part of the text printed
    // below for a zero rate.
    const std::string out = run_command("wrk -t2 -c8 -d" + std::to_string(seconds) + "s --latency -s " + script +
                                        " http://127.0.0.1:" + std::to_string(port) + target + " 2>&1");
    std::smatch m;
    double rps = 0;
    std::string p50 = "?", p99 = "?";
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = std::stod(m[1]);
    // The unit is captured with the number, as in "1.20ms", since wrk changes units with size.
    // Without a match the "?" stays.
    if (std::regex_search(out, m, std::regex(R"(50%\s+([0-9.]+\w+))"))) p50 = m[1];
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+\w+))"))) p99 = m[1];
    if (rps == 0) std::printf("wrk output:\n%s\n", out.c_str());
    std::printf("%s: %.0f requests/s (goal 5000: %.2fx), p50 %s, p99 %s\n", what, rps, rps / 5000.0, p50.c_str(),
                p99.c_str());
  };
  measure(path, "ingress through gate and outbox");
  measure(path + "/bare", "ingress alone, answered by the runner at once");

  // 64 callers with 4 MiB bodies at once, answers held until all arrived.
  hold = &held;
  const long before = rss_kib("VmRSS:");
  // All callers share this one string, so the client side adds a single body to the memory
  // reading, not 64.
  const std::string body(INGRESS_MAX_BODY_BYTES, 'x');
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 1; i <= 64; ++i)
    callers.emplace_back([&, i] { answered += post_from(i, port, path, body) ? 1 : 0; });
  // The bodies get two seconds to arrive; the reading shows what is resident at that moment, with
  // the answers still held.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long peak = rss_kib("VmRSS:");
  // Must come before the joins, since the callers sit in recv until their held answers are
  // released.
  held.request();
  for (auto& t : callers) t.join();
  // The share per body is the growth over 64: from 40960 to 303104 KiB is 256 MiB, or 4.0 MiB
  // each. VmHWM is the high-water mark of the whole run, earlier stages included.
  std::printf("64 concurrent 4 MiB bodies: %d answered, RSS %ld MiB before, %ld MiB with them held (%.1f MiB each), "
              "peak %ld MiB\n",
              answered.load(), before / 1024, peak / 1024, (peak - before) / 1024.0 / 64, rss_kib("VmHWM:") / 1024);
  state.ingress.remove_route(kId);
  // Runs while state, chat, the queue and the gates are still in scope, as the spawned coroutines
  // refer to them.
  runtime.shutdown(std::chrono::seconds(5));
  return 0;
}
