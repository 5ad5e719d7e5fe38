#pragma once
// The owner of the `companions.db` connections: the one connection listing, loading and
// deleting share, and the lock under which a new connection gets its journal mode and
// columns. The program's store is made at start-up and handed to every reader; a test that
// seeds files before the program starts uses a store of its own.
//
// Thread safety: any thread may use a store. The shared connection is used under the
// store's own lock; connections opened for a caller are the caller's.
#include <filesystem>
#include <memory>
#include <optional>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::companions {

namespace detail {
struct CompanionsShared;
}

class CompanionsStore {
 public:
  CompanionsStore();
  CompanionsStore(const CompanionsStore&) = delete;
  CompanionsStore& operator=(const CompanionsStore&) = delete;
  ~CompanionsStore();

  // `companions.db` in the data folder (created when missing), schema and migrations
  // applied once per file for this store; the connection is the caller's.
  Result<Db> open() const;
  // The same on an explicit file.
  Result<Db> open_at(const std::filesystem::path& file) const;

  // The file this store's shared connection is open on; none before its first read or after
  // a failure dropped it (for tests).
  std::optional<std::filesystem::path> connected_file() const;

  // The shared connection and the locks (for the store's own functions).
  detail::CompanionsShared& shared() const { return *shared_; }

 private:
  std::unique_ptr<detail::CompanionsShared> shared_;
};

}  // namespace qv::companions
