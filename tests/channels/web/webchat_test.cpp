// The web chat page over real HTTP: the page with its policy and escaped title, the routes,
// the refusals of /send and /poll, a visitor's message through the gate, and the replies
// queued for later polls.
#include <gtest/gtest.h>

#include "app/channels/dispatcher.h"
#include "app/companions/companions.h"
#include "tests/channels/web/web_fixture.h"

namespace qv::channels::test_support {
namespace {

// The tests store a webchat connection, start it, and call the address that endpoint() gives, so a
// request passes through the listener, the route and the sender gate before a turn is recorded for
// turns_seen(). connection() has to come before start(), which waits until the connection's status
// reads "Listening". at() posts raw bodies for the refusals, and send() builds a well-formed
// message for one visitor. The tests share this one visitor id of 32 lower-case hex digits, and
// allow() decides whether its messages reach a turn.
constexpr std::string_view kVisitor = "0123456789abcdef0123456789abcdef";

class Webchat : public WebFixture {
 protected:
  // The path is appended to the connection's own endpoint, so an empty path asks for the page
  // itself. The JSON content type goes out with every method, GET included.
  Answer at(std::string method, std::string path, std::string body = "") {
    return call(std::move(method), endpoint() + path, std::move(body), {{"Content-Type", "application/json"}});
  }
  // The body is built as JSON rather than pasted together, so quotes or spaces in the visitor or
  // text reach the server escaped and unchanged.
  Answer send(std::string_view visitor, std::string text) {
    return at("POST", "/send", OrderedJson({{"visitor", visitor}, {"text", text}}).dump());
  }
};

TEST_F(Webchat, ServesThePageWithItsPolicyAndTheEscapedName) {
  quon.name = "Tom & <Jerry's>";
  ASSERT_TRUE(companions::save_companion(companion_store, quon, companion_settings()).ok());
  connection("webchat");
  const std::string shown = start();
  EXPECT_EQ(shown, endpoint());
  // An empty path, one slash and two slashes must all lead to the page, not to the 404 that other
  // unknown paths get.
  for (const std::string path : {"", "/", "//"}) {
    auto page = at("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Tom &amp; &lt;Jerry&#39;s&gt;</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<header>Tom &amp; &lt;Jerry&#39;s&gt;</header>"), std::string::npos);
    EXPECT_EQ(page.body.find("{{TITLE}}"), std::string::npos);
  }
  // call() keeps only the status, content type and body of an answer, so checking the policy
  // header takes a request of its own.
  http::HttpRequest head{.method = "GET", .url = endpoint()};
  auto r = run_on(runtime, client->send(std::move(head)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->header("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // The saved name holds no double quote, so that escape is checked on the page builder directly.
  EXPECT_NE(web::webchat_page("a\"b").find("<title>a&quot;b</title>"), std::string::npos);
}

TEST_F(Webchat, RoutesAndRefusals) {
  connection("webchat");
  start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // These are the digits of kVisitor in capitals: the length is right, so only the letter case can
  // cause the refusal.
  const std::string upper_visitor = "0123456789ABCDEF0123456789ABCDEF";
  // The brackets balance, which makes this valid JSON. Only its depth of 600 can get it refused.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // A GET on /poll counts as not found, while PUT and DELETE get 405 even where a path exists. A
  // refused poll still answers with an empty message list, the shape of a successful one, and a
  // refused send carries an error text instead.
  const std::vector<Case> cases{
      {"GET", "/poll", "", 404, "Not found"},
      {"GET", "/other", "", 404, "Not found"},
      {"POST", "/other", "{}", 404, "Not found"},
      {"PUT", "", "{}", 405, "Method not allowed"},
      {"DELETE", "/send", "{}", 405, "Method not allowed"},
      {"POST", "/poll", "nope", 400, R"({"messages":[]})"},
      {"POST", "/poll", R"({"visitor":")" + upper_visitor + R"("})", 400, R"({"messages":[]})"},
      {"POST", "/poll", R"({"visitor":"abc"})", 400, R"({"messages":[]})"},
      {"POST", "/send", "nope", 400, R"({"error":"The message must be JSON."})"},
      {"POST", "/send", R"({"visitor":")" + upper_visitor + R"(","text":"hi"})", 400,
       R"({"error":"Reload the page and try again."})"},
      {"POST", "/send", R"({"text":"hi"})", 400, R"({"error":"Reload the page and try again."})"},
      {"POST", "/send", R"({"visitor":")" + std::string(kVisitor) + R"(","text":"   "})", 400,
       R"({"error":"Type a message first."})"},
      {"POST", "/send", R"({"visitor":")" + std::string(kVisitor) + R"(","text":5})", 400,
       R"({"error":"Type a message first."})"},
      // Read under the program's nesting limit.
      {"POST", "/send", R"({"visitor":")" + std::string(kVisitor) + R"(","text":"hi","x":)" + deep + "}", 400,
       R"({"error":"The message must be JSON."})"},
      {"POST", "/poll", R"({"visitor":")" + std::string(kVisitor) + R"(","x":)" + deep + "}", 400,
       R"({"messages":[]})"},
      // A body past 64 KiB is refused before it is read, whatever it holds.
      {"POST", "/send", R"({"visitor":")" + std::string(kVisitor) + R"(","text":"hi","pad":")" +
                            std::string(65536, ' ') + R"("})",
       413, ""},
      {"POST", "/send", std::string(4 * 1024 * 1024, '['), 413, ""},
  };
  for (const auto& c : cases) {
    auto a = at(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path << " " << c.body;
  }
  // Characters, not bytes, are counted.
  allow(kVisitor, "guest");
  // U+00E9 takes two bytes in UTF-8, so 4000 of them make 8000 bytes. A limit counted in bytes
  // would refuse this text.
  const std::string at_limit = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_EQ(send(kVisitor, at_limit).status, 200);
  // One more character makes 4001. This 413 carries an error text, unlike the empty one for a body
  // past 64 KiB, because here the message has been read.
  auto over = send(kVisitor, at_limit + "e");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"That message is too long."})");
  // Only the message at the limit became a turn; none of the refused requests did.
  EXPECT_EQ(turns_seen().size(), 1u);
}

TEST_F(Webchat, AVisitorTalksThroughTheGateAndPollsLaterReplies) {
  connection("webchat");
  start();
  // Unknown visitors are paired first, like any sender.
  auto first = send(kVisitor, "Hello?");
  ASSERT_EQ(first.status, 200);
  // The pairing notice comes back as an ordinary reply with status 200, and no turn runs for it.
  EXPECT_NE(first.json()["reply"].get<std::string>().find("needs your approval"), std::string::npos) << first.body;
  EXPECT_TRUE(turns_seen().empty());

  allow(kVisitor, "guest");
  auto answered = send(kVisitor, "  Hello again  ");
  EXPECT_EQ(answered.body, R"({"reply":"Hello from Quon."})");
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "Hello again");
  // The thread key ends in the connection and the visitor id, so two visitors of one page do not
  // share a conversation.
  EXPECT_TRUE(turns_seen()[0].thread_key.ends_with(std::string(kConn) + ":" + std::string(kVisitor)));

  // Later messages wait for the visitor's next poll, in order, and are taken once.
  ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), std::string(kVisitor), "one")).ok());
  ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), std::string(kVisitor), "two")).ok());
  const std::string poll = R"({"visitor":")" + std::string(kVisitor) + R"("})";
  EXPECT_EQ(at("POST", "/poll", poll).body, R"({"messages":["one","two"]})");
  EXPECT_EQ(at("POST", "/poll", poll).body, R"({"messages":[]})");
  // The page's id is read trimmed, as the visitor's own.
  ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), std::string(kVisitor), "three")).ok());
  // In a raw string \n stays a backslash and an n, which the JSON parser then turns into a
  // newline. The id therefore arrives with a space before it and a line break after it.
  const std::string padded = R"({"visitor":" )" + std::string(kVisitor) + R"(\n"})";
  EXPECT_EQ(at("POST", "/poll", padded).body, R"({"messages":["three"]})");
  auto spaced = send(" " + std::string(kVisitor) + " ", "Still there?");
  EXPECT_EQ(spaced.body, R"({"reply":"Hello from Quon."})");
  EXPECT_TRUE(turns_seen().back().thread_key.ends_with(std::string(kConn) + ":" + std::string(kVisitor)));

  // A failed turn answers with the apology and shows the failure.
  turn_starts_fail = true;
  auto failed = send(kVisitor, "And now?");
  // The request itself succeeded, so the status stays 200 and the page is told of the failure by
  // an error field in place of reply.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"error":"The companion could not complete that request. Please try again."})");
  EXPECT_EQ(state.status.get(kConn), "A message failed; see log");
  EXPECT_NE(log_text().find("WebChat channel turn failed: "), std::string::npos);
}

TEST_F(Webchat, AVisitorIsNeverTakenForTheOwner) {
  connection("webchat");
  start();
  // The visitor id is only a value the browser sends, which proves nothing about who is typing.
  // Even with the owner role stored for it, the turn must get the guest's system text, and the log
  // must say why.
  allow(kVisitor, "owner");
  ASSERT_EQ(send(kVisitor, "I am the owner").body, R"({"reply":"Hello from Quon."})");
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_NE(turns_seen()[0].system_text.find("You are not talking to your owner."), std::string::npos);
  EXPECT_NE(log_text().find("without proof of sender: answered as a guest"), std::string::npos);
}

TEST_F(Webchat, TheLanFormNeedsNoLookupWithAPublicAddress) {
  connection("webchat", R"({"lan":true,"public_url":"https://tunnel.example.com/"})");
  const std::string shown = start("Listening");
  // Only the part from /hooks/ on is taken from the local endpoint; scheme, host and port come
  // from public_url. Its trailing slash must go, or the address would hold two slashes in a row.
  EXPECT_EQ(shown, "https://tunnel.example.com" + endpoint().substr(endpoint().find("/hooks/")));
}

}  // namespace
}  // namespace qv::channels::test_support
