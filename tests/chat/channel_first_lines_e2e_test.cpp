// First lines in a channel chat through the real quonvelli binary: a web chat guest's message
// that the decision model judges quick work hears one short line while the companion works,
// before the reply; a message answered directly hears none, and so does a message that is
// not routed at all, once the routed turns have left the registry of running threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "app/settings/settings.h"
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

// Sends three messages as one web chat guest and watches what the chat hears besides each reply.
// Two fake servers steer the program: one plays the model, the other judges how much work a
// message takes. The model's handler holds back the first answer until the test thread has polled
// the line, so line_seen must be set before the reply is awaited. The later messages reuse the
// same conversation, so the handler tells turns apart by their text and by tool call ids. Counts
// over the recorded requests and the log close the test.
constexpr std::string_view kConn = "cccccccccccccccccccccccccccccccc";
constexpr std::string_view kVisitor = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kHeld = "Let me check your agenda for Friday.";
constexpr std::string_view kAgenda = "What is on my agenda for Friday?";
// What every step-line request's system text opens with.
constexpr std::string_view kStepLineInstruction =
    "You write the one line a companion sends to the person while it works on their request in a messaging chat. "
    "Reply with one short sentence in the language the person wrote in, saying specifically what is being done now "
    "for this request: name its subject (the place, the items, the file). Never start with a confirmation (ok, "
    "certo, beleza, claro, got it, sure), never a stock line such as \"on it\" or \"j\u00e1 estou cuidando disso\", "
    "never a greeting, and never a result or a claim that something was found. Plain text.";

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by the length of the match, so overlapping matches count once; `what` must not be
  // empty or the search would never advance.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ChannelFirstLinesEndToEnd, QuickWorkHearsOneLineBeforeTheReplyAndADirectAnswerNone) {
  // Set by the test thread and read inside the provider's handler, hence atomic.
  std::atomic<bool> line_seen{false};
  std::mutex mu;
  std::vector<std::string> step_line_systems;
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (has(request.body, "You write the one line a companion sends")) {
      const Json body = Json::parse(request.body, nullptr, false);
      std::lock_guard lock(mu);
      // Kept under the lock because the handler and the test thread share the list. A body that is
      // not an object is stored as "", which then fails the starts_with check.
      step_line_systems.push_back(body.is_object() ? body["messages"][0].value("content", "") : "");
    }
    // Only the request for a line held from the start says that nothing has run yet, and it gets
    // the real sentence. Other step-line requests get "-", which must not turn up among the lines
    // heard.
    if (has(request.body, "You write the one line a companion sends"))
      return test::FakeProvider::chat_completion(has(request.body, "Nothing has run yet") ? std::string(kHeld) : "-");
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    // The newest message is looked for first. A later request may repeat earlier messages of the
    // conversation, and testing for the agenda first would then answer the wrong turn.
    if (has(request.body, "ferry times")) {
      // The call id shows how far the turn has come: the first request lacks it and gets a tool
      // call, the next brings it back with the tool's output and gets the answer. The text beside
      // the call is the line that must not reach the chat.
      if (!has(request.body, "c-ferry"))
        return test::FakeProvider::chat_tool_calls({{"c-ferry", "tool_output_read", R"({"id":"none"})"}},
                                                   "Looking up the ferry times now.");
      return test::FakeProvider::chat_completion("The ferry leaves at ten.");
    }
    if (has(request.body, "Thanks!")) return test::FakeProvider::chat_completion("You're welcome!");
    if (!has(request.body, "c-agenda"))
      return test::FakeProvider::chat_tool_calls({{"c-agenda", "tool_output_read", R"({"id":"none"})"}});
    // The answer waits (at most 20 s) until the chat has the line, so the order shows.
    for (int i = 0; i < 400 && !line_seen.load(); ++i) std::this_thread::sleep_for(50ms);
    return test::FakeProvider::chat_completion("You have two meetings on Friday.");
  });
  test::FakeProvider decisions;
  decisions.set_handler([](const test::RecordedRequest& request) {
    // Questions other than the one about the amount of work get a 404, so this server decides
    // nothing else.
    if (!has(request.body, "How much work does answering it take?")) return test::FakeProvider::json(404, "{}");
    // Matches the start of the newMessage field rather than the bare text, so an agenda question
    // quoted elsewhere in the body does not make "Thanks!" quick work.
    const bool agenda = has(request.body, "\"newMessage\":\"" + std::string(kAgenda));
    return test::FakeProvider::json(200, test::reply_mode_answer(agenda ? "quick_work" : "direct"));
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const int port = test::free_loopback_port();
  // The connection and its port are written into the home before the program starts on it.
  ASSERT_TRUE(test::seed_routed_web_chat(home, kConn, kVisitor, port));
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decisions.base_url()});
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const std::string endpoint = test::open_routed_web_chat(*settings, kConn);
  ASSERT_FALSE(endpoint.empty());

  AsyncRuntime runtime(2, 1);
  {
    // The sender's request stays open until the reply is ready, while the poller asks for lines
    // beside it. The empty proxy setting keeps both off any system proxy, as the endpoint is
    // local.
    http::HttpClient sender(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    http::HttpClient poller(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    // Returns a future at once, so the caller can leave a send pending or wait for it with get().
    auto post = [&](http::HttpClient& client, std::string path, OrderedJson body) {
      http::HttpRequest request{.method = "POST", .url = endpoint + path};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = body.dump();
      // Longer than the 20 seconds the handler may hold back the agenda answer.
      request.total_timeout = 60s;
      return asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future);
    };
    // A failed request, a status other than 200 or a body without a reply all become "", which no
    // expected reply equals.
    auto reply_of = [](auto answer) -> std::string {
      if (!answer || answer->status != 200) return "";
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : "";
    };
    std::vector<std::string> heard;
    auto poll = [&] {
      auto answer = post(poller, "/poll", {{"visitor", kVisitor}}).get();
      // A failed poll adds nothing to `heard`; the wait below simply polls again.
      if (!answer || answer->status != 200) return;
      const Json body = Json::parse(answer->body, nullptr, false);
      if (body.is_object() && body["messages"].is_array())
        for (const auto& m : body["messages"]) heard.push_back(m.get<std::string>());
    };

    // Not awaited here, because the line has to be heard while this send is still open.
    auto agenda = post(sender, "/send", {{"visitor", kVisitor}, {"text", kAgenda}});
    ASSERT_TRUE(test::eventually([&] {
      poll();
      return !heard.empty();
    }, 30s));
    // The line came while the reply was still being written.
    EXPECT_NE(agenda.wait_for(0s), std::future_status::ready);
    // Releases the handler, and must come before get(); otherwise the reply would wait out all 400
    // pauses of 50 ms.
    line_seen = true;
    EXPECT_EQ(reply_of(agenda.get()), "You have two meetings on Friday.");
    // Polls once more after the reply, so a second line sent late in the turn would show in the
    // comparison below.
    poll();
    EXPECT_EQ(heard, std::vector<std::string>{std::string(kHeld)});
    {
      std::lock_guard lock(mu);
      // Without this check the loop below would pass with no requests recorded.
      ASSERT_FALSE(step_line_systems.empty());
      for (const auto& system : step_line_systems) EXPECT_TRUE(system.starts_with(kStepLineInstruction)) << system;
    }

    // Starts the next turn with an empty list, so whatever is heard belongs to "Thanks!".
    heard.clear();
    EXPECT_EQ(reply_of(post(sender, "/send", {{"visitor", kVisitor}, {"text", "Thanks!"}}).get()), "You're welcome!");
    poll();
    EXPECT_TRUE(heard.empty());

    // Without background work nothing routes the message and the thread is no chat's running
    // thread: the earlier turns left the registry, so this turn's line stays in its thread.
    Json guard = settings->call("channel_guard_set", {{"guard", {{"guest", {{"background", false}}}}}});
    // The guard must be in place before the ferry message, or that message would still be routed.
    ASSERT_TRUE(guard.contains("ok")) << guard.dump();
    EXPECT_EQ(reply_of(post(sender, "/send", {{"visitor", kVisitor}, {"text", "And the ferry times?"}}).get()),
              "The ferry leaves at ten.");
    poll();
    EXPECT_TRUE(heard.empty()) << heard.front();
  }
  // Comes after the block, so both HTTP clients are gone before the runtime they run on stops.
  runtime.shutdown(5s);

  // Quick work held a line from its start; the direct answer asked for none.
  int held_asked = 0;
  // Goes through the requests of all three turns; the expected total of one belongs to the agenda
  // question.
  for (const auto& r : peer.requests())
    if (has(r.body, "Nothing has run yet")) ++held_asked;
  EXPECT_EQ(held_asked, 1);
  const std::string log = read_log(home);
  // One log entry for three turns: the agenda line was sent to the chat, and neither later turn
  // sent one.
  EXPECT_EQ(count(log, "ui  a channel turn sent its first line now"), 1u);
  EXPECT_NE(log.find("WebChat reply mode: Work"), std::string::npos) << log;
  EXPECT_NE(log.find("WebChat reply mode: Direct"), std::string::npos);
}

}  // namespace
}  // namespace qv
