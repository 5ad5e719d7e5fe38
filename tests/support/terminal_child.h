#pragma once
// A program run in a pseudo-terminal of its own, as a user's terminal would run it: for
// agents that only act interactively. What it draws is read continuously so it never blocks
// on a full terminal; the whole process group ends with the object.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class TerminalChild {
 public:
  // `argv[0]` is a path; `env` is the child's whole environment.
  TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::filesystem::path& cwd);
  ~TerminalChild();
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Everything drawn so far, escape sequences included.
  std::string output() const;

 private:
  void drain();

  pid_t pid_ = -1;
  int master_ = -1;
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace qv::test
