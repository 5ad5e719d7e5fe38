#include "app/core/sqlite_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace qv {

namespace fs = std::filesystem;

namespace {

// One connection closed on every path.
struct Conn {
  sqlite3* db = nullptr;
  // A failed open usually still yields a handle, and that one must be closed too.
  ~Conn() {
    if (db) sqlite3_close_v2(db);
  }
  std::string message() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

}  // namespace

Result<void> vacuum_store_into(const fs::path& live, const fs::path& copy, int busy_timeout_ms) {
  Conn c;
  if (sqlite3_open_v2(live.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return fail(c.message());
  if (sqlite3_busy_timeout(c.db, busy_timeout_ms) != SQLITE_OK) return fail(c.message());
  std::error_code ec;
  fs::remove(copy, ec);  // VACUUM INTO refuses to write over a file
  // An empty file is written into, and keeps the mode it was made with.
  if (int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "VACUUM INTO ?1", -1, &st, nullptr) != SQLITE_OK) return fail(c.message());
  const std::string target = copy.string();
  sqlite3_bind_text(st, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  // Read before the finalize and the removal below, while the connection still holds this step's
  // error.
  const std::string message = rc == SQLITE_DONE ? "" : c.message();
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    fs::remove(copy, ec);  // a half-written copy is no copy
    return fail(message);
  }
  return ok();
}

Result<void> restore_store_from(const fs::path& copy, const fs::path& live, int busy_timeout_ms,
                                int pages_per_step) {
  Conn dest;
  if (sqlite3_open_v2(live.c_str(), &dest.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(dest.message());
  if (sqlite3_busy_timeout(dest.db, busy_timeout_ms) != SQLITE_OK) return fail(dest.message());
  Conn src;
  if (sqlite3_open_v2(copy.c_str(), &src.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(src.message());
  sqlite3_backup* backup = sqlite3_backup_init(dest.db, "main", src.db, "main");
  if (backup == nullptr) return fail(dest.message());
  int busy = 0;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, pages_per_step);
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_DONE) break;
    // The mask folds extended codes into the basic one: 517 & 0xff is 5, SQLITE_BUSY. The count
    // covers the whole restore and is not reset by a good step, so the third busy result ends it.
    if ((rc & 0xff) == SQLITE_BUSY && ++busy < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    break;
  }
  // Finishing before SQLITE_DONE rolls back the unfinished write to the destination; rc keeps the
  // step's result for the check below.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
  return ok();
}

}  // namespace qv
