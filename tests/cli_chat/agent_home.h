#pragma once
// What the coding-agent programs' end-to-end turns share: the locked program on a PATH of
// its own beside a user home of its own, files written into them, and the island's message.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::test {

struct AgentHome {
  // `locked`: the program's path under the test agents' node_modules; `name`: what PATH finds.
  AgentHome(std::string_view locked, std::string_view name)
      : program(source_path("tests/support/agents/node_modules/" + std::string(locked))) {
    if (installed()) std::filesystem::create_symlink(program, bin / std::string(name));
  }
  bool installed() const { return std::filesystem::exists(program); }
  // HOME and PATH for the program under test, then `more`.
  std::vector<std::string> environment(std::vector<std::string> more = {}) const {
    std::vector<std::string> env{"HOME=" + user.path().string(), "PATH=" + bin.path().string() + ":/usr/bin:/bin"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::filesystem::path program;
  TempDir user;
  TempDir bin;
};

inline void write_text(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

inline void write_json(const std::filesystem::path& file, const Json& value) { write_text(file, value.dump(2)); }

// The island's message to the seeded companion, with two minutes for the program to answer.
inline Json send_from_island(WsClient& island) {
  using namespace std::chrono_literals;
  return island.call("chat_send",
                     {{"query", "Say hello through your tool."}, {"context", nullptr}, {"companionId", "quon"}}, 120s);
}

}  // namespace qv::test
