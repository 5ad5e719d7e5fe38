// settings.json on disk: loading with its repairs, the atomic write, one writer at a time,
// the live copy, and the change event.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app/core/files.h"
#include "app/settings/settings.h"
#include "app/settings/settings_value.h"
#include "app/ipc/events.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// Members only, without the braces, so that tests can append more. They have to be present for a
// file to count as readable: the bare "{}" case below is treated as unreadable.
const std::string kRequiredKeys =
    R"("soundEnabled":true,"soundVolume":0.12,"autoCloseInterval":15.0,"absenceInterval":180.0,)"
    R"("screen":"primary","autostart":false,"hooksInstalled":false)";

// The extra text follows the last required member directly, so it must begin with its own comma.
std::string with_required(const std::string& extra = "") { return "{" + kRequiredKeys + extra + "}"; }

// Creates the folder first, since a fresh test home has no data folder yet. Binary mode writes the
// bytes as given, which the byte order mark and bad UTF-8 cases depend on.
void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read yields a marker instead of an error, so a missing file shows up as a plain text
// mismatch in the comparison.
std::string file_text(const fs::path& path) {
  auto r = read_file(path);
  return r ? *r : std::string("<missing>");
}

using test::RecordingSink;

TEST(SettingsLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  test::TempAppDirs dirs;
  EXPECT_EQ(load_settings(), default_settings());
  // Looking for the file must not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(dirs.data()));
  EXPECT_EQ(settings_path(), dirs.data() / "settings.json");
}

TEST(SettingsLoad, UnreadableFilesGiveDefaultsAndAreKeptAside) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Where a case sets a theme it is "tide", a valid value other than the default "luna". If the
  // loader kept the good parts of a broken file, the result would differ from the defaults and the
  // case would fail.
  const std::vector<Case> cases = {
      {"empty object", "{}"},
      {"bad json", "{\"soundEnabled\": tru"},
      {"trailing text", with_required(R"(,"theme":"tide")") + " {}"},
      {"byte order mark", "\xEF\xBB\xBF" + with_required(R"(,"theme":"tide")")},
      {"not utf-8", with_required(",\"theme\":\"\xFF\"")},
      {"wrong case choice", with_required(R"(,"approvalPolicy":"Ask","theme":"tide")")},
  };
  for (const auto& c : cases) {
    test::TempAppDirs dirs;
    put_file(settings_path(), c.text);
    EXPECT_EQ(load_settings(), default_settings()) << c.name;
    EXPECT_EQ(file_text(settings_path()), c.text) << c.name << ": the file itself is never changed";
    EXPECT_EQ(file_text(dirs.data() / "settings.json.bad"), c.text) << c.name;
  }
}

TEST(SettingsLoad, TheNewestUnreadableFileIsKept) {
  test::TempAppDirs dirs;
  put_file(settings_path(), "first");
  (void)load_settings();
  // The copy has one fixed name, so the second unreadable file takes the place of the first one's
  // copy.
  put_file(settings_path(), "second");
  (void)load_settings();
  EXPECT_EQ(file_text(dirs.data() / "settings.json.bad"), "second");
  // A readable file never leaves a copy.
  test::TempAppDirs clean;
  put_file(settings_path(), with_required());
  (void)load_settings();
  EXPECT_FALSE(fs::exists(clean.data() / "settings.json.bad"));
}

TEST(SettingsLoad, AnUnreadableFileTheDiskWillNotKeepAsideIsLogged) {
  test::TempAppDirs dirs;
  // A file cannot be put where a folder stands, which makes keeping the copy fail. Loading must
  // still return the defaults and only log the failure.
  fs::create_directories(dirs.data() / "settings.json.bad");  // a folder where the copy goes
  put_file(settings_path(), "{not settings");
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_NE(dirs.log_text().find("ui  the unreadable settings could not be kept in "), std::string::npos)
      << dirs.log_text();
}

TEST(SettingsLoad, RepairsLanguageThemeAndRulesWithoutWritingBack) {
  struct Case {
    std::string language;
    std::string expect;
  };
  // Languages are matched exactly: a difference in case, a leading space, an unknown code or an
  // empty text all fall back to "pt-BR".
  for (const auto& c : std::vector<Case>{{"en-us", "pt-BR"}, {" en-US", "pt-BR"}, {"zh-TW", "zh-TW"},
                                         {"vi", "vi"}, {"xx", "pt-BR"}, {"", "pt-BR"}}) {
    test::TempAppDirs dirs;
    put_file(settings_path(), with_required(R"(,"appLanguage":")" + c.language + "\""));
    EXPECT_EQ(load_settings().app_language, c.expect) << c.language;
  }
  struct Theme {
    std::string in, out;
  };
  // Some theme names are replaced by others on load. The match is case-sensitive, so "Glacier"
  // passes through unchanged, and so does "custom", which has no replacement. The file keeps the
  // name it had, because the repair happens only in the loaded record.
  for (const auto& t : std::vector<Theme>{{"glacier", "luna"}, {"velvet", "aurora"}, {"fern", "tide"},
                                          {"Glacier", "Glacier"}, {"custom", "custom"}}) {
    test::TempAppDirs dirs;
    std::string text = with_required(R"(,"theme":")" + t.in + "\"");
    put_file(settings_path(), text);
    EXPECT_EQ(load_settings().theme, t.out);
    EXPECT_EQ(file_text(settings_path()), text);
  }
  test::TempAppDirs dirs;
  // Several repairs at once. The "allow" rule for the class "money" is dropped, while the other
  // rule stays with its id trimmed to "b". The preset name is trimmed to "kept" and its everyN of
  // 0 becomes 2. The default preset "gone" names no preset, so it moves to "kept".
  put_file(settings_path(),
           with_required(R"(,"reviewRules":[{"id":" a ","effect":"allow","class":"money"},{"id":" b ","effect":"ask"}],)"
                         R"("moa":{"defaultPreset":"gone","presets":{" kept ":{"everyN":0}}})"));
  Settings s = load_settings();
  ASSERT_EQ(s.review_rules.size(), 1u);
  EXPECT_EQ(s.review_rules[0].id, "b");
  ASSERT_EQ(s.moa.presets.count("kept"), 1u);
  EXPECT_EQ(s.moa.presets.at("kept").every_n, 2u);
  EXPECT_EQ(s.moa.default_preset, "kept");
}

TEST(SettingsLoad, DecisionRoutesAreCheckedAgainstTheInstalledCatalog) {
  test::TempAppDirs dirs;
  put_file(settings_path(),
           with_required(R"(,"decisionModels":{"enabled":true,"active":[{"provider":"openai","model":"nano"},)"
                         R"({"provider":"gone","model":"old"}],"routes":{"tools":"openai::nano","call":"gone::old"}})"));
  // Without a catalogue the routes stay as read.
  EXPECT_EQ(load_settings().decision_models.active.size(), 2u);
  // The catalogue has openai/nano but not gone/old. The second active model is therefore removed,
  // and with it the "call" route that pointed there. The "tools" route and the enabled switch
  // survive.
  const std::vector<DecisionModelRef> catalog{{"openai", "nano"}, {"x", "y"}};
  Settings s = load_settings(catalog);
  ASSERT_EQ(s.decision_models.active.size(), 1u);
  EXPECT_EQ(s.decision_models.active[0].provider, "openai");
  EXPECT_EQ(s.decision_models.routes, (std::map<std::string, std::string>{{"tools", "openai::nano"}}));
  EXPECT_TRUE(s.decision_models.enabled);
}

TEST(SettingsWrite, CreatesTheFolderAndWritesThePrettyFormWithItsMode) {
  test::TempAppDirs dirs;
  Settings s;
  s.theme = "tide";
  // A whole number on purpose: it has to be written as 1.0, not 1, so the value keeps its decimal
  // form in the file.
  s.sound_volume = 1;
  ASSERT_TRUE(write_settings(s).ok());
  std::string text = file_text(settings_path());
  EXPECT_EQ(text, settings_to_pretty_json(s));
  // The 18 characters are the opening brace line (2) and the indented "checkins" line (16), each
  // with its newline. They pin the two-space indent and which key comes first.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"checkins\": {\n");
  EXPECT_NE(text.find("\"soundVolume\": 1.0,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, kSettingsFileMode);
  EXPECT_EQ(load_settings(), s);
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dirs.data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(SettingsWrite, WritesRepairedRulesButLeavesTheCallersRecord) {
  test::TempAppDirs dirs;
  Settings s;
  // The rules differ in id and tool. With the copy inserted below there are 251, more than the 200
  // that are considered on writing.
  for (int n = 0; n < 250; ++n) {
    ReviewRule r;
    r.id = "rule-" + std::to_string(n);
    r.tool = "tool-" + std::to_string(n);
    s.review_rules.push_back(r);
  }
  // Same tool as rule-0 but another id and note, and it still counts as a duplicate, so those two
  // fields do not make a rule distinct. The first 200 entries are rule-0, this copy and rule-1 to
  // rule-198. Dropping the copy leaves 199, with rule-1 at index 1.
  ReviewRule dup = s.review_rules[0];
  dup.id = "other";
  dup.note = "another note";
  s.review_rules.insert(s.review_rules.begin() + 1, dup);
  ASSERT_TRUE(write_settings(s).ok());
  // The repair works on a copy, so the caller's record still has all 251 rules.
  EXPECT_EQ(s.review_rules.size(), 251u);
  Settings back = load_settings();
  EXPECT_EQ(back.review_rules.size(), 199u);  // 200 considered, one of them a duplicate
  EXPECT_EQ(back.review_rules[1].id, "rule-1");
}

TEST(SettingsWrite, FailureLeavesTheLiveRecord) {
  test::TempAppDirs dirs;
  Shared shared;
  ASSERT_TRUE(shared.update([](Settings& s) -> Result<void> {
                      s.theme = "tide";
                      return ok();
                    })
                  .ok());
  // A folder in the file's place cannot be replaced by a file, whoever runs the test.
  fs::remove(settings_path());
  // The folder is not empty, so a rename cannot put a file over it. The write fails at the point
  // where the finished file would take its place.
  fs::create_directories(settings_path() / "inside");
  auto r = shared.update([](Settings& s) -> Result<void> {
    s.theme = "aurora";
    return ok();
  });
  ASSERT_FALSE(r.ok());
  // The change was made to a copy and is published only after the write succeeds, so the live
  // record still shows the earlier "tide".
  EXPECT_EQ(shared.settings().theme, "tide");
  EXPECT_TRUE(fs::is_directory(settings_path() / "inside"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dirs.data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << "no temporary file is left behind";
}

TEST(SettingsWrite, MissingDataFolderParentThatIsAFileFails) {
  test::TempDir tmp;
  put_file(tmp / "blocker", "x");
  // The data folder would have to be created beneath a regular file. That fails for every user,
  // root included, so the test does not depend on permissions.
  test::ScopedEnv env("APPDATA", (tmp / "blocker").string());
  auto r = write_settings(default_settings());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
}

TEST(SettingsWrite, RefusedChangeWritesNothing) {
  test::TempAppDirs dirs;
  Shared shared;
  // The callback alters the record before it refuses. Both the file and the live copy must ignore
  // that half-made change, and the callback's own error comes back unchanged.
  auto r = shared.update([](Settings& s) -> Result<void> {
    s.theme = "x";
    return fail("Could not save settings.");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Could not save settings.");
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(shared.settings().theme, "luna");
}

TEST(SettingsWrite, ConcurrentUpdatesNeverLoseAChange) {
  test::TempAppDirs dirs;
  Shared shared;
  constexpr int kRounds = 15;
  // Each thread sets a field of its own and also appends to one shared list. If an update started
  // from an outdated copy, it would undo the other thread's field or lose an entry of the list.
  std::thread a([&] {
    for (int n = 1; n <= kRounds; ++n)
      ASSERT_TRUE(shared.update([&](Settings& s) -> Result<void> {
                          s.autonomy_limit = static_cast<std::uint32_t>(n);
                          s.removed_speech_models.push_back("a" + std::to_string(n));
                          return ok();
                        })
                      .ok());
  });
  std::thread b([&] {
    for (int n = 1; n <= kRounds; ++n)
      ASSERT_TRUE(shared.update([&](Settings& s) -> Result<void> {
                          s.background_tasks_max = static_cast<std::uint32_t>(n);
                          s.removed_speech_models.push_back("b" + std::to_string(n));
                          return ok();
                        })
                      .ok());
  });
  a.join();
  b.join();
  Settings live = shared.settings();
  EXPECT_EQ(live.autonomy_limit, static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(live.background_tasks_max, static_cast<std::uint32_t>(kRounds));
  // One entry for each update from both threads, 2 * 15 = 30. A smaller number means that an
  // update was overwritten.
  EXPECT_EQ(live.removed_speech_models.size(), 2u * kRounds);
  // The last write to disk must also be the last state made live, so the order of writing and
  // publishing may not differ between threads.
  EXPECT_EQ(load_settings(), live);
}

TEST(SettingsWrite, KilledWriterLeavesTheOldOrTheNewFile) {
  test::TempAppDirs dirs;
  Settings a;
  // The two records are large, so a write takes long enough to be interrupted. They differ in
  // length, letter and theme, so a mixture or a cut-off file cannot equal either one.
  a.speech_vocabulary = std::string(200000, 'a');
  Settings b;
  b.speech_vocabulary = std::string(300000, 'b');
  b.theme = "tide";
  ASSERT_TRUE(write_settings(a).ok());
  // The child is given a little longer in each round, from 20 ms up to 48 ms in steps of 7 ms, so
  // that the kill lands at different points of a write.
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes without end and never returns into the test framework. SIGKILL cannot be
    // caught, so no cleanup code runs in it when it dies.
    if (child == 0) {
      for (;;) {
        (void)write_settings(b);
        (void)write_settings(a);
      }
    }
    ::usleep(static_cast<useconds_t>(20000 + round * 7000));
    ::kill(child, SIGKILL);
    // The wait returns once the child has ended, so nothing is writing any more when the file is
    // read.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Parsed directly and not through load_settings, which would hide a half-written file behind
    // the defaults.
    auto read = settings_from_json(file_text(settings_path()));
    ASSERT_TRUE(read.ok()) << "round " << round << ": a half-written file";
    EXPECT_TRUE(*read == a || *read == b);
  }
}

TEST(SettingsLive, CloneIsDeepAndStoreReplaces) {
  test::TempAppDirs dirs;
  Shared shared;
  // A change to this copy, even inside its maps and lists, must not reach the live record until
  // store is called.
  Settings copy = shared.settings();
  copy.provider_models["x"] = "y";
  copy.review_rules.push_back(ReviewRule{});
  EXPECT_TRUE(shared.settings().provider_models.empty());
  // Replaces the record in memory only. Unlike update it writes no file, as the last check shows.
  shared.store(copy);
  EXPECT_EQ(shared.settings(), copy);
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST(SettingsEvent, EmitsTheRecordToEveryWindow) {
  RecordingSink sink;
  Settings s;
  s.theme = "tide";
  EXPECT_TRUE(emit_settings_changed(sink, s).ok());
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "settings-changed");
  // Compared as parsed JSON, so the event has to carry the record's structured value and not a
  // string of JSON text.
  EXPECT_EQ(sink.events[0].second, Json::parse(settings_to_json(s)));
  auto back = settings_from_value(sink.events[0].second);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace qv::settings
