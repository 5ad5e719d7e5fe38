/*
 * Copies the SQLite stores found in one or two root folders into a folder per day, and writes such
 * a folder back over the live stores. Backups and restores share copy_stores_locked, which fills a
 * hidden folder beside the target and swaps it in by rename; its callers must already hold the
 * Backups mutex. A restore copies the live stores aside, records its plan on disk, then overwrites
 * store by store, and the record goes when it ends. At start that record drives
 * finish_cut_off_restore, and clear_cut_off_copies then settles the hidden folders; neither takes
 * the mutex.
 */
#include "app/settings/backup.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/own_folders.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/sqlite_files.h"

namespace qv::settings {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 10'000;
constexpr int kPagesPerStep = 100;
// Counts day folders, not elapsed days: backups made on only seven scattered days all stay,
// however old they are.
constexpr std::size_t kDaysKept = 7;


std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The clock's milliseconds are cut to whole seconds and read in the machine's time zone, so the
// day changes at local midnight. The patterns used here give 10 and 17 characters, well within the
// buffer; a result that did not fit would make strftime return 0 and the string empty.
std::string local_time(const Clock& clock, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(clock.now_ms() / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) out += sep;
    out += parts[n];
  }
  return out;
}

bool is_store_name(const std::string& name) { return name.size() > 2 && name.ends_with(".db"); }

Result<void> vacuum_into(const fs::path& live, const fs::path& copy) {
  return vacuum_store_into(live, copy, kBusyTimeoutMs);
}

// Replaces `target` with the finished folder `staged`.
Result<void> put_in_place(const fs::path& staged, const fs::path& target) {
  // The target is moved aside first because a folder cannot be renamed over one that still has
  // files in it. For a target {day} the order is: {day} to .{day}.old, .{day}.partial to {day},
  // then .{day}.old is deleted. An exit between the two renames leaves the .old folder without a
  // {day}, which clear_cut_off_copies looks for.
  std::error_code ec;
  fs::path old = target.parent_path() / ("." + target.filename().string() + ".old");
  fs::remove_all(old, ec);
  bool had_old = fs::exists(target, ec);
  if (had_old) {
    fs::rename(target, old, ec);
    if (ec) return fail(fmt::format("Could not create the backup folder: {}", os_error(ec)));
  }
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code back;
    // The new folder did not arrive, so the earlier one gets its name back; `back` keeps this
    // rename from overwriting the error that is reported.
    if (had_old) fs::rename(old, target, back);
    return fail(fmt::format("Could not create the backup folder: {}", os_error(ec)));
  }
  fs::remove_all(old, ec);
  return ok();
}

// The live store a backup name stands for: the one listed now, else the file it names in
// its root (a store deleted since).
std::optional<fs::path> live_store_of(const std::string& name, const std::map<std::string, fs::path>& live) {
  if (auto it = live.find(name); it != live.end()) return it->second;
  // Rebuilds the path from the name: "config-tasks.db" becomes tasks.db in app_data_dir(),
  // "local-x.db" becomes x.db in local_app_dir(). A name with neither label has no live store.
  for (auto [label, root] : {std::pair{std::string_view("config-"), app_data_dir()},
                             std::pair{std::string_view("local-"), local_app_dir()}}) {
    if (!name.starts_with(label)) continue;
    const std::string file = name.substr(label.size());
    // The same name tests as in list_store_files, so a recorded name cannot lead to a file that a
    // backup would have left out.
    if (file == "shared-memory.db" || !is_store_name(file)) return std::nullopt;
    return root / file;
  }
  return std::nullopt;
}

// The earlier copy of a store that was not copied this time goes with the new ones, as a copy
// written in place over the earlier folder would leave it: the store could not be read (a
// folder or a link in its place, a file that does not open) or is gone, and the earlier copy
// may be the day's only one.
Result<void> carry_earlier_copies(const fs::path& target, const fs::path& staged) {
  std::error_code ec;
  if (!is_own_folder(target)) return ok();
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (!is_store_name(name) || !fs::is_regular_file(it->symlink_status(kind_ec))) continue;
    if (fs::exists(fs::symlink_status(staged / name, kind_ec))) continue;
    // Linked rather than moved, so the earlier folder stays whole until the new one is in place.
    std::error_code link_ec;
    fs::create_hard_link(it->path(), staged / name, link_ec);
    if (link_ec) {
      // Not every file system has hard links; a real copy does the same job at the cost of space.
      fs::copy_file(it->path(), staged / name, link_ec);
      if (link_ec) return fail(fmt::format("Could not create the backup folder: {}", os_error(link_ec)));
    }
  }
  // A listing that broke off could have missed a copy, which the swap would then delete with the
  // earlier folder, so the run fails instead.
  if (ec) return fail(fmt::format("Could not create the backup folder: {}", os_error(ec)));
  return ok();
}

// Succeeds even when single stores fail: those are reported in the outcome. An error comes back
// only when a folder cannot be made, filled with the earlier copies or moved into place.
Result<BackupOutcome> copy_stores_locked(const fs::path& target, bool write_marker) {
  std::error_code ec;
  if (auto made = create_own_dir(backups_dir()); !made) return std::move(made).error();
  // Beside the target, so that the later rename stays within one file system. The leading dot and
  // the suffix are what clear_cut_off_copies looks for.
  fs::path staged = target.parent_path() / ("." + target.filename().string() + ".partial");
  // Leftovers of a cut-off run must go, or their files would pass into the new folder as if copied
  // now.
  fs::remove_all(staged, ec);
  ec.clear();
  fs::create_directories(staged, ec);
  if (ec) return fail(fmt::format("Could not create the backup folder: {}", os_error(ec)));
  (void)create_private_dirs(staged);

  BackupOutcome outcome;
  const std::vector<StoreFile> stores = list_store_files();
  for (const auto& store : stores) {
    auto copied = vacuum_into(store.live_path, staged / store.backup_name);
    if (copied)
      ++outcome.copied;
    else
      outcome.failures.push_back(fmt::format("{}: {}", store.backup_name, copied.error().message));
  }
  // The count comes first, then a line per failure: two stores copied and one failed gives "2" and
  // below it "local-x.db: {error}".
  const std::string marker = fmt::format("{}\n{}", outcome.copied, join(outcome.failures, "\n"));
  if (outcome.copied == 0) {
    // Nothing new: an earlier copy of the same day stays as it was. The marker still says the
    // day was tried, so the hourly run does not try a store that cannot be read every hour.
    fs::remove_all(staged, ec);
    if (write_marker) {
      ec.clear();
      fs::create_directories(target, ec);
      (void)create_private_dirs(target);
      (void)write_file_atomic(target / ".done", marker, 0600);
    }
    return outcome;
  }
  // Must come before the swap, which deletes the earlier folder.
  if (auto carried = carry_earlier_copies(target, staged); !carried) {
    fs::remove_all(staged, ec);
    return std::move(carried).error();
  }
  if (write_marker) (void)write_file_atomic(staged / ".done", marker, 0600);
  if (auto placed = put_in_place(staged, target); !placed) {
    fs::remove_all(staged, ec);
    return std::move(placed).error();
  }
  return outcome;
}

// Relies on names that sort by age, as the day and pre-restore names do with their year first.
// With 9 entries and 7 to keep, n + 7 < 9 holds for n = 0 and 1, so the two oldest go. An entry
// that cannot be deleted is passed over.
void delete_all_but_newest(std::vector<fs::path> entries, std::size_t keep) {
  std::sort(entries.begin(), entries.end());
  if (entries.size() <= keep) return;
  for (std::size_t n = 0; n + keep < entries.size(); ++n) {
    std::error_code ec;
    fs::remove_all(entries[n], ec);
  }
}

Result<void> restore_one(const fs::path& copy, const fs::path& live, const std::string& name) {
  if (auto r = restore_store_from(copy, live, kBusyTimeoutMs, kPagesPerStep); !r)
    return fail(fmt::format("{}: {}", name, r.error().message));
  return ok();
}

// ---- A restore cut off by an exit ----
//
// Before a restore changes the first store it writes `backups/.restore`: the day, the folder
// the live stores were copied aside into, and the stores it puts back. The file goes once
// every store is back (or the restore failed and said so); one still there at the next start
// names a restore an exit cut off, which is then finished before any store is opened.

fs::path restore_intent_path() { return backups_dir() / ".restore"; }

// The strings become parts of paths at the next start, which is why read_restore_intent checks
// each of them. No progress is kept: stores already put back before the exit are put back again.
struct RestoreIntent {
  std::string day;
  std::string aside;                // "pre-restore-{time}"
  std::vector<std::string> stores;  // backup names
};

Result<void> write_restore_intent(const RestoreIntent& intent) {
  OrderedJson j = OrderedJson::object();
  j["day"] = intent.day;
  j["aside"] = intent.aside;
  j["stores"] = intent.stores;
  return write_file_atomic(restore_intent_path(), j.dump(), 0600);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// All or nothing: one missing field or a single odd store name rejects the whole record, and the
// caller then restores nothing rather than a part of the list.
std::optional<RestoreIntent> read_restore_intent(std::string_view text) {
  auto parsed = parse_json(text, "restore record");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  RestoreIntent intent;
  if (!j.contains("day") || !j["day"].is_string() || !j.contains("aside") || !j["aside"].is_string() ||
      !j.contains("stores") || !j["stores"].is_array())
    return std::nullopt;
  intent.day = j["day"].get<std::string>();
  intent.aside = j["aside"].get<std::string>();
  if (!is_day_name(intent.day) || !intent.aside.starts_with("pre-restore-") || !is_plain_name(intent.aside))
    return std::nullopt;
  for (const auto& store : j["stores"]) {
    if (!store.is_string()) return std::nullopt;
    std::string name = store.get<std::string>();
    if (!is_plain_name(name) || !is_store_name(name)) return std::nullopt;
    intent.stores.push_back(std::move(name));
  }
  return intent;
}

std::optional<BackupSummary> summary_of(const std::vector<BackupSummary>& list, const std::string& day) {
  for (const auto& s : list)
    if (s.day == day) return s;
  return std::nullopt;
}

}  // namespace

OrderedJson backup_summary_to_json(const BackupSummary& summary) {
  return OrderedJson{{"day", summary.day}, {"files", summary.files}, {"bytes", summary.bytes}};
}

OrderedJson backup_reply_to_json(const BackupSummary& summary) {
  OrderedJson out = backup_summary_to_json(summary);
  // The key is left out rather than sent empty, so its presence alone tells that a store was
  // missed.
  if (!summary.not_copied.empty()) out["notCopied"] = summary.not_copied;
  return out;
}

fs::path backups_dir() { return app_data_dir() / "backups"; }

std::string today_folder_name(const Clock& clock) { return local_time(clock, "%Y-%m-%d"); }

// Checks the shape, not the calendar. Digits and dashes hold no separator or dot, so
// restore_backup can append such a name to the backups folder, and text order is date order.
bool is_day_name(std::string_view name) {
  if (name.size() != 10) return false;
  for (std::size_t n = 0; n < name.size(); ++n) {
    bool dash = n == 4 || n == 7;
    if (dash ? name[n] != '-' : (name[n] < '0' || name[n] > '9')) return false;
  }
  return true;
}

std::vector<StoreFile> list_store_files() {
  std::vector<std::pair<std::string, fs::path>> roots = {{"config", app_data_dir()}};
  std::error_code ec;
  fs::path local = local_app_dir();
  // One folder serving as both roots must be listed once, or each store would be copied twice
  // under two labels. The comparison on disk can fail, for instance when neither folder exists;
  // the resolved paths are compared then.
  bool same = fs::equivalent(app_data_dir(), local, ec);
  if (ec) same = fs::weakly_canonical(app_data_dir(), ec) == fs::weakly_canonical(local, ec);
  if (!same) roots.emplace_back("local", local);

  std::vector<StoreFile> out;
  for (const auto& [label, root] : roots) {
    std::error_code it_ec;
    fs::directory_iterator it(root, it_ec);
    if (it_ec) continue;
    for (const auto& entry : it) {
      std::error_code st_ec;
      auto status = entry.symlink_status(st_ec);
      // symlink_status does not follow links, so a link named like a store is left out, as is a
      // folder.
      if (st_ec || !fs::is_regular_file(status)) continue;
      std::string name = entry.path().filename().string();
      if (!is_store_name(name) || name == "shared-memory.db") continue;
      out.push_back({fmt::format("{}-{}", label, name), entry.path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const StoreFile& a, const StoreFile& b) {
    return a.backup_name != b.backup_name ? a.backup_name < b.backup_name : a.live_path < b.live_path;
  });
  return out;
}

Result<BackupOutcome> Backups::backup_databases(const fs::path& target, bool write_marker) {
  qv::MutexLock lock(mu_);
  return copy_stores_locked(target, write_marker);
}

std::vector<BackupSummary> list_backups() {
  std::vector<BackupSummary> out;
  if (!is_own_folder(backups_dir())) return out;
  std::error_code ec;
  fs::directory_iterator it(backups_dir(), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!is_day_name(name)) continue;
    std::error_code day_ec;
    fs::directory_iterator files(entry.path(), day_ec);
    if (day_ec) continue;
    BackupSummary s{name, 0, 0};
    for (const auto& file : files) {
      if (!is_store_name(file.path().filename().string())) continue;
      ++s.files;
      std::error_code size_ec;
      auto size = file.file_size(size_ec);
      if (!size_ec) s.bytes += size;
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.day > b.day; });
  return out;
}

// Day folders and safety copies have their own limits, 7 and 1, so many restores cannot push out a
// day. A listing that ends in an error deletes nothing from its group, since the newest entries
// might be the ones not seen.
void prune_backups(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> days;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && is_day_name(it->path().filename().string())) days.push_back(it->path());
  }
  if (ec) return;
  delete_all_but_newest(std::move(days), kDaysKept);

  std::vector<fs::path> safety;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("pre-restore-")) safety.push_back(it->path());
  if (ec) return;
  delete_all_but_newest(std::move(safety), 1);
}

Result<BackupSummary> Backups::run_backup(const Clock& clock) {
  qv::MutexLock lock(mu_);
  std::string day = today_folder_name(clock);
  fs::path folder = backups_dir() / day;
  auto outcome = copy_stores_locked(folder, true);
  if (!outcome) return std::move(outcome).error();
  // With no copy and no failure there was simply no store to copy; that passes, and gives a day
  // with 0 files.
  if (outcome->copied == 0 && !outcome->failures.empty()) return fail(join(outcome->failures, "; "));
  if (outcome->copied == 0) (void)create_private_dirs(folder);
  prune_backups(backups_dir());
  // Read back from disk rather than taken from the outcome, so copies carried over from earlier
  // the same day count too: 2 new and 1 carried give 3 files.
  auto summary = summary_of(list_backups(), day);
  if (!summary) return fail("The copy was not written.");
  summary->not_copied = std::move(outcome->failures);
  return *summary;
}

void Backups::run_automatic_backup(const Clock& clock) {
  qv::MutexLock lock(mu_);
  fs::path folder = backups_dir() / today_folder_name(clock);
  std::error_code ec;
  // Looked up with the lock held, so a manual backup that this call waited for is seen and not
  // repeated.
  if (fs::exists(folder / ".done", ec)) return;
  auto outcome = copy_stores_locked(folder, true);
  if (!outcome) {
    log_line("ui  backup: {}", outcome.error().message);
    return;
  }
  for (const auto& failure : outcome->failures) log_line("ui  backup: {}", failure);
  prune_backups(backups_dir());
  log_line("ui  backup: {} database(s) copied to {}", outcome->copied, folder.string());
}

Result<std::uint64_t> Backups::restore_backup(std::string_view day, const Clock& clock) {
  if (!is_day_name(day)) return fail("Pick one of the listed days.");
  fs::path folder = backups_dir() / std::string(day);
  std::error_code ec;
  if (!is_own_folder(backups_dir()) || !is_own_folder(folder)) return fail("That backup no longer exists.");

  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return fail("A backup is being made right now. Try the restore again when it has finished.");

  // The safety copy is the way back from a wrong restore: without its folder nothing changes,
  // but a store that cannot be read (so not copied aside) does not hold back the others.
  const std::string aside = "pre-restore-" + local_time(clock, "%Y-%m-%d-%H%M%S");
  // Calls the inner function because mu_ is already held; backup_databases would lock it again.
  auto safety = copy_stores_locked(backups_dir() / aside, false);
  if (!safety) return std::move(safety).error();
  for (const auto& failure : safety->failures) log_line("ui  backup: not copied aside before the restore: {}", failure);

  std::map<std::string, fs::path> live;
  for (auto& store : list_store_files()) live.emplace(store.backup_name, store.live_path);

  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_error(ec));
  struct Step {
    fs::path copy;
    fs::path live;
    std::string name;
  };
  std::vector<Step> steps;
  // Steps and record are filled together, before any store changes, so the record names everything
  // this run will overwrite.
  RestoreIntent intent{std::string(day), aside, {}};
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    auto match = live.find(name);
    // Passes over the marker, and over copies whose live store is no longer listed.
    if (match == live.end()) continue;
    steps.push_back({entry.path(), match->second, name});
    intent.stores.push_back(name);
  }
  // Written before the first store changes, so an exit part-way is finished at the next start.
  if (auto kept = write_restore_intent(intent); !kept) return std::move(kept).error();
  std::uint64_t restored = 0;
  for (const auto& step : steps) {
    if (auto r = restore_one(step.copy, step.live, step.name); !r) {
      // A failure is answered: what it leaves is the person's to see, not the next start's.
      fs::remove(restore_intent_path(), ec);
      return std::move(r).error();
    }
    ++restored;
  }
  fs::remove(restore_intent_path(), ec);
  prune_backups(backups_dir());
  log_line("ui  backup: restored {} database(s) from {}", restored, day);
  return restored;
}

void clear_cut_off_copies() {
  const fs::path dir = backups_dir();
  std::error_code ec;
  // Collected first and acted on afterwards, because renames and deletions during a directory walk
  // may or may not show up in it.
  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    // The length test leaves at least one character between the dot and ".old": "..old" has 5
    // characters and is passed over, ".a.old" has 6 and is taken.
    if (name.size() > std::string_view("..old").size() && name.starts_with('.') &&
        (name.ends_with(".partial") || name.ends_with(".old")) &&
        it->is_directory(kind_ec) && !it->is_symlink(kind_ec))
      left.push_back(it->path());
  }
  for (const auto& path : left) {
    const std::string name = path.filename().string();
    std::error_code gone;
    if (name.ends_with(".partial")) {
      fs::remove_all(path, gone);
      log_line("ui  backup: removed {}, left half-made by the last exit", name);
      continue;
    }
    // Strips the dot and the suffix: ".{day}.old" has 1 + 10 + 4 = 15 characters, and 15 - 1 - 4
    // leaves the 10 of the day.
    const fs::path copy = dir / name.substr(1, name.size() - 1 - std::string_view(".old").size());
    if (!fs::exists(fs::symlink_status(copy, gone))) {
      fs::rename(path, copy, gone);
      if (!gone) {
        log_line("ui  backup: {} put back, left aside by the last exit", copy.filename().string());
        continue;
      }
    }
    fs::remove_all(path, gone);
  }
}

void finish_cut_off_restore() {
  const fs::path file = restore_intent_path();
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  auto text = read_file(file);
  std::optional<RestoreIntent> intent = text ? read_restore_intent(*text) : std::nullopt;
  if (!intent) {
    log_line("ui  backup: a restore cut off by the last exit could not be finished: its record does not read");
    // Removed even though it does not read; otherwise each start would meet the same record again.
    fs::remove(file, ec);
    return;
  }
  // Finished from the day when every copy is still there, else undone from the copies aside.
  const fs::path day = backups_dir() / intent->day;
  // All recorded copies must be there before the first is used, so the stores are put back from
  // one source: the day or the safety copy, not a mix.
  bool whole = is_own_folder(day);
  for (const auto& name : intent->stores) whole = whole && fs::is_regular_file(day / name, ec);
  const fs::path from = whole ? day : backups_dir() / intent->aside;
  if (!is_own_folder(from)) {
    log_line("ui  backup: the restore from {} that the last exit cut off could not be finished or undone", intent->day);
    fs::remove(file, ec);
    return;
  }
  std::map<std::string, fs::path> live;
  for (auto& store : list_store_files()) live.emplace(store.backup_name, store.live_path);
  std::uint64_t put_back = 0;
  for (const auto& name : intent->stores) {
    auto target = live_store_of(name, live);
    // When undoing, a store that could not be copied aside has no file here and is left as it is.
    if (!target || !fs::is_regular_file(from / name, ec)) {
      log_line("ui  backup: {} not put back after the restore cut off by the last exit", name);
      continue;
    }
    // Unlike in restore_backup, a failing store does not end the loop; the others are still put
    // back.
    if (auto r = restore_one(from / name, *target, name); !r) {
      log_line("ui  backup: {}", r.error().message);
      continue;
    }
    ++put_back;
  }
  // One try only: the record goes even if some stores were skipped above.
  fs::remove(file, ec);
  if (whole)
    log_line("ui  backup: the restore from {} that the last exit cut off was finished: {} database(s) restored",
             intent->day, put_back);
  else
    log_line("ui  backup: the restore from {} that the last exit cut off was undone from {}: {} database(s) put back",
             intent->day, intent->aside, put_back);
}

}  // namespace qv::settings
