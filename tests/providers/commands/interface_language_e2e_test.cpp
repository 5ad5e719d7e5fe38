// Interface translations through the real program: a text the delivered pages show goes to
// the chat model and comes back stored; a text no page shows never reaches it.
#include <gtest/gtest.h>

#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Starts the real program with its settings already on disk and asks for translations through the
// workspace window, with a scripted peer as the chat model. A list with an unknown text is refused
// first, then a valid one is translated and read back through the island window.
TEST(InterfaceLanguageEndToEnd, ThePagesTextsAreTranslatedAndNothingElse) {
  test::FakeProvider peer;
  peer.enqueue(test::FakeProvider::chat_completion(R"({"Workspace":"Área de trabalho","Meetings":"Reuniões"})"));
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  {
    // The settings are written from this process, so both folders point at the program's home
    // while that happens.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    s.app_language = "pt-BR";
    s.chat_provider = "custom";
    ASSERT_TRUE(settings::write_settings(s));
  }
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);

  const Json refused = keyed.workspace->call("interface_language_prepare",
                                             {{"language", "pt-BR"}, {"sources", {"Workspace", "Test key"}}}, 30s);
  EXPECT_EQ(refused["error"], "Only packaged interface text can be translated (32 strings per request).");
  // One unknown text refuses the whole list, "Workspace" included, and the queued reply stays
  // available for the next call.
  EXPECT_EQ(peer.request_count(), 0u);

  const Json translated = keyed.workspace->call("interface_language_prepare",
                                                {{"language", "pt-BR"}, {"sources", {"Workspace", "Meetings"}}}, 30s);
  ASSERT_TRUE(translated.contains("ok")) << translated.dump();
  EXPECT_EQ(translated["ok"], Json::parse(R"({"Workspace":"Área de trabalho","Meetings":"Reuniões"})"));
  // Reads the stored copy through another window.
  EXPECT_EQ(keyed.island->call("interface_language_cache", {{"language", "pt-BR"}})["ok"], translated["ok"]);
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
