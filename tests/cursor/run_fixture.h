/*
 * Builds the service's messages byte by byte, takes the client's messages apart, and provides a
 * fixture that runs cursor code against the fake. `pb` and `pv` write one field each, and nested
 * calls to them form whole messages. In the fixture the HTTP client talks to the fake over TLS on
 * the runtime's executor, and the fake passes each append to the test's `script_`. Waits of the
 * code under test go through `clock_`, so a test decides when they end.
 */
#pragma once
// A run's world for tests: the Connect fake over TLS, the async runtime, a manual clock for
// the run's waits, and helpers to build the service's messages.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/cursor/connect.h"
#include "app/cursor/protobuf.h"
#include "app/cursor/turn.h"
#include "tests/cursor/connect_fake.h"
#include "tests/cursor/manual_clock.h"
#include "tests/support/recorded_log.h"

namespace qv::test {

inline std::string pb(std::uint32_t n, std::string_view bytes) {
  std::string out;
  cursor::pb_write_bytes(out, n, bytes);
  return out;
}
inline std::string pv(std::uint32_t n, std::uint64_t v) {
  std::string out;
  cursor::pb_write_varint_field(out, n, v);
  return out;
}

// ServerMessages as the service sends them.
inline std::string text_update(std::string_view text) { return pb(1, pb(1, pb(1, text))); }
inline std::string usage_update(std::uint64_t in, std::uint64_t out) { return pb(1, pb(14, pv(1, in) + pv(2, out))); }
inline std::string expected_update(std::uint64_t n) { return pb(1, pb(27, pv(1, n))); }
inline std::string tool_call_request(std::uint64_t number, std::string exec_id, std::string call_id, std::string name,
                                     const OrderedJson& args = OrderedJson::object()) {
  std::string call;
  // Each argument is an entry of its own in the repeated field 2, with the key in field 1 and the
  // encoded value in field 2. `{"a": true}` gives one entry, and no arguments give none.
  for (const auto& [k, v] : args.items()) {
    std::string value;
    cursor::json_to_pb_value(v, value);
    call += pb(2, pb(1, k) + pb(2, value));
  }
  call += pb(3, call_id) + pb(5, name);
  return pb(2, pv(1, number) + pb(15, exec_id) + pb(11, call));
}
inline std::string exec_request(std::uint64_t number, std::uint32_t kind, std::string member) {
  return pb(2, pv(1, number) + pb(kind, member));
}
inline std::string prompt_request(std::uint64_t number, std::uint32_t kind) { return pb(7, pv(1, number) + pb(kind, "")); }

// The member field number of a ClientMessage and its bytes.
inline std::pair<std::uint32_t, std::string> client_member(std::string_view message) {
  auto first = cursor::pb_first_bytes_field(message);
  // Zero is not a valid field number, so it can't be confused with a real member.
  if (!first) return {0, {}};
  return {first->first, std::string(first->second)};
}
// The result text inside a tool-call ExecReply.
inline std::string tool_result_text(std::string_view message) {
  auto [member, reply] = client_member(message);
  // The marker texts make a failed comparison show which kind of message arrived instead.
  if (member != 2) return "<not an exec reply>";
  auto result = cursor::pb_bytes_field(reply, 11);
  if (!result) return "<not a tool result>";
  // The text sits four levels of field 1 below field 11: 11 { 1 { 1 { 1 { 1: text } } } }.
  return cursor::pb_string_field(*cursor::pb_bytes_field(*cursor::pb_bytes_field(*cursor::pb_bytes_field(*result, 1), 1), 1), 1);
}
// The user text of a run start, or none for a resume.
inline std::optional<std::string> run_start_user_text(std::string_view message) {
  // Follows fields 1, 2, 1 and then the text in 1. A turn without text gives "", whereas a missing
  // level gives no value.
  auto start = cursor::pb_bytes_field(message, 1);
  if (!start) return std::nullopt;
  auto action = cursor::pb_bytes_field(*start, 2);
  if (!action) return std::nullopt;
  auto turn = cursor::pb_bytes_field(*action, 1);
  if (!turn) return std::nullopt;
  return cursor::pb_string_field(*turn, 1);
}

class CursorRunWorld : public ::testing::Test {
 protected:
  // The callbacks look up `script_` and `refusal_` at each call, so a test can set them after
  // construction. With neither set, the fake gets no script and refuses nothing.
  CursorRunWorld()
      : fake_(
            ca_, [this](ConnectFake::Stream& s, const ConnectAppend& a) { if (script_) script_(s, a); },
            [this](const std::string& path, std::size_t nth) -> std::optional<std::pair<int, std::string>> {
              if (!refusal_) return std::nullopt;
              return refusal_(path, nth);
            }) {
    service_.base = fake_.base();
    service_.http = std::make_shared<http::HttpClient>(rt_.executor(), fake_.client_options());
    service_.runtime = &rt_;
    service_.time = &clock_;
    service_.log = &log_;
  }
  ~CursorRunWorld() override {
    // Parked runs and the HTTP client go while the runtime still works. The runtime must be shut
    // down here and not left to its own destructor: `log_` is declared after `rt_` and so is
    // destroyed before it, and a task still running could then write to a dead log.
    parked_.reset();
    service_ = {};
    rt_.shutdown(std::chrono::seconds(5));
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the test's thread and rethrows what the task threw. A task that sleeps on `clock_`
    // needs `start` instead, so that this thread is free to call `advance`.
    return asio::co_spawn(rt_.io(), std::move(task), asio::use_future).get();
  }
  template <class T>
  std::future<T> start(Task<T> task) {
    return asio::co_spawn(rt_.io(), std::move(task), asio::use_future);
  }
  std::vector<std::string> log() { return log_.lines(); }
  std::size_t run_streams() const {
    std::size_t n = 0;
    for (const auto& c : fake_.calls()) n += c.path == cursor::kRunSsePath;
    return n;
  }

  // Set before the first run starts; called on the fake's thread.
  ConnectFake::Script script_;
  ConnectFake::Refusal refusal_;
  ManualClock clock_;
  TestCa ca_;
  // Declared after `ca_`, which its constructor uses.
  ConnectFake fake_;
  AsyncRuntime rt_{2, 1};
  cursor::CursorService service_;
  std::unique_ptr<cursor::ParkedCursorRuns> parked_ = std::make_unique<cursor::ParkedCursorRuns>();
  RecordedLog log_;
};

}  // namespace qv::test
