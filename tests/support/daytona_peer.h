#pragma once
// A Daytona service on loopback HTTPS: the sandbox API under app.daytona.io/api (Windows
// sandboxes), the computer API at computer.daytona.io (Linux and macOS) and every sandbox's
// toolbox under proxy.daytona.work/toolbox/{id}. Sandboxes live in memory with their labels
// and state; the toolbox draws a desktop of a set size as a PNG header. A test may answer any
// request itself first (`intercept`) and reads every request afterwards.
//
// Thread safety: the server thread runs the routes; the setters lock the same state.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_ca.h"

namespace qv::test {

// A PNG signature and IHDR of that size, base64, enough for a size check.
std::string png_header_base64(unsigned width, unsigned height);

class DaytonaPeer {
 public:
  DaytonaPeer();
  ~DaytonaPeer();

  static constexpr const char* kToolboxUrl = "https://proxy.daytona.work/toolbox";
  const http::HttpClientOptions& options() const { return options_; }

  // Adds a sandbox description as the service reports it (its "id" member names it).
  void put_sandbox(nlohmann::json sandbox);
  std::optional<nlohmann::json> sandbox(const std::string& id) const;
  // The desktop the toolbox shows: the display size and the unscaled picture size.
  void set_desktop(unsigned display_w, unsigned display_h, unsigned picture_w, unsigned picture_h);
  // Answers a request before the routes do; none lets the routes answer.
  void intercept(std::function<std::optional<RawReply>(const RawRequest&)> first);

  std::vector<RawRequest> requests() const;
  // "METHOD target" of every request, in order.
  std::vector<std::string> lines() const;

 private:
  RawReply route(const RawRequest& r);

  TestCa ca_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> sandboxes_;
  std::function<std::optional<RawReply>(const RawRequest&)> first_;
  unsigned display_w_ = 1280, display_h_ = 720, picture_w_ = 1280, picture_h_ = 720;
  int created_ = 0;
  std::unique_ptr<RawHttpServer> server_;
  http::HttpClientOptions options_;
};

}  // namespace qv::test
