#pragma once
// An InstaBox service on loopback HTTPS at api.instabox.dev. Machines live in memory; their
// changes are operations that succeed on the first poll. A machine's exec endpoint runs the
// command for real with /bin/bash in a folder of its own that stands for the machine's home,
// so the bridge install, the bridge's terminal and the capture file reads are the real
// commands. The desktop itself is not there: a bridge capture is answered with a PNG file of
// the set size written into that home.
//
// Thread safety: the server thread runs the routes; the setters lock the same state.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::test {

class InstaBoxPeer {
 public:
  // Without TLS it serves plain HTTP on 127.0.0.1, for the program pointed at `base()`.
  explicit InstaBoxPeer(bool tls = true);
  ~InstaBoxPeer();

  const http::HttpClientOptions& options() const { return options_; }
  std::string base() const;
  const std::filesystem::path& home() const { return home_.path(); }

  // Adds a machine as the service describes it, found under `name`.
  void put_machine(const std::string& name, nlohmann::json machine);
  std::optional<nlohmann::json> machine(const std::string& name) const;
  // The size of the picture a capture writes, in bytes.
  void set_capture_bytes(std::size_t n);
  void intercept(std::function<std::optional<RawReply>(const RawRequest&)> first);

  std::vector<RawRequest> requests() const;
  std::vector<std::string> lines() const;
  // The commands run through exec, in order.
  std::vector<std::string> commands() const;

 private:
  RawReply route(const RawRequest& r);
  nlohmann::json run(const nlohmann::json& body);
  nlohmann::json operation(const std::string& state);

  TestCa ca_;
  TempDir home_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> machines_;
  std::vector<std::string> commands_;
  std::function<std::optional<RawReply>(const RawRequest&)> first_;
  std::size_t capture_bytes_ = 1000;
  int operations_ = 0;
  std::unique_ptr<RawHttpServer> server_;
  http::HttpClientOptions options_;
};

}  // namespace qv::test
