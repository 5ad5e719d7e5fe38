#pragma once
// The opener of one store file in the data folder whose schema is set up once per file: each
// open gives the caller a connection of its own, and the first open of each file (per opener)
// runs the set-up. A failed set-up keeps nothing, so the next open tries it again. An opener
// belongs to the program (or to a test); a second opener sets its files up again.
//
// Thread safety: the set of files set up is guarded by its lock, which is held while a
// file's set-up runs, so two first opens never set one file up at the same time.

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/mutex.h"

namespace qv {

class StoreOpener {
 public:
  using Setup = std::function<Result<void>(Db&)>;
  // `file_name` inside `app_data_dir()`, made (private) when missing.
  StoreOpener(std::string file_name, DbOptions options, Setup setup);
  StoreOpener(const StoreOpener&) = delete;
  StoreOpener& operator=(const StoreOpener&) = delete;

  Result<Db> open() const;

 private:
  const std::string file_name_;
  const DbOptions options_;
  const Setup setup_;
  mutable qv::Mutex mu_;
  mutable std::set<std::filesystem::path> set_up_ GUARDED_BY(mu_);
};

}  // namespace qv
