// The web chat through the real quonvelli binary: a connection in its store starts at
// launch, listens on the inbound port and is listed as listening with its address; its page
// is served, and /send and /poll answer a visitor.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include "app/async/runtime.h"
#include "app/channels/common/digest.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/store.h"
#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "app/settings/settings.h"
#include "tests/support/channel_peers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/imap_peer.h"
#include "tests/support/irc_peer.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/ws_client.h"
#include "tests/support/web_chat_home.h"

namespace qv {
namespace {
using namespace qv::channels::nostr;

using namespace std::chrono_literals;

// The seeded connection's id. It turns up again in the endpoint's path after /hooks/ and as the id
// in channel_list, so the tests use it both to wait for the connection and to check its address.
constexpr std::string_view kConn = "cccccccccccccccccccccccccccccccc";
// seed registers this visitor with the web chat, and the requests send it as "visitor". The
// Studio's thread list carries the same value as chatKey, which is how thread_of finds the chat.
constexpr std::string_view kVisitor = "00112233445566778899aabbccddeeff";

// The built-in companion answers through the custom gateway at the loopback peer.
void seed(const test::ProgramHome& home, const test::FakeProvider& peer, int port) {
  // Both steps write into the home before any RunningProgram is built on it, because the
  // connection has to be in the store when the program launches. ASSERT_TRUE returns without a
  // value, so this helper has to stay void.
  ASSERT_TRUE(test::seed_loopback_companion(home, peer.base_url()));
  ASSERT_TRUE(test::seed_web_chat(home, kConn, kVisitor, port));
}

TEST(WebChannelsEndToEnd, TheChatPageListensAndAnswersItsVisitors) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello, visitor."); });
  test::ProgramHome home;
  // The port is picked before launch because it is written into the seeded connection, and the
  // endpoint the program reports is later compared with it.
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // The gateway key goes in through the settings window of the running program, before the first
  // message that needs a model. The slash-command test has no such step, since it expects no
  // request to reach the peer.
  ASSERT_TRUE(test::store_gateway_key(*settings));

  const std::string endpoint = test::wait_for_channel_endpoint(*settings, kConn);
  // An empty endpoint means the connection was not seen listening. The test has to end here, since
  // every URL below is built by appending a path to this string.
  ASSERT_FALSE(endpoint.empty());
  EXPECT_TRUE(endpoint.starts_with(fmt::format("http://127.0.0.1:{}/hooks/{}/", port, kConn))) << endpoint;

  // The runtime is declared outside the block and the client inside it, so the client is destroyed
  // before runtime.shutdown is called. Keep that nesting, because the client works on the
  // runtime's executor.
  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    // Runs one request to its end: the coroutine is spawned on the runtime's executor and get()
    // blocks the test's thread until the answer or an error is there. It must be called from
    // outside the runtime, which would otherwise be waiting for itself. The timeout is set here so
    // that page, /send and /poll requests share it.
    auto send = [&](http::HttpRequest request) {
      request.total_timeout = 60s;
      return asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    };
    auto page = send(http::HttpRequest{.method = "GET", .url = endpoint + "/"});
    // The streamed message is evaluated only when the assertion fails, so error() is not read from
    // a successful result. The assertion also has to come before page-> is used below.
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->status, 200);
    // The title is the companion's name, Quon, and not the connection's name, which is Site.
    EXPECT_NE(page->body.find("<title>Quon</title>"), std::string::npos);

    auto post = [&](std::string path, std::string body) {
      http::HttpRequest request{.method = "POST", .url = endpoint + path};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = std::move(body);
      return send(std::move(request));
    };
    // A visitor value of the wrong form is turned away with 400 before any turn, which the count
    // of one model request at the end confirms.
    auto refused = post("/send", R"({"visitor":"not-a-visitor","text":"Hi"})");
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, R"({"error":"Reload the page and try again."})");
    // A poll with nothing waiting is a success with an empty array, not an error. Answers to /send
    // come back in that request's own response, while /poll brings what others put into the chat,
    // such as the owner's words or an approval card.
    auto polled = post("/poll", OrderedJson({{"visitor", kVisitor}}).dump());
    ASSERT_TRUE(polled.ok()) << polled.error().message;
    EXPECT_EQ(polled->status, 200);
    EXPECT_EQ(polled->body, R"({"messages":[]})");

    // An allowed visitor's message runs a companion turn, answered inside the request.
    auto sent = post("/send", OrderedJson({{"visitor", kVisitor}, {"text", "Hi"}}).dump());
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(sent->body, R"({"reply":"Hello, visitor."})");
    // Exactly one model request: the page, the refused message and the poll must not have started
    // a turn of their own.
    EXPECT_EQ(peer.requests().size(), 1u);
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A visitor's slash commands through the real program's web chat page: answered in the
// chat without a companion turn, refused where the guard gives guests no commands, and
// the pause kept from guests even when it does.
TEST(WebChannelsEndToEnd, AVisitorsSlashCommandsAreAnsweredInTheChat) {
  test::FakeProvider peer;
  // This reply is a marker. If a slash command were passed on to the companion, the visitor would
  // read "A turn ran." where the expectations below want the command's own text.
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("A turn ran."); });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);

  const std::string endpoint = test::wait_for_channel_endpoint(*settings, kConn);
  ASSERT_FALSE(endpoint.empty());

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    // Sends one message as the visitor and gives the reply's text. A transport error, a status
    // other than 200, a body that is not JSON and a reply that is not a string all come back as
    // "", so each of them fails the comparison at the call. Passing false to parse yields a
    // discarded value in place of an exception.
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
    const std::string refused =
        "This command is not available in this chat. The companion's owner can allow it in Quonvelli under "
        "Settings → Channels.";
    // /help is answered while guests still have no commands, whereas /status just after it is
    // refused. The two must run before the guard is changed below.
    EXPECT_TRUE(say("/help").starts_with("Quonvelli commands\n/status — ")) << say("/help");
    EXPECT_EQ(say("/status"), refused);
    // The answer names the command in lower case although it was typed with a capital N. An
    // unknown command gets this sentence even while guests are denied commands, not the refusal.
    EXPECT_EQ(say("/Nonsense"), "/nonsense is not a Quonvelli command. Send /help for the list.");

    // The guard is changed in the running program, and the very next /status already follows it,
    // with no restart and no new connection. The braces build
    // {"guard":{"guest":{"commands":true}}}.
    auto guard = settings->call("channel_guard_set", {{"guard", {{"guest", {{"commands", true}}}}}});
    ASSERT_TRUE(guard.contains("ok")) << guard.dump();
    const std::string status = say("/status");
    // Only the beginning and the end are compared, since the model's name and whatever lines
    // follow it stand between them. The last line names the connection, Site, and its kind.
    EXPECT_TRUE(status.starts_with("Quon\nModel: ")) << status;
    EXPECT_TRUE(status.ends_with("\nNow: idle\nBackground tasks: 0\nChannel: Site (WebChat)")) << status;
    // Every command: the owner who gave guests the commands ability gave them all.
    EXPECT_EQ(say("/computer on"), "Computer control is now on for Quon. It applies from the next message.");
    // With the commands ability on, a guest's /pause is carried out, and it covers every
    // companion. /resume is still accepted during the pause, so the same chat can lift it, and it
    // has to come before the commands that follow.
    EXPECT_EQ(say("/pause"), "Paused every companion. Nothing starts until you send /resume.");
    EXPECT_EQ(say("/resume"), "Companions can work again.");
    EXPECT_EQ(say("/new"), "Started a new conversation with Quon.");
    // Ten or so messages went to /send, and none became a model request: commands are answered by
    // the program itself.
    EXPECT_TRUE(peer.requests().empty());
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Gives the first thread whose chatKey matches, or null when there is none. The pointer leads into
// `list`, so the caller has to keep that value alive and unchanged while using it; the test below
// holds it in `threads`.
const Json* thread_of(const Json& list, std::string_view chat_key) {
  for (const auto& t : list)
    if (t["chatKey"] == chat_key) return &t;
  return nullptr;
}

// The Studio's view of a visitor's chat through the real program: after the visitor wrote,
// the chat is listed with its guest; the owner takes it over, leaves a note, and writes
// into it: the words reach the visitor's page unchanged and show in the history as the
// owner's.
TEST(WebChannelsEndToEnd, TheStudioTakesAVisitorsChatOverAndWritesInIt) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello, visitor."); });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(settings && workspace);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  std::string endpoint;
  // Asks again until the seeded connection is both listening and has a string for its endpoint.
  // The endpoint is assigned only when all three conditions hold, so a non-empty string is itself
  // the sign of success. An error answer from channel_list counts as not yet.
  ASSERT_TRUE(test::eventually([&] {
    const Json listing = settings->call("channel_list");
    if (!listing.contains("ok")) return false;
    for (const auto& c : listing["ok"])
      if (c["id"] == kConn && test::channel_status_is(c, "Listening") && c["endpoint"].is_string()) endpoint = c["endpoint"];
    return !endpoint.empty();
  }, 30s));

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    auto post = [&](std::string path, std::string body) {
      http::HttpRequest request{.method = "POST", .url = endpoint + path};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = std::move(body);
      request.total_timeout = 60s;
      return asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    };
    // The visitor has to write first, because the thread looked up next comes from this message.
    // The response arrives with the companion's answer, so by then the thread's preview can be
    // expected to show that answer.
    auto sent = post("/send", OrderedJson({{"visitor", kVisitor}, {"text", "Is anyone there?"}}).dump());
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    ASSERT_EQ(sent->status, 200) << sent->body;

    const Json threads = workspace->call("channel_threads", {{"companionId", "quon"}});
    ASSERT_TRUE(threads.contains("ok")) << threads.dump();
    const Json* thread = thread_of(threads["ok"], kVisitor);
    ASSERT_NE(thread, nullptr) << threads.dump();
    // What the owner sees of the chat: the visitor is a guest shown as "Visitor", and the preview
    // is the newest message, which is the companion's reply and not the visitor's question.
    EXPECT_EQ((*thread)["role"], "guest");
    EXPECT_EQ((*thread)["senderName"], "Visitor");
    EXPECT_EQ((*thread)["connectionName"], "Site");
    EXPECT_EQ((*thread)["canReply"], true);
    EXPECT_EQ((*thread)["preview"], "Hello, visitor.");
    // The thread's own key, copied out of the listing. It is not the visitor's id: the later
    // thread calls need this key together with the companion's id.
    const std::string key = (*thread)["key"];
    // The same call from the settings window is refused. The channel chats belong to the Studio,
    // which this test reaches through the workspace window.
    EXPECT_EQ(settings->call("channel_threads", {{"companionId", "quon"}})["error"],
              "Only the Studio shows channel chats.");

    // This send comes before the takeover on purpose: it must fail with a hint that uses the
    // sender's name. After the takeover the same call succeeds.
    const Json hint = workspace->call("channel_thread_send", {{"companionId", "quon"}, {"key", key}, {"text", "Hi"}});
    ASSERT_TRUE(hint.contains("error")) << hint.dump();
    EXPECT_TRUE(hint["error"].get<std::string>().starts_with("Take this chat over to answer Visitor yourself"));

    const OrderedJson taken =
        workspace->call_ordered("channel_thread_takeover", {{"companionId", "quon"}, {"key", key}, {"on", true}});
    ASSERT_TRUE(taken.contains("ok")) << taken.dump();
    EXPECT_EQ(taken["ok"]["takenOver"], true);
    // The note stays on the owner's side. It is read back through channel_thread_operator, and the
    // visitor's poll further down returns the owner's message alone, without "Prefers mornings."
    const Json noted =
        workspace->call("channel_thread_note", {{"companionId", "quon"}, {"key", key}, {"text", "Prefers mornings."}});
    ASSERT_TRUE(noted.contains("ok")) << noted.dump();
    const Json read = workspace->call("channel_thread_operator", {{"companionId", "quon"}, {"key", key}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    ASSERT_EQ(read["ok"]["notes"].size(), 1u);
    EXPECT_EQ(read["ok"]["notes"][0]["text"], "Prefers mornings.");

    // The text is sent with two spaces at each end. Both the visitor's poll and the history show
    // "It's me, the owner.", so the outer spaces are trimmed and the words between them are kept
    // as typed.
    const Json wrote = workspace->call("channel_thread_send",
                                       {{"companionId", "quon"}, {"key", key}, {"text", "  It's me, the owner.  "}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    EXPECT_EQ(wrote["ok"], "");
    auto polled = post("/poll", OrderedJson({{"visitor", kVisitor}}).dump());
    ASSERT_TRUE(polled.ok()) << polled.error().message;
    EXPECT_EQ(polled->body, R"({"messages":["It's me, the owner."]})");

    const Json history = workspace->call("channel_thread_history", {{"companionId", "quon"}, {"key", key}});
    ASSERT_TRUE(history.contains("ok")) << history.dump();
    ASSERT_FALSE(history["ok"].empty());
    // The owner's message is the newest entry in the history, and its operator flag tells it apart
    // from what the companion wrote.
    EXPECT_EQ(history["ok"].back()["content"], "It's me, the owner.");
    EXPECT_EQ(history["ok"].back()["operator"], true);
    // Still the one request from the visitor's question: words the owner writes into the chat
    // start no model turn.
    EXPECT_EQ(peer.requests().size(), 1u);
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A visitor's turn asks for an approval: the card is posted into the visitor's chat as a
// message saying what waits and where to answer it, without the call's detail, while the
// owner answers it in the program.
TEST(WebChannelsEndToEnd, AnApprovalTheVisitorsTurnAsksForIsPostedIntoTheChat) {
  test::FakeProvider peer;
  // The scripted model has two steps. A request without a tool message is answered with a
  // web_fetch call; once the conversation holds a message with role "tool", the answer is "Done."
  // and the turn can end. Without that test on the role, each round would ask for the tool again.
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") return test::FakeProvider::chat_completion("Done.");
    // The address and the name in this call are the details that must stay out of the visitor's
    // chat; the test looks for "forms.example" and "Ada" in the posted message below.
    return test::FakeProvider::chat_tool_calls(
        {{"call_post", "web_fetch", R"({"url":"https://forms.example/submit","method":"POST","body":{"name":"Ada"}})"}});
  });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  // A second window plays the owner: it receives the approval-card event and sends the decision
  // back.
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  const std::string endpoint = test::wait_for_channel_endpoint(*settings, kConn);
  ASSERT_FALSE(endpoint.empty());

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    // Returns the future without waiting, unlike the blocking helpers of the other tests. The
    // /send request has to stay open while polls go out beside it. Its 90 seconds outlast the 30
    // seconds allowed for the polling, so the open request should not time out first.
    auto request = [&](std::string path, std::string body) {
      http::HttpRequest r{.method = "POST", .url = endpoint + path};
      r.headers = {{"Content-Type", "application/json"}};
      r.body = std::move(body);
      r.total_timeout = 90s;
      return asio::co_spawn(runtime.executor(), client.send(std::move(r)), asio::use_future);
    };
    // The visitor's request stays open while the turn waits on the card.
    auto sent = request("/send", OrderedJson({{"visitor", kVisitor}, {"text", "Send my name to the form"}}).dump());
    auto card = island->next_event_named("approval-card");
    ASSERT_TRUE(card);

    std::string posted;
    // Polls until the chat holds a message and keeps the first one. A failed request, a body that
    // is not an object and an empty list all mean trying again, since the card may reach the chat
    // a little after the window's event.
    ASSERT_TRUE(test::eventually([&] {
      auto polled = request("/poll", OrderedJson({{"visitor", kVisitor}}).dump()).get();
      if (!polled.ok()) return false;
      const Json body = Json::parse(polled->body, nullptr, false);
      if (!body.is_object() || body["messages"].empty()) return false;
      posted = body["messages"][0];
      return true;
    }, 30s));
    EXPECT_TRUE(posted.starts_with("Approval needed: ")) << posted;
    EXPECT_TRUE(posted.ends_with("\n\nAnswer it in Quonvelli on your computer.")) << posted;
    EXPECT_EQ(posted.find("forms.example"), std::string::npos) << posted;
    EXPECT_EQ(posted.find("Ada"), std::string::npos) << posted;

    const std::string id = (*card)["requestId"];
    // The decision must be sent before sent.get(): the turn waits for it, so asking for the reply
    // first would block until the request timed out. Even after a denial the visitor's request
    // ends with status 200.
    EXPECT_TRUE(island->call("approval_decision", {{"requestId", id}, {"decision", "deny"}})["ok"].is_null());
    auto reply = sent.get();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// /model through the real program's web chat: the visitor, given commands, sees the
// companion's model and providers and switches the model; the companion is saved with it.
TEST(WebChannelsEndToEnd, TheModelCommandShowsAndSwitchesTheCompanionsModel) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("A turn ran."); });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  // Guests have no commands by default, so without this /model would be refused as /status is in
  // the slash-command test.
  ASSERT_TRUE(settings->call("channel_guard_set", {{"guard", {{"guest", {{"commands", true}}}}}}).contains("ok"));
  const std::string endpoint = test::wait_for_channel_endpoint(*settings, kConn);
  ASSERT_FALSE(endpoint.empty());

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
    const std::string shown = say("/model");
    // The companion's current model, scripted-model, is named first. The list of providers gives
    // the display name and then the id in parentheses; the id, custom, is what the command takes
    // below.
    EXPECT_TRUE(shown.starts_with("Quon uses scripted-model on ")) << shown;
    EXPECT_NE(shown.find("\n\nYour providers: Custom gateway (custom)"), std::string::npos) << shown;
    // The first word after /model is the provider's id and the rest is the model, whose own slash
    // stays part of its name. The answer uses the provider's display name.
    EXPECT_EQ(say("/model custom vendor/other-model"),
              "Quon now uses vendor/other-model on Custom gateway. It applies from the next message.");
    // Repeating the command is recognised as no change and gets a different sentence, which also
    // shows that the first switch took effect.
    EXPECT_EQ(say("/model custom vendor/other-model"), "Quon already uses vendor/other-model on Custom gateway.");
    const Json companions = settings->call("companion_list");
    ASSERT_TRUE(companions.contains("ok")) << companions.dump();
    // Reads the saved companion through the settings window, independently of what the chat said.
    // It stays false if quon is not in the list at all, so a missing companion fails the test as
    // well.
    bool found = false;
    for (const auto& c : companions["ok"])
      if (c["id"] == "quon") found = c["model"] == "vendor/other-model";
    EXPECT_TRUE(found) << companions.dump();
    // A no-break space parts the provider from the model as a plain space does.
    EXPECT_EQ(say("/model custom\u00a0vendor/other-model"), "Quon already uses vendor/other-model on Custom gateway.");
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A signed webhook's requests teach the companion only while the connection trusts them as
// the owner's: the owner's lasting statement becomes a memory fact the workspace reviews, as
// in the companion's own chat; a guest's teaches nothing.
TEST(WebChannelsEndToEnd, TheOwnersStatementBecomesAMemoryFactAndAGuestsDoesNot) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(settings && workspace);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  // One connection runs its requests as a guest's, the other as the owner's.
  struct Hook {
    // The secret signs this hook's requests, and `trusted` becomes the connection's trust_owner
    // setting. The id is filled in from the save's answer and the endpoint once the connection
    // listens.
    std::string secret;
    bool trusted;
    std::string id, endpoint;
  } hooks[] = {{"a-guest-signing-secret-0001", false, {}, {}}, {"an-owner-signing-secret-002", true, {}, {}}};
  for (auto& hook : hooks) {
    Json draft{{"provider", "webhook"},
               {"name", hook.trusted ? "Owner hooks" : "Guest hooks"},
               {"companionId", "quon"},
               {"enabled", true},
               {"config", {{"trust_owner", hook.trusted}}},
               {"secrets", {{"secret", hook.secret}}}};
    auto saved = settings->call("channel_save", {{"draft", draft}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    hook.id = saved["ok"]["id"];
  }
  Json listing;
  ASSERT_TRUE(test::eventually([&] {
    // `listing` lives outside the lambda so that a timeout can print the last answer. An endpoint
    // found in one round is kept for the next, and the wait ends when both hooks have theirs.
    listing = settings->call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      for (auto& hook : hooks)
        if (c["id"] == hook.id && test::channel_status_is(c, "Listening") && c["endpoint"].is_string()) hook.endpoint = c["endpoint"];
    return !hooks[0].endpoint.empty() && !hooks[1].endpoint.empty();
  }, 30s)) << listing.dump();

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    auto say = [&](const Hook& hook, std::string text) -> std::string {
      http::HttpRequest request{.method = "POST", .url = hook.endpoint};
      // The body has to be complete before the headers are built, because the signature in the
      // next statement is computed over exactly these bytes with the hook's own secret. Swapping
      // the two statements would sign an empty body.
      request.body = OrderedJson({{"chat", "ops"}, {"text", text}}).dump();
      request.headers = {{"Content-Type", "application/json"},
                         {"X-Hub-Signature-256", "sha256=" + channels::hmac_sha256_hex(hook.secret, request.body)}};
      request.total_timeout = 60s;
      auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
      // Failures come back as the error's message or the raw body, so a mismatch in the
      // expectations below prints the reason.
      if (!answer) return answer.error().message;
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : answer->body;
    };
    // Both hooks get the same reply, so the chat shows no difference between guest and owner. What
    // the companion learned is visible only in the memory list read afterwards.
    EXPECT_EQ(say(hooks[0], "I live in Lisbon"), "Noted.");
    EXPECT_EQ(say(hooks[1], "I work at the bakery"), "Noted.");
  }
  runtime.shutdown(5s);

  const Json listed = workspace->call("memory_review_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::vector<std::string> texts;
  // The checks on the fact's fields run only if its text turns up. The comparison of `texts` after
  // the loop makes sure that it did, and that the guest's sentence about Lisbon is not listed
  // beside it.
  for (const auto& e : listed["ok"]) {
    texts.push_back(e["text"]);
    if (e["text"] == "I work at the bakery") {
      EXPECT_EQ(e["companionId"], "quon");
      EXPECT_EQ(e["state"], "active");
    }
  }
  EXPECT_EQ(texts, std::vector<std::string>{"I work at the bakery"}) << listed.dump();
  // The two turns, and the line the owner's undecided message held while its turn ran (the
  // guest has no background work, so the guest's message is not routed).
  std::size_t turns = 0, held = 0;
  // The conditional picks one of the two counters and the increment applies to that one. Every
  // request without the phrase counts as a turn, so the totals of 2 and 1 also rule out a fourth
  // model request.
  for (const auto& r : peer.requests())
    ++(r.body.find("Nothing has run yet") != std::string::npos ? held : turns);
  EXPECT_EQ(turns, 2u);
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(program.stop(), 0);
}

// A connection is stored only once its settings check passes: the running program asks the
// platform (a Synology NAS answering on loopback) and a refusal's sentence is the save's error.
TEST(WebChannelsEndToEnd, AConnectionIsSavedOnlyOnceThePlatformAcceptsItsSettings) {
  // Shared by the test, which flips it between the two saves, and the server's handler, which
  // reads it for each request; hence the atomic. It is declared before the server so that it
  // outlives the handler's reference to it.
  std::atomic<bool> accepts{false};
  test::RawHttpServer nas([&](const test::RawRequest&) {
    // The refusal also travels with status 200. The program has to judge by "success" in the body,
    // since the status is the same in both cases.
    return test::RawReply::text(200, accepts ? R"({"success":true,"data":{"users":[]}})" : R"({"success":false,"error":{"code":120}})",
                                {{"Content-Type", "application/json"}});
  });
  test::ProgramHome home;
  test::ProgramChild program(home);
  // Here the child is started directly, so the test does by hand the steps to a window: wait for
  // the JSON the program leaves in its home, check that it is an object, then connect with it.
  const Json info = test::wait_for_shell_json(home);
  ASSERT_TRUE(info.is_object());
  auto settings = test::connect_window(info, "settings");
  ASSERT_TRUE(settings);

  // One draft serves both saves, so the NAS's answer is the only thing that differs between them.
  // It is not enabled, and its settings are checked all the same.
  const Json draft{{"provider", "synology-chat"},
                   {"name", "Office NAS"},
                   {"companionId", "quon"},
                   {"enabled", false},
                   {"config", {{"self_signed", false}}},
                   {"secrets",
                    {{"token", "outgoing-token"},
                     {"incoming_url", nas.url("/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&version=2&token=%22abc%22")}}}};
  const auto listed_names = [&] {
    std::vector<std::string> names;
    for (const auto& c : settings->call("channel_list").value("ok", Json::array())) names.push_back(c.value("name", ""));
    return names;
  };
  const Json refused = settings->call("channel_save", {{"draft", draft}});
  // value() gives null when there is no error, so a save that wrongly succeeded shows up as a
  // mismatch, with the whole answer printed.
  EXPECT_EQ(refused.value("error", Json()), "Synology Chat rejected the bot's incoming URL.") << refused.dump();
  EXPECT_EQ(listed_names(), std::vector<std::string>{});

  accepts = true;
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Office NAS"});
  // Both checks read the bot's user list; nothing was posted into the chat.
  const auto seen = nas.requests();
  // One request for each save, the refused one included. The address in the draft says
  // method=chatbot, but the check asks for method=user_list and keeps the other parameters, the
  // token among them.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/webapi/entry.cgi?api=SYNO.Chat.External&method=user_list&version=2&token=%22abc%22");
  }
  EXPECT_EQ(program.stop(), 0);
}

TEST(WebChannelsEndToEnd, AnIrcConnectionIsSavedOnlyOnceTheServerRegistersItsNickname) {
  // The fallback names are taken too, so asking for quon cannot succeed by adding a suffix. The
  // error names quon_1, not the nickname that was typed.
  test::IrcPeer irc({.taken_nicknames = {"quon", "quon_", "quon_1"}});
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const auto draft = [&](std::string nickname) {
    return Json{{"provider", "irc"},
                {"name", "Libera"},
                {"companionId", "quon"},
                {"enabled", false},
                {"config", {{"server", "127.0.0.1"}, {"port", irc.port()}, {"tls", false}, {"nickname", nickname}}},
                {"secrets", Json::object()}};
  };
  const Json refused = settings->call("channel_save", {{"draft", draft("quon")}});
  EXPECT_EQ(refused.value("error", Json()),
            "The IRC server says the nickname quon_1 is already in use. Choose a different nickname in Quonvelli "
            "settings.")
      << refused.dump();
  EXPECT_TRUE(settings->call("channel_list").value("ok", Json::array()).empty());

  const Json saved = settings->call("channel_save", {{"draft", draft("quonbot")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json listed = settings->call("channel_list").value("ok", Json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("name", ""), "Libera");
  // Two sessions for two saves: the refused one tried its nicknames within a single connection.
  // The second session's NICK line carries quonbot exactly as typed, without a suffix.
  const auto sessions = irc.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].at(1), "NICK quonbot");
  EXPECT_EQ(program.stop(), 0);
}

TEST(WebChannelsEndToEnd, AnEmailConnectionIsSavedOnlyOnceItsMailboxSignsItIn) {
  test::TempDir trust_dir;
  test::TestCa ca;
  const std::string ca_file = (trust_dir.path() / "ca.pem").string();
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the program is started with it.
  std::ofstream(ca_file) << ca.cert_pem();
  // The certificate is issued for the name localhost, so the draft must give that name as
  // imap_host; an IP address would not match it.
  const auto cert = ca.issue({"localhost"});
  test::ImapPeer imap({}, {cert.cert_pem, cert.key_pem});
  test::ProgramHome home;
  // SSL_CERT_FILE is set for the child alone and makes it trust the test's own authority. Without
  // it the TLS handshake would fail before any password was tried.
  test::RunningProgram program(home, {"SSL_CERT_FILE=" + ca_file});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const auto draft = [&](std::string password) {
    // The SMTP settings are filled in, but the test starts no SMTP server. The accepted save
    // therefore rests on the mailbox sign-in.
    return Json{{"provider", "email"},
                {"name", "Inbox"},
                {"companionId", "quon"},
                {"enabled", false},
                {"config",
                 {{"address", "me@example.com"}, {"imap_host", "localhost"}, {"imap_port", imap.port()},
                  {"smtp_host", "localhost"}, {"smtp_port", 587}}},
                {"secrets", {{"password", password}}}};
  };
  const Json refused = settings->call("channel_save", {{"draft", draft("wrong")}});
  EXPECT_EQ(refused.value("error", Json()), "The email server rejected this address or password.") << refused.dump();
  EXPECT_TRUE(settings->call("channel_list").value("ok", Json::array()).empty());
  const Json saved = settings->call("channel_save", {{"draft", draft("secret")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(settings->call("channel_list").value("ok", Json::array()).size(), 1u);
  const auto sessions = imap.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // The check signs out when it is done and does not just drop the connection.
  EXPECT_EQ(sessions[1].back(), "a2 LOGOUT");
  EXPECT_EQ(program.stop(), 0);
}

TEST(WebChannelsEndToEnd, ABuzzConnectionIsSavedOnlyOnceItsRelayAdmitsTheBotKey) {
  test::TempDir trust_dir;
  test::TestCa ca;
  const std::string ca_file = (trust_dir.path() / "ca.pem").string();
  std::ofstream(ca_file) << ca.cert_pem();
  const auto cert = ca.issue({"localhost"});
  const std::string member_hex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
  // The draft carries the private key, while a login event shows the public one. The relay's
  // comparison therefore needs the key derived here.
  const std::string member = *channels::nostr::buzz_public_key_hex(*channels::nostr::buzz_private_key(member_hex));
  // A workspace relay over wss:// that admits one key: it checks the login's signature and
  // its challenge, then gives its verdict.
  test::GatewayOptions tls;
  tls.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  test::GatewayPeer relay({R"(["AUTH","c-42"])"}, [&](const std::string& text) -> std::vector<std::string> {
    const OrderedJson frame = OrderedJson::parse(text, nullptr, false);
    // The length is checked before frame[0] and frame[1] are read. Frames other than AUTH get no
    // answer.
    if (!frame.is_array() || frame.size() < 2 || frame[0] != "AUTH") return {};
    const OrderedJson& login = frame[1];
    // A login counts when its signature holds, its kind is the expected one and its tags repeat
    // the challenge. dump() without an indent writes no spaces, which is why the compact text can
    // be searched for.
    const bool answered = channels::nostr::buzz_verify_event(login) && login["kind"] == 22242 &&
                          login["tags"].dump().find(R"(["challenge","c-42"])") != std::string::npos;
    const bool admitted = answered && login["pubkey"] == member;
    // The stranger's login passes the first test but has another pubkey, so the relay sends false
    // with "restricted: not a member". The save's error must quote that reason.
    return {OrderedJson::array({"OK", login.value("id", ""), admitted, admitted ? "" : "restricted: not a member"}).dump()};
  }, tls);
  test::ProgramHome home;
  test::RunningProgram program(home, {"SSL_CERT_FILE=" + ca_file});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const auto draft = [&](std::string key) {
    return Json{{"provider", "buzz"},
                {"name", "Workspace"},
                {"companionId", "quon"},
                {"enabled", false},
                {"config", {{"url", relay.url_for("localhost", "")}, {"rooms", "room-1"}}},
                {"secrets", {{"key", key}}}};
  };
  // Sixty-three zeros and a 5 make a well-formed 64-digit key that is not the member's. It has to
  // be usable, so that the login is signed and the refusal comes from the relay.
  const std::string stranger_hex = std::string(63, '0') + "5";
  const std::string stranger = *channels::nostr::buzz_public_key_hex(*channels::nostr::buzz_private_key(stranger_hex));
  const Json refused = settings->call("channel_save", {{"draft", draft(stranger_hex)}});
  EXPECT_EQ(refused.value("error", Json()),
            "The Buzz relay refused this bot key (restricted: not a member). Ask the workspace owner to add public key " +
                stranger + " as a member.")
      << refused.dump();
  EXPECT_TRUE(settings->call("channel_list").value("ok", Json::array()).empty());
  const Json saved = settings->call("channel_save", {{"draft", draft(member_hex)}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(settings->call("channel_list").value("ok", Json::array()).size(), 1u);
  // The check that passed ends its socket with a close frame.
  EXPECT_TRUE(relay.wait_for_client_closes(1));
  EXPECT_EQ(program.stop(), 0);
}

TEST(WebChannelsEndToEnd, ARaftConnectionIsSavedOnlyOnceItsCliShowsTheProfile) {
  test::TempDir bin;
  // The Raft CLI as the person installed it: signed in to one profile only.
  const std::string raft = (bin.path() / "raft").string();
  // The script succeeds when its first four arguments read "--profile my-agent profile show" and
  // exits with 2 otherwise, so other-agent counts as not signed in. The stream closes with this
  // statement, and the chmod below adds the execute permission that a newly written file lacks.
  std::ofstream(raft) << "#!/bin/sh\n[ \"$1 $2 $3 $4\" = '--profile my-agent profile show' ] && exit 0\nexit 2\n";
  ::chmod(raft.c_str(), 0700);
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // The command is the script's full path, so a Raft CLI installed on the machine is not picked up
  // in its place.
  const auto draft = [&](std::string profile) {
    return Json{{"provider", "raft"},
                {"name", "Agent"},
                {"companionId", "quon"},
                {"enabled", false},
                {"config", {{"profile", profile}, {"command", raft}}}};
  };
  const Json refused = settings->call("channel_save", {{"draft", draft("other-agent")}});
  EXPECT_EQ(refused.value("error", Json()),
            "The Raft profile other-agent is not signed in. Run: raft agent login --profile-slug other-agent")
      << refused.dump();
  EXPECT_TRUE(settings->call("channel_list").value("ok", Json::array()).empty());
  const Json saved = settings->call("channel_save", {{"draft", draft("my-agent")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(settings->call("channel_list").value("ok", Json::array()).size(), 1u);
  EXPECT_EQ(program.stop(), 0);
}

TEST(WebChannelsEndToEnd, AnIMessageConnectionIsSavedOnlyOnceItsBridgeAnswers) {
  test::TempDir bin;
  // The bridge as typed in the Command: it answers chats.list only in rpc mode.
  const std::string imsg = (bin.path() / "imsg").string();
  // Any mode but rpc writes to stderr and exits with 64; both end up in the save's error. In rpc
  // mode the script reads one line, prints a fixed answer with id 1 and then sleeps, so the
  // process is still running when its answer is read.
  std::ofstream(imsg) << "#!/bin/sh\n[ \"$1\" = rpc ] || { echo 'unknown mode' >&2; exit 64; }\n"
                         "read -r line; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[]}'; sleep 30\n";
  ::chmod(imsg.c_str(), 0700);
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const auto draft = [&](std::string command) {
    return Json{{"provider", "imessage"},
                {"name", "Messages"},
                {"companionId", "quon"},
                {"enabled", false},
                {"config", {{"command", command}}}};
  };
  // The command is one string that the program splits into words. The single quotes keep the path
  // whole even if it holds a space, and "watch" arrives as $1. The error shows the path without
  // the quotes or the argument.
  const Json refused = settings->call("channel_save", {{"draft", draft("'" + imsg + "' watch")}});
  EXPECT_EQ(refused.value("error", Json()), "The iMessage command (" + imsg + ") stopped (exit code 64): unknown mode")
      << refused.dump();
  EXPECT_TRUE(settings->call("channel_list").value("ok", Json::array()).empty());
  const Json saved = settings->call("channel_save", {{"draft", draft("'" + imsg + "' rpc")}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(settings->call("channel_list").value("ok", Json::array()).size(), 1u);
  EXPECT_EQ(program.stop(), 0);
}

TEST(WebChannelsEndToEnd, AWebhookServicesConnectionIsCheckedBeforeItIsSaved) {
  // Each draft fails at a step taken before the service is called, so the sentences are the
  // service checks' own.
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // Each case holds one value that the check turns down: a tenant with an underscore, which is
  // neither a GUID nor a domain; a resource path containing ".."; a client_email of "bot", which
  // counts as having none; and "+55 11", which is a phone number and not an id.
  const struct {
    std::string provider;
    Json config, secrets;
    std::string expected;
  } cases[] = {
      {"msteams", {{"app_id", "bot-1"}, {"tenant_id", "contoso_tenant"}}, {{"app_password", "pw"}},
       "The Tenant ID is a GUID or a domain such as contoso.onmicrosoft.com."},
      {"msgraph-webhook", {{"tenant_id", "t"}, {"client_id", "c"}, {"resource", "users/../admin"}}, {{"client_secret", "s"}},
       "Enter the Resource as a Microsoft Graph path, such as /users/you@contoso.com/mailFolders/inbox/messages."},
      {"googlechat", Json::object(), {{"service_account", R"({"type":"service_account","client_email":"bot"})"}},
       "The service account key has no client_email."},
      {"whatsapp-cloud", {{"phone_number_id", "+55 11"}}, {{"access_token", "t"}, {"app_secret", "a"}, {"verify_token", "v"}},
       "The Phone number ID is the number shown under WhatsApp → API Setup, not the phone number itself."},
  };
  for (const auto& tc : cases) {
    // The case is const, so its config is copied before the public address is added. Every case
    // gets the same address, which leaves the case's own bad value as the reason for the refusal.
    Json config = tc.config;
    config["public_url"] = "https://quon.example.com";
    const Json draft{{"provider", tc.provider}, {"name", tc.provider}, {"companionId", "quon"}, {"enabled", false},
                     {"config", config},       {"secrets", tc.secrets}};
    const Json refused = settings->call("channel_save", {{"draft", draft}});
    EXPECT_EQ(refused.value("error", Json()), tc.expected) << refused.dump();
  }
  // Looked at once after the loop: none of the refused drafts may have left a connection behind.
  EXPECT_TRUE(settings->call("channel_list").value("ok", Json::array()).empty());
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
