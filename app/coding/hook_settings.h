#pragma once
// Installing and removing the program's hook entries in a coding agent's settings file,
// in two steps: a preview shows the change as a line diff with the file's fingerprint, and
// an apply writes it only while the file still has that fingerprint, after a backup beside
// it that never replaces an earlier one, through a temporary file and a rename.
//
// Thread safety: stateless; two applies to one file at once are told apart only by the
// fingerprint check.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/coding/coding_hooks.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::coding {

inline constexpr std::size_t kPreviewDiffLines = 1500;

struct AgentSettingsFile {
  OrderedJson settings = OrderedJson::object();
  std::string fingerprint;  // SHA-256 of the raw bytes, or "absent"
};

// The file at `path` (a missing or blank one is an empty object, "absent" for a missing
// one), a byte-order mark skipped; or "Can't read {}: {}", "{} isn't valid JSON ({}). ...",
// "{} isn't a JSON object — Quonvelli won't touch it.".
Result<AgentSettingsFile> read_agent_settings(const std::filesystem::path& path);

// The shape of `hooks`, when present: an object of lists of objects, each a group with a
// `hooks` list unless `flat`. The first failure's sentence ends "Nothing was written.".
Result<void> validate_hooks_field(const OrderedJson& settings, bool flat);

// The settings without the program's entries (and without entries of the earlier hook
// program); other tools' hooks and matchers stay.
OrderedJson remove_harness_hooks(const OrderedJson& settings, const HookHarness& harness);
// The settings with the program's entries for every event of the harness, earlier ones
// replaced.
OrderedJson add_harness_hooks(const OrderedJson& settings, const HookHarness& harness);

// Two-space indented JSON, members in order, followed by a line feed.
std::string pretty_settings_text(const OrderedJson& settings);

// The diff of two renderings with "@@ -{} +{} @@" hunk headers, "No change.", or above
// 1500 lines on either side "{} lines before, {} lines after (exact diff skipped for a
// large file).".
std::string settings_diff(std::string_view old_text, std::string_view new_text);

// "{name}.bak-YYYYMMDD-HHMMSS" (local time) beside the file, or with "-1", "-2", ... when
// that name is taken: a backup never replaces another.
std::filesystem::path settings_backup_path(const std::filesystem::path& settings,
                                           std::chrono::system_clock::time_point now);

// ---- Claude Code's status line ----

// The hook program's path with "/" for "\", single-quoted for a POSIX shell.
std::string statusline_command_base();
// The program's status line, wrapping a command of the user's ("{base} statusline --wrap
// {hex}") so that removal can bring it back; the program's own is left as it is.
OrderedJson install_statusline(const OrderedJson& settings, std::string_view base);
// The user's wrapped command back, or the member removed when nothing can be brought back;
// a status line that is not the program's stays.
OrderedJson remove_statusline(const OrderedJson& settings);
// `unified_diff`, or the skipped-diff sentence above 1500 lines on either side.
std::string statusline_diff(std::string_view old_text, std::string_view new_text);

struct SettingsPreview {
  std::string diff;
  std::filesystem::path backup;
  std::filesystem::path settings_path;
  std::string fingerprint;
};
OrderedJson settings_preview_json(const SettingsPreview& preview);

using SettingsEdit = std::function<OrderedJson(const OrderedJson& settings)>;
using SettingsDiff = std::function<std::string(std::string_view old_text, std::string_view new_text)>;

// Reads, checks (with `flat`) and edits the file at `path` without writing anything.
Result<SettingsPreview> preview_settings_edit(const std::filesystem::path& path, bool flat, const SettingsEdit& edit,
                                              const SettingsDiff& diff = settings_diff);

// The apply: folder made, file read and checked, fingerprint compared, backup made (when
// the file exists), edited text written through "{stem}.quonvelli-{pid}" and renamed over
// the file. Returns the backup path (also when none was needed); fails with "{} changed
// since the preview. Nothing was written — review the new diff.", "backup failed: {}",
// "write failed: {}" or a reading or shape sentence.
Result<std::filesystem::path> apply_settings_edit(const std::filesystem::path& path, bool flat,
                                                  std::string_view fingerprint, const SettingsEdit& edit);

}  // namespace qv::coding
