#pragma once
// The owner of `companions.db` (a `StoreFile`): the one connection listing, loading and
// deleting share, and a small pool of connections lent to callers that hold one across
// calls or write in a transaction of their own. The program's store is made at start-up and
// handed to every reader; a test that seeds files before the program starts uses a store of
// its own.
//
// Thread safety: any thread but the I/O threads may use a store. The shared connection is
// used under the store's own lock; a lent connection is its caller's while it holds it.
#include <filesystem>
#include <optional>
#include <utility>

#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"

namespace qv::companions {

class CompanionsStore {
 public:
  CompanionsStore();
  CompanionsStore(const CompanionsStore&) = delete;
  CompanionsStore& operator=(const CompanionsStore&) = delete;

  // A connection to `companions.db` in the data folder (created when missing), lent while the
  // caller holds it. Schema and migrations are applied once per file for this store, and
  // again for a file put in its place or whose schema moved; old expression names are
  // renamed on every lending.
  Result<LentDb> lend() const;
  // The same on an explicit file; the connection is the caller's.
  Result<Db> open_at(const std::filesystem::path& file) const;

  // Runs `fn(Db&)` on the shared connection under the store's lock (see `StoreFile::use`). A
  // failure closes it, so the next use starts from a fresh open as a lone connection would.
  template <class F>
  auto use(F&& fn) const {
    auto r = file_.use(std::forward<F>(fn));
    if (!r) file_.close();
    return r;
  }

  // The file this store's shared connection is open on; none before its first read or after
  // a failure dropped it (for tests).
  std::optional<std::filesystem::path> connected_file() const;

 private:
  StoreFile file_;
};

}  // namespace qv::companions
