#pragma once
// The application log: `quonvelli.log` in the local folder, one line per call, no levels.
// Each call opens, appends with one write(2) under O_APPEND, and closes, so concurrent
// writers (threads or processes) never interleave inside a line. Failures are swallowed.

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace qv {

void append_app_log(std::string_view text);

// `quonvelli.log` in the local folder.
std::filesystem::path app_log_path();

template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  append_app_log(fmt::format(format, std::forward<Args>(args)...));
}

// Where an area writes its log lines: the application log unless a test hands in its own
// sink to read them back.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void line(std::string_view text) const = 0;
};

// The sink that appends to the application log.
const LogSink& app_log();

// The log file restarts once it has grown past this many bytes.
inline constexpr long long kAppLogLimitBytes = 1'000'000;

// Appends `line` (its line end included) to the log file at `path` in one write, deleting
// the file first once it is larger than `restart_above` bytes. Only a regular file of that
// name is a log: a link or a FIFO in its place is removed and the log starts again, so no
// line lands elsewhere and no writer waits for a reader. Failures are swallowed.
void append_log_line(const std::filesystem::path& path, std::string_view line, long long restart_above);

}  // namespace qv
