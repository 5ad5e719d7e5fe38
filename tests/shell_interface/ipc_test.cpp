// The interface's commands over the real IPC, one WebSocket per window, as pages call them:
// which windows each serves, and what the others are told.
#include <gtest/gtest.h>

#include "app/companions/store.h"
#include "app/async/runtime.h"
#include "app/decision/catalog.h"
#include "app/platform/credentials.h"
#include "app/program/command_areas.h"
#include "app/providers/commands/commands.h"
#include "app/settings/settings_value.h"
#include "app/shell/interface/page_commands.h"
#include "app/shell/interface/interface.h"
#include "app/ipc/server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::shell::interface {
namespace {

using test::WsClient;
// A check that no event comes waits this whole time when it passes; an event that arrives later
// would go unseen.
constexpr std::chrono::milliseconds kNoEvent{150};

// Launch at login that changes nothing on this computer.
struct IgnoredAutostart final : LaunchAtLogin {
  // Reports success without acting, so a caller handed this object carries on as if the change had
  // been made.
  Result<void> set_launch_at_login(bool) const override { return ok(); }
};

// Runs a real IPC server over the whole command registry but only the state the constructor
// manages. A test of a command that takes state of another type has to add that state there first.
class InterfaceIpc : public ::testing::Test {
 protected:
  InterfaceIpc() : home_env("HOME", home.path().string()), runtime(2, 1) {
    auto registered = program::register_all_commands(commands);
    EXPECT_TRUE(registered.ok()) << (registered.ok() ? "" : registered.error().message);
    auto interface_state = std::make_shared<InterfaceState>();
    interface_state->launch_at_login = std::make_shared<IgnoredAutostart>();
    EXPECT_TRUE(state.manage(std::make_shared<settings::Shared>()).ok());
    EXPECT_TRUE(state.manage(std::make_shared<companions::CompanionsStore>()).ok());
    EXPECT_TRUE(state.manage(std::make_shared<decision::DecisionCatalog>()).ok());
    EXPECT_TRUE(state.manage(interface_state).ok());
    // The same store goes into the state and into PageBuilds, so both work on one set of pages.
    auto pages_store = std::make_shared<pages::PagesStore>();
    EXPECT_TRUE(state.manage(pages_store).ok());
    EXPECT_TRUE(state.manage(std::make_shared<PageBuilds>(pages_store)).ok());
    auto providers = std::make_shared<providers::commands::ProvidersCommandsState>();
    providers->transport = providers::make_provider_transport(runtime);
    providers->credentials = platform::make_memory_credential_store();
    EXPECT_TRUE(state.manage(providers).ok());
    // Started last, once the commands and state it is handed are filled. If it fails, the
    // constructor still finishes and ipc stays null, which is why each test first asserts ipc.
    auto started = ipc::IpcServer::start(runtime, commands, state);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (started.ok()) ipc = std::move(started).value();
  }
  ~InterfaceIpc() override {
    // Null when the start failed. Stopping here comes before any member is destroyed.
    if (ipc) ipc->stop();
  }

  // The token alone sets one window's connection apart from another's, as the port is shared and
  // calls name no window. The label must be one the server has a token for, since the result is
  // dereferenced unchecked. A failed connection is recorded and returned as null, so callers
  // assert the client.
  std::unique_ptr<WsClient> connect(std::string_view window) {
    auto client = WsClient::connect(ipc->port(), *ipc->token(window));
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    return client.ok() ? std::move(client).value() : nullptr;
  }

  Json record() { return settings::settings_to_value(settings::default_settings()); }

  test::TempAppDirs dirs;
  test::TempDir home;
  // Must stay below home, whose path its initializer reads: members are built in the order
  // declared here.
  test::ScopedEnv home_env;
  AsyncRuntime runtime;
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  // Declared last so that it is destroyed first, while the runtime, state and commands it was
  // started with still exist.
  std::unique_ptr<ipc::IpcServer> ipc;
};

// The refused calls come before the successful one, because that one sends the very event whose
// absence is checked first.
TEST_F(InterfaceIpc, SaveSettingsServesTheThreeQuonvelliWindows) {
  ASSERT_TRUE(ipc);
  auto transcript = connect("transcript");
  auto login = connect("secure-login");
  auto island = connect("island");
  ASSERT_TRUE(transcript && login && island);

  // The record is complete and valid, so the window is the only ground for refusal.
  for (auto* refused : {transcript.get(), login.get()}) {
    Json answer = refused->call("save_settings", Json{{"settings", record()}});
    EXPECT_EQ(answer["error"], "Only Quonvelli windows can save settings.") << answer.dump();
  }
  // The island is a window that hears of a real save, as the end of this test shows, so its
  // silence and the absent file show that the refused calls saved nothing.
  EXPECT_FALSE(island->next_event(kNoEvent).has_value());
  EXPECT_FALSE(std::filesystem::exists(dirs.data() / "settings.json"));

  // A missing argument is reported before the window is looked at.
  Json missing = transcript->call("save_settings", Json::object());
  EXPECT_EQ(missing["error"], ipc::missing_argument_error("save_settings", "settings"));

  // Only the language differs from the default record, which the same window saves successfully
  // below, so the error can come from nothing else.
  Json bad_language = island->call("save_settings", Json{{"settings", [&] {
                                                            Json r = record();
                                                            r["appLanguage"] = "tlh";
                                                            return r;
                                                          }()}});
  EXPECT_EQ(bad_language["error"], std::string(kUnsupportedLanguage));

  Json saved = island->call("save_settings", Json{{"settings", record()}, {"settingsPage", nullptr}});
  // Success carries a null value, so the key itself must be checked: indexing a missing key adds
  // it as null, and an error reply would then pass the next line.
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_TRUE(saved["ok"].is_null());
  // The windows that may not save are still told of the change.
  for (auto* client : {island.get(), transcript.get(), login.get()}) {
    auto event = client->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["event"], "settings-changed");
    EXPECT_EQ((*event)["payload"]["screen"], "primary");
  }
}

TEST_F(InterfaceIpc, BootAndUiQueriesAnswerEveryWindowAlike) {
  ASSERT_TRUE(ipc);
  Json first;
  for (const auto& label : ipc::window_labels()) {
    auto client = connect(label);
    ASSERT_TRUE(client);
    Json booted = client->call("boot");
    ASSERT_TRUE(booted.contains("ok")) << label << ": " << booted.dump();
    // The first window's answer becomes the reference that the later windows are compared with.
    if (first.is_null()) first = booted["ok"];
    EXPECT_EQ(booted["ok"], first) << label;
    Json status = client->call("quon_ui_query", Json{{"name", "companion.status"}});
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["activeCompanionId"], "quon");
    Json unknown = client->call("quon_ui_query", Json{{"name", "weather.today"}, {"args", nullptr}});
    EXPECT_EQ(unknown["error"], "Unknown Quon UI query.");
  }
  EXPECT_EQ(first["version"], "0.1.1");
  EXPECT_EQ(first["harnesses"].size(), 3u);
}

TEST_F(InterfaceIpc, PageCommandsAnswerAnyWindow) {
  ASSERT_TRUE(ipc);
  for (const auto& label : ipc::window_labels()) {
    auto client = connect(label);
    ASSERT_TRUE(client);
    Json list = client->call("pages_list");
    ASSERT_TRUE(list.contains("ok")) << label << ": " << list.dump();
    EXPECT_EQ(list["ok"], Json::array());
    // No page has been created, so this id matches none. Reading its data succeeds with null,
    // while deciding on the same id below is an error.
    Json data = client->call("page_data_get", Json{{"id", std::string(32, 'f')}, {"key", "k"}});
    ASSERT_TRUE(data.contains("ok")) << data.dump();
    EXPECT_TRUE(data["ok"].is_null());
    // An id of the wrong length gets the same message as a page that is gone.
    Json bad = client->call("page_data_delete", Json{{"id", "short"}, {"key", "k"}});
    EXPECT_EQ(bad["error"], "That page no longer exists.");
    Json decide = client->call("page_decide", Json{{"id", std::string(32, 'f')}, {"action", "create"}});
    EXPECT_EQ(decide["error"], "That page no longer exists.");
  }
}

// Refusal depends on the command as well as the window: the island may not test a key but may read
// the language cache, and the login window is refused that cache but gets the models.
TEST_F(InterfaceIpc, ProviderCommandsRefuseOtherWindows) {
  ASSERT_TRUE(ipc);
  auto island = connect("island");
  auto login = connect("secure-login");
  ASSERT_TRUE(island && login);

  Json key_test = island->call("provider_key_test", Json{{"id", "openai"}, {"key", "sk-test"}});
  EXPECT_EQ(key_test["error"], "Only Settings can test a key.");
  Json cache = login->call("interface_language_cache", Json{{"language", "en-US"}});
  EXPECT_EQ(cache["error"], "Only Quonvelli windows can prepare interface translations.");
  Json prepare = login->call("interface_language_prepare", Json{{"language", "en-US"}, {"sources", {"Save"}}});
  EXPECT_EQ(prepare["error"], "Only Quonvelli windows can prepare interface translations.");

  Json from_island = island->call("interface_language_cache", Json{{"language", "en-US"}});
  EXPECT_TRUE(from_island.contains("ok")) << from_island.dump();
  Json models = login->call("chat_models", Json{{"id", "claude"}});
  ASSERT_TRUE(models.contains("ok")) << models.dump();
  // Only the shape is checked, so an empty list passes too.
  EXPECT_TRUE(models["ok"].is_array());
}

}  // namespace
}  // namespace qv::shell::interface
