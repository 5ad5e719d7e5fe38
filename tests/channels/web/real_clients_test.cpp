// Real outside clients on the web channels: the official OpenAI client for Node on the API
// server (models, a whole and a streamed completion, a wrong key), and headless Chromium
// sending from the web chat page's own form.
#include <gtest/gtest.h>

#include "app/channels/secrets.h"
#include "app/platform/process.h"
#include "tests/channels/web/web_fixture.h"
#include "tests/support/temp_dir.h"

namespace qv::channels::test_support {
namespace {

using namespace std::chrono_literals;

// Stored as the connection's secret and also handed to the client, so the two sides agree.
constexpr std::string_view kKey = "sk-quonvelli-real-client-0123";
constexpr std::string_view kVisitor = "fedcba9876543210fedcba9876543210";

class RealClients : public WebFixture {
 protected:
  // Runs one of the client scripts with Node and gives the JSON line it printed.
  Json node(const std::string& script, std::vector<std::string> args) {
    const auto folder = test::source_path("tests/support/clients");
    EXPECT_TRUE(std::filesystem::exists(folder / "node_modules")) << "the test clients are installed by scripts/install-deps --tests";
    platform::SpawnOptions options;
    options.argv = {"node", (folder / script).string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = folder;
    // The limit ends a script that hangs, such as a browser that never finishes.
    auto ran = platform::run_process(std::move(options), "", 120s);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    // ASSERT needs a function returning void, so the failure is recorded above and the result is
    // tested by hand before its fields are read.
    if (!ran) return {};
    EXPECT_TRUE(ran->status.success()) << ran->err;
    // With exceptions off, text that is not JSON becomes a discarded value. The next check then
    // fails and prints both output streams, which tell more than a parse error.
    Json out = Json::parse(ran->out, nullptr, false);
    EXPECT_TRUE(out.is_object()) << ran->out << ran->err;
    EXPECT_FALSE(out.contains("error")) << out.dump();
    return out;
  }
};

TEST_F(RealClients, TheOpenAiClientListsModelsTalksAndStreams) {
  connection("api-server");
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "api_key", std::string(kKey)).ok());
  const std::string base = start();
  // The client adds its own paths to this base, so the version part must already be in it.
  ASSERT_TRUE(base.ends_with("/v1")) << base;

  const Json out = node("openai_client.mjs", {base, std::string(kKey)});
  EXPECT_EQ(out["models"], Json::array({"quonvelli"}));
  EXPECT_EQ(out["whole"], Json({{"object", "chat.completion"}, {"content", "Hello from Quon."}, {"finish", "stop"}}));
  EXPECT_EQ(out["streamed"], Json({{"content", "Hello from Quon."}, {"finish", "stop"}}));
  EXPECT_EQ(out["wrongKey"], Json({{"status", 401}, {"code", "invalid_api_key"}}));

  // The script makes four kinds of call, but listing models and the wrong key start no turn, so
  // only the two completions are seen.
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "Hi from the client");
  EXPECT_EQ(turns[1].text, "Stream to the client");
}

TEST_F(RealClients, ChromiumSendsFromThePageAndShowsTheAnswer) {
  connection("webchat");
  start();
  // The same id is given to the page below, and the thread key must end with it.
  allow(kVisitor, "guest");

  const Json out = node("webchat_page.mjs", {endpoint() + "/", std::string(kVisitor)});
  EXPECT_EQ(out["title"], "Quon");
  EXPECT_EQ(out["mine"], Json::array({"Hello from the browser"}));
  EXPECT_EQ(out["theirs"], Json::array({"Hello from Quon."}));
  EXPECT_EQ(out["notes"], Json::array());

  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, "Hello from the browser");
  // The key ends in the connection's id and then the visitor's, so two visitors on one connection
  // do not share a thread.
  EXPECT_TRUE(turns[0].thread_key.ends_with(std::string(kConn) + ":" + std::string(kVisitor))) << turns[0].thread_key;
}

}  // namespace
}  // namespace qv::channels::test_support
