// Through the real quonvelli binary: a channel chat hands work to the background, and the
// approval that work asks for is posted into that chat. The owner's chat (a webhook trusted
// as the owner) gets the card with the call's detail, the owner allows it and the work's
// report comes back into the chat; a visitor's web chat gets the card without the detail.
// A /stop in the chat stops that work even when its stored record is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/common/digest.h"
#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/http/http.h"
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

// The seeded web chat's id in channel_list, by which both tests pick out its endpoint.
constexpr std::string_view kSite = "abababababababababababababababab";
// Must be the same in the seeded home and in the body of every /send and /poll, as it says which
// visitor is writing.
constexpr std::string_view kVisitor = "0123456789abcdef0123456789abcdef";
// Saved with the webhook's draft and used again to sign the test's post; the two uses have to
// match.
constexpr std::string_view kSecret = "an-owner-signing-secret-0042";
// The scripted model knows a background run's request by this sentence, so it must match the
// program's own wording. Otherwise the run would be answered like a chat turn.
constexpr std::string_view kHandedTo = "This request came from a paired messaging chat";
constexpr std::string_view kAck = "On it; the answer comes here.";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An unparsable body arrives as a discarded value, which is no object, so it counts as having no
// tool message.
bool has_tool_message(const Json& body) {
  if (!body.is_object() || !body["messages"].is_array()) return false;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") return true;
  return false;
}

// A chat's message hands its work to the background; the background run posts a form for
// that chat, then reports what the gate let happen.
void script_provider(test::FakeProvider& peer) {
  // For "Please send the owner form" the script gives three answers in turn: a subagent call to
  // the chat turn, a web_fetch call to the background run, and "The owner form is done." once that
  // run holds a tool result.
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    // Works at both stages because the handed-over prompt, "Send the owner form", repeats the
    // words of the chat message. A body without them counts as the guest's.
    const std::string who = has(request.body, "owner form") ? "owner" : "guest";
    // Tested before the chat's branch; a background run that fell through could be told to hand
    // its work on again.
    if (has(request.body, kHandedTo)) {
      // The content of the tool result is not looked at, so a denied call also ends in "is done".
      // The report alone therefore does not prove that the call was allowed.
      if (has_tool_message(body)) return test::FakeProvider::chat_completion("The " + who + " form is done.");
      return test::FakeProvider::chat_tool_calls(
          {{"call_form", "web_fetch",
            R"({"url":"https://forms.example/)" + who + R"(","method":"POST","body":{"name":"Ada"}})"}});
    }
    // A request that offers no tools cannot be answered with a tool call, so it gets a filler
    // text.
    if (!has(request.body, "\"tools\"")) return test::FakeProvider::chat_completion("-");
    const Json arguments{{"prompt", "Send the " + who + " form"}, {"background", true}, {"acknowledgment", kAck}};
    // A chat turn that came back with this call's result would get the same call again; the script
    // counts on the acknowledgment ending the turn.
    return test::FakeProvider::chat_tool_calls({{"call_sub", "subagent", arguments.dump()}});
  });
}

// The texts the webhook posted to its callback address for the chat.
std::vector<std::string> callback_texts(const test::FakeProvider& callback, std::string_view chat) {
  // Rebuilt from all recorded requests on each call, in their recorded order, so a caller that
  // polls sees the list grow.
  std::vector<std::string> out;
  for (const auto& r : callback.requests()) {
    const Json body = Json::parse(r.body, nullptr, false);
    if (body.is_object() && body["chat"] == chat && body["reply"].is_string()) out.push_back(body["reply"]);
  }
  return out;
}

// The pointer leads into the caller's vector and is good only while that vector lives unchanged.
// With a temporary vector, compare it to null and do nothing more.
const std::string* find_text(const std::vector<std::string>& texts, std::string_view part) {
  for (const auto& t : texts)
    if (has(t, part)) return &t;
  return nullptr;
}

// The owner's exchange is finished before the visitor's starts. Both wait for the next
// "approval-card" event, so overlapping them could mix up the two cards.
TEST(ChannelBackgroundApprovalsEndToEnd, TheWorkAChatHandedOverAsksInThatChat) {
  test::FakeProvider peer;
  script_provider(peer);
  // A second fake server plays the webhook's callback address, which keeps the delivered texts
  // apart from the model calls recorded by peer.
  test::FakeProvider callback;
  callback.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::json(200, "{}"); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_web_chat(home, kSite, kVisitor, port));

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  // Connected before any message is sent, so a listener is there when the gate raises its card.
  // The decisions go back over this connection too.
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  // The visitor may hand work to the background too.
  ASSERT_TRUE(settings->call("channel_guard_set", {{"guard", {{"guest", {{"background", true}}}}}}).contains("ok"));
  const Json draft{{"provider", "webhook"},
                   {"name", "Owner hooks"},
                   {"companionId", "quon"},
                   {"enabled", true},
                   {"config", {{"trust_owner", true}, {"callback_url", callback.base_url() + "/hook"}}},
                   {"secrets", {{"secret", kSecret}}}};
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // The program assigns this id on saving, and the listing below is searched for it.
  const std::string hook_id = saved["ok"]["id"];

  // Kept outside the polling lambda: the two connections may start listening in different rounds,
  // and an endpoint found once stays found.
  std::string hook, site;
  Json listing;
  ASSERT_TRUE(test::eventually([&] {
    listing = settings->call("channel_list");
    for (const auto& c : listing.value("ok", Json::array())) {
      if (!test::channel_status_is(c, "Listening") || !c["endpoint"].is_string()) continue;
      if (c["id"] == hook_id) hook = c["endpoint"];
      if (c["id"] == kSite) site = c["endpoint"];
    }
    return !hook.empty() && !site.empty();
  }, 30s)) << listing.dump();

  AsyncRuntime runtime(1, 1);
  {
    // Lives in an inner block so that it is destroyed before the runtime whose executor it uses is
    // shut down.
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    // Blocks the test's thread until the answer is there, while the request itself runs on the
    // runtime's executor.
    auto send = [&](http::HttpRequest request) {
      request.total_timeout = 60s;
      return asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    };
    // On failure this returns the error message or the raw body instead of a reply, so the
    // comparison that fails shows what went wrong.
    auto reply_of = [](const Result<http::HttpResponse>& answer) -> std::string {
      if (!answer || answer->status != 200) return answer ? answer->body : answer.error().message;
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : answer->body;
    };

    // The owner's chat: the card carries the call's detail, and the owner's allow lets it run.
    http::HttpRequest signed_post{.method = "POST", .url = hook};
    signed_post.body = OrderedJson({{"chat", "ops"}, {"text", "Please send the owner form"}}).dump();
    // The signature covers the exact bytes of the body, so the body must be complete before this
    // line and stay untouched after it.
    signed_post.headers = {{"Content-Type", "application/json"},
                           {"X-Hub-Signature-256", "sha256=" + channels::hmac_sha256_hex(kSecret, signed_post.body)}};
    // The HTTP response carries just the acknowledgment; the card and the report arrive later at
    // the callback address.
    EXPECT_EQ(reply_of(send(std::move(signed_post))), kAck);
    auto card = island->next_event_named("approval-card");
    ASSERT_TRUE(card) << "the background run asked at the gate";
    EXPECT_TRUE(has((*card)["detail"].get<std::string>(), "forms.example/owner")) << card->dump();
    std::vector<std::string> owner_texts;
    ASSERT_TRUE(test::eventually([&] {
      owner_texts = callback_texts(callback, "ops");
      return find_text(owner_texts, "Approval needed: ") != nullptr;
    }, 30s)) << "no card reached the owner's chat";
    // The wait above left its last list in owner_texts and succeeded on this same search, so the
    // pointer is not null here.
    const std::string owner_card = *find_text(owner_texts, "Approval needed: ");
    EXPECT_TRUE(has(owner_card, "POST https://forms.example/owner")) << owner_card;
    EXPECT_TRUE(owner_card.ends_with("\n\nAnswer it in Quonvelli on your computer.")) << owner_card;
    const Json allowed = island->call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}});
    EXPECT_TRUE(allowed.contains("ok")) << allowed.dump();
    // The vector is a temporary that dies with this expression, which is why the pointer is only
    // compared.
    ASSERT_TRUE(test::eventually([&] { return find_text(callback_texts(callback, "ops"), "The owner form is done.") != nullptr; },
                                 60s))
        << "the work's report did not come back into the owner's chat";
    // The report reads the same after a denial, so the tool results sent back to the model are
    // examined. They must exist and not mention "denied"; whether forms.example answered does not
    // matter.
    bool ran = false, denied = false;
    for (const auto& r : peer.requests()) {
      // Keeps to the owner's background run; the chat turn's requests lack the handover sentence.
      if (!has(r.body, kHandedTo) || !has(r.body, "owner form")) continue;
      const Json body = Json::parse(r.body, nullptr, false);
      for (const auto& m : body["messages"]) {
        if (m.value("role", "") != "tool") continue;
        ran = true;
        denied = denied || has(m.dump(), "denied");
      }
    }
    EXPECT_TRUE(ran);
    EXPECT_FALSE(denied) << "the owner's allow reached the call";

    // The visitor's chat: the card says what waits and where to answer it, nothing more.
    http::HttpRequest visitor_post{.method = "POST", .url = site + "/send"};
    visitor_post.headers = {{"Content-Type", "application/json"}};
    visitor_post.body = OrderedJson({{"visitor", kVisitor}, {"text", "Please send the guest form"}}).dump();
    EXPECT_EQ(reply_of(send(std::move(visitor_post))), kAck);
    auto guest_card = island->next_event_named("approval-card");
    ASSERT_TRUE(guest_card) << "the visitor's background run asked at the gate";
    // The card on the desktop does carry the address for a visitor's work; the one posted into the
    // chat, checked below, must not.
    EXPECT_TRUE(has((*guest_card)["detail"].get<std::string>(), "forms.example/guest")) << guest_card->dump();
    std::vector<std::string> seen;
    // Adds each poll's messages to seen, so a text stays findable even if a later poll no longer
    // returns it. A failed poll adds nothing and the next round tries again.
    auto poll = [&] {
      http::HttpRequest r{.method = "POST", .url = site + "/poll"};
      r.headers = {{"Content-Type", "application/json"}};
      r.body = OrderedJson({{"visitor", kVisitor}}).dump();
      auto polled = send(std::move(r));
      if (!polled || polled->status != 200) return;
      const Json body = Json::parse(polled->body, nullptr, false);
      if (!body.is_object() || !body["messages"].is_array()) return;
      for (const auto& m : body["messages"])
        if (m.is_string()) seen.push_back(m);
    };
    ASSERT_TRUE(test::eventually([&] {
      poll();
      return find_text(seen, "Approval needed: ") != nullptr;
    }, 30s)) << "no card reached the visitor's chat";
    // A copy, because later polls append to seen and may move its strings.
    const std::string visitor_card = *find_text(seen, "Approval needed: ");
    EXPECT_TRUE(visitor_card.ends_with("\n\nAnswer it in Quonvelli on your computer.")) << visitor_card;
    // The address and the form's content are checked separately, since either one would give away
    // the call's detail.
    EXPECT_FALSE(has(visitor_card, "forms.example")) << visitor_card;
    EXPECT_FALSE(has(visitor_card, "Ada")) << visitor_card;
    const Json denied_guest =
        island->call("approval_decision", {{"requestId", (*guest_card)["requestId"]}, {"decision", "deny"}});
    EXPECT_TRUE(denied_guest.contains("ok")) << denied_guest.dump();
    // After the denial the run still gets a tool result, so the script still sends its closing
    // report.
    EXPECT_TRUE(test::eventually([&] {
      poll();
      return find_text(seen, "The guest form is done.") != nullptr;
    }, 60s)) << "the visitor's report did not come back into the chat";
    // The owner's chat heard nothing of the visitor's work.
    EXPECT_EQ(find_text(callback_texts(callback, "ops"), "forms.example/guest"), nullptr);
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

// The work waits at the gate, so it runs when its row leaves tasks.db; the visitor's /stop
// still stops it and counts it.
TEST(ChannelBackgroundApprovalsEndToEnd, StopEndsTheChatsWorkWhoseRecordIsGone) {
  test::FakeProvider peer;
  script_provider(peer);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const int port = test::free_loopback_port();
  ASSERT_TRUE(test::seed_web_chat(home, kSite, kVisitor, port));

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  ASSERT_TRUE(settings->call("channel_guard_set", {{"guard", {{"guest", {{"background", true}}}}}}).contains("ok"));
  std::string site;
  Json listing;
  ASSERT_TRUE(test::eventually([&] {
    listing = settings->call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      if (c["id"] == kSite && test::channel_status_is(c, "Listening") && c["endpoint"].is_string()) site = c["endpoint"];
    return !site.empty();
  }, 30s)) << listing.dump();

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    std::vector<std::string> seen;
    // Sends one visitor message and waits for its direct reply; a failure comes back as text, as
    // in the test above.
    auto say = [&](std::string_view text) -> std::string {
      http::HttpRequest r{.method = "POST", .url = site + "/send"};
      r.headers = {{"Content-Type", "application/json"}};
      r.body = OrderedJson({{"visitor", kVisitor}, {"text", text}}).dump();
      r.total_timeout = 60s;
      auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(r)), asio::use_future).get();
      if (!answer || answer->status != 200) return answer ? answer->body : answer.error().message;
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : answer->body;
    };
    EXPECT_EQ(say("Please send the guest form"), kAck);
    auto card = island->next_event_named("approval-card");
    // The card proves that the run has started and is being held, so the deletion below happens
    // while the work is in progress.
    ASSERT_TRUE(card) << "the background run waits at the gate";

    {
      // Opened in its own block so that this second connection to the database is closed before
      // the chat goes on.
      auto db = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{});
      ASSERT_TRUE(db) << db.error().message;
      ASSERT_TRUE(db->run("DELETE FROM background_tasks"));
      // One deleted row shows that the work had been recorded, and that no record is left for
      // /stop to find.
      EXPECT_EQ(db->changes(), 1);
    }
    // The count of 1 has to come from the running work itself, as the table is now empty.
    EXPECT_EQ(say("/stop"), "Stopped 1 background task.");
    // Past the gate the stopped run ends, and the chat has nothing running.
    EXPECT_TRUE(island->call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "deny"}})
                    .contains("ok"));
    // Each round sends another /stop. While the run is still winding down the reply may differ, so
    // the test repeats until nothing is left.
    EXPECT_TRUE(test::eventually([&] { return say("/stop") == "Nothing is running."; }, 60s))
        << "the stopped work still runs";
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
