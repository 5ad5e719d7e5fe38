/*
 * Holds the table of supported agents, builds the command line their hook entries run, and judges
 * from each agent's settings file whether those entries are in place. Two tests of different
 * strength are used: a loose one that recognises an entry as the program's own even when it is
 * outdated, and a strict one that wants the exact current command with a long enough timeout.
 * `harness_hook_status` combines both, the first giving `installed` and the second the missing
 * events. Only the table is kept between calls; settings are read again for each status.
 */
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/coding/coding_hooks.h"
#include "app/coding/hook_settings.h"
#include "app/core/files.h"
#include "app/core/json_faults.h"
#include "app/core/paths.h"

namespace qv::coding {

namespace {

// In seconds. It is both the timeout a "PermissionRequest" entry needs and the least accepted for
// the "--ask" entry; other events need 10.
constexpr unsigned kPermissionTimeout = 120;
// 4 MiB, or 4,194,304 bytes: the bound that `read_agent_settings_file` puts on its read.
constexpr std::size_t kSettingsFileLimit = 4u * 1024u * 1024u;

// Inside single quotes a POSIX shell leaves everything alone but the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// True when the text can stand in a command without quotes. "/" is not among the accepted
// characters, so `/opt/x` is quoted, while `C:\x` is not.
bool bare_path(std::string_view text) {
  for (unsigned char c : text) {
    bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '\\' || c == '_';
    if (!fine) return false;
  }
  return true;
}

// The type test has to come first: `get_ref` throws on a value that isn't a string.
bool contains_marker(const Json& command) {
  return command.is_string() && runs_hook_program(command.get_ref<const std::string&>());
}

// A missing, negative or fractional timeout counts as 0.
std::uint64_t whole_timeout(const Json& hook) {
  auto it = hook.find("timeout");
  if (it == hook.end() || !it->is_number_integer()) return 0;
  // Parsed integers from zero up are stored as unsigned, so the signed path below mostly serves
  // negative ones.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// A missing key or a value that isn't a boolean is neither true nor false: both this and
// `is_false` return false for `"enabled": "no"`, which leaves the agent's default assumed.
bool is_true(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}
bool is_false(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// The strict test. The command must equal today's text exactly, so an entry pointing at another
// folder counts as outdated. A longer timeout is accepted: for an event of 10 seconds, 30 passes,
// while 5 or no timeout at all fails.
bool is_current_hook(const Json& hook, const HookHarness& harness, const HarnessEvent& event) {
  if (!hook.is_object()) return false;
  auto command = hook.find("command");
  if (command == hook.end() || !command->is_string() || *command != harness_hook_command(harness, event.name))
    return false;
  if (whole_timeout(hook) < event.timeout_secs) return false;
  if (is_false(hook, "enabled")) return false;
  // An agent doesn't wait for an asynchronous hook, so such an entry could not answer a permission
  // request.
  if (event.name == "PermissionRequest" && is_true(hook, "async")) return false;
  return true;
}

// No matcher, or one that isn't a string, counts as matching every tool. With "Bash" the hook
// would run for that tool alone, so the event is not fully covered.
bool matches_every_tool(const Json& entry) {
  auto m = entry.find("matcher");
  if (m == entry.end() || !m->is_string()) return true;
  return *m == "" || *m == "*";
}

// One suitable entry is enough; entries of other programs are passed over. Grouped agents nest the
// hooks, as in `{"Stop": [{"hooks": [{"type": "command", ...}]}]}`, while flat ones put the
// command straight into the entry.
bool hook_event_missing(const Json& hooks, const HookHarness& harness, const HarnessEvent& event) {
  if (!hooks.is_object()) return true;
  auto list = hooks.find(event.name);
  if (list == hooks.end() || !list->is_array()) return true;
  for (const auto& entry : *list) {
    if (!entry.is_object() || !matches_every_tool(entry)) continue;
    if (harness.flat) {
      if (is_current_hook(entry, harness, event) && !is_true(entry, "failClosed")) return false;
      continue;
    }
    auto inner = entry.find("hooks");
    if (inner == entry.end() || !inner->is_array()) continue;
    // `value` throws on anything but an object, hence the check before it. A missing "type" reads
    // as null and so doesn't equal "command".
    for (const auto& hook : *inner)
      if (hook.is_object() && hook.value("type", Json()) == "command" && is_current_hook(hook, harness, event))
        return false;
  }
  return true;
}

// Looks for the separate "PreToolUse" group for questions. Its matcher names one tool, so
// `matches_every_tool` refuses it: this group can't stand in for the general "PreToolUse" entry,
// nor the general one for it.
bool ask_entry_present(const Json& hooks, const HookHarness& harness) {
  if (!hooks.is_object()) return false;
  auto list = hooks.find("PreToolUse");
  if (list == hooks.end() || !list->is_array()) return false;
  const std::string wanted = harness_hook_command(harness, "PreToolUse") + " --ask";
  for (const auto& entry : *list) {
    if (!entry.is_object() || entry.value("matcher", Json()) != "AskUserQuestion") continue;
    auto inner = entry.find("hooks");
    if (inner == entry.end() || !inner->is_array()) continue;
    for (const auto& hook : *inner) {
      if (!hook.is_object() || hook.value("type", Json()) != "command" || hook.value("command", Json()) != wanted)
        continue;
      if (whole_timeout(hook) >= kPermissionTimeout && !is_true(hook, "async") && !is_false(hook, "enabled"))
        return true;
    }
  }
  return false;
}

// Events keep views of the names, not copies, so callers must pass text that lives as long as the
// table, such as string literals.
std::vector<HarnessEvent> events_of(std::initializer_list<std::string_view> names) {
  std::vector<HarnessEvent> out;
  for (auto name : names) out.push_back({name, name == "PermissionRequest" ? kPermissionTimeout : 10u});
  return out;
}

}  // namespace

const std::vector<HookHarness>& hook_harnesses() {
  // Built once, on first use, so references to rows stay valid. The claude row has to stay first:
  // `find_hook_harness` falls back to the front row for an unknown id. The last two values of a
  // row are `flat` and `approval`.
  static const std::vector<HookHarness> rows = {
      {"claude", "Claude Code", ".claude/settings.json",
       events_of({"SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
                  "PermissionRequest", "Notification", "Stop", "StopFailure", "SubagentStart", "SubagentStop"}),
       "", false, true},
      {"cursor", "Cursor", ".cursor/hooks.json",
       events_of({"sessionStart", "sessionEnd", "beforeSubmitPrompt", "preToolUse", "postToolUse", "postToolUseFailure",
                  "subagentStart", "subagentStop", "preCompact", "stop"}),
       "Cursor has no PermissionRequest event, so its sessions appear in the island but cannot be approved from it.",
       true, false},
      {"codex", "Codex", ".codex/hooks.json",
       events_of({"SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PreCompact",
                  "PostCompact", "SubagentStart", "SubagentStop", "Stop", "Interrupt", "PermissionRequest"}),
       "Codex reviews hooks before running them: trust this one once with /hooks, or they stay skipped.", false, true},
  };
  return rows;
}

const HookHarness& find_hook_harness(std::string_view id) {
  for (const auto& row : hook_harnesses())
    if (row.id == id) return row;
  return hook_harnesses().front();
}

bool runs_hook_program(std::string_view command) {
  // The last two are the files of the earlier hook program, whose entries are replaced too.
  for (std::string_view marker : {"quonvelli-hook", "QuonHook/qh-hook", ".claude/quonvelli/qh-hook"})
    if (command.find(marker) != std::string_view::npos) return true;
  return false;
}

std::filesystem::path hook_exe_path() { return local_app_dir() / "bin" / "quonvelli-hook"; }

// Joins piece by piece: ".claude/settings.json" gives ".claude" and then "settings.json". Empty
// pieces are skipped, so a leading, doubled or trailing slash has no effect, and a leading one
// can't replace the home folder as joining an absolute path would.
std::filesystem::path home_path(std::string_view relative) {
  const char* home = std::getenv("HOME");
  std::filesystem::path out = (home != nullptr && *home != '\0') ? std::filesystem::path(home) : ".";
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    auto piece = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) out /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Gives, for example, `'/x/bin/quonvelli-hook' --harness claude Stop`. `is_current_hook` compares
// entries with this text, so any change to its form, even in the quoting, makes entries already in
// settings files count as missing.
std::string harness_hook_command(const HookHarness& harness, std::string_view event) {
  std::string path = hook_exe_path().string();
  std::string quoted;
  if (harness.id == "claude") {
    for (auto& c : path)
      if (c == '\\') c = '/';
    quoted = single_quoted(path);
  } else {
    // Agents run the command through a shell: inside double quotes "$", "`" and "\"" of a
    // folder name would still change it.
    quoted = bare_path(path) ? path : single_quoted(path);
  }
  return quoted + " --harness " + std::string(harness.id) + " " + std::string(event);
}

// The loose test: one hook of the program is enough to claim a whole group, even if the group also
// holds other hooks. Timeout, type and arguments play no part, so outdated entries are found too.
bool is_own_hook_entry(const Json& entry, bool flat) {
  if (!entry.is_object()) return false;
  if (flat) {
    auto c = entry.find("command");
    return c != entry.end() && contains_marker(*c);
  }
  auto inner = entry.find("hooks");
  if (inner == entry.end() || !inner->is_array()) return false;
  for (const auto& hook : *inner) {
    if (!hook.is_object()) continue;
    auto c = hook.find("command");
    if (c != hook.end() && contains_marker(*c)) return true;
  }
  return false;
}

HarnessHookStatus harness_hook_status(const HookHarness& harness) {
  HarnessHookStatus s;
  s.settings_path = home_path(harness.settings_file);
  s.hook_path = hook_exe_path();
  s.approval = harness.approval;
  s.note = std::string(harness.note);

  // Read and checked as an edit would be, so the status and the preview agree.
  Json settings = Json::object();
  // An error doesn't end the check. If the file can't be read, the settings stay an empty object
  // and every event is reported missing; if only the shape is wrong, the content is still
  // examined.
  if (auto file = read_agent_settings(s.settings_path); !file) {
    s.config_error = file.error().message;
  } else {
    if (auto shape = validate_hooks_field(file->settings, harness.flat); !shape) s.config_error = shape.error().message;
    settings = Json(file->settings);
  }
  // Null when there is no "hooks" key; the helpers below treat a value that isn't an object as
  // having no entries.
  const Json hooks = settings.contains("hooks") ? settings["hooks"] : Json();

  std::error_code ec;
  s.hook_ready = std::filesystem::is_regular_file(s.hook_path, ec);
  // Goes through all event names in the file, not just those in the table, so an entry left under
  // some other event still counts as installed.
  if (hooks.is_object())
    for (const auto& [name, list] : hooks.items())
      if (list.is_array())
        for (const auto& entry : list)
          if (is_own_hook_entry(entry, harness.flat)) s.installed = true;
  for (const auto& event : harness.events)
    if (hook_event_missing(hooks, harness, event)) s.missing_events.emplace_back(event.name);
  // The question entry is no event of its own in the table, so it is checked apart and listed
  // under the tool's name.
  if (harness.id == "claude" && !ask_entry_present(hooks, harness)) s.missing_events.emplace_back("AskUserQuestion");
  s.disabled = is_true(settings, "disableAllHooks");
  // With 11 of the 12 claude events in place, `installed` is true but `ready` is false. For cursor
  // `approval_ready` stays false in any case, as its row has no approval.
  s.ready = !s.config_error && s.hook_ready && s.installed && !s.disabled && s.missing_events.empty();
  s.approval_ready = s.approval && s.ready;
  return s;
}

OrderedJson harness_hook_status_json(const HarnessHookStatus& s) {
  OrderedJson out = OrderedJson::object();
  out["installed"] = s.installed;
  out["settingsPath"] = s.settings_path.string();
  out["hookPath"] = s.hook_path.string();
  out["hookReady"] = s.hook_ready;
  out["approval"] = s.approval;
  out["ready"] = s.ready;
  out["approvalReady"] = s.approval_ready;
  out["missingEvents"] = s.missing_events;
  out["disabled"] = s.disabled;
  out["configError"] = json_or_null(s.config_error);
  out["note"] = s.note;
  return out;
}

OrderedJson hook_harness_entries() {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : hook_harnesses()) {
    auto status = harness_hook_status(row);
    OrderedJson entry = OrderedJson::object();
    entry["id"] = row.id;
    entry["label"] = row.label;
    entry["installed"] = status.installed;
    entry["ready"] = status.ready;
    entry["approvalReady"] = status.approval_ready;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qv::coding

namespace qv::coding {

Result<Json> read_agent_settings_file(const std::filesystem::path& path) {
  auto text = read_file_limited(path, kSettingsFileLimit);
  if (!text) return fail(fmt::format("Can't read {}: {}", path.string(), text.error().message));
  std::string_view body = *text;
  // The mark is cut from the view before parsing, so the parser and `json_fault` both work on the
  // same text without it.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parsed = parse_json(body, "settings file");
  if (parsed) return parsed;
  // Runs only after parsing has failed, to word the message; if it finds no fault, the parser's
  // own message is used.
  const auto fault = json_fault(body, "settings file");
  return fail(fmt::format("{} isn't valid JSON ({}). Fix or move it, then try again — Quonvelli won't overwrite it.",
                          path.string(), fault ? fault->message : parsed.error().message));
}

// Both parts must occur. The space before "statusline" makes it start an argument, so a program
// called `quonvelli-hook-statusline` doesn't match. Names of the earlier hook program, which
// `runs_hook_program` accepts, don't count here.
bool is_own_statusline_command(const Json& status_line) {
  if (!status_line.is_object()) return false;
  auto it = status_line.find("command");
  if (it == status_line.end() || !it->is_string()) return false;
  const auto& command = it->get_ref<const std::string&>();
  return command.find("quonvelli-hook") != std::string::npos && command.find(" statusline") != std::string::npos;
}

}  // namespace qv::coding
