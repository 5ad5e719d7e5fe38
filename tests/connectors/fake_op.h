#pragma once
// A fake `op` alone on PATH for the 1Password tests: a real child process that records its
// arguments and environment, refuses a token other than the service account's, and answers
// as the variable FAKE_ANSWER says (a listing, a hang, a failure, a size, bad JSON).

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/connectors/onepassword.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors::test {

inline constexpr std::string_view kToken = "ops_service-TOKEN-1234";

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_program(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0700);
}

// A fake `op` alone on PATH. It records its arguments and environment, refuses a token
// other than the service account's, and answers as FAKE_ANSWER says.
struct FakeOp {
  qv::test::TempDir dir;
  qv::test::ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  AsyncRuntime runtime{2, 1};

  FakeOp() {
    ::chmod(dir.path().c_str(), 0700);
    const std::string record = (dir.path() / "record").string();
    write_program(dir.path() / "bin" / "op",
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".argv'\n"
                  "/usr/bin/env > '" + record + ".env'\n"
                  "[ \"$OP_SERVICE_ACCOUNT_TOKEN\" = '" + std::string(kToken) + "' ] || exit 6\n"
                  "case \"$FAKE_ANSWER\" in\n"
                  "  hang) exec /bin/sleep 30 ;;\n"
                  "  fail) echo '[]'; exit 3 ;;\n"
                  "  size) printf '[\"'; /usr/bin/head -c \"$FAKE_SIZE\" /dev/zero | /usr/bin/tr '\\0' a;"
                  " printf '\"]' ;;\n"
                  "  text) echo 'not json' ;;\n"
                  "  object) echo '{\"id\":\"v1\"}' ;;\n"
                  "  *) /bin/cat <<'JSON'\n"
                  "[{\"category\":\"LOGIN\",\"id\":\"i1\",\"title\":\"Mail\",\"password\":\"hunter2\"},\n"
                  " {\"id\":\"v2\",\"name\":7,\"title\":\"has ops_service-TOKEN-1234 inside\"}, 5]\n"
                  "JSON\n"
                  "esac\n");
  }
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir.path() / "record.argv"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string env() const { return read_file(dir.path() / "record.env"); }

  Result<OrderedJson> list(std::optional<std::string> vault, std::string token = std::string(kToken),
                           std::chrono::milliseconds limit = kOnePasswordTimeLimit) {
    return asio::co_spawn(runtime.executor(), run_onepassword_listing(runtime, std::move(token), std::move(vault), limit),
                          asio::use_future)
        .get();
  }
};

}  // namespace qv::connectors::test
