// Frames a window's page should never send, against the real quonvelli binary: one whose
// arguments hold tens of thousands of keys of one hash value is read in time linear in its
// size, so another window's command is answered meanwhile, and a SIGTERM while such frames
// are being read ends the program within its usual stop.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fmt/format.h>

#include "app/core/json.h"
#include "tests/support/colliding_keys.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// An MCP App frame's tool call (read with its key order kept, on the program's one I/O
// thread) whose request holds 65,536 keys of one `std::hash` value. A hash table of them took
// 23 s to read, and held every other window's command and the stop as long.
std::string flooding_frame(int id) {
  return fmt::format(R"({{"id":{},"cmd":"mcp_app_call_tool","args":{{"request":{}}}}})", id,
                     test::colliding_object(16));
}

// The frame's command runs before the island's next one and the workspace's, on the same
// thread, so each is answered within the client's usual wait only when the frame is read
// quickly; the stop comes while the reading would still go on, were it quadratic.
TEST(HostileFrames, KeysOfOneHashHoldNeitherAnotherWindowNorTheStop) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && workspace);

  island->send_text(flooding_frame(5001));
  const long long next = island->send("vault_status");
  const Json status = workspace->call("vault_status");
  EXPECT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_TRUE(island->answer(next).contains("ok"));
  const Json refused = island->answer(5001);
  EXPECT_TRUE(refused.contains("error")) << refused.dump().substr(0, 300);

  island->send_text(flooding_frame(5002));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0);
}

}  // namespace
}  // namespace qv
