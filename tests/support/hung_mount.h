#pragma once
// A mount whose files never answer a read, as a FUSE or network mount whose server hangs
// (tests/support/hung_mount.py over python3-fuse). `ok()` is false where FUSE cannot be used
// (no /dev/fuse, no right to mount, python3-fuse missing); a test then skips. Going away
// unmounts it, which ends every read still waiting with an error.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/platform/process.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

class HungMount {
 public:
  HungMount() {
    std::filesystem::create_directory(folder());
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/python3", source_path("tests/support/hung_mount.py").string(), folder().string(),
                    (dir_ / "reads").string()};
    options.out = platform::Stdio::null;
    options.err = platform::Stdio::null;
    auto started = platform::spawn_process(options);
    if (!started) return;
    server_ = std::move(started).value();
    ok_ = eventually([&] {
      struct stat st {};
      return ::stat(file().c_str(), &st) == 0 || server_->try_wait().has_value();
    }) && !server_->try_wait().has_value();
  }
  ~HungMount() {
    ::umount2(folder().c_str(), MNT_DETACH);
    server_.reset();
  }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  bool ok() const { return ok_; }
  std::filesystem::path folder() const { return dir_ / "mount"; }
  // The file the root lists; any other "{name}.txt" is there too. A read of a file that another
  // read already waits on waits behind it in the kernel, so each waiting reader takes its own.
  std::filesystem::path file(const std::string& name = "notes") const { return folder() / (name + ".txt"); }
  // The reads of the file that began so far.
  std::size_t reads() const {
    std::ifstream in(dir_ / "reads");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<platform::ChildProcess> server_;
  bool ok_ = false;
};

}  // namespace qv::test
