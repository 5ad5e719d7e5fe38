// Weixin, LINE and Zalo through the real quonvelli binary, each saved from Settings over the
// IPC against its loopback platform: the Weixin account linked by the QR code the connection
// shows and answered by long polling, a signed LINE webhook answered with its reply token,
// a Zalo bot polled and a personal Zalo account followed through a fake zca, whose reply zca
// could not send goes only when zca hands its message in again. A person the owner never
// approved is asked for approval on the platform itself; once approved, the companion answers.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/base64.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/ilink_peer.h"
#include "tests/support/line_api_peer.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/zalo_bot_peer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The fixture's default model answer, compared character for character with what each platform
// receives; a test that needs other answers installs its own handler on the peer.
constexpr std::string_view kReply = "Ni hao from Quon.";

// A draft carries no id, so saving it makes a new connection. To save over an existing one, as the
// restart test does, the caller adds "id" itself.
Json draft(std::string provider, Json config, Json secrets = Json::object()) {
  return Json{{"provider", std::move(provider)}, {"name", "Asia"},        {"companionId", "quon"},
              {"enabled", true},                 {"config", std::move(config)}, {"secrets", std::move(secrets)}};
}

// The listed connection, or null.
Json listed(test::WsClient& settings, const std::string& id) {
  // A failed call has no "ok" member, so the loop runs over an empty array and the result is null,
  // which lets a polling caller simply ask again. value() returns a copy, so the loop does not
  // depend on the call's temporary answer.
  for (const auto& c : settings.call("channel_list").value("ok", Json::array()))
    if (c.value("id", "") == id) return c;
  return nullptr;
}

// The approval code a pairing text names.
std::string code_in(const std::string& text) {
  // The code is exactly eight capitals or digits after "approve code ". Text without one, such as
  // a model answer, gives an empty string, which approve() turns into false without calling the
  // program.
  std::smatch m;
  return std::regex_search(text, m, std::regex("approve code ([A-Z0-9]{8})")) ? m[1].str() : std::string();
}

// Gives each test a fake model host and a home whose companion points at it. The program is
// started in the test body, once its environment and files are ready, so it is destroyed there
// before these members are.
class AsianPollsEndToEnd : public ::testing::Test {
 protected:
  AsianPollsEndToEnd() {
    peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion(std::string(kReply)); });
    EXPECT_TRUE(test::seed_loopback_companion(home, peer.base_url()));
  }
  // The key is stored over the same connection the test goes on using. When connecting fails, the
  // check short-circuits and null is returned, so callers assert on the pointer before using it.
  std::unique_ptr<test::WsClient> open(test::RunningProgram& program) {
    auto settings = program.connect("settings");
    EXPECT_TRUE(settings && test::store_gateway_key(*settings));
    return settings;
  }
  // Returns the connection's id, or an empty string once the failure is recorded. EXPECT is used
  // because gtest's fatal assertions work only in functions returning void; callers stop the test
  // by asserting on the id.
  std::string save(test::WsClient& settings, const Json& d) {
    const Json saved = settings.call("channel_save", {{"draft", d}});
    EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    return saved.contains("ok") ? saved["ok"]["id"].get<std::string>() : std::string();
  }
  bool approve(test::WsClient& settings, const std::string& code) {
    return !code.empty() && settings.call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok");
  }

  test::FakeProvider peer;
  test::ProgramHome home;
};

TEST_F(AsianPollsEndToEnd, AWeixinAccountIsLinkedByItsQrCodeAndAnswered) {
  test::IlinkPeer ilink;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = open(program);
  ASSERT_TRUE(settings);
  // No secret is saved with this draft: the token comes from the confirmed QR login further down.
  const std::string id = save(*settings, draft("weixin", {{"base_url", ilink.base()}}));
  ASSERT_FALSE(id.empty());
  Json shown;
  // The save returns before the code is there, so the list is asked until the connection carries
  // an SVG. The object check comes first because listed() may still return null.
  ASSERT_TRUE(test::eventually([&] {
    shown = listed(*settings, id);
    return shown.is_object() && shown["qrSvg"].is_string();
  }, 30s)) << shown.dump();
  EXPECT_EQ(shown["note"], "Scan with WeChat to link this account.");
  EXPECT_TRUE(test::channel_status_is(shown, "Waiting for the QR code scan")) << shown.dump();

  // The confirmation hands over the token that the account polls and replies with from here on;
  // the updates below are queued for that same token.
  ilink.push_status({{"status", "confirmed"}, {"bot_token", "tok-e2e"}, {"ilink_bot_id", "bot@im.bot"}});
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(*settings, id), "Connected"); }, 30s))
      << listed(*settings, id).dump();
  EXPECT_TRUE(listed(*settings, id)["qrSvg"].is_null());

  // Whole seconds plus a margin of five. A new link ignores messages older than the moment it was
  // made, in milliseconds: linked at 10.700 s, a message stamped from the truncated clock would
  // read 10000 and be dropped, while with the margin it reads 15000.
  const auto now_ms = [] { return static_cast<std::uint64_t>(std::time(nullptr)) * 1000 + 5000; };
  // Builds one successful poll answer holding a single text message. The cursor follows the
  // message id, and the context token is a parameter so that the test can tell which message a
  // reply belongs to.
  const auto message = [&](std::string msg_id, std::string text, std::string context) {
    return Json{{"ret", 0},
                {"msgs", Json::array({{{"message_id", msg_id}, {"from_user_id", "wxid_ana"}, {"create_time_ms", now_ms()},
                                       {"context_token", context},
                                       {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}}})},
                {"get_updates_buf", "cursor-" + msg_id}};
  };
  // The sender is not approved yet, so the first text back is the pairing text and not the model's
  // answer.
  ilink.push_updates("tok-e2e", message("1", "Hello Quon", "ctx-1"));
  ASSERT_TRUE(test::eventually([&] { return !ilink.texts().empty(); }, 30s));
  const std::string code = code_in(ilink.texts().at(0));
  ASSERT_TRUE(approve(*settings, code)) << ilink.texts().at(0);

  // A new message id and a new context token: approval alone does not produce the answer this test
  // waits for. Two texts are expected, the pairing text and then the reply.
  ilink.push_updates("tok-e2e", message("2", "Now hello", "ctx-2"));
  ASSERT_TRUE(test::eventually([&] { return ilink.texts().size() >= 2; }, 60s));
  EXPECT_EQ(ilink.texts().back(), kReply);
  // The reply has to go out with the linked account's token and the context of the message it
  // answers, the second one, not the context remembered from the pairing.
  const auto last = ilink.sent().back();
  EXPECT_EQ(last.token, "tok-e2e");
  EXPECT_EQ(last.body["msg"]["to_user_id"], "wxid_ana");
  EXPECT_EQ(last.body["msg"]["context_token"], "ctx-2");
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(AsianPollsEndToEnd, ASignedLineWebhookIsAnsweredWithItsReplyToken) {
  test::LineApiPeer line;
  // The port is chosen before the start because the web chat settings are written into the home,
  // and the webhook is later delivered to that same port.
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_web_chat(home, "cccccccccccccccccccccccccccccccc", "00112233445566778899aabbccddeeff", port));
  // The variable sends the program's LINE API calls to the loopback peer, which therefore has to
  // exist first and outlive the program.
  test::RunningProgram program(home, {"QUONVELLI_LINE_URL=" + line.base()});
  ASSERT_TRUE(program.started());
  auto settings = open(program);
  ASSERT_TRUE(settings);
  const std::string id = save(*settings, draft("line", {{"public_url", "https://tunnel.example"}},
                                               {{"channel_secret", "line-secret"}, {"access_token", "line-token"}}));
  ASSERT_FALSE(id.empty());
  const std::string shown = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_TRUE(shown.starts_with("https://tunnel.example/hooks/")) << shown;
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(*settings, id), "Listening"); }, 30s))
      << listed(*settings, id).dump();
  // By the time the status says "Listening", the program has registered its webhook address with
  // LINE, and it has to be the very address shown to the owner.
  ASSERT_FALSE(line.calls("/channel/webhook/endpoint").empty());
  EXPECT_EQ(line.calls("/channel/webhook/endpoint")[0].body["endpoint"], shown);

  // The public host does not exist, so only the path is kept and put behind the loopback port. The
  // public prefix is 22 characters, 8 for the scheme and 14 for the host, so the rest starts at
  // "/hooks/".
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + shown.substr(22);
  AsyncRuntime runtime{1, 1};
  http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
  // Delivers one signed text event as LINE would and returns the HTTP status, or 0 when no answer
  // came. The event id also makes the reply token and message id, so "e2" can be recognised later
  // as "rt-e2".
  auto deliver = [&](std::string event_id, std::string text, std::string secret = "line-secret") {
    const Json event{{"type", "message"}, {"mode", "active"}, {"webhookEventId", event_id}, {"replyToken", "rt-" + event_id},
                     {"timestamp", static_cast<std::uint64_t>(std::time(nullptr)) * 1000},
                     {"source", {{"type", "user"}, {"userId", "Uana"}}},
                     {"message", {{"type", "text"}, {"id", "m" + event_id}, {"text", text}}}};
    // The signature covers these exact bytes, so the body is serialised once and the same string
    // is both signed and sent.
    const std::string body = Json{{"destination", "Ubot"}, {"events", Json::array({event})}}.dump();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // HMAC writes the digest's real length into size, 32 bytes for SHA-256, and only that part of
    // the larger buffer is encoded for the header.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), digest, &size);
    http::HttpRequest request{.method = "POST", .url = endpoint};
    request.headers = {{"X-Line-Signature", base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size))}};
    request.body = body;
    request.total_timeout = 30s;
    // get() blocks this thread until the coroutine has finished on the runtime, so the helper must
    // be called from the test thread and not from the runtime's own executor.
    auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    return answer.ok() ? answer->status : 0;
  };
  // This delivery is well formed except for the key it is signed with, so the 401 comes from the
  // signature check.
  EXPECT_EQ(deliver("forged", "Hello", "not the secret"), 401);
  EXPECT_EQ(deliver("e1", "Hello Quon"), 200);
  ASSERT_TRUE(test::eventually([&] { return !line.texts().empty(); }, 30s));
  ASSERT_TRUE(approve(*settings, code_in(line.texts().at(0)))) << line.texts().at(0);
  // The 200 only acknowledges the event. The answer reaches LINE in a separate API call, which is
  // why the texts are waited for afterwards.
  EXPECT_EQ(deliver("e2", "Now hello"), 200);
  ASSERT_TRUE(test::eventually([&] { return line.texts().size() >= 2; }, 60s));
  EXPECT_EQ(line.texts().back(), kReply);
  // The last reply call must spend the token of the event it answers, since "rt-e1" belonged to
  // the pairing text.
  const auto replies = line.calls("/message/reply");
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().body["replyToken"], "rt-e2");
  EXPECT_EQ(replies.back().authorization, "Bearer line-token");
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

// A long reply whose push of its last piece LINE refused keeps only that piece: the next
// start pushes it alone, and the pieces the reply token carried are not sent again.
TEST_F(AsianPollsEndToEnd, ALineReplyWhosePushFailedSendsOnlyItsRestAtTheNextStart) {
  // The head is what one reply token carries, five messages of 5,000 characters, so the remaining
  // 1,000 have to be pushed. The two letters show later which part was sent and how often.
  const std::string head(25'000, 'A'), tail(1'000, 'B');
  // The handler refers to locals of this test. That holds because the program, the one asking the
  // model, is stopped or destroyed before they go.
  peer.set_handler([&](const test::RecordedRequest&) { return test::FakeProvider::chat_completion(head + tail); });
  test::LineApiPeer line;
  line.script("POST /message/push", 500, {{"message", "down"}});
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_web_chat(home, "cccccccccccccccccccccccccccccccc", "00112233445566778899aabbccddeeff", port));
  // Held by pointer so that the same home can be run twice within one test.
  auto program = std::make_unique<test::RunningProgram>(home, std::vector<std::string>{"QUONVELLI_LINE_URL=" + line.base()});
  ASSERT_TRUE(program->started());
  auto settings = open(*program);
  ASSERT_TRUE(settings);
  const std::string id = save(*settings, draft("line", {{"public_url", "https://tunnel.example"}},
                                               {{"channel_secret", "line-secret"}, {"access_token", "line-token"}}));
  ASSERT_FALSE(id.empty());
  const std::string shown = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(*settings, id), "Listening"); }, 30s));
  // Approving the sender beforehand makes the first message run a model turn. A pairing text would
  // otherwise answer it and take its reply token.
  test::allow_owner(home, id, "Uana");

  const Json event{{"type", "message"}, {"mode", "active"}, {"webhookEventId", "e1"}, {"replyToken", "rt-e1"},
                   {"timestamp", static_cast<std::uint64_t>(std::time(nullptr)) * 1000},
                   {"source", {{"type", "user"}, {"userId", "Uana"}}},
                   {"message", {{"type", "text"}, {"id", "m1"}, {"text", "Tell me everything"}}}};
  const std::string body = Json{{"destination", "Ubot"}, {"events", Json::array({event})}}.dump();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const std::string secret = "line-secret";
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), digest, &size);
  AsyncRuntime runtime{1, 1};
  http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
  http::HttpRequest request{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + shown.substr(22)};
  request.headers = {{"X-Line-Signature", base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size))}};
  request.body = body;
  request.total_timeout = 30s;
  auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
  ASSERT_TRUE(answer.ok() && answer->status == 200);
  // LINE's own error text becomes the connection's status once the push has failed; after that,
  // the single push call shows that it was not repeated so far in this run.
  ASSERT_TRUE(test::eventually([&] {
    return test::channel_status_is(listed(*settings, id), "LINE answered HTTP 500: down");
  }, 60s)) << listed(*settings, id).dump();
  ASSERT_EQ(line.calls("/message/push").size(), 1u);
  runtime.shutdown(5s);
  // The IPC client belongs to the run that is about to stop; the second run gets its own.
  settings.reset();
  EXPECT_EQ(program->stop(), 0);

  // The new program is constructed before the assignment destroys the old one. Without the stop()
  // above, two programs would run on the same home for a while.
  program = std::make_unique<test::RunningProgram>(home, std::vector<std::string>{"QUONVELLI_LINE_URL=" + line.base()});
  ASSERT_TRUE(program->started());
  // The program keeps secrets in memory only here: the next start is given them again.
  settings = open(*program);
  ASSERT_TRUE(settings);
  Json again = draft("line", {{"public_url", "https://tunnel.example"}},
                     {{"channel_secret", "line-secret"}, {"access_token", "line-token"}});
  // With its id the draft updates the stored connection. A new connection would not be the one
  // that owns the unsent rest.
  again["id"] = id;
  ASSERT_EQ(save(*settings, again), id);
  // gtest evaluates a streamed message only when the assertion fails, so the log is read just in
  // that case.
  ASSERT_TRUE(test::eventually([&] { return line.calls("/message/push").size() == 2; }, 60s)) << [&] {
    std::ifstream in(home.log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  const auto pushed = line.calls("/message/push")[1].body["messages"];
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["text"], tail);
  // Texts from both runs are joined. Exactly 25,000 letters A means the head arrived once; sending
  // it again at the second start would have raised the count.
  std::string all;
  for (const auto& text : line.texts()) all += text;
  EXPECT_EQ(std::count(all.begin(), all.end(), 'A'), 25'000);
  EXPECT_EQ(program->stop(), 0);
}

TEST_F(AsianPollsEndToEnd, AZaloBotAndAPersonalAccountAnswerTheirChats) {
  test::ZaloBotPeer zalo;
  test::TempDir bin;
  // zca, logged in, whose listener hands over one message and then waits.
  const std::string zca = (bin.path() / "zca").string();
  const std::string sent_log = (bin.path() / "sent.log").string();
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before it is made executable and run. A sent text is the fourth argument of "msg". "exec"
  // replaces the shell with sleep, so ending the listener leaves no child behind.
  std::ofstream(zca) << "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "  auth) exit 0 ;;\n"
                        "  me) echo '{\"data\":{\"uid\":1}}' ;;\n"
                        "  listen) echo '{\"threadId\":\"t-bo\",\"content\":\"Hello Quon\",\"msgId\":\"p1\","
                        "\"metadata\":{\"isGroup\":false,\"fromId\":\"u-bo\",\"senderName\":\"Bo\"}}'; exec sleep 60 ;;\n"
                        "  msg) printf '%s\\n' \"$4\" >> '" << sent_log << "' ;;\n"
                        "esac\n"
                        "exit 0\n";
  ::chmod(zca.c_str(), 0700);
  test::RunningProgram program(home, {"QUONVELLI_ZALO_URL=" + zalo.base()});
  ASSERT_TRUE(program.started());
  auto settings = open(program);
  ASSERT_TRUE(settings);

  // Queued before the connection exists; the peer holds the update until the bot's first poll.
  zalo.push_update({{"event_name", "message.text.received"},
                    {"message", {{"message_id", "z1"}, {"from", {{"id", "u-ana"}, {"display_name", "Ana"}}},
                                 {"chat", {{"id", "u-ana"}, {"chat_type", "PRIVATE"}}}, {"text", "Hello Quon"}}}});
  const std::string bot = save(*settings, draft("zalo", Json::object(), {{"token", "123456789:abc-xyz"}}));
  ASSERT_FALSE(bot.empty());
  ASSERT_TRUE(test::eventually([&] { return !zalo.texts().empty(); }, 30s)) << listed(*settings, bot).dump();
  EXPECT_FALSE(code_in(zalo.texts().at(0)).empty()) << zalo.texts().at(0);
  EXPECT_EQ(zalo.calls("sendMessage").at(0).body["chat_id"], "u-ana");
  EXPECT_EQ(zalo.calls("getMe").at(0).token, "123456789:abc-xyz") << "the save checked the token first";
  ASSERT_TRUE(approve(*settings, code_in(zalo.texts().at(0))));
  zalo.push_update({{"event_name", "message.text.received"},
                    {"message", {{"message_id", "z2"}, {"from", {{"id", "u-ana"}, {"display_name", "Ana"}}},
                                 {"chat", {{"id", "u-ana"}, {"chat_type", "PRIVATE"}}}, {"text", "Now hello"}}}});
  ASSERT_TRUE(test::eventually([&] { return zalo.texts().size() >= 2; }, 60s));
  EXPECT_EQ(zalo.texts().back(), kReply);

  // There is no token to save: the account is whatever zca is logged in as, and the fake says yes
  // to "auth".
  const std::string personal = save(*settings, draft("zalo-personal", {{"command", zca}}));
  ASSERT_FALSE(personal.empty());
  std::string pairing;
  // The log does not exist until the first "msg" call, and a missing file leaves the string empty,
  // so the wait goes on. Only the first line is read, so the code has to stand on it.
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(sent_log);
    std::getline(in, pairing);
    return !pairing.empty();
  }, 30s)) << listed(*settings, personal).dump();
  EXPECT_FALSE(code_in(pairing).empty()) << pairing;
  EXPECT_TRUE(test::channel_status_is(listed(*settings, personal), "Connected")) << listed(*settings, personal).dump();
  EXPECT_EQ(program.stop(), 0);
}


// A personal account's reply that zca cannot send ends the listener with the failure as the
// status, and the listener starts again after the back-off. The stored reply is not sent at
// that start: it goes, without a second turn, only when zca hands the same message in again.
TEST_F(AsianPollsEndToEnd, APersonalAccountsUnsentReplyGoesOnlyWithItsMessageAgain) {
  // Only requests that offer tools count as companion turns here; others get a placeholder answer
  // and are left out of turns(). The two answers differ so that the files below show which message
  // a sent text belongs to.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    if (request.body.find("second question") != std::string::npos)
      return test::FakeProvider::chat_completion("Answer two.");
    return test::FakeProvider::chat_completion("Answer one.");
  });
  test::TempDir bin;
  const std::filesystem::path dir = bin.path();
  const std::string zca = (dir / "zca").string();
  // Each listener writes its pid, waits for the test's "go" (and takes it), hands in the lines
  // of "lines" and waits; "msg send" fails while "fail" exists.
  std::ofstream(zca) << "#!/bin/sh\n"
                        "cd '" << dir.string() << "'\n"
                        "case \"$1\" in\n"
                        "  auth) exit 0 ;;\n"
                        "  me) echo '{\"data\":{\"uid\":1}}' ;;\n"
                        "  listen) echo $$ >> listens; while [ ! -e go ]; do sleep 0.05; done; rm go; cat lines\n"
                        "          exec sleep 60 ;;\n"
                        "  msg) printf '%s\\n' \"$4\" >> tried; if [ -e fail ]; then echo 'Zalo said no' >&2; exit 1; fi\n"
                        "       printf '%s\\n' \"$4\" >> sent ;;\n"
                        "esac\n"
                        "exit 0\n";
  ::chmod(zca.c_str(), 0700);
  // The message is written before "go", because a waiting listener prints "lines" as soon as "go"
  // appears. Each stream closes with its statement, so the listener never finds half a message. As
  // the listener removes "go", one call feeds one listener.
  const auto hand_in = [&](std::string id, std::string text) {
    std::ofstream(dir / "lines") << Json{{"threadId", "t-bo"}, {"content", std::move(text)}, {"msgId", std::move(id)},
                                         {"metadata", {{"isGroup", false}, {"fromId", "u-bo"}, {"senderName", "Bo"}}}}
                                        .dump()
                                 << "\n";
    std::ofstream(dir / "go") << "";
  };
  // A file the script has not written yet reads as no lines, so callers can wait on its size.
  // "tried" counts attempts and "sent" only those that succeeded.
  const auto lines_of = [&](std::string_view name) {
    std::vector<std::string> out;
    std::ifstream in(dir / name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto turns = [&] {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.body.find("\"tools\"") != std::string::npos;
    return n;
  };
  // Set before the start, so that the first reply already fails.
  std::ofstream(dir / "fail") << "";
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = open(program);
  ASSERT_TRUE(settings);
  const std::string id = save(*settings, draft("zalo-personal", {{"command", zca}}));
  ASSERT_FALSE(id.empty());
  // The listener may be running by now but hands in nothing before "go", so the sender is approved
  // in time and gets the model's answer instead of a pairing text.
  test::allow_owner(home, id, "u-bo", "Bo");
  hand_in("p1", "Hi Quon");

  // Started again after the back-off, the listener hands the message in again: its stored
  // reply is tried without a second turn.
  ASSERT_TRUE(test::eventually([&] { return lines_of("listens").size() == 2; }, 60s)) << lines_of("tried").size();
  // Handed in only once the second listener has reported itself; done earlier, two hand-ins could
  // fall together into a single "go".
  hand_in("p1", "Hi Quon");
  ASSERT_TRUE(test::eventually([&] { return lines_of("tried").size() == 2; }, 60s));
  // The last part is what the script writes to its error output, so the owner sees zca's own
  // reason.
  const std::string failure = "zca could not send the reply: Zalo said no";
  EXPECT_TRUE(test::eventually([&] { return test::channel_status_is(listed(*settings, id), failure); }, 30s))
      << listed(*settings, id).dump();
  // Two attempts with the same text but a single turn: the second one sent the stored reply.
  EXPECT_EQ(lines_of("tried"), (std::vector<std::string>{"Answer one.", "Answer one."}));
  EXPECT_EQ(turns(), 1u);
  std::ifstream in(home.log());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Zalo personal channel unavailable: " + failure), std::string::npos) << log;

  // The next listener brings only a new message: it is answered, the stored reply stays.
  ASSERT_TRUE(test::eventually([&] { return lines_of("listens").size() == 3; }, 60s));
  // The third listener is still waiting for "go", so sending works again before anything is handed
  // to it. In the other order, the new answer could still meet the failure.
  std::filesystem::remove(dir / "fail");
  hand_in("p2", "second question");
  ASSERT_TRUE(test::eventually([&] { return !lines_of("sent").empty(); }, 60s)) << lines_of("tried").size();
  // Sending works now, and yet the first answer is absent: a working zca alone does not release
  // the stored reply.
  EXPECT_EQ(lines_of("sent"), (std::vector<std::string>{"Answer two."}));
  EXPECT_TRUE(test::channel_status_is(listed(*settings, id), "Connected")) << listed(*settings, id).dump();

  // That listener ends; the one after it hands the first message in again, and its stored
  // reply goes.
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(lines_of("listens").back())), SIGTERM), 0);
  // The script recorded its pid before "exec", which keeps the pid, so the signal hit the running
  // sleep itself and the program saw its listener end.
  ASSERT_TRUE(test::eventually([&] { return lines_of("listens").size() == 4; }, 60s));
  hand_in("p1", "Hi Quon");
  ASSERT_TRUE(test::eventually([&] { return lines_of("sent").size() == 2; }, 60s)) << lines_of("tried").size();
  EXPECT_EQ(lines_of("sent").back(), "Answer one.");
  // One turn for each of the two messages; handing the first one in three times added none.
  EXPECT_EQ(turns(), 2u);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
