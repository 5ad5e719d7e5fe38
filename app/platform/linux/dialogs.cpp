// File dialogs as child programs: zenity or kdialog, started from an argument list.
#include "app/platform/dialogs.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <thread>

#include "app/core/hex.h"
#include "app/core/mutex.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"

namespace qv::platform {

namespace {

// A variable that is set but empty counts as no display.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The title and name are joined to their options with "=", so a leading dash in them cannot start
// a new option. The newline separator matches what `output_lines` splits on.
std::vector<std::string> zenity_args(const std::string& program, const FileDialogRequest& r) {
  std::vector<std::string> argv = {program, "--file-selection", "--title=" + r.title};
  if (r.form == DialogForm::open_many) {
    argv.push_back("--multiple");
    argv.push_back("--separator=\n");
  }
  if (r.form == DialogForm::save) {
    argv.push_back("--save");
    if (r.proposed_name) argv.push_back("--filename=" + *r.proposed_name);
  }
  return argv;
}

// Here the start name is an argument of its own, which is why it needs the dash check.
// `--separate-output` prints one path per line, as `output_lines` expects.
std::vector<std::string> kdialog_args(const std::string& program, const FileDialogRequest& r) {
  std::vector<std::string> argv = {program, "--title", r.title};
  if (r.form == DialogForm::save) {
    std::string start = r.proposed_name.value_or("");
    if (start.starts_with("-")) start = "./" + start;  // never read as an option
    argv.insert(argv.end(), {"--getsavefilename", start});
  } else {
    argv.insert(argv.end(), {"--getopenfilename", "."});
    if (r.form == DialogForm::open_many) argv.insert(argv.end(), {"--multiple", "--separate-output"});
  }
  return argv;
}

// Skips empty lines, so "/a\n\n/b\n" gives "/a" and "/b", and a missing last newline loses
// nothing.
std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs one child program and one waiting thread per dialog. `show` starts both and returns; the
// thread collects the output, calls `done` and marks its entry ended. Ended entries are joined by
// the next `show` or by the destructor, so a finished thread may linger until then.
class ProgramDialogs final : public FileDialogs {
 public:
  explicit ProgramDialogs(DialogProgramOptions options) : options_(std::move(options)) {}
  // Closes the dialogs still open and waits for their threads: a callback can hold the
  // caller's executor, which must not outlive what it runs on.
  ~ProgramDialogs() override {
    std::list<Open> open;
    {
      qv::MutexLock lock(mu_);
      open.swap(open_);
      for (auto& o : open) o.child->kill();
    }
    // Joined without the lock, because each thread still has to take `mu_` to mark its end. The
    // swap moved the list nodes, not the entries, so the threads' references still hold.
    for (auto& o : open) o.thread.join();
  }

  // Failures before the thread starts call `done` on the caller's own thread; later answers come
  // from the dialog's thread.
  void show(const FileDialogRequest& request, DialogDone done) override {
    if (options_.require_display && !has_display()) return done(fail(std::string(kNoDialogError)));
    std::string program = options_.program;
    auto flavour = options_.flavour;
    // A configured program keeps its configured flavour. Otherwise zenity is tried before kdialog,
    // and the flavour follows the one found, since their arguments differ.
    if (program.empty()) {
      if (auto z = platform::find_trusted_program("zenity")) {
        program = z->string();
        flavour = DialogProgramOptions::Flavour::zenity;
      } else if (auto k = platform::find_trusted_program("kdialog")) {
        program = k->string();
        flavour = DialogProgramOptions::Flavour::kdialog;
      } else {
        return done(fail(std::string(kNoDialogError)));
      }
    }
    SpawnOptions spawn;
    spawn.argv = flavour == DialogProgramOptions::Flavour::zenity ? zenity_args(program, request)
                                                                   : kdialog_args(program, request);
    spawn.in = Stdio::null;
    spawn.err = Stdio::null;
    auto spawned = spawn_process(spawn);
    if (!spawned) return done(std::move(spawned).error());
    std::shared_ptr<ChildProcess> child = std::move(spawned).value();

    std::list<Open> ended;  // joined outside the lock; their threads are past their last use of it
    {
      qv::MutexLock lock(mu_);
      for (auto it = open_.begin(); it != open_.end();) {
        // Taken before the splice, which moves the node into `ended`; stepping from `it`
        // afterwards would walk that list instead.
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), open_, it);
        it = next;
      }
      // The thread takes the lock to mark its end, so it sees its entry complete.
      auto& entry = open_.emplace_back();
      entry.child = child;
      // `&entry` stays valid because list nodes do not move when others are added or removed. The
      // thread shares ownership of `child`.
      entry.thread = std::thread([this, &entry, child, done = std::move(done), form = request.form]() mutable {
        answer(*child, std::move(done), form);
        qv::MutexLock lock(mu_);
        entry.ended = true;
      });
    }
    for (auto& o : ended) o.thread.join();
  }

 private:
  // `ended` is written and read under `mu_`; once it is seen set, the join has next to nothing to
  // wait for.
  struct Open {
    std::shared_ptr<ChildProcess> child;
    std::thread thread;
    bool ended = false;
  };

  // `done` goes with this call: by the thread's end nothing of it is left.
  static void answer(ChildProcess& child, DialogDone done, DialogForm form) {
    // A dialog stays open as long as the user wants; a day is only a bound.
    ProcessOutput out = communicate(child, "", std::chrono::hours(24));
    if (out.timed_out || out.status.signal != 0) return;  // no answer: `done` is dropped
    // Both programs exit with 1 when the user cancels, which is reported as an empty choice,
    // unlike the dropped `done` of a crash or other code.
    if (out.status.code == 1) return done(DialogChoice{});
    if (out.status.code != 0) return;
    auto lines = output_lines(out.out);
    if (lines.empty()) return done(DialogChoice{});
    if (form != DialogForm::open_many) lines.resize(1);
    done(DialogChoice{std::move(lines)});
  }

  DialogProgramOptions options_;
  qv::Mutex mu_;
  std::list<Open> open_ GUARDED_BY(mu_);
};

// Tells a URL from a path by the text before the first colon: "file:x" has a scheme, while "./a:b"
// and "1:a" do not.
bool has_scheme(std::string_view entry) {
  auto colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(entry[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = entry[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<FileDialogs> open_file_dialogs(DialogProgramOptions options) {
  return std::make_unique<ProgramDialogs>(std::move(options));
}

Result<std::filesystem::path> dialog_entry_path(std::string_view entry) {
  if (entry.starts_with("/") || !has_scheme(entry)) return std::filesystem::path(std::string(entry));
  constexpr std::string_view kNotAPath = "URL is not a valid path";
  std::string_view rest = entry;
  if (!(rest.size() >= 7 && (rest.substr(0, 7) == "file://" || rest.substr(0, 7) == "FILE://")))
    return fail(std::string(kNotAPath));
  rest.remove_prefix(7);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(std::string(kNotAPath));
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return fail(std::string(kNotAPath));
  rest.remove_prefix(slash);
  // Cut before decoding, so an encoded "%23" or "%3F" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // "%20" gives 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it fails
    // the whole entry.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit_value(rest[i + 1]) >= 0 && hex_digit_value(rest[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_digit_value(rest[i + 1]) * 16 + hex_digit_value(rest[i + 2])));
      i += 2;
    } else if (rest[i] == '%') {
      return fail(std::string(kNotAPath));
    } else {
      decoded.push_back(rest[i]);
    }
  }
  // "%00" decodes to a null byte, at which system calls would end the path early.
  if (decoded.find('\0') != std::string::npos) return fail(std::string(kNotAPath));
  return std::filesystem::path(decoded);
}

}  // namespace qv::platform
