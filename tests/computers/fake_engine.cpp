#include "tests/computers/fake_engine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::computers::test {

namespace {

std::string bin_path(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  return (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin");
}

std::filesystem::path make_bin(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "home");
  const std::filesystem::path script = std::filesystem::path(QV_SOURCE_DIR) / "tests/support/fake_engine.py";
  for (const char* name : {"docker", "podman"}) std::filesystem::create_symlink(script, dir / "bin" / name);
  return dir;
}

}  // namespace

// The member order matters: path_ reads the old PATH before path_env_ replaces it. The empty rule
// list makes rules.json exist before the first run.
FakeEngine::FakeEngine()
    : path_(bin_path(make_bin(dir_.path()))),
      path_env_("PATH", path_),
      state_env_("FAKE_ENGINE_DIR", dir_.path().string()) {
  rules(Json::array());
}

// Dropping the count- files makes counting start afresh with the new rules; calls.jsonl stays, so
// recorded runs add up.
void FakeEngine::rules(const Json& rules) const {
  std::ofstream(dir_.path() / "rules.json") << rules.dump();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().filename().string().starts_with("count-")) std::filesystem::remove(entry.path());
}

std::vector<Json> FakeEngine::calls() const {
  std::vector<Json> out;
  std::ifstream in(dir_.path() / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::vector<std::vector<std::string>> FakeEngine::argvs() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls()) out.push_back(c["argv"].get<std::vector<std::string>>());
  return out;
}

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::filesystem::path(QV_SOURCE_DIR) / "tests/computers/fixtures" / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json fixture(const std::string& name) { return Json::parse(fixture_text(name)); }

}  // namespace qv::computers::test
