#include "app/core/store_opener.h"

#include "app/core/files.h"
#include "app/core/paths.h"

namespace qv {

StoreOpener::StoreOpener(std::string file_name, DbOptions options, Setup setup)
    : file_name_(std::move(file_name)), options_(options), setup_(std::move(setup)) {}

Result<Db> StoreOpener::open() const {
  const std::filesystem::path dir = app_data_dir();
  if (auto made = create_private_dirs(dir); !made) return std::move(made).error();
  const std::filesystem::path file = dir / file_name_;
  auto db = Db::open(file, options_);
  if (!db) return db;
  qv::MutexLock lock(mu_);
  if (set_up_.contains(file)) return db;
  if (auto done = setup_(*db); !done) return std::move(done).error();
  set_up_.insert(file);
  return db;
}

}  // namespace qv
