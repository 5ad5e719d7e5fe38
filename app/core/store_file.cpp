#include "app/core/store_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "app/core/files.h"

namespace qv {

using detail::FileIdentity;
using detail::KeptDb;

namespace {

// The file at `path` itself, a link not followed; nullopt when nothing is there.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::filesystem::path with_suffix(const std::filesystem::path& file, const char* suffix) {
  auto side = file;
  side += suffix;
  return side;
}

// Read on every lending, so kept with the connection's statements.
std::optional<std::int64_t> schema_version(Db& db) {
  auto st = db.cached("PRAGMA schema_version");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  if (!row || !*row) return std::nullopt;
  return (*st)->int64(0);
}

// True while `kept` is on the file now at `path`; its log is noted until it is seen, since
// the log can appear with the first write. Once seen it stays the same file while the
// connection is open: SQLite removes a log only as the last connection on it closes.
bool still_current(KeptDb& kept, const std::filesystem::path& path) {
  if (kept.file != path || identity_of(path) != kept.identity) return false;
  if (!kept.wal)
    if (auto wal = identity_of(with_suffix(path, "-wal"))) kept.wal = wal;
  return true;
}

// Closes the connection. A log the closing could not fold back (its file was gone) must not
// meet the file that took its place; while the old file itself is still there, its log
// belongs to it and to the other connections still using it, so a changed data folder
// leaves both alone.
void retire(KeptDb kept) {
  { Db closing = std::move(kept.db); }
  if (identity_of(kept.file) == kept.identity || !kept.wal) return;
  const auto wal = with_suffix(kept.file, "-wal");
  if (identity_of(wal) != kept.wal) return;
  std::error_code ec;
  std::filesystem::remove(wal, ec);
  std::filesystem::remove(with_suffix(kept.file, "-shm"), ec);
}

void retire_all(std::vector<KeptDb> stale) {
  for (auto& kept : stale) retire(std::move(kept));
}

// Runs `setup` on `kept` unless its file was set up as it is now (`done`, guarded by the
// caller's set-up lock). Someone else may have changed the schema since, or put another file
// at the path: every opening and lending checks.
template <class SetUps>
Result<void> set_up_once(SetUps& done, const StoreFile::Setup& setup, KeptDb& kept) {
  if (!setup) return ok();
  using SetUpFile = typename SetUps::mapped_type;
  auto known = done.find(kept.file);
  if (known != done.end() && known->second == SetUpFile{kept.identity, schema_version(kept.db).value_or(-1)})
    return ok();
  if (known != done.end()) done.erase(known);
  if (auto r = setup(kept.db); !r) return r;
  if (auto version = schema_version(kept.db)) done.emplace(kept.file, SetUpFile{kept.identity, *version});
  return ok();
}

}  // namespace

namespace detail {

// The idle connections of the one file lent last: a lending for another file (another data
// folder) starts the pool over.
struct StorePool {
  explicit StorePool(std::size_t limit) : idle_limit(limit) {}
  const std::size_t idle_limit;
  qv::Mutex mu;
  std::filesystem::path file GUARDED_BY(mu);
  std::vector<KeptDb> idle GUARDED_BY(mu);

  std::optional<KeptDb> take(const std::filesystem::path& path) {
    std::vector<KeptDb> stale;  // closed outside the lock
    {
      qv::MutexLock lock(mu);
      if (file == path && !idle.empty()) {
        KeptDb kept = std::move(idle.back());
        idle.pop_back();
        if (still_current(kept, path)) return kept;
        stale.push_back(std::move(kept));  // the file was replaced: none of the others is it either
      }
      std::move(idle.begin(), idle.end(), std::back_inserter(stale));
      idle.clear();
      file = path;
    }
    retire_all(std::move(stale));
    return std::nullopt;
  }

  void give_back(KeptDb kept) {
    if (kept.db.in_transaction() || !still_current(kept, kept.file)) return retire(std::move(kept));
    std::vector<KeptDb> stale;
    {
      qv::MutexLock lock(mu);
      if (file != kept.file) {
        stale = std::move(idle);
        idle.clear();
        file = kept.file;
      }
      if (idle.size() < idle_limit) idle.push_back(std::move(kept));
      else stale.push_back(std::move(kept));
    }
    retire_all(std::move(stale));
  }

  std::vector<KeptDb> drain() {
    qv::MutexLock lock(mu);
    auto all = std::move(idle);
    idle.clear();
    return all;
  }
};

}  // namespace detail

LentDb::~LentDb() {
  if (!kept_ || kept_->db.handle() == nullptr || !pool_) return;
  pool_->give_back(std::move(*kept_));
}

StoreFile::StoreFile(Locate locate, DbOptions options, Setup setup, std::size_t idle_limit)
    : locate_(std::move(locate)),
      options_(options),
      setup_(std::move(setup)),
      pool_(std::make_shared<detail::StorePool>(idle_limit)) {}

StoreFile::~StoreFile() {
  retire_all(pool_->drain());
  qv::MutexLock lock(shared_mu_);
  if (shared_) retire(std::move(*std::exchange(shared_, std::nullopt)));
}

Result<KeptDb> StoreFile::open_connection(const std::filesystem::path& file) const {
  if (file.has_parent_path())
    if (auto made = create_private_dirs(file.parent_path()); !made) return std::move(made).error();
  qv::MutexLock lock(setup_mu_);
  auto db = Db::open(file, options_);
  if (!db) return std::move(db).error();
  opened_.fetch_add(1);
  auto identity = identity_of(file);
  if (!identity) return fail(fmt::format("The store {} disappeared while it was opened.", file.filename().string()));
  KeptDb kept{std::move(*db), file, *identity, std::nullopt};
  if (auto r = set_up_once(set_up_, setup_, kept); !r) return std::move(r).error();
  kept.wal = identity_of(with_suffix(file, "-wal"));
  return kept;
}

Result<Db*> StoreFile::shared() const {
  const std::filesystem::path path = locate_();
  if (shared_ && still_current(*shared_, path)) return &shared_->db;
  if (shared_) retire(std::move(*std::exchange(shared_, std::nullopt)));
  auto kept = open_connection(path);
  if (!kept) return std::move(kept).error();
  shared_.emplace(std::move(*kept));
  return &shared_->db;
}

Result<LentDb> StoreFile::lend() const {
  const std::filesystem::path path = locate_();
  if (auto idle = pool_->take(path)) {
    // Someone else may have changed the schema since: a lending checks, as an opening would.
    Result<void> set_up = ok();
    {
      qv::MutexLock lock(setup_mu_);
      set_up = set_up_once(set_up_, setup_, *idle);
    }
    if (!set_up) {
      retire(std::move(*idle));
      return std::move(set_up).error();
    }
    return LentDb(std::move(*idle), pool_);
  }
  auto kept = open_connection(path);
  if (!kept) return std::move(kept).error();
  return LentDb(std::move(*kept), pool_);
}

Result<Db> StoreFile::open_at(const std::filesystem::path& file) const {
  auto kept = open_connection(file);
  if (!kept) return std::move(kept).error();
  return std::move(kept->db);
}

void StoreFile::close() const {
  qv::MutexLock lock(shared_mu_);
  if (shared_) retire(std::move(*std::exchange(shared_, std::nullopt)));
}

std::optional<std::filesystem::path> StoreFile::shared_file() const {
  qv::MutexLock lock(shared_mu_);
  if (!shared_) return std::nullopt;
  return shared_->file;
}

std::size_t StoreFile::idle_connections() const {
  qv::MutexLock lock(pool_->mu);
  return pool_->idle.size();
}

}  // namespace qv
