#pragma once
// A file that lists and stats as a plain file but does not open (every open fails with an I/O
// error), as on a network or FUSE mount whose server errs: tests/support/unopenable_file.py
// over python3-fuse, mounted over the file itself. `ok()` is false where FUSE cannot be used
// (no /dev/fuse, no right to mount, python3-fuse missing); a test then skips. Going away
// unmounts it and leaves an empty file at the path.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/platform/process.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

class UnopenableFile {
 public:
  explicit UnopenableFile(std::filesystem::path file) : file_(std::move(file)) {
    std::ofstream(file_, std::ios::app).flush();
    struct stat below {};
    if (::stat(file_.c_str(), &below) != 0) return;
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/python3", source_path("tests/support/unopenable_file.py").string(), file_.string()};
    options.out = platform::Stdio::null;
    options.err = platform::Stdio::null;
    auto started = platform::spawn_process(options);
    if (!started) return;
    server_ = std::move(started).value();
    auto mounted = [&] {
      struct stat st {};
      return ::stat(file_.c_str(), &st) == 0 && st.st_dev != below.st_dev;
    };
    ok_ = eventually([&] { return mounted() || server_->try_wait().has_value(); }) && mounted();
  }
  ~UnopenableFile() {
    ::umount2(file_.c_str(), MNT_DETACH);
    server_.reset();
  }
  UnopenableFile(const UnopenableFile&) = delete;
  UnopenableFile& operator=(const UnopenableFile&) = delete;

  bool ok() const { return ok_; }

 private:
  std::filesystem::path file_;
  std::unique_ptr<platform::ChildProcess> server_;
  bool ok_ = false;
};

}  // namespace qv::test
