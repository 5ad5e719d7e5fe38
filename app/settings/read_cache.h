#pragma once
// The last settings.json read, kept while the file is provably unchanged, so the many
// readers of one request parse it once. A file's change time moves on every write of its
// content or metadata and cannot be set back, so a read is kept only when that time was
// already settled when it was read: any later write then leaves a newer one, and a write by
// another process is seen on the next read as before. A file system that keeps whole
// seconds settles in `kSettledNs`; one that keeps finer times moves them with its clock's
// tick, so `kFineSettledNs` is many ticks there.
// The program's own write is kept as written: it replaces the file by a rename, so the
// file it leaves is one no other writer has touched while its times stay the same.
//
// Thread safety: one lock guards the kept entry, for one look-up or one store.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/mutex.h"
#include "app/platform/files.h"
#include "app/settings/settings.h"

namespace qv::settings::detail {

class SettingsReadCache {
 public:
  static constexpr std::int64_t kSettledNs = 2'000'000'000;
  static constexpr std::int64_t kFineSettledNs = 50'000'000;

  // The record read from `path` when `meta` is the file that was kept.
  std::optional<Settings> find(const std::string& path, const platform::FileMeta& meta) const;
  // Keeps `settings` as read from the file `meta` describes, the metadata taken after the
  // read; nothing is kept while the change time is younger than `kSettledNs` at `now_ns`.
  void offer(const std::string& path, const platform::FileMeta& meta, std::int64_t now_ns, const Settings& settings);
  // Keeps `settings` as this program just wrote it to the file `meta` describes.
  void keep_written(const std::string& path, const platform::FileMeta& meta, const Settings& settings);

 private:
  struct Entry {
    std::string path;
    platform::FileMeta meta;
    Settings settings;
  };
  mutable qv::Mutex mutex_;
  std::optional<Entry> entry_ GUARDED_BY(mutex_);
};

}  // namespace qv::settings::detail
