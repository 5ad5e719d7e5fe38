#pragma once
// A relay server of this process on a socket of its own, with the real `Pending`, a
// recording event sink, the application log in a temporary folder and waits of the test's
// choosing; and a plain client that writes one line and reads what comes back.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/relay/relay.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

class InProcessRelay {
 public:
  explicit InProcessRelay(relay::RelayTimings timings = {},
                          const std::function<void(relay::RelayServices&)>& adjust = {});
  ~InProcessRelay();

  const std::filesystem::path& runtime_dir() const { return runtime_.path(); }
  std::filesystem::path socket() const;
  relay::RelayServer& server() { return *server_; }
  approvals::Pending& pending() { return pending_; }
  RecordingSink& events() { return events_; }

  std::vector<std::string> log_lines() const;
  // True once a log line contains `text` within `limit`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The payload of the `count`-th event named `name` (1 = the first) within `limit`.
  std::optional<Json> wait_for_event(const std::string& name, std::size_t count = 1,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::size_t count_events(const std::string& name);

 private:
  TempAppDirs dirs_;
  TempDir runtime_;
  approvals::Pending pending_;
  RecordingSink events_;
  AsyncRuntime async_{2, 2};
  std::unique_ptr<relay::RelayServer> server_;
};

// One connection: writes `line` as given, then reads until the server closes (or `limit`).
struct RelayLineClient {
  explicit RelayLineClient(const std::filesystem::path& socket);
  ~RelayLineClient();
  bool connected() const { return fd >= 0; }
  void write(const std::string& bytes);
  // Everything read until the end of the stream; nothing when it did not end within `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void close();
  int fd = -1;
};

}  // namespace qv::test
