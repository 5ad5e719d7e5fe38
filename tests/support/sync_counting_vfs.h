#pragma once
// Counts the file syncs SQLite asks for in this process: a VFS wrapped around the default
// one is made the default while an instance lives. Tests use it to see whether a commit
// waits for the disk.
//
//   test::SyncCounter syncs;          // connections opened from now on are counted
//   ... write ...
//   EXPECT_EQ(syncs.count(), 0);
//
// Thread safety: the count may be read from any thread; one instance at a time.

namespace qv::test {

class SyncCounter {
 public:
  SyncCounter();
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  // Syncs since the start or the last reset.
  int count() const;
  void reset();
};

}  // namespace qv::test
