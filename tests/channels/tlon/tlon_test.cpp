// Tlon's pieces: ship names, Urbit dates, reply verses, the event stream's reading, DM posts
// and their rich text, and the login against a scripted ship's answers.
#include <gtest/gtest.h>

#include "app/channels/tlon/tlon.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace tlon;
namespace {

using nlohmann::json;
using test_support::run_on;

// Checks the converters that need neither a ship nor a runtime, so a failure here points at the
// text handling itself and not at the network code built on it.
TEST(TlonPieces, ShipNamesDatesAndVerses) {
  const struct {
    std::string text;
    // Holds the normal form, or nullopt for a refused name. White space is trimmed and a run of
    // leading tildes becomes one. Upper case, digits and a hyphen at either end are refused. The
    // length limit leaves out the tilde: 64 letters pass and 65 do not.
    std::optional<std::string> name;
  } ships[] = {
      {"~sampel-palnet", "~sampel-palnet"}, {" sampel-palnet ", "~sampel-palnet"}, {"~~zod", "~zod"},
      {"~Zod", std::nullopt},               {"~zod1", std::nullopt},             {"~-zod", std::nullopt},
      {"~zod-", std::nullopt},              {"~", std::nullopt},                 {std::string(65, 'a'), std::nullopt},
      {std::string(64, 'a'), "~" + std::string(64, 'a')},
  };
  for (const auto& s : ships) EXPECT_EQ(tlon_ship_name(s.text), s.name) << s.text;

  // Urbit counts dates in units of 2^-64 second, written with a dot between groups of three
  // digits. The argument is in Unix milliseconds: 1000 adds exactly 2^64, or
  // 18,446,744,073,709,551,616, to the value for 0.
  EXPECT_EQ(tlon_post_time(0), "170.141.184.475.152.167.957.503.069.145.530.368.000");
  EXPECT_EQ(tlon_post_time(1000), "170.141.184.475.152.167.975.949.813.219.239.919.616");
  const std::string channel = tlon_channel_id(1700000000);
  EXPECT_TRUE(channel.starts_with("1700000000-quonvelli-")) << channel;
  EXPECT_EQ(channel.size(), std::string("1700000000-quonvelli-").size() + 12);
  // Two calls with the same number must differ, so the 12 characters after the prefix cannot be
  // derived from that number alone.
  EXPECT_NE(channel, tlon_channel_id(1700000000));

  // A single newline becomes this inline element within one verse, while blank lines end the
  // verse. A run of several blank lines, or a paragraph of spaces between them, adds no verse of
  // its own, but a single newline at the end is kept as a break.
  const json br = {{"break", nullptr}};
  const struct {
    std::string chunk;
    json verses;
  } verses[] = {
      {"hello", json::array({{{"inline", {"hello"}}}})},
      {"a\nb", json::array({{{"inline", {"a", br, "b"}}}})},
      {"one\n\n\n\ntwo", json::array({{{"inline", {"one"}}}, {{"inline", {"two"}}}})},
      {"ends\n", json::array({{{"inline", {"ends", br}}}})},
      {"x\n\n  \n\ny", json::array({{{"inline", {"x"}}}, {{"inline", {"y"}}}})},
      {"", json::array()},
  };
  // Dumping and parsing again turns the result into the same JSON type as the table, so the
  // comparison is about content and not about key order.
  for (const auto& v : verses) EXPECT_EQ(json::parse(tlon_paragraph_verses(v.chunk).dump()), v.verses) << v.chunk;
}

TEST(TlonEvents, TheStreamIsCutIntoEventsAtBlankLines) {
  std::string buffer;
  // The chunk mixes both line endings, a field without a space after its colon and an id with a
  // plus sign. It stops inside the word data, so the third event has to wait in the buffer.
  auto first = tlon_event_stream_read(buffer, "id: 1\ndata: {\"a\":1}\n\nid:+2\r\ndata:x\r\ndata: y\r\n\r\nid: 3\nda");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].id, 1u);
  EXPECT_EQ((*first)[0].data, "{\"a\":1}");
  EXPECT_EQ((*first)[1].id, 2u);
  // Several data lines of one event are joined by a newline, and the space after the colon is not
  // part of the value.
  EXPECT_EQ((*first)[1].data, "x\ny");
  // The unfinished event stays in the buffer unchanged. The caller must pass the same buffer next
  // time, or the start of that event is lost.
  EXPECT_EQ(buffer, "id: 3\nda");
  // The first bytes complete the event left over from the last call. An id that is not a number
  // does not cost the event its data, but the block with id 9 has no data line and yields no
  // event, which leaves three.
  auto rest = tlon_event_stream_read(buffer, "ta: z\n\nid: seven\ndata: w\n\nid: 9\n: only a comment\n\nid: +\ndata: v\n\n");
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 3u);
  EXPECT_EQ((*rest)[0].id, 3u);
  EXPECT_EQ((*rest)[0].data, "z");
  EXPECT_EQ((*rest)[1].id, std::nullopt);
  EXPECT_EQ((*rest)[2].id, std::nullopt);
  EXPECT_TRUE(buffer.empty());
  // 4,194,305 bytes is one more than 4 MiB. With no blank line in them nothing can be cut off, so
  // the limit is what stops the buffer from growing without end.
  std::string big;
  EXPECT_EQ(tlon_event_stream_read(big, std::string(4'194'305, 'x')).error().message,
            "Your ship sent an event larger than Quonvelli accepts.");
}

TEST(TlonEvents, PostsOfOtherShipsInDmsAreReadWithTheirText) {
  // Wraps one add in the envelope of a DM update. It is built as json for the short syntax, then
  // parsed again because the reader takes OrderedJson. The whom field is the conversation, which
  // is not necessarily the author.
  const auto update = [](json add, std::string whom = "~nec") {
    return OrderedJson::parse(json{{"id", "~nec/170.1"}, {"whom", whom}, {"response", {{"add", add}}}}.dump());
  };
  const json story = json::array({{{"inline", {"hi"}}}});
  const struct {
    const char* name;
    OrderedJson update;
    // Without a value, the update is not a post to answer: it is our own, belongs to another kind
    // of conversation, adds nothing or has no text once trimmed.
    std::optional<std::string> text;
  } cases[] = {
      {"a memo", update({{"memo", {{"author", "~nec"}, {"content", story}}}}), "hi"},
      {"an essay before a memo",
       update({{"essay", {{"author", "~nec"}, {"content", story}}}, {"memo", {{"content", json::array()}}}}), "hi"},
      {"no author is the peer", update({{"memo", {{"content", story}}}}), "hi"},
      {"our own post", update({{"memo", {{"author", "~zod"}, {"content", story}}}}), std::nullopt},
      {"a DM with ourselves", update({{"memo", {{"author", "~nec"}, {"content", story}}}}, "~zod"), std::nullopt},
      {"a group channel", update({{"memo", {{"author", "~nec"}, {"content", story}}}}, "chat/~nec/general"), std::nullopt},
      {"an empty text", update({{"memo", {{"author", "~nec"}, {"content", json::array({{{"inline", {"  "}}}})}}}}),
       std::nullopt},
      {"no add", OrderedJson::parse(R"({"id":"~nec/1","whom":"~nec","response":{"del":null}})"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The second argument is our own ship. It is compared with the conversation as well as with
    // the author, so a post by ~nec is still dropped when whom is ~zod.
    const auto post = tlon_parse_post(c.update, "~zod");
    EXPECT_EQ(post ? std::optional(post->text) : std::nullopt, c.text) << c.name;
    if (post) {
      // The peer is known even when the post names no author, because it can be taken from whom.
      EXPECT_EQ(post->peer, "~nec") << c.name;
    }
  }

  json nine = json::array({"deep"});
  // Each pass wraps the previous value in one more bold, so the word ends up nine levels down. The
  // table also has a mix of bold and italics three levels deep, which reads through to abc.
  for (int i = 0; i < 9; ++i) nine = json::array({{{"bold", nine}}});
  const struct {
    json story;
    // Verses are joined by one newline. A verse that is not an object is skipped, but one with an
    // empty inline list still takes its place, so a, nothing and b give two newlines in a row.
    // Inline code gets backticks, and a sect of null reads as @all.
    std::string text;
  } stories[] = {
      {json::array({{{"inline", {"hi ", {{"ship", "~nec"}}}}}, {{"block", {{"code", {{"code", "x = 1"}}}}}}}),
       "hi ~nec\nx = 1"},
      {json::array({{{"block", {{"image", {{"src", "https://i.example/a.png"}}}}}}}), "https://i.example/a.png"},
      {json::array({{{"inline", {{{"link", {{"content", ""}, {"href", "https://e.example"}}}},
                                 {{"link", {{"content", " here"}, {"href", "x"}}}}}}}}),
       "https://e.example here"},
      {json::array({{{"inline", {{{"bold", {"a", {{"italics", {"b", {{"bold", {"c"}}}}}}}}}}}}}), "abc"},
      {json::array({{{"inline", nine}}}), ""},
      {json::array({{{"inline", {{{"inline-code", "ls"}}, " ", {{"code", "pwd"}}, {{"sect", nullptr}}, {{"break", 1}}, "x"}}}}),
       "`ls` `pwd`@all\nx"},
      {json::array({"not a verse", {{"inline", {"a"}}}, {{"inline", json::array()}}, {{"inline", {"b"}}}}), "a\n\nb"},
      {json::object(), ""},
  };
  for (const auto& s : stories) EXPECT_EQ(tlon_story_text(OrderedJson::parse(s.story.dump())), s.text) << s.story.dump();
}

class TlonLogin : public test_support::ChannelFixture {};

TEST_F(TlonLogin, TheLoginCodeSignsInToItsShipOrSaysWhy) {
  test::RawReply next = test::RawReply::text(204, "");
  // The handler holds next by reference and returns a copy on each request, so assigning next
  // before a login decides what the ship answers.
  test::RawHttpServer server([&](const test::RawRequest&) { return next; });
  const std::string base = server.url("");
  const auto login = [](int status, std::string cookie) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Set-Cookie", std::move(cookie));
    return test::RawReply::text(status, "", std::move(headers));
  };
  // The ship's name is read from the cookie's name, between urbauth- and the equals sign. The
  // attributes after the first semicolon must not reach the session's cookie.
  const std::string ok_cookie = "urbauth-~sampel-palnet=0v3.abc; Path=/; Max-Age=604800";
  // A loopback port taken from the free ones, where no server has been started, makes the
  // connection itself fail.
  const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_loopback_port());
  const struct {
    test::RawReply answer;
    json config;
    std::string code;
    std::string expected;  // the ship, or the sentence
    // True where the same settings would fail again, such as a rejected code, a wrong ship or a
    // malformed URL. False where a later attempt may go differently, such as an unexpected HTTP
    // status or an unreachable ship.
    bool lasting;
  } cases[] = {
      {login(204, ok_cookie), {{"url", base + "//"}}, " lidlut-tabwed-pillex-ridrup ", "~sampel-palnet", false},
      {login(200, ok_cookie), {{"url", base}, {"ship", "sampel-palnet"}}, "a-b", "~sampel-palnet", false},
      {login(204, ok_cookie), {{"url", base}, {"ship", "~~sampel-palnet"}}, "a-b", "~sampel-palnet", false},
      {login(204, ok_cookie), {{"url", base}, {"ship", "~zod"}}, "a-b",
       "This login code signs in to ~sampel-palnet, not ~zod.", true},
      {login(204, ok_cookie), {{"url", base}, {"ship", "Zod"}}, "a-b", "Enter the Ship as ~sampel-palnet, or leave it empty.",
       true},
      {login(400, ""), {{"url", base}}, "a-b", "Your ship rejected this login code.", true},
      {login(403, ""), {{"url", base}}, "a-b", "Your ship rejected this login code.", true},
      {login(402, ""), {{"url", base}}, "a-b", "Your ship answered the login with HTTP 402. Check the Ship URL.", false},
      {login(204, "session=1; Path=/"), {{"url", base}}, "a-b",
       "This address did not sign in like an Urbit ship. Check the Ship URL.", false},
      {login(204, "urbauth-=0v3.abc; Path=/"), {{"url", base}}, "a-b", "Your ship's session cookie did not name the ship.",
       false},
      {login(204, ok_cookie), json::object(), "a-b", "Enter the Ship URL.", true},
      {login(204, ok_cookie), {{"url", "HTTPS://ship.example"}}, "a-b",
       "Enter the Ship URL starting with http:// or https://.", true},
      {login(204, ok_cookie), {{"url", "https:///"}}, "a-b", "Enter the Ship URL starting with http:// or https://.", true},
      {login(204, ok_cookie), {{"url", base}}, "dozmar-1", "Paste the login code exactly as +code prints it, like dozmar-binwes-namlur-fodtic.", true},
      {login(204, ok_cookie), {{"url", base}}, "Dozmar", "Paste the login code exactly as +code prints it, like dozmar-binwes-namlur-fodtic.", true},
      {login(204, ok_cookie), {{"url", base}}, "doz mar", "Paste the login code exactly as +code prints it, like dozmar-binwes-namlur-fodtic.", true},
      {login(204, ok_cookie), {{"url", closed}}, "a-b", "Could not reach your ship.", false},
  };
  for (const auto& c : cases) {
    next = c.answer;
    ChannelSettings settings{"tlon", c.config, {{"code", c.code}}};
    auto session = run_on(runtime, tlon_login(settings, 1234));
    EXPECT_EQ(session ? session->ship : session.error().message, c.expected) << c.config.dump() << " " << c.code;
    // A successful login has no error to ask, so it counts as false and must match the table's
    // false.
    EXPECT_EQ(session ? false : session.error().lasting, c.lasting) << c.expected;
    if (session) {
      EXPECT_EQ(session->cookie, "urbauth-~sampel-palnet=0v3.abc");
      // The first case gives the URL with two slashes at its end. The session must hold it without
      // them, since paths such as /~/login are put after it.
      EXPECT_EQ(session->url, base);
      // The number passed to the login becomes the session's first action id unchanged.
      EXPECT_EQ(session->next_action_id, 1234u);
    }
  }
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // Requests are kept in order, so the first one belongs to the first case. Its code had spaces
  // around it, and the body shows that they were trimmed before sending.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/~/login");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "password=lidlut-tabwed-pillex-ridrup");
}

}  // namespace
}  // namespace qv::channels
