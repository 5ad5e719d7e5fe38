#pragma once
// Shared pieces of the provider tests: an in-memory credential store, an event recorder,
// a runtime to drive coroutines, and the I/O bundle with a recorded, instant sleep.

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/platform/credentials.h"
#include "app/providers/chat.h"
#include "app/providers/state.h"
#include "app/providers/transport.h"
#include "app/ipc/events.h"

namespace qv::test {

class MemoryCredentials : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::string(entry));
    if (it == map_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mu_);
    map_[std::string(entry)] = std::string(secret);
    return {};
  }
  Result<void> remove(std::string_view entry) override {
    std::lock_guard lock(mu_);
    map_.erase(std::string(entry));
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> map_;
};

struct RecordedEvent {
  std::string window;  // empty: all windows
  std::string name;
  Json payload;
  std::string text;  // the payload as sent, members in their order
};

class RecordedEventSink : public ipc::EventSink {
 public:
  void emit_all(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({"", std::string(event), payload, dump_json(payload)});
  }
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(window), std::string(event), payload, dump_json(payload)});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

// Runs one coroutine on `rt` and waits for its value.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// A clock that stands still: its sleeps only record what they were asked to wait, and its
// nanoseconds give the retry waits no jitter.
class StillTime final : public TimeSource {
 public:
  std::uint64_t unix_ms() const override { return 1'700'000'000'000ull; }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(1'000));
  }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    record(d);
    co_return;
  }
  void wait(std::chrono::nanoseconds d) const override { record(d); }

  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void clear() const {
    std::lock_guard lock(mu_);
    waits_.clear();
  }

 private:
  void record(std::chrono::nanoseconds d) const {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
  }
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> waits_;
};

// Transport, credentials, events and a sleep that only records what it was asked to wait.
struct ProviderHarness {
  AsyncRuntime rt{2, 2};
  std::unique_ptr<providers::ProviderTransport> transport = providers::make_provider_transport(rt);
  MemoryCredentials credentials;
  RecordedEventSink sink;
  providers::ProvidersState state;
  StillTime time;
  providers::ProviderIo io;

  ProviderHarness() {
    io.state = &state;
    io.transport = transport.get();
    io.credentials = &credentials;
    io.events = &sink;
    io.time = &time;
  }
  ~ProviderHarness() {
    transport.reset();
    rt.stop();
  }
  std::vector<std::chrono::nanoseconds> recorded_waits() { return time.waits(); }
  void clear_waits() { time.clear(); }
};

}  // namespace qv::test
