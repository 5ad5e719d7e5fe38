/*
 * Edits an agent's JSON settings to add or take out the program's hooks and status line. The edits
 * are functions from one ordered JSON value to another; preview_settings_edit and
 * apply_settings_edit take one as a callback and run the same read and shape check before it. The
 * fingerprint ties the two steps: the caller passes the preview's value to the apply, which
 * refuses if the file now hashes differently. Entries and status lines are recognised by their
 * command text alone, so code that builds a command and code that recognises it must change
 * together.
 */
#include "app/coding/hook_settings.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "app/coding/line_diff.h"
#include "app/core/code_points.h"
#include "app/core/files.h"
#include "app/core/text.h"
#include "app/platform/sha256.h"

namespace qv::coding {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSettingsFileLimit = 4u * 1024u * 1024u;
constexpr unsigned kAskTimeout = 120;

std::string errno_text(int err) { return std::strerror(err); }

using platform::sha256_hex;

bool blank(std::string_view text) {
  // These four characters are the white space JSON itself allows; this test is for whole files,
  // while blank_command below uses the wider Unicode set for commands.
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// A command is blank when nothing but Unicode white space is left after trimming (a
// no-break space too).
bool blank_command(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    if (!is_unicode_space(c.value)) return false;
    at += c.size;
  }
  return true;
}

// The words of a command between runs of Unicode white space.
std::vector<std::string> command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    if (is_unicode_space(c.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.append(text.substr(at, c.size));
    }
    at += c.size;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Takes the member out and puts `value` at its old place, or at the end when it was absent.
void put_member(OrderedJson& object, const std::string& key, OrderedJson value) { object[key] = std::move(value); }

// Removes `key` the way the agents' own editors are expected to see it: the last member
// moves into its place, the others keep their order.
void remove_member(OrderedJson& object, const std::string& key) {
  // Removing b from {a, b, c, d} gives {a, d, c}: d is written when the loop meets b and skipped
  // at its own place. `key` must be present, because the last member is written only when the loop
  // meets `key`; both callers have found it before they call. When `key` is itself the last
  // member, it is simply left out.
  OrderedJson out = OrderedJson::object();
  std::optional<std::pair<std::string, OrderedJson>> last;
  for (auto it = object.begin(); it != object.end(); ++it) last.emplace(it.key(), it.value());
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) {
      if (last && last->first != key) out[last->first] = last->second;
      continue;
    }
    if (last && it.key() == last->first) continue;
    out[it.key()] = it.value();
  }
  object = std::move(out);
}

bool own_command(const OrderedJson& command) {
  return command.is_string() && runs_hook_program(command.get_ref<const std::string&>());
}

// In the flat form the entry carries the command itself. Otherwise the entry is a group, and one
// hook of the program among others is enough to make it count; strip_own_entry then sorts out the
// mixed group.
bool own_entry(const OrderedJson& entry, bool flat) {
  if (!entry.is_object()) return false;
  if (flat) return entry.contains("command") && own_command(entry["command"]);
  auto inner = entry.find("hooks");
  if (inner == entry.end() || !inner->is_array()) return false;
  for (const auto& hook : *inner)
    if (hook.is_object() && hook.contains("command") && own_command(hook["command"])) return true;
  return false;
}

// The entry without the program's hooks, or none when nothing of it is left.
std::optional<OrderedJson> strip_own_entry(const OrderedJson& entry, bool flat) {
  // Entries without a hook of the program come back unchanged, so a group whose hooks list was
  // already empty is not dropped here.
  if (!own_entry(entry, flat)) return entry;
  if (flat) return std::nullopt;
  auto inner = entry.find("hooks");
  if (inner == entry.end() || !inner->is_array()) return std::nullopt;
  OrderedJson kept = OrderedJson::array();
  for (const auto& hook : *inner)
    if (!(hook.is_object() && hook.contains("command") && own_command(hook["command"]))) kept.push_back(hook);
  if (kept.empty()) return std::nullopt;
  // Copying the entry first keeps its other members, such as a matcher, for the hooks that remain.
  OrderedJson out = entry;
  out["hooks"] = std::move(kept);
  return out;
}

OrderedJson command_hook(std::string command, unsigned timeout) {
  OrderedJson hook = OrderedJson::object();
  hook["type"] = "command";
  hook["command"] = std::move(command);
  hook["timeout"] = timeout;
  return hook;
}

std::string local_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::localtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

bool taken(const fs::path& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts as taken even when its target is
  // gone.
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes a new file, never over an existing one; EEXIST when the name is taken.
int write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL makes the existence check and the creation one step, so no other process can slip a
  // file in between. The mode passed here is still reduced by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  // write may accept only part of the bytes; the loop drops what was written and carries on with
  // the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO, otherwise the loop could spin without progress.
    // The errno is saved first because close and unlink may change it.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before success is reported, so apply_settings_edit renames the new file
  // into place only after its contents were synced. A failed flush removes the file again.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced != 0) ::unlink(path.c_str());
  return synced;
}

// The backup, under the first name not yet taken.
Result<fs::path> back_up(const fs::path& settings, std::string_view bytes, mode_t mode) {
  const fs::path base = settings_backup_path(settings, std::chrono::system_clock::now());
  fs::path target = base;
  // The proposed name was free when it was looked up but may be taken by now, so EEXIST moves on
  // to the next suffix while other errors end the attempt. If "x-2" was proposed and is now taken,
  // the next try is "x-2-1".
  for (int n = 1; n <= 1000; ++n) {
    const int err = write_new_file(target, bytes, mode);
    if (err == 0) return target;
    if (err != EEXIST) return fail(fmt::format("backup failed: {}", errno_text(err)));
    target = base.string() + "-" + std::to_string(n);
  }
  return fail(fmt::format("backup failed: {}", errno_text(EEXIST)));
}

}  // namespace

Result<AgentSettingsFile> read_agent_settings(const fs::path& path) {
  AgentSettingsFile out;
  std::error_code ec;
  // The first test sees the link itself, so a dangling symbolic link is not reported as "absent".
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) {
    out.fingerprint = "absent";
    return out;
  }
  auto bytes = read_file_limited(path, kSettingsFileLimit);
  if (!bytes) return fail(fmt::format("Can't read {}: {}", path.string(), bytes.error().message));
  // The hash covers the raw bytes, before the byte-order mark is skipped, so even a change in
  // white space alone counts as a change between preview and apply.
  out.fingerprint = sha256_hex(*bytes);
  std::string_view body = *bytes;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // A blank file yields empty settings but keeps its real hash, so an apply still backs it up.
  if (blank(body)) return out;
  auto parsed = parse_ordered_json(body, "settings file");
  if (!parsed)
    return fail(fmt::format("{} isn't valid JSON ({}). Fix or move it, then try again — Quonvelli won't overwrite it.",
                            path.string(), parsed.error().message));
  if (!parsed->is_object()) return fail(fmt::format("{} isn't a JSON object — Quonvelli won't touch it.", path.string()));
  out.settings = std::move(*parsed);
  return out;
}

// Runs before the edit in both preview and apply, because add_harness_hooks puts a fresh object or
// list in place of a `hooks` value or event of the wrong type, which would lose what the user had
// there.
Result<void> validate_hooks_field(const OrderedJson& settings, bool flat) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end()) return ok();
  if (!hooks->is_object()) return fail("The hooks field must be an object. Nothing was written.");
  for (const auto& [event, list] : hooks->items()) {
    if (!list.is_array()) return fail("Every hook event must contain a list. Nothing was written.");
    for (const auto& entry : list) {
      if (!entry.is_object()) return fail("Every hook entry must be an object. Nothing was written.");
      if (!flat && !(entry.contains("hooks") && entry["hooks"].is_array()))
        return fail("Every hook group must contain a hooks list. Nothing was written.");
    }
  }
  return ok();
}

OrderedJson remove_harness_hooks(const OrderedJson& settings, const HookHarness& harness) {
  OrderedJson out = settings.is_object() ? settings : OrderedJson::object();
  auto hooks = out.find("hooks");
  if (hooks == out.end() || !hooks->is_object()) return out;
  OrderedJson kept = OrderedJson::object();
  for (const auto& [event, list] : hooks->items()) {
    if (!list.is_array()) {
      kept[event] = list;
      continue;
    }
    OrderedJson entries = OrderedJson::array();
    for (const auto& entry : list)
      if (auto left = strip_own_entry(entry, harness.flat)) entries.push_back(std::move(*left));
    // An event whose list ends up empty is dropped, also when it was empty from the start. If no
    // event is left, the whole `hooks` member goes.
    if (!entries.empty()) kept[event] = std::move(entries);
  }
  if (kept.empty()) remove_member(out, "hooks");
  else put_member(out, "hooks", std::move(kept));
  return out;
}

OrderedJson add_harness_hooks(const OrderedJson& settings, const HookHarness& harness) {
  // Removing first makes the edit repeatable: installing twice leaves one set of entries, and
  // changed commands or timeouts replace the earlier ones.
  OrderedJson out = remove_harness_hooks(settings, harness);
  OrderedJson hooks = out.contains("hooks") && out["hooks"].is_object() ? out["hooks"] : OrderedJson::object();
  for (const auto& event : harness.events) {
    const std::string name(event.name);
    OrderedJson list = hooks.contains(name) && hooks[name].is_array() ? hooks[name] : OrderedJson::array();
    const std::string command = harness_hook_command(harness, event.name);
    if (harness.flat) {
      OrderedJson entry = OrderedJson::object();
      entry["command"] = command;
      entry["timeout"] = event.timeout_secs;
      entry["failClosed"] = false;
      list.push_back(std::move(entry));
    } else {
      OrderedJson entry = OrderedJson::object();
      entry["hooks"] = OrderedJson::array({command_hook(command, event.timeout_secs)});
      list.push_back(std::move(entry));
    }
    // This event gets two groups: the general one above without a matcher, and this one, limited
    // to the question tool, with the `--ask` argument and its own timeout of 120 instead of the
    // event's.
    if (harness.id == "claude" && event.name == "PreToolUse") {
      OrderedJson ask = OrderedJson::object();
      ask["matcher"] = "AskUserQuestion";
      ask["hooks"] = OrderedJson::array({command_hook(command + " --ask", kAskTimeout)});
      list.push_back(std::move(ask));
    }
    hooks[name] = std::move(list);
  }
  // A version already in the file is kept, whatever its value.
  if (harness.flat && !out.contains("version")) out["version"] = 1;
  put_member(out, "hooks", std::move(hooks));
  return out;
}

std::string pretty_settings_text(const OrderedJson& settings) {
  // Text outside ASCII is written as it is, not escaped. The replace handler turns invalid UTF-8
  // into U+FFFD, where the default handler would throw.
  return settings.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::string settings_diff(std::string_view old_text, std::string_view new_text) {
  const std::size_t old_lines = diff_lines(old_text).size();
  const std::size_t new_lines = diff_lines(new_text).size();
  // The match table grows with the product of the line counts.
  if (old_lines > kPreviewDiffLines || new_lines > kPreviewDiffLines)
    return fmt::format("{} lines before, {} lines after (exact diff skipped for a large file).", old_lines, new_lines);
  const auto ops = diff_line_ops(old_text, new_text);
  const auto shown = select_diff_context(ops);
  if (!shown) return "No change.";
  std::string out;
  // An added line has no old number and a removed line no new one, so the header falls back on the
  // number expected next on that side. A line inserted at the very top gives "@@ -1 +1 @@". Lines
  // that are not shown must advance both counters too, or later headers would be off.
  std::size_t next_old = 1;
  std::size_t next_new = 1;
  bool in_run = false;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const DiffOp& op = ops[i];
    if ((*shown)[i]) {
      if (!in_run)
        out += fmt::format("@@ -{} +{} @@\n", op.old_line.value_or(next_old), op.new_line.value_or(next_new));
      in_run = true;
      out += op.mark;
      out += ' ';
      out += op.text;
      out += '\n';
    } else {
      in_run = false;
    }
    if (op.old_line) next_old = *op.old_line + 1;
    if (op.new_line) next_new = *op.new_line + 1;
  }
  return out;
}

fs::path settings_backup_path(const fs::path& settings, std::chrono::system_clock::time_point now) {
  const std::string name = settings.has_filename() ? settings.filename().string() : "settings.json";
  const fs::path base = settings.parent_path() / (name + ".bak-" + local_stamp(now));
  fs::path path = base;
  // This only proposes a name and reserves nothing; back_up settles it when it creates the file.
  for (int n = 1; n <= 1000 && taken(path); ++n) path = base.string() + "-" + std::to_string(n);
  return path;
}

std::string statusline_command_base() {
  std::string path = hook_exe_path().string();
  for (auto& c : path)
    if (c == '\\') c = '/';
  std::string quoted = "'";
  // Inside single quotes a POSIX shell gives no character but the quote a special meaning, so each
  // quote in the path closes the string, adds an escaped quote and opens it again: o'b becomes
  // 'o'\''b'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

namespace {

// Hex has no spaces or quotes, so a wrapped command of any content stays one shell word, and
// remove_statusline can find it by splitting at white space. "ls" becomes 6c73.
std::string hex_encode_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hex_decode_text(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  // Valid UTF-8 only: a JSON string must hold text.
  try {
    (void)OrderedJson(out).dump();
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
  return out;
}

// Both the hook program's name and the statusline argument must appear in the command, so another
// use of the same program is not taken for the status line.
bool own_statusline(const OrderedJson& settings) {
  auto it = settings.find("statusLine");
  if (it == settings.end() || !it->is_object()) return false;
  auto command = it->find("command");
  if (command == it->end() || !command->is_string()) return false;
  const auto& text = command->get_ref<const std::string&>();
  return text.find("quonvelli-hook") != std::string::npos && text.find(" statusline") != std::string::npos;
}

}  // namespace

OrderedJson install_statusline(const OrderedJson& settings, std::string_view base) {
  OrderedJson out = settings.is_object() ? settings : OrderedJson::object();
  // Without this early return a second install would wrap the program's own command, and one
  // removal would no longer bring back the user's.
  if (own_statusline(out)) return out;
  auto it = out.find("statusLine");
  // For an existing line of type "command" only the command changes and its other members stay. A
  // statusLine of another shape is replaced as a whole below.
  if (it != out.end() && it->is_object() && it->value("type", OrderedJson()) == "command") {
    const auto command = it->find("command");
    // A missing, non-string or blank command is not wrapped, so a later removal takes out the
    // whole member.
    const std::string user = command != it->end() && command->is_string() ? command->get<std::string>() : "";
    (*it)["command"] = blank_command(user) ? fmt::format("{} statusline", base)
                                   : fmt::format("{} statusline --wrap {}", base, hex_encode_text(user));
    return out;
  }
  OrderedJson line = OrderedJson::object();
  line["type"] = "command";
  line["command"] = fmt::format("{} statusline", base);
  out["statusLine"] = std::move(line);
  return out;
}

OrderedJson remove_statusline(const OrderedJson& settings) {
  OrderedJson out = settings.is_object() ? settings : OrderedJson::object();
  if (!own_statusline(out)) return out;
  const auto parts = command_words(out["statusLine"]["command"].get<std::string>());
  // The bound i + 1 ensures that a word follows, so a trailing `--wrap` without a value is
  // ignored. For "... statusline --wrap 6c73" the next word decodes to "ls", which becomes the
  // command again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "--wrap") continue;
    if (auto user = hex_decode_text(parts[i + 1])) {
      out["statusLine"]["command"] = *user;
      return out;
    }
    // The first `--wrap` decides: if its value does not decode, the search stops and the member is
    // removed.
    break;
  }
  remove_member(out, "statusLine");
  return out;
}

std::string statusline_diff(std::string_view old_text, std::string_view new_text) {
  const std::size_t old_lines = diff_lines(old_text).size();
  const std::size_t new_lines = diff_lines(new_text).size();
  if (old_lines > kPreviewDiffLines || new_lines > kPreviewDiffLines)
    return fmt::format("{} lines before, {} lines after (exact diff skipped for a large file).", old_lines, new_lines);
  return unified_diff(old_text, new_text);
}

OrderedJson settings_preview_json(const SettingsPreview& p) {
  OrderedJson out = OrderedJson::object();
  out["diff"] = p.diff;
  out["backup"] = p.backup.string();
  out["settingsPath"] = p.settings_path.string();
  out["fingerprint"] = p.fingerprint;
  return out;
}

Result<SettingsPreview> preview_settings_edit(const fs::path& path, bool flat, const SettingsEdit& edit,
                                              const SettingsDiff& diff) {
  ASSIGN_OR_RETURN(auto file, read_agent_settings(path));
  if (auto r = validate_hooks_field(file.settings, flat); !r) return std::move(r).error();
  SettingsPreview out;
  // Both sides are rendered by the same printer, so the diff shows the effect of the edit alone;
  // indentation or spacing that the rewrite will also change does not appear in it.
  out.diff = diff(pretty_settings_text(file.settings), pretty_settings_text(edit(file.settings)));
  // Only a forecast: the apply picks its name again from its own clock, so the real backup usually
  // carries a later time.
  out.backup = settings_backup_path(path, std::chrono::system_clock::now());
  out.settings_path = path;
  out.fingerprint = std::move(file.fingerprint);
  return out;
}

Result<fs::path> apply_settings_edit(const fs::path& path, bool flat, std::string_view fingerprint,
                                     const SettingsEdit& edit) {
  std::error_code ec;
  // The folder is made before the checks, so it remains even when a later step refuses the edit.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  ASSIGN_OR_RETURN(auto file, read_agent_settings(path));
  if (auto r = validate_hooks_field(file.settings, flat); !r) return std::move(r).error();
  // The comparison uses the same read that supplies the settings to edit. It also covers a file
  // created since the preview, whose hash differs from "absent".
  if (file.fingerprint != fingerprint)
    return fail(fmt::format("{} changed since the preview. Nothing was written — review the new diff.", path.string()));

  struct stat st {};
  const bool exists = file.fingerprint != "absent";
  // The rename puts a new file in place of the old one, so the old permission bits have to be
  // carried over by hand. A file that did not exist asks for 0644.
  const mode_t mode = exists && ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  fs::path backup = settings_backup_path(path, std::chrono::system_clock::now());
  if (exists) {
    // The backup takes the raw bytes, not the parsed settings, so the user's own formatting and
    // any byte-order mark survive in it.
    auto raw = read_file_limited(path, kSettingsFileLimit);
    if (!raw) return fail(fmt::format("backup failed: {}", raw.error().message));
    // Only this user's: the file may hold keys in its environment block.
    ASSIGN_OR_RETURN(backup, back_up(path, *raw, 0600));
  }

  const std::string text = pretty_settings_text(edit(file.settings));
  fs::path temporary = path;
  // The temporary file sits in the same folder because rename works only within one file system.
  // For settings.json and process 4242 it is settings.quonvelli-4242. The unlink below clears a
  // leftover of that name, which would otherwise fail the exclusive create with EEXIST.
  temporary.replace_extension(fmt::format("quonvelli-{}", ::getpid()));
  ::unlink(temporary.c_str());
  if (const int err = write_new_file(temporary, text, mode); err != 0) {
    ::unlink(temporary.c_str());
    return fail(fmt::format("write failed: {}", errno_text(err)));
  }
  // rename swaps the name in one step, so a reader finds either the old contents or the complete
  // new ones. On failure the original stays as it was and only the temporary file is removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(fmt::format("write failed: {}", errno_text(err)));
  }
  return backup;
}

}  // namespace qv::coding
