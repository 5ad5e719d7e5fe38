// Frames a window's page should never send, against the real quonvelli binary: one whose
// arguments hold tens of thousands of keys of one hash value, or of small objects, is read in
// time linear in its size, so another window's command is answered meanwhile; one of tens of
// megabytes is read away from the thread every window shares; a SIGTERM while such frames
// are being read ends the program within its usual stop. A raw request's headers that name a
// header twice in any case are refused.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// `{"k0":{},"k1":{},…}` and `[{},{},…]` of `n` members.
std::string small_objects(int n, bool keyed) {
  std::string out(1, keyed ? '{' : '[');
  out.reserve(static_cast<std::size_t>(n) * 12);
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    if (keyed) out += fmt::format(R"("k{}":)", i);
    out += "{}";
  }
  out += keyed ? '}' : ']';
  return out;
}

// Each frame's command, whatever it answers, is answered within the client's usual wait, and
// the workspace's command meanwhile: a reader whose object end scans its parent took minutes
// over them and held every window as long.
TEST(HostileFrames, FramesOfSmallObjectsAreReadInTimeLinearInTheirSize) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && settings && workspace);

  const std::string members = small_objects(160'000, true);
  const std::string items = small_objects(160'000, false);
  const struct {
    std::string cmd;
    std::string args;
  } cases[] = {
      {"vault_status", R"({"x":)" + items + "}"},
      {"vault_status", members},
      {"room_save", R"({"room":)" + members + "}"},
      {"goal_overview", R"({"companions":)" + items + "}"},
      {"save_settings", R"({"settings":)" + members + "}"},
      {"channel_guard_set", R"({"guard":{"owner":)" + members + "}}"},
  };
  int id = 6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.substr(0, 30));
    settings->send_text(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", ++id, c.cmd, c.args));
    const Json status = workspace->call("vault_status");
    EXPECT_TRUE(status.contains("ok")) << status.dump();
    const Json answer = settings->answer(id);
    EXPECT_TRUE(answer.contains("ok") || answer.contains("error")) << answer.dump().substr(0, 300);
  }
  EXPECT_TRUE(island->call("vault_status").contains("ok"));
}

// Whether every byte that went to or from `port` over loopback has been read by the side it
// went to: nothing waits in a send or receive queue of any connection of that port.
bool queues_empty(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const std::string ours = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (!local.ends_with(ours) && !remote.ends_with(ours)) continue;
    if (queues != "00000000:00000000") return false;
  }
  return true;
}

// A frame of tens of megabytes (the cap is 96 MiB) takes a while to read however the reader
// goes. Once the program has taken in the whole of it, the workspace's command is answered
// while the island's frame is still being read, and the island's is answered after.
TEST(HostileFrames, ALargeFrameHoldsNoOtherWindowWhileItIsRead) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(island && workspace);

  std::string zeros = "[0";
  zeros.reserve(32u * 1024 * 1024);
  while (zeros.size() < 32u * 1024 * 1024) zeros += ",0";
  zeros += ']';
  island->send_text(R"({"id":7001,"cmd":"vault_status","args":{"x":)" + zeros + "}}");
  zeros.clear();
  zeros.shrink_to_fit();
  // A wait for the bytes to cross, not for a time: it ends when the queues are empty.
  for (int i = 0; i < 60'000 && !queues_empty(program.port()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(queues_empty(program.port()));

  const Json status = workspace->call("vault_status");
  EXPECT_TRUE(status.contains("ok")) << status.dump();
  const Json early = island->answer(7001, std::chrono::milliseconds(0));
  EXPECT_TRUE(early.is_null()) << "the island's frame was answered before the workspace's command";
  const Json answer = early.is_null() ? island->answer(7001, std::chrono::seconds(60)) : early;
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
}

// A raw request whose headers name one header twice, in one spelling or two, is refused as a
// repeat before its command runs; one name each runs.
TEST(HostileFrames, ARawRequestThatNamesAHeaderTwiceIsRefused) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  auto raw = [](const std::string& header, std::string_view body) {
    std::string out(4, '\0');
    out[2] = static_cast<char>(header.size() >> 8);
    out[3] = static_cast<char>(header.size() & 0xff);
    return out + header + std::string(body);
  };
  const std::string samples(64, '\0');
  const struct {
    std::string headers;
    std::string repeated;  // empty: runs
  } cases[] = {
      {R"({"x-session":"m-1","x-session":"m-2"})", "x-session"},
      {R"({"x-session":"m-1","X-Session":"m-2"})", "X-Session"},
      {R"({"X-SESSION":"m-1","x-source":"mic","x-Session":"m-2"})", "x-Session"},
      {R"({"x-session":"m-1","x-source":"mic"})", ""},
  };
  int id = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    island->send_binary(raw(fmt::format(R"({{"id":{},"cmd":"meeting_audio_push","headers":{}}})", ++id, c.headers),
                            samples));
    const Json answer = island->answer(id);
    if (c.repeated.empty()) {
      EXPECT_FALSE(answer.value("error", "").starts_with("The raw request's header repeats")) << answer.dump();
    } else {
      EXPECT_EQ(answer, (Json{{"id", id}, {"error", fmt::format("The raw request's header repeats the key \"{}\".",
                                                                 c.repeated)}}));
    }
  }
}

}  // namespace
}  // namespace qv
