// The kept settings read: found only for the very file it was read from, and kept only when
// the file had settled before it was read or the program wrote it itself.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/settings/read_cache.h"

namespace qv::settings::detail {
namespace {

// Every time here is in nanoseconds. kNow is a whole number of seconds, so a time made from it by
// adding or taking whole seconds has no sub-second digits. The finer-times test below has to add
// some itself.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'800'000'000 * kSecond;

// The common starting point: a regular file whose write and change times both lie a minute before
// kNow, old enough for offer to keep a read of it. Tests alter one or two fields of a copy, so a
// different outcome can be put down to those fields.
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

// The language serves as a tag: a test can tell from app_language which offered record came back
// from find.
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
  // Each case gets a new cache holding one kept read, then looks it up with a changed path or file
  // record. Nothing carries over from an earlier case, so a miss comes from that one change.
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
    // Only the change time varies; the write time stays a minute old throughout. The cases
    // therefore show that the change time alone can keep a read out. An age of -kSecond puts it
    // one second after kNow, which must count as unsettled, not as very old.
    meta.changed_ns = kNow - c.changed_age_ns;
    cache.offer("/data/settings.json", meta, kNow, marked("fr"));
    EXPECT_EQ(cache.find("/data/settings.json", meta).has_value(), c.kept) << c.name;
  }
}

TEST(SettingsReadCache, FinerFileTimesSettleWithinTheirClocksTicks) {
  struct Case {
    const char* name;
    std::int64_t changed_age_ns;
    bool kept;
  };
  // Times below a second move with the file system's clock tick, a few milliseconds.
  constexpr std::int64_t kMs = 1'000'000;
  const Case cases[] = {
      {"changed a second ago", kSecond, true},
      {"changed just settled", SettingsReadCache::kFineSettledNs, true},
      {"changed ten milliseconds ago", 10 * kMs, false},
      {"changed now", 0, false},
  };
  for (const auto& c : cases) {
    SettingsReadCache cache;
    platform::FileMeta meta = settled_file();
    // The same 123'457 ns is added here and to the read time passed to offer, so the age is still
    // exactly changed_age_ns. For ten milliseconds, (kNow + 123'457) - (kNow - 10'000'000 +
    // 123'457) = 10'000'000. What differs from the test above is that the times now have
    // sub-second digits, and so a change one second old is already kept.
    meta.changed_ns = kNow - c.changed_age_ns + 123'457;
    meta.modified_ns = meta.changed_ns;
    cache.offer("/data/settings.json", meta, kNow + 123'457, marked("fr"));
    EXPECT_EQ(cache.find("/data/settings.json", meta).has_value(), c.kept) << c.name;
  }
}

TEST(SettingsReadCache, TheProgramsOwnWriteIsKeptAtOnceUntilTheFileChanges) {
  SettingsReadCache cache;
  platform::FileMeta written = settled_file();
  // An age of zero, which offer turns away in the tests above. keep_written takes it because it
  // does not ask for the file to have settled.
  written.changed_ns = kNow;
  cache.keep_written("/data/settings.json", written, marked("de"));
  const auto found = cache.find("/data/settings.json", written);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->app_language, "de");
  platform::FileMeta replaced = written;
  ++replaced.inode;
  EXPECT_FALSE(cache.find("/data/settings.json", replaced).has_value());
  platform::FileMeta link = written;
  link.link = true;
  link.regular = false;
  // A link is not kept even when it comes through keep_written, and the call also drops the record
  // held until then. That is why the last lookup, with the unchanged first file, misses too.
  cache.keep_written("/data/settings.json", link, marked("fr"));
  EXPECT_FALSE(cache.find("/data/settings.json", link).has_value());
  EXPECT_FALSE(cache.find("/data/settings.json", written).has_value());
}

TEST(SettingsReadCache, AnUnsettledReadDropsTheOlderOne) {
  SettingsReadCache cache;
  // This read is settled and would be found on its own. The second offer is refused for its age,
  // yet it must still clear this one, so neither file record finds anything afterwards.
  cache.offer("/data/settings.json", settled_file(), kNow, marked("fr"));
  platform::FileMeta fresh = settled_file();
  fresh.changed_ns = kNow;
  cache.offer("/data/settings.json", fresh, kNow, marked("de"));
  EXPECT_FALSE(cache.find("/data/settings.json", settled_file()).has_value());
  EXPECT_FALSE(cache.find("/data/settings.json", fresh).has_value());
}

}  // namespace
}  // namespace qv::settings::detail
