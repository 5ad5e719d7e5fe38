// The real quonvelli binary: a web chat visitor allowed to use commands lists the
// companion's skills with /skills and switches one, as every command is theirs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "app/settings/settings.h"
#include "app/skills/store.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/support/web_chat_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConn = "dddddddddddddddddddddddddddddddd";
constexpr std::string_view kVisitor = "ffeeddccbbaa99887766554433221100";

TEST(SkillChannelEndToEnd, AVisitorAllowedCommandsListsAndSwitchesSkills) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("A turn ran."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const int port = test::free_loopback_port();
  std::string skill_id;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    ASSERT_TRUE(test::seed_web_chat(home, kConn, kVisitor, port));
    auto db = skills::skills_schema();
    ASSERT_TRUE(db.ok()) << db.error().message;
    skills::Skill s;
    s.content = "---\nname: trip-plans\ndescription: Use when planning a trip.\n---\nList the stops.\n";
    s.companion_ids = {"quon"};
    auto saved = skills::validate_and_save_skill(*db, s);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    skill_id = saved->id;
  }

  test::RunningProgram program(home);
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const std::string endpoint = test::wait_for_channel_endpoint(*settings, kConn);
  ASSERT_FALSE(endpoint.empty());

  auto guard = settings->call("channel_guard_set", {{"guard", {{"guest", {{"commands", true}}}}}});
  ASSERT_TRUE(guard.contains("ok")) << guard.dump();

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    auto say = [&](std::string text) -> std::string {
      http::HttpRequest request{.method = "POST", .url = endpoint + "/send"};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = OrderedJson({{"visitor", kVisitor}, {"text", text}}).dump();
      request.total_timeout = 60s;
      auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
      if (!answer || answer->status != 200) return "";
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : "";
    };
    const std::string list = say("/skills");
    EXPECT_EQ(list,
              "Quon's skills\n1. trip-plans (on) \u2014 Use when planning a trip.\n\nSend /skills on 2 or /skills off 2 "
              "to switch one.");
    EXPECT_EQ(say("/skills off 1"), "trip-plans is now off.");
    EXPECT_TRUE(say("/skill").starts_with("Quon's skills\n1. trip-plans (off)"));
    // The on or off word ends at any white space, a no-break space as much as a plain one.
    EXPECT_EQ(say("/skills on\u00a01"), "trip-plans is now on.");
    EXPECT_EQ(say("/skills off\u20031"), "trip-plans is now off.");
    EXPECT_TRUE(peer.requests().empty());
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  skills::SkillLibrary library;
  auto catalog = skills::load_skill_catalog(library);
  ASSERT_TRUE(catalog.ok());
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ((*catalog)[0].id, skill_id);
  EXPECT_FALSE((*catalog)[0].enabled);
}

}  // namespace
}  // namespace qv
