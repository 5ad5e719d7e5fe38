/*
 * Runs helper programs as child processes and builds from them the desktop that the widget tests
 * use. The reader thread of a PeerProcess gathers the program's output under a mutex and wakes the
 * waiters, so callers wait for words in the output and not for a fixed time. WidgetsDesktop starts
 * the bus, the window manager and the app in that order, each once the one before has reported
 * itself, and sets the environment they inherit as it goes. A step that fails ends the constructor
 * with ok() still false.
 */
#include "tests/computer_use/element_peer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace qv::test {

using namespace std::chrono_literals;

namespace {

bool runs(const char* command) { return std::system(command) == 0; }

std::string widgets_app() { return std::string(QV_SOURCE_DIR) + "/tests/support/gtk_widgets_app.py"; }

}  // namespace

PeerProcess::PeerProcess(const std::string& command) {
  // The inner shell prints its pid and then becomes the command through exec, so the pid stays
  // right and stop() signals the program itself, not a shell around it. The command is put between
  // single quotes and so must hold none.
  const std::string wrapped = fmt::format("exec sh -c 'echo $$; exec {}' 2>&1", command);
  pipe_ = popen(wrapped.c_str(), "r");
  char line[512];
  // Read before the reader thread starts, so the pid is known once the constructor returns and
  // never gets into out_.
  if (pipe_ != nullptr && fgets(line, sizeof line, pipe_) != nullptr) pid_ = std::atoi(line);
  reader_ = std::thread([this] {
    char buffer[1024];
    while (pipe_ != nullptr && fgets(buffer, sizeof buffer, pipe_) != nullptr) {
      // Held only for the append: the blocking read runs without it, so waiters can look at the
      // output meanwhile.
      std::lock_guard lock(mu_);
      out_ += buffer;
      cv_.notify_all();
    }
  });
}

PeerProcess::~PeerProcess() {
  // The reader leaves its loop when the output ends, so the program is stopped before the join,
  // and the pipe is closed only after the thread has finished with it.
  stop();
  if (reader_.joinable()) reader_.join();
  if (pipe_ != nullptr) pclose(pipe_);
}

void PeerProcess::stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  // Forgotten after the signal, so a second stop() cannot hit another process that was given the
  // same pid.
  pid_ = -1;
}

// Reads out_ without locking: the caller must hold mu_. Matches do not overlap, so "aa" is found
// twice in "aaaa".
std::size_t PeerProcess::occurrences(std::string_view text) const {
  std::size_t count = 0;
  for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++count;
  return count;
}

// Counts from the start of the output, not from the call: waiting for a second "ready" takes a
// count of 2.
bool PeerProcess::wait_for(std::string_view text, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return occurrences(text) >= count; });
}

std::optional<std::string> PeerProcess::first_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return out_.find('\n') != std::string::npos; })) return std::nullopt;
  return out_.substr(0, out_.find('\n'));
}

std::string PeerProcess::output() {
  std::lock_guard lock(mu_);
  return out_;
}

std::optional<std::string> find_chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (runs(fmt::format("command -v {} >/dev/null 2>&1", name).c_str())) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> missing_widget_peers() {
  if (!runs("command -v openbox >/dev/null 2>&1")) return "openbox is not installed";
  if (!runs("command -v dbus-daemon >/dev/null 2>&1")) return "dbus-daemon is not installed";
  if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) return "at-spi2-core is not installed";
  if (!runs("/usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk\" "
            ">/dev/null 2>&1"))
    return "python3-gi with gir1.2-gtk-3.0 is not installed";
  return std::nullopt;
}

WidgetsDesktop::WidgetsDesktop(const std::string& display, const std::string& title) : display_(display) {
  std::string runtime = "/tmp/qv-a11y-XXXXXX";
  // mkdtemp writes the folder's real name over the Xs in place. The member is set only on success,
  // so the destructor removes nothing but a folder made here.
  if (::mkdtemp(runtime.data()) == nullptr) return;
  runtime_dir_ = std::move(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("NO_AT_BRIDGE");
  dbus_ = std::make_unique<PeerProcess>("dbus-daemon --session --nofork --nopidfile --print-address=1");
  auto address = dbus_->first_line();
  if (!address || address->empty()) return;
  bus_ = *address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  // Windows mapped before openbox runs would be listed as a bare server has them, unframed, and
  // one mapped while it starts (after it names itself on the root window) never: the command it
  // runs once started says it takes windows.
  wm_ = std::make_unique<PeerProcess>("openbox --sm-disable --startup \"echo qv-openbox-started\"");
  if (!wm_->wait_for("qv-openbox-started")) return;
  // app_ stays null in this case, so app() must not be called.
  if (title.empty()) {
    ok_ = true;
    return;
  }
  app_ = another(title);
  ok_ = app_->wait_for("ready");
}

WidgetsDesktop::~WidgetsDesktop() {
  // Ended in the reverse order of their start, so the app and the window manager go before the bus
  // they use, and the folder goes last.
  app_.reset();
  wm_.reset();
  dbus_.reset();
  std::error_code ignored;
  if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_, ignored);
}

std::unique_ptr<PeerProcess> WidgetsDesktop::chromium(const std::string& html, const std::string& profile) {
  std::string page = profile + "/page.html";
  if (FILE* f = std::fopen(page.c_str(), "w")) {
    std::fputs(html.c_str(), f);
    std::fclose(f);
  }
  // Newer Chromium builds join the accessibility bus only when asked to, as a desktop with a
  // screen reader does; the flag alone no longer does it.
  return std::make_unique<PeerProcess>(
      fmt::format("env ACCESSIBILITY_ENABLED=1 {} --no-sandbox --force-renderer-accessibility --password-store=basic --no-first-run "
                  "--disable-gpu --user-data-dir={}/profile file://{}",
                  find_chromium().value_or("chromium"), profile, page));
}

std::unique_ptr<PeerProcess> WidgetsDesktop::another(const std::string& title) {
  return std::make_unique<PeerProcess>(fmt::format("/usr/bin/python3 -u {} \"{}\"", widgets_app(), title));
}

}  // namespace qv::test
