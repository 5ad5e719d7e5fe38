// The real quonvelli binary: a companion with its coding switch on reads a file, then writes
// it; the write waits at the approval gate until the island allows it over the IPC.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The result of the call named `id` in the conversation so far, or null.
const Json* tool_result(const Json& messages, std::string_view id) {
  for (const auto& m : messages)
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return &m;
  return nullptr;
}

// The model reads the file, then writes it, then echoes the write's result.
void script_provider(test::FakeProvider& peer, const std::string& path) {
  peer.set_handler([path](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (const Json* wrote = tool_result(body["messages"], "call_write"))
      return test::FakeProvider::chat_completion("tool said " + wrote->value("content", ""));
    if (tool_result(body["messages"], "call_read") != nullptr)
      return test::FakeProvider::chat_tool_calls(
          {{"call_write", "file_write", Json({{"path", path}, {"content", "tidy\n"}}).dump()}});
    if (request.body.find("tidy the notes") == std::string::npos) return test::FakeProvider::chat_completion("Hello.");
    return test::FakeProvider::chat_tool_calls({{"call_read", "file_read", Json({{"path", path}}).dump()}});
  });
}

TEST(CodingToolsEndToEnd, ACompanionReadsThenWritesAFileTheIslandAllows) {
  test::TempDir work;
  const fs::path file = work / "notes.txt";
  std::ofstream(file) << "messy\n";
  test::FakeProvider peer;
  script_provider(peer, file.string());
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& island = keyed.island;

  const Json record = {{"id", ""},          {"name", "Coder"},   {"color", "#A0B0C0"},   {"expression", "wink"},
                       {"theme", "fern"},   {"instructions", ""}, {"notes", ""},          {"provider", "custom"},
                       {"model", "scripted-model"}, {"computerUse", false}, {"codingTools", true}, {"mcpTools", false}};
  const Json saved = keyed.workspace->call("companion_save", {{"companion", record}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string coder = saved["ok"]["id"];

  const long long asked =
      island->send("chat_send", {{"query", "please tidy the notes"}, {"context", nullptr}, {"companionId", coder}});
  auto card = island->next_event_named("approval-card", 60s);
  ASSERT_TRUE(card) << "the write waits for the person; the model saw: "
                    << (peer.requests().empty() ? std::string("nothing") : peer.requests().back().body.substr(peer.requests().back().body.size() > 2500 ? peer.requests().back().body.size() - 2500 : 0));
  EXPECT_EQ((*card)["toolCallId"], "call_write");
  const std::string id = (*card)["requestId"];
  EXPECT_EQ(slurp(file), "messy\n") << "nothing is written before the answer";
  EXPECT_TRUE(
      island->call("approval_decision", {{"requestId", id}, {"decision", "allow"}, {"reason", nullptr}})["ok"].is_null());
  const Json answer = island->answer(asked, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::string text = answer["ok"].value("text", "");
  EXPECT_NE(text.find(R"("ok":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("replaced":true)"), std::string::npos) << text;
  EXPECT_EQ(slurp(file), "tidy\n");

  // The first request offered the built coding tools to the model.
  auto requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find(R"("name":"file_patch")"), std::string::npos);
  // This model family is offered the single-file editors in place of apply_patch.
  EXPECT_EQ(requests[0].body.find(R"("name":"apply_patch")"), std::string::npos);
  EXPECT_EQ(requests[0].body.find(R"("name":"terminal")"), std::string::npos) << "tools not built are not offered";
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
