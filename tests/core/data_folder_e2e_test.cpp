// The real program with its folders where people keep them, reached through linked parent
// folders (a /home that links to /var/home), and with a FIFO that a local process put where
// its log goes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LinkedDataFolder, ChatTurnsRunWithTheStoresReachedThroughALinkedParent) {
  test::ProgramHome home;
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Through the link."); });
  test::point_quon_at_gateway(home, peer.base_url());
  // The program is given its folders through a link above them, as a linked /home gives it.
  const fs::path linked = home.root.path() / "linked-home";
  fs::create_directory_symlink(home.root.path(), linked);
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", false,
                                            {"APPDATA=" + (linked / "data").string(),
                                             "LOCALAPPDATA=" + (linked / "local").string()});
  ASSERT_TRUE(keyed.island);
  const Json answer = keyed.island->call("chat_send", test::quon_chat_send_args("hello"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"].value("text", ""), "Through the link.") << answer.dump();
  const Json listed = keyed.island->call("companion_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(read_text(home.log()).find("unable to open database file"), std::string::npos) << read_text(home.log());
}

TEST(PlantedLog, AFifoWhereTheLogGoesHoldsNeitherTheStartNorTheWindows) {
  test::ProgramHome home;
  fs::create_directories(home.log().parent_path());
  ASSERT_EQ(::mkfifo(home.log().c_str(), 0600), 0);
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started()) << "the start waited on the FIFO";
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  EXPECT_TRUE(island->call("about_info").contains("ok"));
  EXPECT_TRUE(test::eventually([&] { return fs::is_regular_file(fs::symlink_status(home.log())); }))
      << "the log starts again as a file of its own";
}

}  // namespace
}  // namespace qv
