/*
 * Holds at most one parsed settings record and returns it only while the file's metadata still
 * matches what was stored with it. `offer` and `keep_written` fill that single entry, `find`
 * copies it out, and each holds the mutex throughout. A store that does not qualify clears the
 * entry instead of leaving an older one.
 */
#include "app/settings/read_cache.h"

namespace qv::settings::detail {

namespace {

bool same_file(const platform::FileMeta& a, const platform::FileMeta& b) {
  return a.regular && b.regular && !a.link && !b.link && a.device == b.device && a.inode == b.inode &&
         a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// Times in whole seconds come from a file system that keeps no finer ones.
std::int64_t settle_time(const platform::FileMeta& meta) {
  const bool whole_seconds = meta.changed_ns % 1'000'000'000 == 0 && meta.modified_ns % 1'000'000'000 == 0;
  return whole_seconds ? SettingsReadCache::kSettledNs : SettingsReadCache::kFineSettledNs;
}

}  // namespace

std::optional<Settings> SettingsReadCache::find(const std::string& path, const platform::FileMeta& meta) const {
  qv::MutexLock lock(mutex_);
  if (!entry_ || entry_->path != path || !same_file(entry_->meta, meta)) return std::nullopt;
  return entry_->settings;
}

void SettingsReadCache::offer(const std::string& path, const platform::FileMeta& meta, std::int64_t now_ns,
                              const Settings& settings) {
  qv::MutexLock lock(mutex_);
  // With fine times, a file changed 30 ms ago is refused, as 30 is under 50. A change time ahead
  // of `now_ns` gives a negative age and is refused too.
  if (!meta.regular || meta.link || meta.changed_ns <= 0 || now_ns - meta.changed_ns < settle_time(meta)) {
    entry_.reset();
    return;
  }
  entry_ = Entry{path, meta, settings};
}

void SettingsReadCache::keep_written(const std::string& path, const platform::FileMeta& meta,
                                     const Settings& settings) {
  qv::MutexLock lock(mutex_);
  if (!meta.regular || meta.link) {
    entry_.reset();
    return;
  }
  entry_ = Entry{path, meta, settings};
}

}  // namespace qv::settings::detail
