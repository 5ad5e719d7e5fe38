/*
 * Turns launch at login on and off through a desktop entry in the user's autostart folder; that
 * file is the only state, so nothing is cached between calls. Enabling, disabling and querying
 * each resolve the entry's path afresh from the environment and pass on a failure to find it.
 * Enabling makes the program path absolute, refuses what the entry cannot express, then encodes it
 * in two layers before an atomic write. Querying parses the file back, because an entry can exist
 * and still be switched off by a key inside it.
 */
#include "app/platform/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/core/files.h"

namespace qv::platform {

namespace {

constexpr std::string_view kEntryName = "quonvelli.desktop";

// One argument of an Exec key: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped.
std::string quote_exec_argument(const std::string& arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted too, since a bare empty string would vanish from the command line.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');  // a literal percent, not a field code
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// The escapes of a string value, applied on top of the Exec quoting.
std::string escape_value(const std::string& text) {
  // Must run after quote_exec_argument, because a reader undoes this layer first. The path
  // /opt/a$b is quoted to "/opt/a\$b" and stored as "/opt/a\\$b".
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool has_control(const std::string& text) {
  // Unsigned, so the bytes of UTF-8 text, 0x80 and up, do not compare as negative and count as
  // control characters. Newline, tab and carriage return pass because escape_value can write them.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) return true;
  return false;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path() {
  // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::filesystem::path(config) / "autostart" / kEntryName;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config" / "autostart" / kEntryName;
  return fail("Could not find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set.");
}

Result<void> enable_launch_at_login(const std::filesystem::path& program) {
  ASSIGN_OR_RETURN(const auto path, autostart_entry_path());
  std::error_code ec;
  auto absolute = std::filesystem::absolute(program, ec);
  if (ec || program.empty())
    return fail(fmt::format("Could not turn on launch at login: the program path {} is not usable.", program.string()));
  // Purely textual: /opt/x/../q becomes /opt/q, and symlinks are not resolved.
  std::string exe = absolute.lexically_normal().string();
  if (has_control(exe))
    return fail("Could not turn on launch at login: the program path holds control characters.");
  std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quonvelli\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(quote_exec_argument(exe)));
  auto written = write_file_atomic(path, text, 0644);
  if (!written)
    return fail(fmt::format("Could not turn on launch at login: {}", written.error().message));
  return ok();
}

Result<void> disable_launch_at_login() {
  ASSIGN_OR_RETURN(const auto path, autostart_entry_path());
  std::error_code ec;
  // Removing a file that is not there sets no error, so turning it off twice succeeds.
  std::filesystem::remove(path, ec);
  if (ec)
    return fail(fmt::format("Could not turn off launch at login: {} could not be removed ({}).", path.string(),
                            ec.message()));
  return ok();
}

Result<bool> launch_at_login_enabled() {
  ASSIGN_OR_RETURN(const auto path, autostart_entry_path());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  ASSIGN_OR_RETURN(const std::string text, read_file_limited(path, 1 << 20));
  bool in_main_group = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(start, end - start));
    // For a last line without a newline this lands one past the size, which ends the loop.
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Keys count only inside this group; any other header, such as an action's, switches them
      // off until the main one returns.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_main_group || eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    // Either key is enough to disable the entry. With neither present, the file's existence alone
    // means enabled.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return false;
  }
  return true;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Could not find the program's own executable: {}.", ec.message()));
  return path;
}

}  // namespace qv::platform
