/*
 * Puts a forwarding layer between SQLite and its default VFS and counts the xSync calls that pass
 * through it. SyncCounter's constructor copies the default VFS's struct, puts the forwarding
 * functions in it and registers the copy as the new default. Connections opened after that come in
 * through x_open, which ties a file to a method table that hands calls on to the wrapped file. The
 * destructor makes the wrapped VFS the default again, but files already open stay on the layer, so
 * its state is static and outlives the instance.
 */
#include "tests/support/sync_counting_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {

// Atomic because connections on several threads may sync at once while count() reads without a
// lock.
std::atomic<int> g_syncs{0};
// The wrapped VFS stays known after the counter ends: connections opened through it may
// still delete their journals when they close.
sqlite3_vfs* g_real = nullptr;
// SQLite keeps the registered pointer, not a copy, and open connections go on using it after
// unregistering, hence static storage.
sqlite3_vfs g_vfs{};
bool g_active = false;

// Our file: the methods pointer SQLite reads, then the wrapped VFS's own file right after.
struct CountedFile {
  // Has to stay first: SQLite passes this address as a sqlite3_file*, and real_of casts it back to
  // CountedFile.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); }
// Counts before forwarding, so a sync that fails counts too. Database, journal and WAL files share
// the counter, so one commit can add more than one.
int x_sync(sqlite3_file* f, int flags) {
  g_syncs.fetch_add(1);
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); }
int x_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int x_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int i, int sz, int extend, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, sz, extend, p);
}
int x_shm_lock(sqlite3_file* f, int o, int n, int flags) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, flags); }
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

// Filled by position, so the order must be that of sqlite3_io_methods. Version 3 tells SQLite that
// the shared-memory calls and xFetch/xUnfetch are present.
const sqlite3_io_methods g_methods{3,        x_close,         x_read,         x_write,      x_truncate,
                                   x_sync,   x_file_size,     x_lock,         x_unlock,     x_check_reserved,
                                   x_file_control, x_sector_size, x_device,   x_shm_map,    x_shm_lock,
                                   x_shm_barrier,  x_shm_unmap,   x_fetch,    x_unfetch};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* counted = reinterpret_cast<CountedFile*>(f);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null unless the
  // wrapped open set its own methods, whatever rc says.
  counted->base.pMethods = nullptr;
  counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
  const int rc = g_real->xOpen(g_real, name, counted->real, flags, out_flags);
  // The wrapped file's methods are the unix VFS's version 3 set, which every member forwards to.
  if (counted->real->pMethods != nullptr) counted->base.pMethods = &g_methods;
  return rc;
}

// A directory sync asked for with sync_dir happens inside the wrapped VFS and adds nothing to the
// count.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

SyncCounter::SyncCounter() {
  if (g_active) throw std::logic_error("one SyncCounter at a time");
  g_active = true;
  sqlite3_initialize();
  // Looked up only once, so later instances wrap the same VFS.
  if (g_real == nullptr) g_real = sqlite3_vfs_find(nullptr);
  g_vfs = *g_real;
  // Version 2 ends at xCurrentTimeInt64, so SQLite ignores the system-call members copied from the
  // wrapped VFS.
  g_vfs.iVersion = 2;
  // SQLite allocates this many bytes per file, room for both structs: with 8-byte pointers
  // CountedFile takes 16, so a wrapped size of 120 would give 136.
  g_vfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + g_real->szOsFile;
  g_vfs.zName = "qv-sync-counting";
  g_vfs.pNext = nullptr;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  sqlite3_vfs_register(&g_vfs, 1);
  g_syncs = 0;
}

SyncCounter::~SyncCounter() {
  sqlite3_vfs_unregister(&g_vfs);
  sqlite3_vfs_register(g_real, 1);
  g_active = false;
}

int SyncCounter::count() const { return g_syncs.load(); }
void SyncCounter::reset() { g_syncs = 0; }

}  // namespace qv::test
