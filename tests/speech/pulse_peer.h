/*
 * Runs a PulseAudio daemon as a child process and drives it by shelling out to pactl. The
 * constructor writes a start script, spawns the daemon and polls until it answers, so a test
 * checks ready() before adding sinks or playing. Each player is a background shell pipeline whose
 * pid is kept, and the destructor kills those players before the daemon they feed.
 */
#pragma once
// A PulseAudio server of the test's own, in a temporary folder, with null sinks whose
// monitors stand for what the system plays, and sox|pacat feeding them.
//
// Thread safety: one test thread.

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace qv::test {

inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The exit status is dropped, and a failed popen gives the same empty string as a silent command,
// so callers must judge by the text.
inline std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PulsePeer {
 public:
  // Why the peer cannot run here, or empty.
  static std::string missing() {
    for (const char* p : {"pulseaudio", "pactl", "pacat", "sox"})
      if (!have_program(p)) return std::string(p) + " is not installed (scripts/install-deps --tests installs it)";
    return {};
  }

  PulsePeer() {
    const auto dir = temp_.path();
    socket_ = (dir / "native").string();
    std::ofstream(dir / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_
                                      << "\n";
    // This list replaces the daemon's whole environment, so no PulseAudio setting of the test
    // process reaches it.
    std::vector<std::string> env_text = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                                         "PULSE_RUNTIME_PATH=" + (dir / "rt").string(),
                                         "PULSE_STATE_PATH=" + (dir / "st").string(), "PATH=/usr/bin:/bin"};
    // Staying in the foreground keeps pid_ the daemon's own pid, which the destructor needs to
    // kill and reap it. The idle time of -1 keeps it up while no client is connected.
    std::vector<std::string> args = {"pulseaudio", "-n", "-F", (dir / "default.pa").string(), "--daemonize=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no"};
    // These hold pointers into args and env_text, so neither vector may change before the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "pulse.log").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "pulse.log").c_str(), O_WRONLY | O_CREAT, 0600);
    // A pid of -1 skips both the polling and the kill; kill with -1 would signal every process the
    // user may signal.
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // At most 200 tries with 50 ms sleeps: about 10 s plus the time pactl itself takes.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (ctl("info").find("Server Name") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PulsePeer() {
    // The negative pid signals the whole process group, so sox and pacat die with their shell.
    // Only the shell is our child, so only it is waited for.
    for (pid_t p : players_) {
      ::kill(-p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + socket_; }
  // Errors are merged into the returned text, so a failed command yields its message rather than
  // an empty string.
  std::string ctl(const std::string& args) const {
    return run_output("PULSE_SERVER=" + server() + " pactl " + args + " 2>&1");
  }
  // A null sink made the default; its module index.
  std::string add_sink(const std::string& name, const std::string& format, int rate, int channels = 2) {
    // On success pactl prints the index and a newline; trimming lets the result be appended to
    // "unload-module ".
    std::string index = ctl("load-module module-null-sink sink_name=" + name + " format=" + format +
                            " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels));
    while (!index.empty() && (index.back() == '\n' || index.back() == '\r')) index.pop_back();
    ctl("set-default-sink " + name);
    return index;
  }
  // Plays a sine of `hz` into `sink` for `seconds`, in the background.
  void play(const std::string& sink, int hz, int seconds, int rate = 48000) {
    play_synth(sink, std::to_string(seconds) + " sine " + std::to_string(hz), rate);
  }
  // Plays sox's `synth` of these arguments (one tone per channel when two are given).
  void play_synth(const std::string& sink, const std::string& synth, int rate = 48000) {
    // Raw audio has no header, so both ends must name the same rate, channel count and float
    // format. The volume of 0.5 gives a sine an RMS of 0.5/√2, about 0.354.
    const std::string cmd = "sox -q -n -t raw -r " + std::to_string(rate) + " -c 2 -e float -b 32 - synth " + synth +
                            " vol 0.5 | PULSE_SERVER=" +
                            server() + " pacat --raw --rate " + std::to_string(rate) +
                            " --channels 2 --format float32le -d " + sink;
    pid_t p = 0;
    std::string shell = cmd;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), shell.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With group 0 the shell leads a group numbered by its own pid, which the destructor's group
    // kill relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&p, "/bin/sh", nullptr, &attr, argv, environ) == 0) players_.push_back(p);
    posix_spawnattr_destroy(&attr);
  }

 private:
  TempDir temp_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::vector<pid_t> players_;
};

}  // namespace qv::test
