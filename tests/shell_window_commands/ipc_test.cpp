// Every window rule of these commands over the real IPC, the way the pages call them.
#include "app/ipc/server.h"
#include "tests/shell_window_commands/fixture.h"
#include "tests/support/ws_client.h"

namespace qv::shell::window_commands::testing {
namespace {

// Puts a real IPC server on top of the inherited runtime, registry and state. The base part is
// built first, so these exist when the server starts.
class WindowRules : public Commands {
 protected:
  WindowRules() {
    auto started = ipc::IpcServer::start(runtime, registry, state);
    // A constructor can't use gtest's fatal assertions, so a failed start is recorded and ipc
    // stays null. That is why each test begins by asserting ipc.
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (started.ok()) ipc = std::move(started).value();
  }
  ~WindowRules() override {
    // This body runs before the base class is torn down, so the server stops while the runtime,
    // registry and state it was given still exist.
    if (ipc) ipc->stop();
  }
  // The token decides which window the client speaks for; the name itself is not passed to the
  // client. It is dereferenced unchecked, so the window must be one the server has a token for. A
  // failed connection gives null, which callers must assert on.
  std::unique_ptr<test::WsClient> connect(std::string_view window) {
    auto client = test::WsClient::connect(ipc->port(), *ipc->token(window));
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    return client.ok() ? std::move(client).value() : nullptr;
  }
  std::unique_ptr<ipc::IpcServer> ipc;
};

TEST_F(WindowRules, EachCommandRefusesTheWindowsItDoesNotServe) {
  ASSERT_TRUE(ipc);
  fs::create_directories(dirs.local() / "inbox");
  // The file really exists, so the refusals below come from the window rule and not from a missing
  // file.
  ASSERT_TRUE(write_file_atomic(dirs.local() / "inbox" / "a.txt", "x").ok());
  const std::string inbox_file = (dirs.local() / "inbox" / "a.txt").string();
  struct Case {
    std::string window, command;
    Json args;
    Json expected;  // {"error": ...} or {"ok": ...}
  } cases[] = {
      {"island", "shortcut_set", {{"action", "talk"}}, {{"error", "Only Settings can change shortcuts."}}},
      {"transcript", "about_open", {{"name", "license"}}, {{"error", "Only Settings can open these documents."}}},
      {"secure-login", "microphone_open_system_settings", {}, {{"error", "Only Quonvelli windows can manage the microphone."}}},
      {"island", "shared_memory_embedding_result", {{"id", "x"}, {"vectors", Json::array()}},
       {{"error", "Only Settings can manage shared memory."}}},
      {"settings", "system_audio_reset", {}, {{"error", "Only the island can reset system-audio capture"}}},
      {"island", "decision_stats", {}, {{"error", "Only Settings can read decision results."}}},
      {"settings", "ingest_file", {{"path", inbox_file}}, {{"error", "Only the island and the workspace can attach a file."}}},
      {"transcript", "ingest_paste", {{"name", "a"}, {"dataBase64", "YQ=="}},
       {{"error", "Only the island and the workspace can attach a file."}}},
      {"island", "list_inbox_files", {}, {{"ok", Json::array()}}},
      {"settings", "read_inbox_text", {{"path", inbox_file}}, {{"error", "Not available here."}}},
      {"island", "save_inbox_file", {{"path", inbox_file}}, {{"error", "Not available here."}}},
  };
  // A fresh client for each case, because the window is fixed when connecting.
  for (const auto& c : cases) {
    auto client = connect(c.window);
    ASSERT_TRUE(client);
    Json answer = client->call(c.command, c.args);
    // The rest of the answer is compared whole, so the id, which the table does not list, has to
    // go first.
    answer.erase("id");
    // list_inbox_files is the odd case: the island gets ok with an empty list although a.txt is
    // there.
    EXPECT_EQ(answer, c.expected) << c.command << " from " << c.window;
  }
  // A refusal must come before any effect: no event sent and nothing logged by the keys object.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(keys->log.empty());
}

TEST_F(WindowRules, ArgumentsAreReadBeforeTheWindowIsChecked) {
  ASSERT_TRUE(ipc);
  auto island = connect("island");
  ASSERT_TRUE(island);
  // Apart from ingest_paste, these commands are not served to the island, so they would fail on
  // the window too. The arguments are broken in different ways: missing, of the wrong type, or
  // wrong inside a nested list.
  for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
           {"shortcut_set", Json::object()},
           {"ingest_paste", {{"name", "a"}}},
           {"shared_memory_embedding_result", {{"id", "x"}, {"vectors", {{"not a number"}}}}},
           {"about_open", {{"name", 3}}}}) {
    Json answer = island->call(command, args);
    ASSERT_TRUE(answer.contains("error")) << command;
    // The window refusals in the table above do not contain the command's name, so finding it here
    // shows that the arguments were read first.
    EXPECT_TRUE(answer["error"].get<std::string>().find(command) != std::string::npos) << answer.dump();
  }
}

TEST_F(WindowRules, TheServedWindowsGetAnswers) {
  ASSERT_TRUE(ipc);
  auto workspace = connect("workspace");
  auto island = connect("island");
  ASSERT_TRUE(workspace && island);
  Json pasted = island->call("ingest_paste", {{"name", "note.txt"}, {"dataBase64", "aGVsbG8="}});
  ASSERT_TRUE(pasted.contains("ok")) << pasted.dump();
  EXPECT_EQ(pasted["ok"]["name"], "note.txt");
  Json list = workspace->call("list_inbox_files");
  ASSERT_EQ(list["ok"].size(), 1u);
  // The path goes back exactly as the paste returned it: what the island stores, the workspace can
  // read.
  Json text = workspace->call("read_inbox_text", {{"path", pasted["ok"]["path"]}});
  EXPECT_EQ(text["ok"], (Json{{"text", "hello"}, {"truncated", false}}));
  Json stats = workspace->call("decision_stats");
  EXPECT_EQ(stats["ok"], Json::object());
  Json reset = island->call("system_audio_reset");
  // A command without a result answers ok with null. The key is checked first because indexing a
  // missing key in a non-const Json inserts null, which would pass the second check by itself.
  EXPECT_TRUE(reset.contains("ok") && reset["ok"].is_null()) << reset.dump();
}

}  // namespace
}  // namespace qv::shell::window_commands::testing
