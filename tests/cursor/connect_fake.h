#pragma once
// A loopback stand-in for Cursor's agent service: Beast over TLS with a test authority's
// certificate, speaking Connect over HTTP/1.1. RunSSE answers with a chunked stream of
// envelopes that a script writes; each BidiAppend is recorded and handed to the script,
// which answers on the run's stream (as the service would after reading the client's
// message). Runs are told apart by their RunRequestId bytes.
//
// Thread safety: the server runs on its own thread, and so does the script. The record
// readers may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/http/http.h"
#include "tests/support/test_ca.h"

namespace qv::test {

struct ConnectAppend {
  std::string run;  // the RunRequestId bytes
  std::uint64_t sequence = 0;
  std::string message;  // the ClientMessage bytes
  std::string authorization;
};

struct ConnectCall {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
};

class ConnectFake {
 public:
  // What the script may do with a run's stream; calls are only valid inside the script.
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual void send(std::string message) = 0;         // one envelope, flags 0
    virtual void end(std::string json = "{}") = 0;      // the end-of-stream envelope, then the last chunk
    virtual void close_body() = 0;                      // the last chunk without an end message
    virtual void send_raw(std::string bytes) = 0;       // bytes as they are, in one chunk
  };
  using Script = std::function<void(Stream&, const ConnectAppend&)>;
  // A status and body to answer instead, for a path; none: the normal answer.
  using Refusal = std::function<std::optional<std::pair<int, std::string>>(const std::string& path, std::size_t nth)>;

  explicit ConnectFake(const TestCa& ca, Script script, Refusal refusal = {});
  // Plain HTTP on loopback, for the real program (which trusts only the system's authorities).
  explicit ConnectFake(Script script, Refusal refusal = {});
  ~ConnectFake();
  ConnectFake(const ConnectFake&) = delete;
  ConnectFake& operator=(const ConnectFake&) = delete;

  // Client options that reach "api2.cursor.sh" here, trusting the test authority.
  http::HttpClientOptions client_options() const;
  int port() const;
  // "https://api2.cursor.sh" over TLS, else "http://127.0.0.1:PORT".
  std::string base() const;

  std::vector<ConnectAppend> appends() const;
  std::vector<ConnectCall> calls() const;
  // Runs whose RunSSE stream is open now.
  int open_streams() const;
  bool wait_for_appends(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::test
