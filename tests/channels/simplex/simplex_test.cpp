// SimpleX against a scripted simplex-chat client's WebSocket on loopback, with the channel
// core's real store and gate: the contact names and request ids the client's answers carry,
// the send command (which takes nothing but a numeric contact id), and the socket run: the
// contacts request first, which events are answered, the correlation numbers of accepts and
// sends, and how a run ends.
#include <gtest/gtest.h>

#include "app/async/blocking.h"

#include "app/channels/dispatcher.h"
#include "app/channels/simplex/simplex.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/open_channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace simplex;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

TEST(SimplexEvents, ContactNamesAndRequestIdsAreReadFromTheClientsAnswers) {
  // The list is merged into this map: contact 9 is not in it and keeps its name, while contact 4
  // is renamed.
  SimplexContactNames names{{"9", "Kept"}, {"4", "Old name"}};
  // The name is the trimmed profile name, else the trimmed local name, else the id itself: contact
  // 7 has a blank profile name and becomes bo, contact 8 has neither and becomes 8. Ids given as
  // numbers or as text end up as the same kind of key, and a contact without an id is skipped.
  simplex_contact_names(
      json::parse(R"({"type":"contactsList","contacts":[
        {"contactId":4,"localDisplayName":"ana","profile":{"displayName":"  Ana Lima "}},
        {"contactId":"7","localDisplayName":" bo ","profile":{"displayName":" "}},
        {"contactId":8,"profile":{}},
        {"localDisplayName":"no id"}]})"),
      names);
  EXPECT_EQ(names, (SimplexContactNames{{"4", "Ana Lima"}, {"7", "bo"}, {"8", "8"}, {"9", "Kept"}}));

  // The id may stand at the top level or inside contactRequest, as a number or as padded text. A
  // null or absent id gives nothing, so there is nothing to accept.
  const struct {
    std::string body;
    std::optional<std::string> id;
  } requests[] = {
      {R"({"type":"contactRequest","contactRequestId":12})", "12"},
      {R"({"type":"contactRequest","contactRequestId":" 12 "})", "12"},
      {R"({"type":"contactRequest","contactRequest":{"contactRequestId":31,"localDisplayName":"cy"}})", "31"},
      {R"({"type":"contactRequest","contactRequest":{"localDisplayName":"cy"}})", std::nullopt},
      {R"({"type":"contactRequest","contactRequestId":null})", std::nullopt},
  };
  for (const auto& tc : requests) EXPECT_EQ(simplex_contact_request_id(json::parse(tc.body)), tc.id) << tc.body;
}

TEST(SimplexEvents, OnlyANumericContactIdReachesTheSendCommand) {
  // The quotes and the line break are escaped as JSON, so the text stays inside its string and the
  // command stays on one line.
  auto command = simplex_send_command("5", "Say \"hi\"\nthen go");
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(*command, R"(/_send @5 json [{"msgContent":{"type":"text","text":"Say \"hi\"\nthen go"}}])");
  // The whole target must be digits. "5 json [{}]" and the one with a line break start with a
  // valid id, so reading just the leading number would let the rest into the command. A sign, an
  // at sign and an empty target are refused too.
  for (const char* target : {"", "5 json [{}]", "5\n/delete @5", "@5", "-5", "five"}) {
    auto refused = simplex_send_command(target, "x");
    ASSERT_FALSE(refused.ok()) << target;
    EXPECT_EQ(refused.error().message, "SimpleX contact id was invalid.");
  }
}

class SimplexRunTest : public test_support::ChannelFixture {
 protected:
  SimplexRunTest() {
    allow("5", "owner");
    // The runner backs off after a session ends. Turning the connection off during that sleep is
    // what makes the runner return; otherwise it would connect again and run_on would keep
    // waiting.
    scripted_time.on_sleep = [this](std::chrono::milliseconds) -> Task<void> {
      ++sleeps;
      auto off = [this] { disable_connection(); };
      // The database write blocks, so it is handed to the runtime's blocking side and awaited: the
      // connection is already off when the sleep returns.
      co_await run_blocking_on(state.runtime(), std::move(off));
      co_return;
    };
  }
  void run_connection(const test::SimplexCliPeer& peer, bool auto_accept) {
    // Saved anew for each run, since the back-off of the run before turned the connection off. The
    // spaces around the address check that the setting is trimmed.
    connection("simplex", json{{"ws_url", " " + peer.url() + " "}, {"auto_accept", auto_accept}}.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "simplex",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, framed_runner(simplex_frame(), run_simplex)(context));
  }
  void disable_connection() {
    auto db = state.store.open();
    // A fatal assertion returns from the function it stands in, which must return void. That is
    // why this is a helper and not part of the coroutine above.
    ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }
  std::vector<std::string> turn_texts() {
    std::vector<std::string> out;
    for (const auto& t : turns_seen()) out.push_back(t.text);
    return out;
  }
  // Counted inside the runner's sleep and read by the test body, hence atomic.
  std::atomic<int> sleeps{0};
};

// Builds a frame of several chat items, either under resp or bare. The runner has to read both
// shapes.
std::string items(std::vector<json> list, bool wrapped = true) {
  const json body{{"type", "newChatItems"}, {"chatItems", std::move(list)}};
  return (wrapped ? json{{"resp", body}} : body).dump();
}

TEST_F(SimplexRunTest, ReceivedDirectTextsAreAnsweredAndEverythingElseIsPassedOver) {
  // Even an approved sender whose id is not the client's numeric id gets no command.
  allow("5 json [{}]", "owner");
  const json contacts = json::parse(R"([{"contactId":5,"localDisplayName":"ana","profile":{"displayName":"Ana"}}])");
  const struct {
    const char* name;
    bool auto_accept;
    // The frames the peer must receive, in this order. One counter numbers all commands of a run
    // whatever their kind, so the accept after send-3 is accept-4, and a new run starts again at
    // 1.
    std::vector<std::string> commands;
  } cases[] = {
      {"auto-accept off", false,
       {R"({"corrId":"contacts-1","cmd":"/contacts"})",
        R"({"corrId":"send-2","cmd":"/_send @5 json [{\"msgContent\":{\"type\":\"text\",\"text\":\"Hello from Quon.\"}}]"})",
        R"({"corrId":"send-3","cmd":"/_send @5 json [{\"msgContent\":{\"type\":\"text\",\"text\":\"Hello from Quon.\"}}]"})"}},
      {"auto-accept on", true,
       {R"({"corrId":"contacts-1","cmd":"/contacts"})",
        R"({"corrId":"send-2","cmd":"/_send @5 json [{\"msgContent\":{\"type\":\"text\",\"text\":\"Hello from Quon.\"}}]"})",
        R"({"corrId":"send-3","cmd":"/_send @5 json [{\"msgContent\":{\"type\":\"text\",\"text\":\"Hello from Quon.\"}}]"})",
        R"({"corrId":"accept-4","cmd":"/accept 12"})"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sleeps = 0;
    {
      // The fixture lives through both cases, so the turns of the first would otherwise show up in
      // the second. The list is guarded by mu.
      std::lock_guard lock(mu);
      turns.clear();
    }
    // Just two of these events lead to a turn, the direct texts Hello and Second. In the first
    // frame the others are a group message, a text sent by the account itself and a blank one. The
    // frame with corrId send-99 answers a command and is no new message. Broken JSON, a binary
    // frame and a chatItems that is not a list are skipped without ending the session, since
    // Second and the contact request arrive after some of them.
    test::SimplexCliPeer peer(
        contacts,
        {items({test::simplex_direct_item(5, "ana", "  Hello  "),
                test::simplex_direct_item(5, "ana", "in the group", "groupRcv", "group"),
                test::simplex_direct_item(5, "ana", "we said this", "directSnd"),
                test::simplex_direct_item(5, "ana", "   ")},
               false),
         json{{"corrId", "send-99"}, {"resp", {{"type", "newChatItem"}, {"chatItem", test::simplex_direct_item(5, "ana", "a reply to our send")}}}}.dump(),
         "not json", std::string(test::GatewayPeer::kBinary) + "\x01",
         json{{"resp", {{"type", "newChatItem"}, {"chatItem", test::simplex_direct_item(5, "ana", "Second")}}}}.dump(),
         items({test::simplex_direct_item("5 json [{}]", "mallory", "inject"), test::simplex_direct_item(nullptr, "x", "no id")}),
         json{{"resp", {{"type", "newChatItems"}, {"chatItems", "not a list"}}}}.dump(),
         json{{"resp", {{"type", "contactRequest"}, {"contactRequest", {{"contactRequestId", 12}}}}}}.dump(),
         json{{"type", "contactRequest"}, {"contactRequest", {{"localDisplayName", "no id"}}}}.dump()});
    // The peer closes after as many commands as the case expects, 3 without auto-accept and 4 with
    // it, and that close ends the session.
    peer.close_after = tc.commands.size();
    run_connection(peer, tc.auto_accept);
    EXPECT_EQ(peer.commands(), tc.commands);
    EXPECT_EQ(turn_texts(), (std::vector<std::string>{"Hello", "Second"}));
    EXPECT_EQ(status_of(), "The SimpleX CLI closed the WebSocket.");
    // One back-off for the one close; the connection is off after it, so there is no second
    // session.
    EXPECT_EQ(sleeps.load(), 1);
  }
  EXPECT_NE(log_text().find("SimpleX channel unavailable: The SimpleX CLI closed the WebSocket."), std::string::npos);
}

TEST_F(SimplexRunTest, ALongReplyGoesOutInPiecesWithConsecutiveNumbers) {
  {
    std::lock_guard lock(mu);
    // 13000 characters cut at 6000 make pieces of 6000, 6000 and 1000. The change of letter at
    // 12000 shows that the last piece begins exactly where the second ended.
    next_turn.reply = std::string(12000, 'a') + std::string(1000, 'b');
  }
  test::SimplexCliPeer peer(json::array(), {items({test::simplex_direct_item("5", "ana", "Tell me a long story")})});
  // The contacts request and the three pieces. The numbers of the pieces start at 2 because the
  // contacts request took 1.
  peer.close_after = 4;
  run_connection(peer, false);
  const auto sends = peer.sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].corr_id, "send-2");
  EXPECT_EQ(sends[1].corr_id, "send-3");
  EXPECT_EQ(sends[2].corr_id, "send-4");
  EXPECT_EQ(sends[0].text, std::string(6000, 'a'));
  EXPECT_EQ(sends[2].text, std::string(1000, 'b'));
  for (const auto& s : sends) EXPECT_EQ(s.contact, "5");
}

TEST_F(SimplexRunTest, ANewContactIsPairedUnderItsProfileName) {
  // Contact 6 is in the list, so its trimmed profile name wins over the local name bo. Contact 7
  // is not, so the name comes from the message itself, also trimmed.
  test::SimplexCliPeer peer(json::parse(R"([{"contactId":6,"localDisplayName":"bo","profile":{"displayName":" Bo Display "}}])"),
                            {items({test::simplex_direct_item(6, "bo", "hi"), test::simplex_direct_item(7, " cy ", "hi")})});
  peer.close_after = 3;  // the contacts request and one pairing answer each
  run_connection(peer, false);
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("SELECT sender_id, sender_name FROM channel_pairings ORDER BY sender_id");
  ASSERT_TRUE(st.ok());
  std::vector<std::pair<std::string, std::string>> paired;
  while (true) {
    auto row = st->step();
    // A failed step and the end of the rows are different things: the first is an error, the
    // second a false value, which ends the loop.
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    paired.emplace_back(st->text(0), st->text(1));
  }
  EXPECT_EQ(paired, (std::vector<std::pair<std::string, std::string>>{{"6", "Bo Display"}, {"7", "cy"}}));
  const auto sends = peer.sends();
  // Neither sender was allowed beforehand, so each gets a single pairing answer, sent to its own
  // id.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].contact, "6");
  EXPECT_EQ(sends[1].contact, "7");
}

TEST_F(SimplexRunTest, AMissingAddressOrAClientThatIsNotThereIsRetried) {
  // An address of spaces counts as missing. It is handled like a lost connection: the status shows
  // the message and the runner backs off, so the setting can be corrected while it waits.
  connection("simplex", json{{"ws_url", " "}}.dump());
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "simplex",
                        .connection_id = std::string(kConn), .generation = 1};
  run_on(runtime, framed_runner(simplex_frame(), run_simplex)(context));
  EXPECT_EQ(status_of(), "Enter the SimpleX WebSocket URL.");
  EXPECT_EQ(sleeps.load(), 1);

  const int closed = test::free_loopback_port();
  // Saving the connection again also turns it back on after the first run. The same context
  // serves, as it holds the connection's id and not its address.
  connection("simplex", json{{"ws_url", "ws://127.0.0.1:" + std::to_string(closed)}}.dump());
  run_on(runtime, framed_runner(simplex_frame(), run_simplex)(context));
  // Just the beginning is compared, because the port differs from run to run.
  EXPECT_TRUE(status_of().starts_with("Could not open a WebSocket to ws://127.0.0.1:")) << status_of();
  // The count runs on from the first run: one back-off for the missing address and one for the
  // refused connection.
  EXPECT_EQ(sleeps.load(), 2);
}

TEST_F(SimplexRunTest, TextsFromElsewhereAreRefusedForRepliesLeaveOnlyFromTheRun) {
  ASSERT_TRUE(add_simplex_channel(state).ok());
  connection("simplex", json{{"ws_url", "ws://127.0.0.1:5225"}}.dump());
  // No run is started here. Contact 5 is allowed as owner by the fixture, so the refusal is about
  // posting outside a reply and not about the recipient.
  auto sent = run_on(runtime, send_channel_message(state, std::string(kConn), "5", "A report."));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "SimpleX cannot post after its reply.");
}

}  // namespace
}  // namespace qv::channels
