/*
 * Gives tests their own folders and environment variables, undone by destructors, and finds build
 * and source files. The environment belongs to the whole process, so ScopedEnv changes it for
 * other threads too.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// dir_ is declared first, so it exists before its path is used and is removed after both variables
// are restored.
TempAppDirs::TempAppDirs()
    : appdata_("APPDATA", (dir_.path() / "data").string()), local_("LOCALAPPDATA", (dir_.path() / "local").string()) {}

std::string TempAppDirs::log_text() const {
  std::ifstream in(local() / "quonvelli.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {
std::filesystem::path from_env(const char* var, const char* fallback, const std::string& relative) {
  const char* base = std::getenv(var);
  // An empty variable counts as unset.
  return std::filesystem::path(base && *base ? base : fallback) / relative;
}
}  // namespace

std::filesystem::path build_path(const std::string& relative) { return from_env("QV_BUILD_DIR", QV_DEFAULT_BUILD_DIR, relative); }
std::filesystem::path source_path(const std::string& relative) { return from_env("QV_SOURCE_DIR", QV_DEFAULT_SOURCE_DIR, relative); }

}  // namespace qv::test
