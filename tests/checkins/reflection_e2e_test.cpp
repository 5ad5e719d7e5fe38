// Reflection through the real quonvelli binary and a scripted loopback provider: after a
// room run with enough new messages, the room's companion reads the conversation and a
// proposed wiki page waits for the person's review.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/core/sqlite.h"
#include "app/rooms/writers.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

template <class F>
void in_home(const test::ProgramHome& home, F&& f) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  f();
}

TEST(ReflectionEndToEnd, ARoomRunProposesWhatItSettledAsAWikiPage) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "list only what it settled"))
      return FakeProvider::chat_completion(
          R"(Sure. {"items":[{"kind":"decision","text":"Ship the beta on Friday.","evidence":"ship the beta on Friday","by":"Quon"}]})");
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("Agreed, Friday it is.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  in_home(home, [] {
    settings::Settings s = settings::load_settings();
    s.room_reflection = true;
    ASSERT_TRUE(settings::write_settings(s).ok());
  });
  auto started = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  ASSERT_TRUE(started.workspace);
  auto& workspace = *started.workspace;

  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"topic", "releases"}, {"memberIds", {"quon"}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];
  in_home(home, [&] {
    for (int i = 0; i < 15; ++i)
      ASSERT_TRUE(rooms::post_person_room_message(companions::CompanionsStore(), room_id, "earlier", std::nullopt, "Notes, part " + std::to_string(i)));
    ASSERT_TRUE(rooms::post_person_room_message(companions::CompanionsStore(), room_id, "earlier", std::nullopt, "Then we ship the beta on Friday."));
  });

  const Json sent =
      workspace.call("room_send", {{"roomId", room_id}, {"prompt", "@Quon so we are agreed?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();

  std::optional<Json> changed;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!changed && std::chrono::steady_clock::now() < deadline) {
    auto event = workspace.next_event(1s);
    if (event && (*event)["event"] == "wiki-changed") changed = (*event)["payload"];
  }
  ASSERT_TRUE(changed) << "no wiki-changed event";
  EXPECT_EQ(*changed, 1);

  auto db = Db::open(home.data() / "Quonvelli" / "wiki.db", DbOptions{.read_only = true});
  ASSERT_TRUE(db) << db.error().message;
  auto st = db->prepare("SELECT path, companion, summary, text FROM changes WHERE state='pending'");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0), "Rooms/lab.md");
  EXPECT_EQ(st->text(1), "quon");
  EXPECT_EQ(st->text(2), "Reflection: 1 item");
  const std::string text = st->text(3);
  EXPECT_EQ(text.rfind("# lab\n\nWhat this room settled", 0), 0u) << text;
  EXPECT_NE(text.find("- **Decision:** Ship the beta on Friday.\n  > ship the beta on Friday — You\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace qv
