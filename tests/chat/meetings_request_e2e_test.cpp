// An @meetings request through the real quonvelli binary: with no meeting saved and none
// being listened to, the companion answers at once that nothing was found, without a model.
#include <gtest/gtest.h>

#include "app/core/json.h"
#include "app/meetings/meeting_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(MeetingsRequestEndToEnd, AMeetingsRequestWithNothingToQuoteIsAnsweredWithoutAModel) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("A title"); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island);
  const long long send = keyed.island->send(
      "chat_send", {{"query", "@meetings what did we decide?"}, {"context", nullptr}, {"companionId", "quon"}});
  const Json answered = keyed.island->answer(send, 60s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  // The interface speaks Portuguese until the person picks another language.
  EXPECT_EQ(answered["ok"]["text"],
            "Ainda não encontrei trechos de reunião para responder. Comece uma transcrição ou escolha uma reunião "
            "salva.");
  for (const auto& r : peer.requests()) EXPECT_EQ(r.body.find("meeting memory"), std::string::npos) << r.body;
  EXPECT_EQ(keyed.program->stop(), 0);
}

TEST(MeetingsRequestEndToEnd, ASavedMeetingsPassagesReachTheCompanionsTurn) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("It is due Friday."); });
  test::ProgramHome home;
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = meetings::open_meetings_db();
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->run("INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
                        "VALUES ('m1', 'Budget', '', 0, 1, 2, 1)"));
    ASSERT_TRUE(db->run("INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
                        "translated_source, translated_language) VALUES ('m1', 's7', 'mic', 0, 1, 'send it friday', '', '', '')"));
  }
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island);
  const long long send = keyed.island->send(
      "chat_send", {{"query", "@meetings when is the budget due?"}, {"context", nullptr}, {"companionId", "quon"}});
  const Json answered = keyed.island->answer(send, 60s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["text"], "It is due Friday.");
  bool quoted = false;
  for (const auto& r : peer.requests())
    quoted = quoted || r.body.find("- Meeting \\\"Budget\\\" (id m1, source s7, time 1970-01-01 00:00:00 UTC): send it friday") !=
                           std::string::npos;
  EXPECT_TRUE(quoted) << "the saved meeting's passage is in the turn";
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
