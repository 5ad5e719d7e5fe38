#pragma once
// Test fixtures shared by every test binary.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) one environment variable and restores it on scope exit.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points APPDATA and LOCALAPPDATA at sub-folders of a TempDir for the test's lifetime.
class TempAppDirs {
 public:
  TempAppDirs();
  std::filesystem::path data() const { return dir_.path() / "data" / "Quonvelli"; }
  std::filesystem::path local() const { return dir_.path() / "local" / "Quonvelli"; }
  // What the application log holds so far ("" before its first line).
  std::string log_text() const;
  const TempDir& root() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv appdata_;
  ScopedEnv local_;
};

// Path of a file the build made or of the source tree (QV_BUILD_DIR / QV_SOURCE_DIR override).
std::filesystem::path build_path(const std::string& relative);
std::filesystem::path source_path(const std::string& relative);

}  // namespace qv::test
