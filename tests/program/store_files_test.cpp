// Every store of the data folder opened the way the program opens it: a link at a store's
// path is refused without touching its target, and a new store is private to its user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/background/tasks.h"
#include "app/companions/companions.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "app/memory/memory.h"
#include "app/pages/pages.h"
#include "app/providers/usage.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct StoreCase {
  std::string file;
  std::function<Result<Db>()> open;
};

const std::vector<StoreCase>& stores() {
  static const std::vector<StoreCase> cases = {
      {"memory.db", [] { return memory::open_chat_store(); }},
      {"companions.db", [] { return companions::CompanionsStore().open_at(app_data_dir() / "companions.db"); }},
      {"tasks.db", [] { return background::open_tasks_db(); }},
      {"connectors.db", [] { return pages::open_pages_store(); }},
      {"usage.db", [] { return providers::open_usage_db(); }},
  };
  return cases;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(StoreFiles, ALinkAtAStorePathIsRefusedAndItsTargetIsNeverCreated) {
  for (const auto& store : stores()) {
    test::TempAppDirs dirs;
    fs::create_directories(dirs.data());
    const auto outside = dirs.root().path() / "elsewhere";
    fs::create_directories(outside);
    const auto target = outside / store.file;
    fs::create_symlink(target, dirs.data() / store.file);

    auto opened = store.open();
    EXPECT_FALSE(opened.ok()) << store.file << " was opened through a link";
    EXPECT_FALSE(fs::exists(target)) << store.file << " created its target outside the data folder";
    EXPECT_TRUE(fs::is_empty(outside)) << store.file;
    EXPECT_TRUE(fs::is_symlink(dirs.data() / store.file)) << store.file;
  }
}

TEST(StoreFiles, UnderAWideMaskANewStoreAndItsFolderArePrivate) {
  for (const auto& store : stores()) {
    test::TempAppDirs dirs;
    const mode_t old_mask = ::umask(022);
    auto opened = store.open();
    ::umask(old_mask);
    ASSERT_TRUE(opened.ok()) << store.file << ": " << opened.error().message;
    ASSERT_TRUE(opened->exec("CREATE TABLE IF NOT EXISTS probe (n INTEGER); INSERT INTO probe VALUES (1);").ok());
    EXPECT_EQ(mode_of(dirs.data() / store.file), 0600u) << store.file;
    EXPECT_EQ(mode_of(dirs.data()), 0700u) << store.file;
    for (const char* side : {"-wal", "-shm", "-journal"}) {
      const auto path = dirs.data() / (store.file + side);
      if (fs::exists(path)) {
        EXPECT_EQ(mode_of(path), 0600u) << path;
      }
    }
  }
}

TEST(StoreFiles, AnOlderStoreReadableByOthersIsTightenedWhenOpened) {
  for (const auto& store : stores()) {
    test::TempAppDirs dirs;
    fs::create_directories(dirs.data());
    const auto file = dirs.data() / store.file;
    {
      auto made = Db::open(file, DbOptions{});
      ASSERT_TRUE(made.ok());
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    fs::permissions(dirs.data(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    auto opened = store.open();
    ASSERT_TRUE(opened.ok()) << store.file << ": " << opened.error().message;
    EXPECT_EQ(mode_of(file), 0600u) << store.file;
    EXPECT_EQ(mode_of(dirs.data()), 0700u) << store.file;
  }
}

}  // namespace
}  // namespace qv
