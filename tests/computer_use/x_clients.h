#pragma once
// X clients the computer-use tests start on their Xvfb: xev and any other program, with its
// output kept for the test to wait on.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace qv::computer_use {

using namespace std::chrono_literals;

// The output of `command` run under the shell with DISPLAY set, and its exit status.
inline std::pair<int, std::string> x_command(const std::string& display, const std::string& command) {
  const std::string line = fmt::format("export DISPLAY={}; {{ {} ; }} 2>&1", display, command);
  FILE* p = popen(line.c_str(), "r");
  std::string out;
  if (p == nullptr) return {-1, out};
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// xev as the focused window's oracle: its window under the pointer gets the keys, and it
// prints the keysym of every key press. Also any other X client `program` names, whose output
// is kept the same way; each is ended with the test.
class Xev {
 public:
  explicit Xev(const std::string& display,
               const std::string& program = "xev -geometry 300x300+0+0 -event keyboard -event structure") {
    const std::string command = fmt::format("DISPLAY={} exec sh -c 'echo $$; exec {}' 2>&1", display, program);
    pipe_ = popen(command.c_str(), "r");
    char line[512];
    if (pipe_ != nullptr && fgets(line, sizeof line, pipe_) != nullptr) pid_ = std::atoi(line);
    reader_ = std::thread([this] {
      char buffer[512];
      while (pipe_ != nullptr && fgets(buffer, sizeof buffer, pipe_) != nullptr) {
        std::lock_guard lock(mu_);
        out_ += buffer;
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
    });
  }
  ~Xev() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (pipe_ != nullptr) pclose(pipe_);
  }
  // Everything the program printed so far.
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Whether the program is still running (its output has not ended).
  bool running() {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  // Waits until the output holds `count` occurrences of `text`.
  bool wait_for(std::string_view text, std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return occurrences(text) >= count; });
  }
  // The keysyms of the key presses other than Shift, in order ("0x41", ...), once there are
  // `count` of them.
  std::vector<std::string> pressed(std::size_t count) {
    std::unique_lock lock(mu_);
    std::vector<std::string> out;
    cv_.wait_for(lock, 10s, [&] { return (out = presses()).size() >= count; });
    return out;
  }

 private:
  std::vector<std::string> presses() const {
    std::vector<std::string> out;
    bool press = false;
    for (std::size_t at = 0; at < out_.size();) {
      std::size_t end = out_.find('\n', at);
      if (end == std::string::npos) end = out_.size();
      const std::string_view line(out_.data() + at, end - at);
      if (line.starts_with("KeyPress")) press = true;
      else if (line.starts_with("KeyRelease")) press = false;
      if (auto k = line.find("(keysym "); press && k != std::string::npos) {
        const auto comma = line.find(',', k);
        if (auto sym = line.substr(k + 8, comma - k - 8); sym != "0xffe1") out.emplace_back(sym);
        press = false;
      }
      at = end + 1;
    }
    return out;
  }

  std::size_t occurrences(std::string_view text) const {
    std::size_t n = 0;
    for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }
  FILE* pipe_ = nullptr;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

// `program` started on `display` and started again while it ends, or stays 10 s, before
// `ready` (given the running client) says yes: a server under load refuses a connection now
// and then, these programs do not retry, and a window mapped while the window manager was
// still settling may never be taken.
template <class Ready>
std::unique_ptr<Xev> start_client(const std::string& display, const std::string& program, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto client = std::make_unique<Xev>(display, program);
  auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (ready(*client)) return client;
    if (!client->running() || std::chrono::steady_clock::now() - started > 10s) {
      client.reset();
      client = std::make_unique<Xev>(display, program);
      started = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// openbox managing `display`, once it takes new windows. It names itself on the root window
// before it has looked at the windows already there, and a window that asks to be mapped in
// between is never mapped; the command it runs once it has started says it is past that.
inline std::unique_ptr<Xev> start_openbox(const std::string& display) {
  return start_client(display, "openbox --sm-disable --startup \"echo qv-openbox-started\"",
                      [&](Xev& wm) { return wm.output().find("qv-openbox-started") != std::string::npos; });
}

// The command that runs tests/computer_use/raw_recorder.py, which writes every byte its
// terminal sends it to `out`; `out` exists once the terminal is in raw mode.
inline std::string raw_recorder(const std::filesystem::path& out) {
  return fmt::format("python3 {} {}", test::source_path("tests/computer_use/raw_recorder.py").string(), out.string());
}

// xterm (or the copy of it `program` names) as a window of class `window_class` (`options`
// added to its command line), running the raw recorder.
inline std::string recording_xterm(const std::string& window_class, const std::filesystem::path& out,
                                   const std::string& options = "", const std::string& program = "xterm") {
  return fmt::format("{} -class {} -geometry 80x24+50+50 {} -e {}", program, window_class, options, raw_recorder(out));
}

// The bytes in `path` once they are `expected`, or what they are after 10 s.
inline std::string recorded_bytes(const std::filesystem::path& path, const std::string& expected) {
  std::string bytes;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes == expected) break;
  }
  return bytes;
}

}  // namespace qv::computer_use
