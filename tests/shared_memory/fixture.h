#pragma once
// A shared-memory runtime over a store of its own, with a fixed clock and a home folder of
// its own (the harnesses' standard folders live under it).

#include <filesystem>
#include <string>

#include "app/core/sqlite.h"
#include "app/shared_memory/runtime.h"
#include "tests/support/temp_dir.h"

namespace qv::shared_memory::testing {

inline constexpr std::uint64_t kNow = 1'800'000'000'000;

struct StoreHome {
  test::TempAppDirs dirs;
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", std::nullopt};
  test::ScopedEnv codex_env{"CODEX_HOME", std::nullopt};

  // The store exists from the start, so tests may seed it before the runtime opens it.
  StoreHome() { EXPECT_TRUE(open_shared_memory_store().ok()); }

  std::filesystem::path store_file() const { return dirs.data() / "shared-memory.db"; }

  Runtime open() { return Runtime(open_shared_memory_store(), Clock{.now_ms = [] { return kNow; }}); }

  // A folder under the home, made now, in canonical form: a grant covers only real folders.
  std::string folder(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(home.path() / relative);
    return std::filesystem::canonical(home.path() / relative).string();
  }

  // One value of the store's file, read on a connection of its own.
  std::string one_text(const std::string& sql) const {
    auto db = Db::open(store_file());
    if (!db) return "<no store>";
    auto st = db->prepare(sql);
    if (!st) return "<bad sql>";
    auto row = st->step();
    if (!row.ok() || !*row) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }
  void exec(const std::string& sql) const {
    auto db = Db::open(store_file());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  }
};

// Runs `edit` on the open store's preferences, as a policy written before this run would hold them.
template <class F>
void edit_preferences(Runtime& runtime, F edit) {
  ASSERT_TRUE(runtime
                  .with_store([&](SharedStore& store) {
                    edit(store.preferences);
                    return ok();
                  })
                  .ok());
}

}  // namespace qv::shared_memory::testing
