// The real quonvelli binary: "create" builds a page through its companion's model, changes
// of an installed page are made the same way, and the page commands that reach outside the
// store (asking the model, a connector's tool, the downloads folder) answer the workspace.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/pages/pages.h"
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

const std::string kPage = "00112233445566778899aabbccddeeff";

void seed_page(const test::ProgramHome& home, const std::string& document) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = pages::open_pages_store();
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto page = parse_ordered_json(document);
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(pages::save_page(*db, *page).ok());
}

// The program's companion "quon" answers through `peer`, in the Anthropic dialect.
void point_at(test::ProgramHome& home, test::FakeProvider& peer) {
  test::point_quon_at_gateway(home, peer.base_url());
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  s.custom_base_url = peer.base_url();
  s.custom_dialect = settings::Dialect::anthropic;
  ASSERT_TRUE(settings::write_settings(s).ok());
}

Json find_page(test::WsClient& client) {
  auto listed = client.call("pages_list");
  for (const auto& p : listed.value("ok", Json::array()))
    if (p.value("id", "") == kPage) return p;
  return Json();
}

bool settled(const Json& page) {
  if (page.is_null() || page.value("status", "") == "building") return false;
  return !page.contains("edit") || page["edit"].value("status", "") != "building";
}

// The page once its build or change has ended, waiting on the windows' "pages-changed".
Json page_when_settled(test::WsClient& client) {
  for (int i = 0; i < 20; ++i) {
    Json page = find_page(client);
    if (settled(page)) return page;
    if (!client.next_event_named("pages-changed")) break;
  }
  return find_page(client);
}

const std::string kProposed = R"({"id":")" + kPage +
                              R"(","companionId":"quon","title":"Water log","description":"Glasses a day","status":"proposed","error":"","proposals":[]})";
const std::string kInstalled =
    R"({"id":")" + kPage +
    R"(","companionId":"quon","title":"Water log","status":"installed","error":"","html":"<!DOCTYPE html><html><body>v1</body></html>","proposals":[{"id":"p1","conversationId":"c","instruction":"Add a total","status":"proposed","error":"","createdAt":1}]})";

TEST(PageBuilderEndToEnd, CreateStoresWhatTheCompanionsModelBuilt) {
  struct Case {
    const char* what;
    std::string answer;
    const char* status;
    std::string html_or_error;
  } cases[] = {
      {"a fenced document", "Here it is:\n```html\n<!DOCTYPE html><html><body>Water</body></html>\n```\nEnjoy.",
       "installed", "<!DOCTYPE html><html><body>Water</body></html>"},
      {"no document", "I cannot build that.", "failed", "The page builder gave no page."},
      {"a page loading a script from outside",
       "<!DOCTYPE html><html><script src=\"https://cdn.example/x.js\"></script></html>", "failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeProvider peer;
    std::mutex mu;
    std::string asked;
    peer.set_handler([&](const test::RecordedRequest& request) {
      if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
      std::lock_guard lock(mu);
      asked = request.body;
      return test::FakeProvider::anthropic_message(c.answer);
    });
    test::ProgramHome home;
    point_at(home, peer);
    seed_page(home, kProposed);
    test::RunningProgram program(home);
    ASSERT_TRUE(program.started());
    auto settings = program.connect("settings");
    ASSERT_TRUE(settings && test::store_gateway_key(*settings));
    auto workspace = program.connect("workspace");
    ASSERT_TRUE(workspace);

    auto decided = workspace->call("page_decide", {{"id", kPage}, {"action", "create"}});
    ASSERT_TRUE(decided.contains("ok")) << decided.dump();
    EXPECT_EQ(decided["ok"]["status"], "building");
    Json page = page_when_settled(*workspace);
    EXPECT_EQ(page.value("status", ""), c.status) << page.dump();
    if (std::string(c.status) == "installed") {
      EXPECT_EQ(page.value("html", ""), c.html_or_error);
      std::lock_guard lock(mu);
      EXPECT_NE(asked.find("Glasses a day"), std::string::npos) << "the description reaches the model";
    } else {
      EXPECT_FALSE(page.value("error", "").empty());
      if (!c.html_or_error.empty()) {
        EXPECT_EQ(page.value("error", ""), c.html_or_error);
      }
      EXPECT_FALSE(page.contains("html"));
    }
    EXPECT_EQ(program.stop(), 0);
  }
}

// A cancelled build keeps nothing: its model request is cut off, and a build started after
// it installs its own page, even when the cancelled one's model would have answered first.
TEST(PageBuilderEndToEnd, ACancelledBuildKeepsNothingOfItsModelsAnswer) {
  test::FakeProvider peer;
  std::atomic<int> builds{0};
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const bool first = builds.fetch_add(1) == 0;
    auto reply = test::FakeProvider::anthropic_message(
        fmt::format("<!DOCTYPE html><html><body>{}</body></html>", first ? "cancelled build" : "second build"));
    reply.stall_before_head = first ? 2s : 4s;
    return reply;
  });
  test::ProgramHome home;
  point_at(home, peer);
  seed_page(home, kProposed);
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings && test::store_gateway_key(*settings));
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(workspace);

  ASSERT_TRUE(workspace->call("page_decide", {{"id", kPage}, {"action", "create"}}).contains("ok"));
  ASSERT_TRUE(test::eventually([&] { return builds.load() == 1; }));
  auto cancelled = workspace->call("page_decide", {{"id", kPage}, {"action", "cancel"}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  EXPECT_EQ(cancelled["ok"]["status"], "cancelled");
  auto again = workspace->call("page_decide", {{"id", kPage}, {"action", "create"}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["status"], "building");

  Json page = page_when_settled(*workspace);
  EXPECT_EQ(page.value("status", ""), "installed") << page.dump();
  EXPECT_EQ(page.value("html", ""), "<!DOCTYPE html><html><body>second build</body></html>") << page.dump();
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(program.stop(), 0);
}

TEST(PageBuilderEndToEnd, ChangesAreBuiltKeptRevertableAndFollowTheirProposal) {
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<std::string> asked;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    std::lock_guard lock(mu);
    asked.push_back(request.body);
    return test::FakeProvider::anthropic_message(
        fmt::format("<!DOCTYPE html><html><body>v{}</body></html>", asked.size() + 1));
  });
  test::ProgramHome home;
  point_at(home, peer);
  seed_page(home, kInstalled);
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings && test::store_gateway_key(*settings));
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(workspace);

  auto edited = workspace->call("page_edit", {{"id", kPage}, {"instruction", "Make it blue"}, {"errors", Json::array()}});
  ASSERT_TRUE(edited.contains("ok")) << edited.dump();
  EXPECT_EQ(edited["ok"]["edit"]["status"], "building");
  Json page = page_when_settled(*workspace);
  EXPECT_EQ(page["edit"].value("status", ""), "done") << page.dump();
  EXPECT_EQ(page.value("html", ""), "<!DOCTYPE html><html><body>v2</body></html>");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("Make it blue"), std::string::npos);
    EXPECT_NE(asked[0].find("v1"), std::string::npos) << "the current page reaches the model";
  }

  auto accepted = workspace->call("page_change_decide",
                                  {{"id", kPage}, {"proposal", "p1"}, {"action", "accept"}, {"errors", Json::array()}});
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  EXPECT_EQ(accepted["ok"]["proposals"][0]["status"], "building");
  page = page_when_settled(*workspace);
  EXPECT_EQ(page["proposals"][0].value("status", ""), "done") << page.dump();
  EXPECT_EQ(page["edit"].value("proposal", ""), "p1");
  EXPECT_EQ(page.value("html", ""), "<!DOCTYPE html><html><body>v3</body></html>");

  auto reverted = workspace->call("page_revert", {{"id", kPage}});
  ASSERT_TRUE(reverted.contains("ok")) << reverted.dump();
  EXPECT_EQ(reverted["ok"]["html"], "<!DOCTYPE html><html><body>v2</body></html>");
  EXPECT_EQ(program.stop(), 0);
}

TEST(PageBuilderEndToEnd, PagesAskTheModelCallConnectorsAndSaveDownloads) {
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::anthropic_message("Drink eight glasses.");
  });
  test::ProgramHome home;
  point_at(home, peer);
  seed_page(home, kInstalled);
  test::TempDir person;
  test::RunningProgram program(home, {"HOME=" + person.path().string(), "XDG_DOWNLOAD_DIR="});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings && test::store_gateway_key(*settings));
  auto workspace = program.connect("workspace");
  auto island = program.connect("island");
  ASSERT_TRUE(workspace && island);
  const auto downloads = person.path() / "Downloads";

  struct Step {
    const char* what;
    test::WsClient* from;
    const char* command;
    Json args;
    Json answer;  // the "ok" value, or the error sentence when `error`
    bool error = false;
  } steps[] = {
      {"ask the model", workspace.get(), "page_ask", {{"id", kPage}, {"prompt", "How much water?"}},
       "Drink eight glasses."},
      {"ask from the island", island.get(), "page_ask", {{"id", kPage}, {"prompt", "x"}},
       "Only the workspace can act for a page.", true},
      {"ask for a page that is gone", workspace.get(), "page_ask", {{"id", std::string(32, 'a')}, {"prompt", "x"}},
       "That page no longer exists.", true},
      {"a text file, its folders dropped", workspace.get(), "page_download",
       {{"id", kPage}, {"name", "../../log.txt"}, {"content", "a,b"}, {"base64", false}},
       (downloads / "log.txt").string()},
      {"the same name again", workspace.get(), "page_download",
       {{"id", kPage}, {"name", "log.txt"}, {"content", "aGk="}, {"base64", true}},
       (downloads / "log (2).txt").string()},
      {"content that is no base64", workspace.get(), "page_download",
       {{"id", kPage}, {"name", "x.bin"}, {"content", "%%%"}, {"base64", true}},
       "The file's content is not valid base64.", true},
      {"a name of nothing", workspace.get(), "page_download",
       {{"id", kPage}, {"name", "dir/"}, {"content", "x"}, {"base64", false}}, "Give the file a name.", true},
      {"a connector id that is none", workspace.get(), "page_connector_call",
       {{"id", kPage}, {"connector", "nothing"}, {"tool", "t"}, {"arguments", nullptr}},
       "Invalid interface tool call.", true},
      {"a connector the companion does not hold", workspace.get(), "page_connector_call",
       {{"id", kPage}, {"connector", "mcp:absent"}, {"tool", "t"}, {"arguments", Json::object()}},
       "This companion no longer has access to the connector. No action was taken.", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto answer = s.from->call(s.command, s.args, 30s);
    if (s.error) {
      EXPECT_EQ(answer.value("error", ""), s.answer.get<std::string>()) << answer.dump();
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(answer["ok"], s.answer);
    }
  }
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(downloads / "log.txt"), "a,b");
  EXPECT_EQ(read(downloads / "log (2).txt"), "hi");
  EXPECT_FALSE(std::filesystem::exists(person.path().parent_path() / "log.txt"));
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
