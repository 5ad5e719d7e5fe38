#pragma once
// The desktop the element tests act on: a private session bus (which starts the
// accessibility bus on demand), openbox and the GTK widgets app on a given X display. The
// test process joins the same bus, display and runtime folder, so the accessibility service
// it opens sees the app.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qv::test {

// A shell command run with its output read as it comes; killed when dropped.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& command);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Waits until the output holds `text` (after the first line, which is the pid) `count` times.
  bool wait_for(std::string_view text, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The first line of the output after the pid, once there is one.
  std::optional<std::string> first_line(std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::string output();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  std::size_t occurrences(std::string_view text) const;
  FILE* pipe_ = nullptr;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// What the widgets desktop needs that is not installed, or none.
std::optional<std::string> missing_widget_peers();
// The Chromium program on PATH, if installed.
std::optional<std::string> find_chromium();

class WidgetsDesktop {
 public:
  // Starts the bus, the window manager and the app titled `title`; `ok()` says whether all
  // came up. Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process.
  // An empty title starts no app.
  WidgetsDesktop(const std::string& display, const std::string& title = "Widgets");
  ~WidgetsDesktop();
  WidgetsDesktop(const WidgetsDesktop&) = delete;
  WidgetsDesktop& operator=(const WidgetsDesktop&) = delete;
  bool ok() const { return ok_; }
  PeerProcess& app() { return *app_; }
  const std::string& runtime_dir() const { return runtime_dir_; }
  // Starts one more app window with `title`.
  std::unique_ptr<PeerProcess> another(const std::string& title);
  // Starts Chromium showing `html`, with its accessibility tree on and a profile in `profile`.
  std::unique_ptr<PeerProcess> chromium(const std::string& html, const std::string& profile);

 private:
  std::string display_;
  // The accessibility bus puts its socket here, one per test, never in the shared home.
  std::string runtime_dir_;
  std::string bus_;
  std::unique_ptr<PeerProcess> dbus_;
  std::unique_ptr<PeerProcess> wm_;
  std::unique_ptr<PeerProcess> app_;
  bool ok_ = false;
};

}  // namespace qv::test
