// The companion commands over the real IPC: a WebSocket per window, as the pages call them.
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/companions/commands.h"
#include "app/ipc/server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::companions {
namespace {

using test::WsClient;
// How long a window listens before a test concludes that no event is coming. Proving absence costs
// this full wait.
constexpr std::chrono::milliseconds kNoEvent{150};

// A record as a page sends it, with an empty id to ask for a new companion. The expression "wink"
// and theme "fern" are chosen because saving replaces both, and optional keys such as skin and
// tags are left out so that the reader must fill them in.
Json record(const std::string& name) {
  return Json{{"id", ""},           {"name", name},     {"color", "#A0B0C0"},   {"expression", "wink"},
              {"theme", "fern"},    {"instructions", ""}, {"notes", ""},        {"provider", "openai"},
              {"model", "gpt-5.5"}, {"computerUse", false}, {"codingTools", true}, {"mcpTools", true}};
}

class CompanionIpc : public ::testing::Test {
 protected:
  // Commands and state are filled before the server starts, so the first connection finds both
  // ready. Checks here are EXPECT because gtest's ASSERT macros cannot be used in a constructor; a
  // failed start leaves ipc null, and each test asserts it first.
  CompanionIpc() : runtime(2, 1) {
    register_commands(commands);
    EXPECT_TRUE(commands.status().ok());
    EXPECT_TRUE(state.manage(std::make_shared<CompanionsState>()).ok());
    auto started = ipc::IpcServer::start(runtime, commands, state);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (started.ok()) ipc = std::move(started).value();
  }
  ~CompanionIpc() override {
    // The server is stopped before any member is destroyed, while the runtime, state and commands
    // it was started with still exist.
    if (ipc) ipc->stop();
  }

  // The token ties the connection to a window name, and that name decides which commands are
  // allowed. Needs a started server; returns null when the connection fails, so callers assert the
  // pointer before use.
  std::unique_ptr<WsClient> connect(std::string_view window) {
    auto client = WsClient::connect(ipc->port(), *ipc->token(window));
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    return client.ok() ? std::move(client).value() : nullptr;
  }

  // Declared first, so the temporary folders exist before the server starts and go away last.
  test::TempAppDirs dirs;
  AsyncRuntime runtime;
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  std::unique_ptr<ipc::IpcServer> ipc;
};

TEST_F(CompanionIpc, SaveFromTheIslandAnswersTheRecordAndEveryWindowHearsOfIt) {
  ASSERT_TRUE(ipc);
  auto island = connect("island");
  auto transcript = connect("transcript");
  ASSERT_TRUE(island && transcript);

  Json saved = island->call("companion_save", Json{{"companion", record("Mira")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["name"], "Mira");
  EXPECT_EQ(saved["ok"]["theme"], "tide");
  EXPECT_EQ(saved["ok"]["expression"], "surprised");
  EXPECT_EQ(saved["ok"]["avatar"], "");
  // The twelve keys sent come back as the full record of twenty, optional ones included.
  EXPECT_EQ(saved["ok"].size(), 20u);

  // The window that saved hears the event too. It carries no payload, so a page has to ask for the
  // list again to learn what changed.
  for (auto* client : {island.get(), transcript.get()}) {
    auto event = client->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["event"], "companions-changed");
    EXPECT_TRUE((*event)["payload"].is_null());
  }

  Json list = transcript->call("companion_list");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  // The initial companion is already in the store and is listed ahead of the new one.
  ASSERT_EQ(list["ok"].size(), 2u);
  EXPECT_EQ(list["ok"][0]["id"], "quon");
  EXPECT_EQ(list["ok"][1]["id"], saved["ok"]["id"]);
}

// Each of the three changing commands is tried from a window outside the permitted set. The
// companion id "quon" exists, so the refusals come from the window and not from an unknown record.
TEST_F(CompanionIpc, OtherWindowsAreRefusedAndNothingIsAnnounced) {
  ASSERT_TRUE(ipc);
  auto transcript = connect("transcript");
  auto login = connect("secure-login");
  ASSERT_TRUE(transcript && login);

  Json save = transcript->call("companion_save", Json{{"companion", record("Nope")}});
  EXPECT_EQ(save["error"], "Only companion windows and Settings can save a companion.");
  Json avatar = login->call("companion_set_avatar", Json{{"companionId", "quon"}, {"avatar", ""}});
  EXPECT_EQ(avatar["error"], "Only companion windows and Settings can change a companion's picture.");
  Json remove = transcript->call("companion_delete", Json{{"companionId", "quon"}});
  EXPECT_EQ(remove["error"], "Only companion windows and Settings can delete a companion.");

  // A saved change would have been broadcast to this window as well, so silence here and the
  // single entry below show that the refused calls changed nothing.
  EXPECT_FALSE(transcript->next_event(kNoEvent).has_value());
  // Listing stays open to a window that may not save, set a picture or delete.
  Json list = login->call("companion_list");
  ASSERT_TRUE(list.contains("ok"));
  EXPECT_EQ(list["ok"].size(), 1u);
}

TEST_F(CompanionIpc, PictureAndDeletionFromTheCompanionWindows) {
  ASSERT_TRUE(ipc);
  auto workspace = connect("workspace");
  auto settings = connect("settings");
  ASSERT_TRUE(workspace && settings);

  Json saved = workspace->call("companion_save", Json{{"companion", record("Leaving")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];

  const std::string jpeg = "data:image/jpeg;base64,/9j/";
  Json pictured = settings->call("companion_set_avatar", Json{{"companionId", id}, {"avatar", jpeg}});
  ASSERT_TRUE(pictured.contains("ok")) << pictured.dump();
  EXPECT_EQ(pictured["ok"]["avatar"], jpeg);

  // This window may delete companions, so here the refusal protects the record itself.
  Json quon = workspace->call("companion_delete", Json{{"companionId", "quon"}});
  EXPECT_EQ(quon["error"], "Quon is the initial companion and cannot be deleted.");

  Json removed = settings->call("companion_delete", Json{{"companionId", id}});
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  EXPECT_TRUE(removed["ok"].is_null());

  // Drains the queue until one wait passes with no event, adding one for each matching name. The
  // refused deletion of quon must add nothing, which keeps the total at three.
  int changes = 0;
  while (auto event = workspace->next_event(kNoEvent)) changes += (*event)["event"] == "companions-changed";
  EXPECT_EQ(changes, 3);  // save, picture, deletion

  Json list = workspace->call("companion_list");
  EXPECT_EQ(list["ok"].size(), 1u);
}

}  // namespace
}  // namespace qv::companions
