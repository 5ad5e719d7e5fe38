#include "app/settings/read_cache.h"

namespace qv::settings::detail {

namespace {

bool same_file(const platform::FileMeta& a, const platform::FileMeta& b) {
  return a.regular && b.regular && !a.link && !b.link && a.device == b.device && a.inode == b.inode &&
         a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

}  // namespace

std::optional<Settings> SettingsReadCache::find(const std::string& path, const platform::FileMeta& meta) const {
  std::lock_guard lock(mutex_);
  if (!entry_ || entry_->path != path || !same_file(entry_->meta, meta)) return std::nullopt;
  return entry_->settings;
}

void SettingsReadCache::offer(const std::string& path, const platform::FileMeta& meta, std::int64_t now_ns,
                              const Settings& settings) {
  std::lock_guard lock(mutex_);
  if (!meta.regular || meta.link || meta.changed_ns <= 0 || now_ns - meta.changed_ns < kSettledNs) {
    entry_.reset();
    return;
  }
  entry_ = Entry{path, meta, settings};
}

}  // namespace qv::settings::detail
