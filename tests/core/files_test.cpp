#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/files.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(Files, StaleTemporariesOfOneFileAreRemovedAndNothingElse) {
  test::TempDir dir;
  const auto file = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "{}", 0600));
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"settings.json.tmp-0123456789ab", true},
      {"settings.json.tmp-ffffffffffff", true},
      {"settings.json.tmp-0123", false},            // not the length a write leaves
      {"settings.json.tmp-0123456789AB", false},    // not the digits a write leaves
      {"settings.json.tmp-0123456789abc", false},
      {"other.json.tmp-0123456789ab", false},
      {"settings.json.bad", false},
  };
  for (const auto& c : cases) ASSERT_TRUE(write_file_atomic(dir.path() / c.name, "half", 0600)) << c.name;
  // A link and a folder of the right name are not files a write left.
  const auto target = dir.path() / "keep-me";
  ASSERT_TRUE(write_file_atomic(target, "x", 0600));
  fs::create_symlink(target, dir.path() / "settings.json.tmp-aaaaaaaaaaaa");
  fs::create_directory(dir.path() / "settings.json.tmp-bbbbbbbbbbbb");

  EXPECT_EQ(remove_stale_temporaries(file), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "settings.json.tmp-aaaaaaaaaaaa"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(dir.path() / "settings.json.tmp-bbbbbbbbbbbb"));
}

}  // namespace
}  // namespace qv
