// The kept settings read: found only for the very file it was read from, and kept only when
// the file had settled before it was read.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/settings/read_cache.h"

namespace qv::settings::detail {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'800'000'000 * kSecond;

platform::FileMeta settled_file() {
  platform::FileMeta m;
  m.regular = true;
  m.size = 120;
  m.device = 2049;
  m.inode = 77;
  m.modified_ns = kNow - 60 * kSecond;
  m.changed_ns = kNow - 60 * kSecond;
  return m;
}

Settings marked(std::string language) {
  Settings s = default_settings();
  s.app_language = std::move(language);
  return s;
}

TEST(SettingsReadCache, FindsTheReadOnlyForTheSameUnchangedFile) {
  struct Case {
    const char* name;
    std::function<void(std::string&, platform::FileMeta&)> change;
    bool found;
  };
  const Case cases[] = {
      {"the same file", [](std::string&, platform::FileMeta&) {}, true},
      {"another path", [](std::string& p, platform::FileMeta&) { p += ".other"; }, false},
      {"another device", [](std::string&, platform::FileMeta& m) { ++m.device; }, false},
      {"another inode (replaced by a rename)", [](std::string&, platform::FileMeta& m) { ++m.inode; }, false},
      {"another size", [](std::string&, platform::FileMeta& m) { ++m.size; }, false},
      {"a new write time", [](std::string&, platform::FileMeta& m) { ++m.modified_ns; }, false},
      // A rewrite of the same size whose write time was set back still moves the change time.
      {"a new change time", [](std::string&, platform::FileMeta& m) { m.changed_ns = kNow + kSecond; }, false},
      {"a link in its place", [](std::string&, platform::FileMeta& m) { m.link = true; m.regular = false; }, false},
  };
  for (const auto& c : cases) {
    SettingsReadCache cache;
    cache.offer("/data/settings.json", settled_file(), kNow, marked("en-US"));
    std::string path = "/data/settings.json";
    platform::FileMeta meta = settled_file();
    c.change(path, meta);
    const auto found = cache.find(path, meta);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      EXPECT_EQ(found->app_language, "en-US") << c.name;
    }
  }
}

TEST(SettingsReadCache, KeepsOnlyAReadOfASettledFile) {
  struct Case {
    const char* name;
    std::int64_t changed_age_ns;
    bool kept;
  };
  // A file changed within the last moments may change again with the same times.
  const Case cases[] = {
      {"changed a minute ago", 60 * kSecond, true},
      {"changed just settled", SettingsReadCache::kSettledNs, true},
      {"changed a second ago", kSecond, false},
      {"changed now", 0, false},
      {"changed in the clock's future", -kSecond, false},
  };
  for (const auto& c : cases) {
    SettingsReadCache cache;
    platform::FileMeta meta = settled_file();
    meta.changed_ns = kNow - c.changed_age_ns;
    cache.offer("/data/settings.json", meta, kNow, marked("fr"));
    EXPECT_EQ(cache.find("/data/settings.json", meta).has_value(), c.kept) << c.name;
  }
}

TEST(SettingsReadCache, AnUnsettledReadDropsTheOlderOne) {
  SettingsReadCache cache;
  cache.offer("/data/settings.json", settled_file(), kNow, marked("fr"));
  platform::FileMeta fresh = settled_file();
  fresh.changed_ns = kNow;
  cache.offer("/data/settings.json", fresh, kNow, marked("de"));
  EXPECT_FALSE(cache.find("/data/settings.json", settled_file()).has_value());
  EXPECT_FALSE(cache.find("/data/settings.json", fresh).has_value());
}

}  // namespace
}  // namespace qv::settings::detail
