#pragma once
// Backups of the SQLite stores: "VACUUM INTO" copies into one dated folder per day inside
// `backups` in the data folder, with a completion marker `.done`, keeping the 7 newest days;
// the list of days; and restore of a day over the live stores through the online-backup
// interface (the live stores stay open elsewhere). `shared-memory.db` is never copied.
//
// A copy is made in a temporary folder that replaces the dated folder only when done. One
// process-wide lock keeps backups and restores apart: backups wait for each other, and a
// restore refuses to start while a backup or another restore runs.
//
// Thread safety: every function may be called from any thread; the work blocks on disk.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::settings {

struct StoreFile {
  std::string backup_name;  // "config-tasks.db", "local-x.db"
  std::filesystem::path live_path;
};

struct BackupOutcome {
  std::uint64_t copied = 0;
  std::vector<std::string> failures;  // "{backup name}: {error}"
};

struct BackupSummary {
  std::string day;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // The run's stores that were not copied, as "{backup name}: {error}" (a manual run only).
  std::vector<std::string> not_copied;
  bool operator==(const BackupSummary&) const = default;
};

OrderedJson backup_summary_to_json(const BackupSummary& summary);  // {"day","files","bytes"}

// The reply of `backup_now`: the summary, and "notCopied" after it when a store was skipped.
OrderedJson backup_reply_to_json(const BackupSummary& summary);

std::filesystem::path backups_dir();
// The local date of `now_ms` as "%Y-%m-%d".
std::string today_folder_name(const Clock& clock = {});
// True for exactly ten characters: digits with "-" at positions 5 and 8.
bool is_day_name(std::string_view name);

// Every store of the data folder (and of the local folder when it is another folder),
// sorted by backup name.
std::vector<StoreFile> list_store_files();

std::vector<BackupSummary> list_backups();  // newest day first
void prune_backups(const std::filesystem::path& dir);

// The backups of the stores, one at a time; a restore refuses to start while one is being
// made. The program keeps one as managed state.
class Backups {
 public:
  // Copies every store into `target`, through a temporary folder beside it that replaces
  // `target` only when at least one store was copied (with `write_marker`, the marker goes in
  // first; when none was, the marker alone replaces the one in `target`). The earlier copy in
  // `target` of a store that is still there but was not copied stays. Creates `backups` and the
  // target's parent.
  Result<BackupOutcome> backup_databases(const std::filesystem::path& target, bool write_marker) EXCLUDES(mu_);

  // The manual backup (the body of `backup_now`): copies again even when today has a marker.
  Result<BackupSummary> run_backup(const Clock& clock = {}) EXCLUDES(mu_);

  // The hourly step of the backup thread: skips a day that already has its marker.
  void run_automatic_backup(const Clock& clock = {}) EXCLUDES(mu_);

  // Puts the copies of `day` back over the live stores, after a safety copy of the live
  // stores into "pre-restore-{time}"; a store that cannot be copied aside is logged and the
  // restore goes on. Returns the number of stores restored. What it puts back is recorded
  // first, for `finish_cut_off_restore`.
  Result<std::uint64_t> restore_backup(std::string_view day, const Clock& clock = {}) EXCLUDES(mu_);

 private:
  // Held for a whole backup; a restore only tries it. Guards the stores' copies on disk,
  // not a member.
  qv::Mutex mu_;
};

// At start, before any store is opened: a restore the last exit cut off is finished from its
// day when every copy it puts back is still there, else undone from the copies it made aside,
// and the log says which. Without one, nothing happens.
void finish_cut_off_restore();

// At start, after `finish_cut_off_restore`: what a backup or a restore's safety copy cut off by
// an exit left in the backups folder goes. A half-made copy (".{name}.partial") is removed; a
// finished copy set aside while its replacement moved in (".{name}.old") is put back where no
// copy took its place, and removed where one did.
void clear_cut_off_copies();

}  // namespace qv::settings
