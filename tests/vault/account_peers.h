#pragma once
// The account of the vault's end-to-end tests: "right-pass" for this user under
// libpam-wrapper's pam_matrix (service "quonvelli"), and a zenity on PATH that answers the
// hidden prompt from a queue file, one line per prompt ("CANCEL" or nothing cancels).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv::test {

namespace fs = std::filesystem;

inline constexpr const char* kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

inline std::string user_name() { return getpwuid(getuid())->pw_name; }

inline void write_peer_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The account "right-pass" under pam_matrix, and a zenity that answers from a queue file.
struct AccountPeers {
  test::TempDir dir;
  fs::path queue() const { return dir.path() / "answers"; }
  fs::path services() const { return dir.path() / "pam.d"; }

  AccountPeers() {
    write_peer_file(dir.path() / "passdb", user_name() + ":right-pass:quonvelli\n");
    const std::string module = std::string(kPamMatrix) + " passdb=" + (dir.path() / "passdb").string();
    write_peer_file(services() / "quonvelli", "auth required " + module + "\naccount required " + module + "\n");
    write_peer_file(queue(), "");
    write_peer_file(dir.path() / "bin" / "zenity",
          "#!/bin/sh\n"
          "q=\"$QV_TEST_PROMPT_QUEUE\"\n"
          "line=$(head -n 1 \"$q\")\n"
          "tail -n +2 \"$q\" > \"$q.rest\" && mv \"$q.rest\" \"$q\"\n"
          "printf '%s\\n' \"$*\" >> \"$q.asked\"\n"
          "[ -z \"$line\" ] || [ \"$line\" = CANCEL ] && exit 1\n"
          "printf '%s\\n' \"$line\"\n",
          fs::perms::owner_all);
  }
  void answer(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_peer_file(queue(), text);
  }
  std::vector<std::string> env() const {
    // The preloaded PAM wrapper comes before the sanitizer's runtime, which refuses to start
    // that way unless told the order is meant, and its RTLD_DEEPBIND load of libpam, which the
    // sanitizer cannot run (1.1.4 reads the switch under the uid wrapper's name).
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services().string(),
            "UID_WRAPPER_DISABLE_DEEPBIND=1", "PAM_WRAPPER_DISABLE_DEEPBIND=1",
            "PATH=" + (dir.path() / "bin").string() + ":" + std::getenv("PATH"), "DISPLAY=:97",
            "QV_TEST_PROMPT_QUEUE=" + queue().string(),
            "ASAN_OPTIONS=" + std::string(asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
  }
};

}  // namespace qv::test
