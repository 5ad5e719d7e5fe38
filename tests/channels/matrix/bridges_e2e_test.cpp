// Through the real quonvelli binary, each service a scripted peer on loopback at the address
// the connection's own settings give: a Matrix connection saved from Settings is checked
// with whoami, follows the account's sync and answers the owner's message in a direct room;
// a Mattermost connection saved with its address as the API docs write it ("/api/v4") is
// checked with users/me, authenticates on the server's WebSocket and answers the owner's
// direct message with a post, which a refused first post only delays, and a post refused for
// its token (the pairing answer to a new sender) waits while the socket stays open and the
// owner's message is answered; a Signal connection answers the owner from the signal-cli
// daemon's event stream, its calls numbered from 1; a WhatsApp connection shows WAHA's
// pairing QR code until the phone is linked, answers once, and stops when WAHA refuses the key;
// one whose WAHA sits under a path behind a reverse proxy is checked and answered under it; an
// answer signal-cli refuses for good (a recipient it does not know) is dropped at once and the
// chat's next answer goes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "tests/support/channel_peers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/matrix_peer.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/saved_channel.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kReply = "Hello from Quon on a self-hosted server.";

void script_provider(test::FakeProvider& peer) {
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
}

std::string program_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json listed(test::WsClient& settings, const std::string& id) {
  const Json listing = settings.call("channel_list");
  for (const auto& c : listing.value("ok", Json::array()))
    if (c["id"] == id) return c;
  return Json();
}

bool shows_status(test::WsClient& settings, const std::string& id, std::string_view status) {
  return test::channel_status_is(listed(settings, id), status);
}

struct Program {
  test::FakeProvider model;
  test::ProgramHome home;
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings;

  Program() {
    script_provider(model);
    test::point_quon_at_gateway(home, model.base_url());
    program = std::make_unique<test::RunningProgram>(home);
    EXPECT_TRUE(program->started());
    settings = program->connect("settings");
    if (settings) {
      EXPECT_TRUE(test::store_gateway_key(*settings));
    }
  }
};

TEST(SelfHostedEndToEnd, AMatrixConnectionAnswersItsOwnerInADirectRoom) {
  test::MatrixPeer homeserver;
  Program p;
  ASSERT_TRUE(p.settings);
  Json draft{{"provider", "matrix"}, {"name", "Home Matrix"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"homeserver", homeserver.base_url() + "/"}}}, {"secrets", {{"access_token", "syt_wrong"}}}};
  const Json refused = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("Matrix rejected this access token."), std::string::npos);

  draft["secrets"]["access_token"] = homeserver.token();
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, "@ana:example.org");
  ASSERT_TRUE(test::eventually([&] { return shows_status(*p.settings, id, "Connected"); }, 30s)) << program_log(p.home);
  ASSERT_TRUE(test::eventually([&] { return homeserver.count("/_matrix/client/v3/sync") >= 2; }, 30s));

  const std::string room = "!dm:example.org";
  homeserver.push_text(room, "@ana:example.org", "Hi Quon");
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& t : homeserver.texts_to(room))
      if (t == kReply) return true;
    return false;
  }, 60s)) << program_log(p.home);
}

// Two direct rooms in one sync answer take their turns in the order the homeserver lists
// them, not in the order of their ids: the turns wait in the store, in the order they came.
TEST(SelfHostedEndToEnd, AMatrixSyncAnswersItsRoomsInTheOrderTheyCame) {
  test::MatrixPeer homeserver;
  Program p;
  ASSERT_TRUE(p.settings);
  std::atomic<bool> held{true};
  p.model.set_handler([&held](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    test::FakeReply reply = test::FakeProvider::chat_completion(std::string(kReply));
    reply.hold_while = [&held] { return held.load(); };
    return reply;
  });
  Json draft{{"provider", "matrix"}, {"name", "Home Matrix"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"homeserver", homeserver.base_url()}}}, {"secrets", {{"access_token", homeserver.token()}}}};
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, "@ana:example.org");
  ASSERT_TRUE(test::eventually([&] { return homeserver.count("/_matrix/client/v3/sync") >= 2; }, 30s));

  homeserver.push_texts({{"!zeta:example.org", "@ana:example.org", "From zeta"},
                         {"!alpha:example.org", "@ana:example.org", "From alpha"},
                         {"!middle:example.org", "@ana:example.org", "From middle"}});
  std::vector<std::string> chats;
  const bool waiting = test::eventually([&] {
    chats.clear();
    test::ScopedEnv appdata("APPDATA", p.home.data().string());
    auto db = channels::ChannelsStore().open();
    if (!db) return false;
    auto st = db->prepare("SELECT chat_key FROM channel_pending_turns WHERE connection_id=?1 ORDER BY turn_key");
    if (!st) return false;
    st->bind(1, id);
    for (auto row = st->step(); row && *row; row = st->step()) chats.push_back(st->text(0));
    return chats.size() >= 3;
  }, 60s);
  held = false;
  ASSERT_TRUE(waiting) << program_log(p.home);
  EXPECT_EQ(chats, (std::vector<std::string>{"!zeta:example.org", "!alpha:example.org", "!middle:example.org"}));
  ASSERT_TRUE(test::eventually([&] { return homeserver.sends().size() >= 3; }, 60s)) << program_log(p.home);
}

// The homeserver stores the answer but its reply to the send is lost: the retry goes under
// the same transaction id, so the room gets the answer once.
TEST(SelfHostedEndToEnd, AMatrixAnswerWhoseSendAnswerWasLostIsPostedOnce) {
  test::MatrixPeer homeserver;
  Program p;
  ASSERT_TRUE(p.settings);
  Json draft{{"provider", "matrix"}, {"name", "Home Matrix"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"homeserver", homeserver.base_url()}}}, {"secrets", {{"access_token", homeserver.token()}}}};
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, "@ana:example.org");
  ASSERT_TRUE(test::eventually([&] { return shows_status(*p.settings, id, "Connected"); }, 30s)) << program_log(p.home);
  ASSERT_TRUE(test::eventually([&] { return homeserver.count("/_matrix/client/v3/sync") >= 2; }, 30s));

  const std::string room = "!dm:example.org";
  homeserver.lose_send_answer(1, 502);
  homeserver.push_text(room, "@ana:example.org", "Hi Quon");
  ASSERT_TRUE(test::eventually([&] { return homeserver.sends().size() >= 2; }, 60s)) << program_log(p.home);
  const auto sent = homeserver.sends();
  EXPECT_EQ(sent[1].txn, sent[0].txn);
  EXPECT_TRUE(sent[1].repeat);
  EXPECT_EQ(homeserver.texts_to(room), std::vector<std::string>{std::string(kReply)});
}

TEST(SelfHostedEndToEnd, AMattermostConnectionAnswersADirectMessageFromTheSocket) {
  const std::string ana = "anauserid000000000000000000";
  std::atomic<bool> owner_known{false};
  std::mutex mu;
  std::vector<std::string> posts;  // guarded by mu: the posts the server took
  int refused_posts = 0;           // guarded by mu
  test::GatewayOptions options;
  options.http_reply = [&](const test::RawRequest& r) -> std::pair<int, std::string> {
    if (r.target == "/api/v4/users/me" && r.header("authorization") == "Bearer mm-token")
      return {200, json{{"id", "botuserid"}, {"username", "quonbot"}}.dump()};
    if (r.target == "/api/v4/posts" && r.method == "POST") {
      std::lock_guard lock(mu);
      // The first post meets a proxy in trouble; the reply waits in the outbox for its retry.
      if (refused_posts++ == 0) return {502, R"({"message":"Bad Gateway"})"};
      posts.push_back(r.body);
      return {201, json{{"id", "newpost"}}.dump()};
    }
    return {404, "{}"};
  };
  // Until the owner is known the server closes each socket after the handshake; then it
  // pushes the owner's direct message.
  auto on_frame = [&](const std::string& frame) -> std::vector<std::string> {
    if (json::parse(frame, nullptr, false).value("action", "") != "authentication_challenge") return {};
    const std::string ok = json{{"seq_reply", 1}, {"status", "OK"}}.dump();
    if (!owner_known) return {ok, std::string(test::GatewayPeer::kClose)};
    const json post{{"user_id", ana}, {"channel_id", "dmchannel1"}, {"message", "Hi Quon"}, {"type", ""}};
    return {ok, json{{"event", "posted"}, {"data", {{"channel_type", "D"}, {"sender_name", "@ana"}, {"post", post.dump()}}}}.dump()};
  };
  test::GatewayPeer server({}, on_frame, options);
  Program p;
  ASSERT_TRUE(p.settings);
  // The address as people copy it from the API docs, with "/api/v4": the save takes it.
  const Json draft{{"provider", "mattermost"}, {"name", "Team chat"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", "http" + server.url("/api/v4/").substr(2)}}}, {"secrets", {{"token", "mm-token"}}}};
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, ana);
  owner_known = true;
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    for (const auto& body : posts)
      if (json::parse(body, nullptr, false).value("message", "") == kReply) return true;
    return false;
  }, 60s)) << program_log(p.home);
  std::lock_guard lock(mu);
  const json first = json::parse(posts.front());
  EXPECT_EQ(first["channel_id"], "dmchannel1");
  EXPECT_EQ(first["props"], json({{"disable_mentions", true}}));
  std::size_t answers = 0;
  for (const auto& body : posts) answers += json::parse(body, nullptr, false).value("message", "") == kReply ? 1 : 0;
  EXPECT_EQ(answers, 1u) << "the refused reply went once, on its retry";
  for (const auto& r : server.http_requests())
    EXPECT_TRUE(r.target.starts_with("/api/v4/") && !r.target.starts_with("/api/v4/api/v4")) << r.target;
}

// The pairing answer to a new sender meets one 401: it waits with the token's sentence as
// the status, the socket stays open, the owner's message is answered, and the waiting answer
// goes on its retry, taking the sentence off the status.
TEST(SelfHostedEndToEnd, AMattermostPostRefusedForItsTokenWaitsWhileTheSocketStaysOpen) {
  const std::string ana = "anauserid000000000000000000";
  const std::string stranger = "strangerid00000000000000000";
  std::mutex mu;
  std::vector<json> posts;  // guarded by mu: the posts the server took
  bool refused = false;     // guarded by mu
  test::GatewayOptions options;
  options.http_reply = [&](const test::RawRequest& r) -> std::pair<int, std::string> {
    if (r.target == "/api/v4/users/me") return {200, json{{"id", "botuserid"}, {"username", "quonbot"}}.dump()};
    if (r.target == "/api/v4/posts" && r.method == "POST") {
      std::lock_guard lock(mu);
      if (!std::exchange(refused, true))
        return {401, R"({"id":"api.context.session_expired.app_error","status_code":401})"};
      posts.push_back(json::parse(r.body, nullptr, false));
      return {201, json{{"id", "newpost"}}.dump()};
    }
    return {404, "{}"};
  };
  std::atomic<bool> owner_known{false};
  auto dm = [](const std::string& user, const std::string& channel, const std::string& text) {
    const json post{{"user_id", user}, {"channel_id", channel}, {"message", text}, {"type", ""}};
    return json{{"event", "posted"}, {"data", {{"channel_type", "D"}, {"post", post.dump()}}}}.dump();
  };
  // Until the owner is known each socket closes after the handshake; then the new sender's
  // message comes first, the owner's after it.
  std::atomic<int> sockets{0};
  std::atomic<int> socket_with_messages{0};
  auto on_frame = [&](const std::string& frame) -> std::vector<std::string> {
    if (json::parse(frame, nullptr, false).value("action", "") != "authentication_challenge") return {};
    const int socket = ++sockets;
    const std::string ok = json{{"seq_reply", 1}, {"status", "OK"}}.dump();
    if (!owner_known) return {ok, std::string(test::GatewayPeer::kClose)};
    socket_with_messages = socket;
    return {ok, dm(stranger, "dmstranger", "Who are you?"), dm(ana, "dmchannel1", "Hi Quon")};
  };
  test::GatewayPeer server({}, on_frame, options);
  Program p;
  ASSERT_TRUE(p.settings);
  const Json draft{{"provider", "mattermost"}, {"name", "Team chat"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", "http" + server.url("").substr(2)}}}, {"secrets", {{"token", "mm-token"}}}};
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, ana);
  owner_known = true;
  const auto posted_to = [&](const std::string& channel) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& post : posts)
      if (post.value("channel_id", "") == channel) out.push_back(post.value("message", ""));
    return out;
  };
  ASSERT_TRUE(test::eventually(
      [&] { return posted_to("dmchannel1").size() == 1 && posted_to("dmstranger").size() == 1; }, 60s))
      << program_log(p.home);
  EXPECT_EQ(posted_to("dmchannel1").front(), kReply);
  EXPECT_NE(posted_to("dmstranger").front().find("approve code"), std::string::npos) << posted_to("dmstranger").front();
  EXPECT_TRUE(test::eventually([&] { return shows_status(*p.settings, id, "Connected"); }, 30s))
      << listed(*p.settings, id).dump();
  EXPECT_EQ(sockets.load(), socket_with_messages.load()) << "the socket the 401 came on stayed open";
  const std::string log = program_log(p.home);
  EXPECT_EQ(log.find("Mattermost channel unavailable: Mattermost rejected this token."), std::string::npos) << log;
}

// A signal-cli daemon on loopback: its check, its JSON-RPC calls (recorded; a send of
// `refused_text` is answered with `refusal`, the daemon's user error), and an event stream
// that carries every message said so far, then ends.
struct SignalDaemon {
  const std::string refused_text;
  const std::string refusal;
  std::mutex mu;
  std::vector<OrderedJson> sends;  // guarded by mu
  std::vector<json> events;        // guarded by mu: what every stream carries
  test::FakeProvider peer;

  explicit SignalDaemon(std::string refused = "", std::string why = "")
      : refused_text(std::move(refused)), refusal(std::move(why)) {
    peer.set_handler([this](const test::RecordedRequest& r) {
      std::lock_guard lock(mu);
      if (r.path() == "/api/v1/check") return test::FakeProvider::json(200, "");
      if (r.path() == "/api/v1/rpc") {
        const OrderedJson call = OrderedJson::parse(r.body, nullptr, false);
        sends.push_back(call);
        if (!refused_text.empty() && call.value("method", "") == "send" &&
            call["params"].value("message", "") == refused_text)
          return test::FakeProvider::json(
              200, json{{"jsonrpc", "2.0"}, {"error", {{"code", -1}, {"message", refusal}}}, {"id", call["id"]}}.dump());
        return test::FakeProvider::json(200, R"({"jsonrpc":"2.0","result":{},"id":"1"})");
      }
      test::FakeReply stream = test::FakeProvider::json(200, "");
      stream.headers = {{"Content-Type", "text/event-stream"}};
      std::string blocks = ":\n\n";
      for (const auto& e : events) blocks += "event:receive\ndata:" + e.dump() + "\n\n";
      stream.pieces = {blocks};
      return stream;
    });
  }

  // From now on every stream carries this message too.
  void says(std::string number, std::string name, std::string text, std::int64_t stamp) {
    std::lock_guard lock(mu);
    events.push_back(json{{"envelope", {{"sourceNumber", number}, {"sourceName", name}, {"timestamp", stamp},
                                        {"dataMessage", {{"timestamp", stamp}, {"message", text}}}}}});
  }

  // How many sends carried a message `matches` takes.
  std::size_t sent(const std::function<bool(std::string_view)>& matches) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& s : sends)
      n += s.value("method", "") == "send" && matches(s["params"].value("message", "")) ? 1 : 0;
    return n;
  }
  std::size_t sent(std::string_view text) {
    return sent([text](std::string_view message) { return message == text; });
  }

  // Saves a Signal connection of "+15550001111" at this daemon; the save's answer.
  Json save(test::WsClient& settings) {
    const Json draft{{"provider", "signal"}, {"name", "Signal"}, {"companionId", "quon"}, {"enabled", true},
                     {"config", {{"account", "+15550001111"}, {"url", peer.base_url()}}}};
    return settings.call("channel_save", {{"draft", draft}});
  }
};

TEST(SelfHostedEndToEnd, ASignalConnectionAnswersTheOwnerFromTheDaemonsStream) {
  // Until the owner is known each stream ends at once; then it carries the owner's message.
  SignalDaemon daemon;
  Program p;
  ASSERT_TRUE(p.settings);
  const Json saved = daemon.save(*p.settings);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  test::allow_owner(p.home, saved["ok"]["id"].get<std::string>(), "+15552223333");
  daemon.says("+15552223333", "Ana", "Hi Quon", 1700000000001);
  ASSERT_TRUE(test::eventually([&] { return daemon.sent(kReply) > 0; }, 60s)) << program_log(p.home);
  std::lock_guard lock(daemon.mu);
  const auto& sends = daemon.sends;
  std::set<std::string> counts, randoms;
  for (const auto& s : sends) {
    // 16 random hex digits, then the process's count of calls from 1.
    const std::string id = s.value("id", "");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    randoms.insert(id.substr(0, 16));
    counts.insert(id.substr(16));
    if (s.value("method", "") != "send") continue;
    EXPECT_EQ(s["params"]["recipient"], OrderedJson::array({"+15552223333"}));
    EXPECT_EQ(s["params"]["account"], "+15550001111");
  }
  // A typing call cut off by the reply's end may have taken a number without reaching the daemon.
  EXPECT_TRUE(counts.contains("0000000000000001")) << fmt::format("{}", fmt::join(counts, " "));
  EXPECT_EQ(counts.size(), sends.size());
  EXPECT_LE(*counts.rbegin(), fmt::format("{:016x}", 2 * sends.size())) << fmt::format("{}", fmt::join(counts, " "));
  EXPECT_EQ(randoms.size(), sends.size());
}

// A message the gate cannot take (the store refuses the stranger's pairing) ends the stream's
// session with the store's sentence as the status, and nothing is sent for it; once the store
// takes pairings again, the message the daemon hands in again gets its pairing code.
TEST(SelfHostedEndToEnd, ASignalMessageWhoseGateFailedIsTakenAgainAfterTheBackOff) {
  // Every stream hands in the stranger's message and ends.
  SignalDaemon daemon;
  daemon.says("+15554445555", "Bo", "Hello there", 1700000000002);
  Program p;
  ASSERT_TRUE(p.settings);
  const auto store_sql = [&](const char* sql) {
    test::ScopedEnv appdata("APPDATA", p.home.data().string());
    auto db = channels::ChannelsStore().open();
    return db.ok() && db->exec(sql).ok();
  };
  ASSERT_TRUE(store_sql("CREATE TRIGGER refused BEFORE INSERT ON channel_pairings BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const Json saved = daemon.save(*p.settings);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  ASSERT_TRUE(test::eventually([&] { return listed(*p.settings, id).value("status", "").find("refused") != std::string::npos; }, 60s))
      << listed(*p.settings, id).dump() << program_log(p.home);
  {
    std::lock_guard lock(daemon.mu);
    for (const auto& s : daemon.sends) EXPECT_NE(s.value("method", ""), "send") << s.dump();
  }
  const std::string log = program_log(p.home);
  EXPECT_NE(log.find("Signal channel unavailable: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Signal channel turn failed"), std::string::npos) << log;

  ASSERT_TRUE(store_sql("DROP TRIGGER refused"));
  ASSERT_TRUE(test::eventually([&] {
    return daemon.sent([](std::string_view message) { return message.find("approve code") != std::string_view::npos; }) > 0;
  }, 60s)) << program_log(p.home);
}

// signal-cli refuses the first answer with its user error (a recipient that is not
// registered): the answer is dropped at once with one log line, not tried again, and the
// chat's next answer goes out.
TEST(SelfHostedEndToEnd, ASignalAnswerTheDaemonRefusesForGoodIsDroppedAndTheChatGoesOn) {
  constexpr std::string_view kRefused = "An answer signal-cli will not take.";
  const std::string refusal = "The user +15552223333 is not registered.";
  SignalDaemon daemon{std::string(kRefused), refusal};
  Program p;
  p.model.set_handler([&](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    const bool first = request.body.rfind("Still there?") == std::string::npos;
    return test::FakeProvider::chat_completion(std::string(first ? kRefused : kReply));
  });
  ASSERT_TRUE(p.settings);
  const Json saved = daemon.save(*p.settings);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, "+15552223333");
  daemon.says("+15552223333", "Ana", "Hi Quon", 1700000000001);
  ASSERT_TRUE(test::eventually([&] { return daemon.sent(kRefused) == 1; }, 60s)) << program_log(p.home);
  daemon.says("+15552223333", "Ana", "Still there?", 1700000000002);
  ASSERT_TRUE(test::eventually([&] { return daemon.sent(kReply) == 1; }, 60s)) << program_log(p.home);
  EXPECT_TRUE(test::eventually(
      [&] { return listed(*p.settings, id).value("status", "").find("waiting") == std::string::npos; }, 10s))
      << listed(*p.settings, id).dump();
  EXPECT_EQ(daemon.sent(kRefused), 1u) << "a refusal for good is not tried again";
  const std::string log = program_log(p.home);
  EXPECT_NE(log.find("Signal channel reply could not be delivered: signal-cli rejected send: " + refusal),
            std::string::npos)
      << log;
}

// A WAHA server: the session's state as the test sets it, its pairing code, sendText, and an
// event socket that hands each new connection the owner's message and then closes. With a
// prefix it sits behind a reverse proxy that passes on only what is under that path.
struct WahaServer {
  const std::string prefix;
  std::mutex mu;
  std::string status = "STOPPED";  // guarded by mu
  bool reject = false;             // guarded by mu
  std::vector<std::string> sent;   // guarded by mu
  std::vector<std::string> calls;  // guarded by mu
  std::unique_ptr<test::GatewayPeer> peer;

  explicit WahaServer(std::string under = "") : prefix(std::move(under)) {
    test::GatewayOptions options;
    options.http_reply = [this](const test::RawRequest& r) -> std::pair<int, std::string> {
      std::lock_guard lock(mu);
      calls.push_back(r.method + " " + r.target);
      if (!r.target.starts_with(prefix + "/")) return {404, "{}"};
      const std::string target = r.target.substr(prefix.size());
      if (reject || r.header("x-api-key") != "waha-key") return {401, R"({"message":"Unauthorized"})"};
      if (target == "/api/sessions/default")
        return {200, json{{"name", "default"}, {"status", status}, {"me", {{"pushName", "Ana's phone"}}}}.dump()};
      if (target == "/api/sessions/default/start") {
        status = "SCAN_QR_CODE";
        return {201, "{}"};
      }
      if (target == "/api/default/auth/qr?format=raw") return {200, R"({"value":"2@pairing-code-for-quonvelli"})"};
      if (target == "/api/sendText") {
        sent.push_back(r.body);
        return {201, "{}"};
      }
      return {404, "{}"};
    };
    options.upgrade_at = [this](const test::RawRequest& r) { return r.target.starts_with(prefix + "/ws?session=default&"); };
    const json message{{"event", "message"}, {"session", "default"},
                       {"payload", {{"id", "false_15551234567@c.us_AAA"}, {"from", "15551234567@c.us"},
                                    {"body", "Hi Quon"}, {"fromMe", false}, {"_data", {{"notifyName", "Ana"}}}}}};
    peer = std::make_unique<test::GatewayPeer>(std::vector<std::string>{message.dump(), std::string(test::GatewayPeer::kClose)},
                                               [](const std::string&) { return std::vector<std::string>{}; }, options);
  }
  std::string base() const { return "http" + peer->url(prefix).substr(2); }
  void set(std::string s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& body : sent) out.push_back(json::parse(body, nullptr, false).value("text", ""));
    return out;
  }
};

TEST(SelfHostedEndToEnd, WhatsAppPairsByQrCodeAnswersOnceAndStopsWhenWahaRefusesTheKey) {
  WahaServer waha;
  Program p;
  ASSERT_TRUE(p.settings);
  const Json draft{{"provider", "whatsapp"}, {"name", "WhatsApp"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", waha.base()}}}, {"secrets", {{"api_key", "waha-key"}}}};
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, "15551234567@c.us");

  // The stopped session is started; its pairing code becomes the connection's display.
  Json shown;
  ASSERT_TRUE(test::eventually([&] {
    shown = listed(*p.settings, id);
    return shown.value("qrSvg", Json()).is_string() && test::channel_status_is(shown, "Scan the QR code to link WhatsApp");
  }, 30s)) << shown.dump() << program_log(p.home);
  EXPECT_NE(shown["qrSvg"].get<std::string>().find("<svg"), std::string::npos);
  EXPECT_EQ(shown["note"], "On your phone, open WhatsApp \u2192 Linked devices \u2192 Link a device, and scan this code.");

  // Linked: the code goes, and the owner's message is answered once, however often the
  // socket hands it out again.
  waha.set("WORKING");
  ASSERT_TRUE(test::eventually([&] { return !waha.texts().empty(); }, 60s)) << program_log(p.home);
  EXPECT_EQ(waha.texts().front(), kReply);
  EXPECT_TRUE(listed(*p.settings, id)["qrSvg"].is_null());
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(waha.mu);
    return std::count(waha.calls.begin(), waha.calls.end(), "GET /api/sessions/default") >= 4;
  }, 30s));
  EXPECT_EQ(waha.texts().size(), 1u);

  // Unlinked again, then the key is refused: the runner stops and the code goes with it.
  waha.set("SCAN_QR_CODE");
  ASSERT_TRUE(test::eventually([&] { return listed(*p.settings, id).value("qrSvg", Json()).is_string(); }, 60s));
  {
    std::lock_guard lock(waha.mu);
    waha.reject = true;
  }
  ASSERT_TRUE(test::eventually([&] { return shows_status(*p.settings, id, "WAHA rejected the API key."); }, 30s))
      << listed(*p.settings, id).dump();
  EXPECT_TRUE(listed(*p.settings, id)["qrSvg"].is_null());
  EXPECT_NE(program_log(p.home).find("WhatsApp channel unavailable: WAHA rejected the API key."), std::string::npos);
}

TEST(SelfHostedEndToEnd, AWahaServerUnderAProxyPathIsCheckedAndAnsweredThroughThatPath) {
  WahaServer waha("/tools/waha");
  waha.set("STARTING");
  Program p;
  ASSERT_TRUE(p.settings);
  const Json draft{{"provider", "whatsapp"}, {"name", "WhatsApp"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", waha.base() + "/"}}}, {"secrets", {{"api_key", "waha-key"}}}};
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, "15551234567@c.us");
  waha.set("WORKING");

  ASSERT_TRUE(test::eventually([&] { return !waha.texts().empty(); }, 60s)) << program_log(p.home);
  EXPECT_EQ(waha.texts().front(), kReply);
  // The message came over the event socket, which WAHA only has under the path as well.
  std::lock_guard lock(waha.mu);
  EXPECT_NE(std::find(waha.calls.begin(), waha.calls.end(), "GET /tools/waha/api/sessions/default"), waha.calls.end());
  EXPECT_NE(std::find(waha.calls.begin(), waha.calls.end(), "POST /tools/waha/api/sendText"), waha.calls.end());
  for (const auto& call : waha.calls) EXPECT_NE(call.find(" /tools/waha/api/"), std::string::npos) << call;
}

}  // namespace
}  // namespace qv
