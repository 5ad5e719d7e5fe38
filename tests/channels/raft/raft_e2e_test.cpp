// A Raft connection through the real quonvelli binary, saved from Settings with a stand-in
// Raft CLI: the save checks the profile, the bridge starts with the wake address, the first
// check answers the pending message through "message send", and two wakes the bridge posts
// at once are both entered in the connection's ledger and make the program check again, and
// an output whose reply the CLI refused is shown as the check's failure and never handed to
// the companion again, while the bridge runs on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kReply = "Hello from Quon over Raft.";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<json> json_lines(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

std::size_t checks(const std::filesystem::path& work) {
  std::size_t n = 0;
  for (const auto& c : json_lines(work / "calls.jsonl"))
    if (c["argv"].size() == 4 && c["argv"][2] == "message" && c["argv"][3] == "check") ++n;
  return n;
}

std::vector<std::string> sent(const std::filesystem::path& work) {
  std::vector<std::string> out;
  for (const auto& s : json_lines(work / "sent.jsonl")) out.push_back(s["text"]);
  return out;
}

TEST(RaftEndToEnd, TheBridgesWakesMakeTheProgramCheckAndAnswerThroughTheCli) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  const std::filesystem::path work = home.root.path() / "raft";
  const std::filesystem::path cli = home.root.path() / "raft-cli";
  std::filesystem::create_directories(work);
  std::ofstream(cli) << "#!/bin/sh\nexec /usr/bin/python3 '" << test::source_path("tests/support/raft_cli.py").string()
                     << "' '" << work.string() << "' \"$@\"\n";
  ::chmod(cli.c_str(), 0700);
  std::ofstream(work / "pending") << "Ana: is the build green?\n";

  test::point_quon_at_gateway(home, model.base_url());
  {
    // The inbound server on a port of this test's own.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('ingress_port', ?1)",
                        std::to_string(test::free_loopback_port()))
                    .ok());
  }
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  json draft{{"provider", "raft"}, {"name", "Raft agent"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"profile", "ana-agent"}, {"command", cli.string()}, {"interval", "3600"}}}};
  std::ofstream(work / "profile-exit") << "2";
  const Json refused = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find(
                "The Raft profile ana-agent is not signed in. Run: raft agent login --profile-slug ana-agent"),
            std::string::npos)
      << refused.dump();
  std::filesystem::remove(work / "profile-exit");
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];

  // The start's check answers the pending message.
  ASSERT_TRUE(test::eventually([&] { return sent(work).size() == 1; }, 60s)) << read_file(home.log());
  EXPECT_EQ(sent(work)[0], kReply);
  const json bridge = json::parse(read_file(work / "bridge.json"), nullptr, false);
  const json& argv = bridge["argv"];
  ASSERT_EQ(argv.size(), 8u) << bridge.dump();
  EXPECT_EQ(argv[6], "--wake-channel-endpoint");
  const std::string wake_url = argv[7];
  EXPECT_TRUE(wake_url.starts_with("http://127.0.0.1:")) << wake_url;
  EXPECT_TRUE(wake_url.find("/hooks/" + id + "/") != std::string::npos && wake_url.ends_with("/wake")) << wake_url;
  // The address carries the route's secret: never in the log.
  EXPECT_EQ(read_file(home.log()).find(wake_url.substr(0, wake_url.size() - 5)), std::string::npos);

  // A new message, and two wakes posted at once.
  const std::size_t before = checks(work);
  std::ofstream(work / "pending") << "Ana: and the deploy?\n";
  std::ofstream(work / "go.tmp") << json({"wake-1", "wake-2"}).dump();
  std::filesystem::rename(work / "go.tmp", work / "go");
  ASSERT_TRUE(test::eventually([&] { return json_lines(work / "wakes.jsonl").size() == 2; }, 30s));
  for (const auto& w : json_lines(work / "wakes.jsonl")) {
    EXPECT_EQ(w["status"], 202) << w.dump();
    EXPECT_EQ(w["body"], R"({"ok":true,"accepted":true,"runtimeSession":"default"})") << w.dump();
  }
  ASSERT_TRUE(test::eventually([&] { return sent(work).size() == 2; }, 60s)) << read_file(home.log());
  EXPECT_GT(checks(work), before);
  EXPECT_TRUE(test::eventually([&] {
    const OrderedJson s = test::connection_state(home, id);
    return s.is_object() && s.contains("wakes") && s["wakes"].size() == 2 && s.contains("last_check");
  }, 30s)) << test::connection_state(home, id).dump();
  const Json listing = settings->call("channel_list");
  for (const auto& c : listing.value("ok", Json::array())) {
    if (c["id"] != id) continue;
    EXPECT_TRUE(test::channel_status_is(c, "Connected")) << c.dump();
  }

  // A reply the CLI refuses is shown, and the same output is never handed to the companion
  // again, however many checks follow.
  auto wake = [&](std::string event) {
    const std::size_t before_wake = checks(work);
    std::ofstream(work / "go.tmp") << json({event}).dump();
    std::filesystem::rename(work / "go.tmp", work / "go");
    return test::eventually([&] { return checks(work) > before_wake; }, 30s);
  };
  const auto sends = [&] {
    std::size_t n = 0;
    for (const auto& c : json_lines(work / "calls.jsonl"))
      if (c["argv"].size() == 4 && c["argv"][2] == "message" && c["argv"][3] == "send") ++n;
    return n;
  };
  const std::size_t sends_before = sends();
  std::ofstream(work / "send-fails") << "";
  std::ofstream(work / "pending") << "Ana: one more?\n";
  ASSERT_TRUE(wake("wake-3"));
  ASSERT_TRUE(test::eventually([&] { return sends() == sends_before + 1; }, 60s)) << read_file(home.log());
  const auto shown = [&](std::string_view status) {
    for (const auto& c : settings->call("channel_list").value("ok", Json::array()))
      if (c["id"] == id) return test::channel_status_is(c, status);
    return false;
  };
  EXPECT_TRUE(test::eventually(
      [&] { return shown("Raft message send failed (exit 1). Check that the profile is signed in."); }, 30s));
  const std::size_t asked = model.request_count();
  ASSERT_TRUE(wake("wake-4"));
  ASSERT_TRUE(wake("wake-5"));
  ASSERT_TRUE(wake("wake-6"));
  EXPECT_EQ(model.request_count(), asked);
  EXPECT_EQ(sends(), sends_before + 1);
  EXPECT_EQ(sent(work).size(), 2u);
  // The next check finds that output answered: the status is "Connected" again, with no answer.
  EXPECT_TRUE(shown("Connected"));
  // The failure is the check's alone: the bridge's run goes on, never started again.
  const std::string log = read_file(home.log());
  EXPECT_NE(log.find("Raft check failed"), std::string::npos) << log;
  std::size_t bridges = 0;
  for (std::size_t at = log.find("Raft bridge started"); at != std::string::npos;
       at = log.find("Raft bridge started", at + 1))
    ++bridges;
  EXPECT_EQ(bridges, 1u) << log;
  EXPECT_EQ(log.find("Raft channel unavailable"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv
