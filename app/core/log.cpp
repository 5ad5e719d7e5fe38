#include "app/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "app/core/paths.h"

namespace qv {

namespace {

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

std::filesystem::path app_log_path() { return local_app_dir() / "quonvelli.log"; }

void append_log_line(const std::filesystem::path& file, std::string_view line, long long restart_above) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return;
  const std::string path = file.string();

  // Only a regular file of that name is the log: a link put there would have the lines
  // appended to its target, and a FIFO would hold every caller (the IPC thread among them)
  // until someone reads it. Either is removed and the log starts again.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > restart_above)) ::unlink(path.c_str());

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  // A regular file takes the whole line in one write; the loop only covers signals.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

void append_app_log(std::string_view text) {
  std::string line = local_stamp();
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  append_log_line(app_log_path(), line, kAppLogLimitBytes);
}

namespace {

class AppLog final : public LogSink {
 public:
  void line(std::string_view text) const override { append_app_log(text); }
};

}  // namespace

const LogSink& app_log() {
  static const AppLog log;
  return log;
}

}  // namespace qv
