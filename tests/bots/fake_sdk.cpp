/*
 * Lays out an SDK tree and a home folder in a temporary directory and reads back what the scripts
 * placed there have logged. The constructor does the layout; calls() parses the log afresh each
 * time, and adb_runs() and console_lines() filter its result, so answers grow as the scripts run.
 */
#include "tests/bots/fake_sdk.h"

#include <fstream>

namespace qv::test {

namespace {

void place(const std::string& script, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(source_path("tests/support/phone/" + script), to);
  // Sets the whole mode, so the owner can execute the copy whatever mode the source script has.
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

}  // namespace

FakeSdk::FakeSdk() : sdk_(dir_.path() / "sdk"), home_(dir_.path() / "home") {
  place("adb", sdk_ / "platform-tools" / "adb");
  place("emulator", sdk_ / "emulator" / "emulator");
  std::filesystem::create_directories(home_);
  std::ofstream(home_ / ".emulator_console_auth_token") << kToken << "\n";
}

std::vector<Json> FakeSdk::calls() const {
  std::vector<Json> out;
  std::ifstream in(sdk_ / "calls.jsonl");
  // Without a log yet the list is empty. A line that is not complete JSON is skipped instead of
  // throwing.
  for (std::string line; std::getline(in, line);)
    if (auto j = Json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(std::move(j));
  return out;
}

std::vector<std::vector<std::string>> FakeSdk::adb_runs() const {
  std::vector<std::vector<std::string>> out;
  for (const Json& c : calls()) {
    if (!c.is_array() || c.empty() || c[0] != "adb") continue;
    std::vector<std::string> argv = c.get<std::vector<std::string>>();
    argv.erase(argv.begin());
    // ["adb", "-s", "X", "install"] comes out as ["install"]; a run without "-s" only loses "adb".
    if (argv.size() >= 2 && argv[0] == "-s") argv.erase(argv.begin(), argv.begin() + 2);
    out.push_back(std::move(argv));
  }
  return out;
}

std::vector<std::string> FakeSdk::console_lines() const {
  std::vector<std::string> out;
  for (const Json& c : calls())
    if (c.is_object() && c.contains("console")) out.push_back(c["console"].get<std::string>());
  return out;
}

void FakeSdk::put(const std::string& name, const std::string& content) const {
  // The temporary stream closes with this statement, so the file is complete on return; an
  // existing one is replaced.
  std::ofstream(sdk_ / name, std::ios::binary) << content;
}

void FakeSdk::remove(const std::string& name) const { std::filesystem::remove(sdk_ / name); }

}  // namespace qv::test
