// The IRC channel: which relayed lines are meant for the bot and who sent them, how a reply
// is cut into lines that survive the server's 512-byte limit, and whole runs against real
// servers: ngircd (server password, TLS, a ban, a taken nickname, bytes that are not UTF-8,
// its PING while a turn runs) and InspIRCd with Atheme (NickServ identification, account tags).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <future>

#include "app/channels/irc/channel.h"
#include "app/channels/irc/irc.h"
#include "app/channels/secrets.h"
#include "app/core/utf8.h"
#include "tests/channels/channel_fixture.h"
#include "tests/channels/irc/ircd.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace irc;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using nlohmann::json;

// A line is taken only when irc_parse_privmsg and then irc_inbound_message both give a value, so a
// row with no text does not tell which of the two turned it down.
TEST(IrcMessages, OnlyLinesForTheBotAreTakenAndOnlyABareNickLeavesTheSenderUnproven) {
  const struct {
    const char* name;
    std::string line;
    // Whether the account tag may be believed. The first two rows send the same line: with true
    // the sender is "account:alice", with false the tag is ignored and the sender falls back to
    // nick, user and host.
    bool account_tags;
    std::optional<std::string> text;  // none: not taken
    std::string sender = "";
    // A line in a channel belongs to the channel's chat. A private one belongs to the sender's
    // nick, which keeps its capitals here although the sender key does not.
    std::string chat = "";
    // True only for the row whose prefix is a nick with no user and host, since a nick alone says
    // little about who is using it.
    bool unproven = false;
  } cases[] = {
      {"an account in a channel", "@account=Alice :Ana!ana@host.test PRIVMSG #room :Bot: hello", true, "hello",
       "account:alice", "#room", false},
      {"the account without the capability", "@account=Alice :Ana!ana@host.test PRIVMSG #room :Bot: hello", false,
       "hello", "ana!ana@host.test", "#room"},
      {"no account tag", ":Ana!~ana@host.test PRIVMSG #room :bot, hi", true, "hi", "ana!~ana@host.test", "#room"},
      {"account \"*\"", "@account=* :Ana!ana@h PRIVMSG #room :BOT hi", true, "hi", "ana!ana@h", "#room"},
      {"an empty account", "@account= :Ana!ana@h PRIVMSG Bot :hi", true, "hi", "ana!ana@h", "Ana"},
      {"an escaped space", "@time=1;account=al\\sice :Ana!ana@h PRIVMSG Bot :hi", true, "hi", "account:al ice", "Ana",
       false},
      {"a bare nick", ":Ana PRIVMSG bot :  hi there ", true, "hi there", "ana", "Ana", true},
      {"a lower-case command", ":Ana!a@h privmsg Bot :hi", false, "hi", "ana!a@h", "Ana"},
      {"a user name in capitals", ":Ana!~ANA@Laptop.Example PRIVMSG Bot :hi", false, "hi", "ana!~ana@laptop.example", "Ana"},
      {"an action", ":Ana!a@h PRIVMSG Bot :\x01" "ACTION waves\x01", false, "* Ana waves", "ana!a@h", "Ana"},
      {"another CTCP", ":Ana!a@h PRIVMSG Bot :\x01VERSION\x01", false, std::nullopt},
      {"an open action", ":Ana!a@h PRIVMSG Bot :\x01" "ACTION waves", false, std::nullopt},
      {"a nickname run on", ":Ana!a@h PRIVMSG #room :Botty: hi", false, std::nullopt},
      {"a later mention", ":Ana!a@h PRIVMSG #room :hello Bot", false, std::nullopt},
      {"the bare nickname", ":Ana!a@h PRIVMSG #room :Bot:", false, std::nullopt},
      {"another person", ":Ana!a@h PRIVMSG Cid :hi", false, std::nullopt},
      {"a notice", ":Ana!a@h NOTICE Bot :hi", false, std::nullopt},
      {"no prefix", "PRIVMSG Bot :hi", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = irc_parse_privmsg(c.line);
    std::optional<InboundMessage> inbound;
    if (parsed) inbound = irc_inbound_message("Bot", *parsed, c.account_tags);
    // An ASSERT ends the whole test, so the rows after a mismatch are not run. It also guards the
    // reads of c.text and inbound below, which need both to hold a value.
    ASSERT_EQ(inbound.has_value(), c.text.has_value());
    if (!inbound) continue;
    EXPECT_EQ(inbound->text, *c.text);
    EXPECT_EQ(inbound->sender_id, c.sender);
    EXPECT_EQ(inbound->sender_name, "Ana");
    EXPECT_EQ(inbound->chat_key, c.chat);
    EXPECT_EQ(inbound->owner_claim_unproven, c.unproven);
  }
}

TEST(IrcMessages, ChannelNamesKeepOnlyRealChannelsInOrder) {
  // Blanks around a name are trimmed before it is judged. "b" falls out for lacking a channel
  // prefix, "#d e" for the space inside it, and the empty entry between the two commas is skipped.
  EXPECT_EQ(irc_channel_names("#a, b ,&c,#d e,, #f"), (std::vector<std::string>{"#a", "&c", "#f"}));
  EXPECT_TRUE(irc_channel_names("").empty());
}

// The line as a server relays it with the longest prefix it may give the bot.
std::string relayed(std::string_view nick, const std::string& line) {
  // For "quon" the prefix with its trailing space takes 81 bytes and the line end 2, which leaves
  // 429 of the 512 for the line. "PRIVMSG #room :" uses 15 of those, so 414 bytes remain for text.
  return ":" + std::string(nick) + "!" + std::string(10, 'u') + "@" + std::string(63, 'h') + " " + line + "\r\n";
}

// Two limits apply to a piece: 400 characters, and the bytes left once the server has put its
// prefix in front. ASCII text meets the first limit before the second, while text of wide
// characters can meet the byte limit first.
TEST(IrcReplyLines, PiecesFitTheRelayedLineOnCharacterBoundaries) {
  const std::string head = "PRIVMSG #room :";
  // One round adds 2 + 3 + 4 = 9 bytes for 3 characters, so the loop stops after 112 rounds with
  // 1008 bytes but only 336 characters. The text is under the character limit, and only the byte
  // limit forces it to be cut.
  std::string accented;
  while (accented.size() < 1000) accented += "é€😀";
  const struct {
    const char* name;
    std::string reply;
    // Pieces are put together with nothing between them, so a space at a cut has to stay in one of
    // the two pieces. Line breaks in the reply come out as a single space, and NUL bytes vanish.
    std::string joined;  // what the pieces hold together
    // Zero leaves the count unchecked, except for the empty reply, where it means that no line at
    // all may be produced. In the row with the early space, cutting there would give pieces of 5,
    // 400 and 20 characters; the expected 2 shows that the space is passed over.
    std::size_t lines;
  } cases[] = {
      {"1000 bytes of non-ASCII text", accented, accented, 0},
      {"a space too early to cut at", "aaaa " + std::string(420, 'b'), "aaaa " + std::string(420, 'b'), 2},
      {"a space near the cut", std::string(300, 'a') + " " + std::string(300, 'b'),
       std::string(300, 'a') + " " + std::string(300, 'b'), 2},
      {"401 characters", std::string(401, 'a'), std::string(401, 'a'), 2},
      {"800 characters", std::string(800, 'a'), std::string(800, 'a'), 2},
      {"two lines and a blank one", "first line\r\n\r\nsecond\nthird", "first line second third", 1},
      {"a line break after a space", "one \ntwo", "one two", 1},
      {"stray NUL bytes", std::string("a\0b", 3), "ab", 1},
      {"nothing", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = irc_privmsg_lines("quon", "#room", c.reply);
    if (c.lines > 0 || c.reply.empty()) { EXPECT_EQ(lines.size(), c.lines); }
    std::string joined;
    for (const auto& line : lines) {
      // This has to hold before substr below, which throws if the line is shorter than the head.
      ASSERT_TRUE(line.starts_with(head)) << line;
      const std::string piece = line.substr(head.size());
      // Checked piece by piece, because a character split across two pieces would come back whole
      // in the joined text and go unnoticed there.
      EXPECT_TRUE(is_valid_utf8(piece));
      EXPECT_LE(utf8_length(piece), 400u);
      EXPECT_LE(relayed("quon", line).size(), 512u);
      joined += piece;
    }
    EXPECT_EQ(joined, c.joined);
  }
  // 400 characters of ASCII still make one full piece.
  EXPECT_EQ(irc_privmsg_lines("quon", "#room", std::string(400, 'a')).size(), 1u);
}

TEST(IrcReplyLines, ReadsThatGiveNoLineHaveTheirSentences) {
  using F = LineStream::ReadFailure;
  EXPECT_EQ(irc_lost_text(F{LineStream::ReadEnd::timed_out, ""}), "The IRC server stopped responding.");
  EXPECT_EQ(irc_lost_text(F{LineStream::ReadEnd::end_of_stream, ""}), "The IRC server closed the connection.");
  EXPECT_EQ(irc_lost_text(F{LineStream::ReadEnd::failed, "Connection reset by peer"}),
            "Lost the IRC connection: Connection reset by peer");
}

// Runs the real runner against a server that the derived fixture owns. A test brings its server
// up, calls start with the port, and ends with stop, which the derived destructor also calls. One
// fixture can go through several such rounds if stopping is cleared between them.
class IrcRunTest : public test_support::ChannelFixture {
 protected:
  IrcRunTest() {
    // Replaces the runner's back-off with a real pause of 100 ms, so reconnects come quickly
    // without spinning. Once stopping is set, the connection is turned off from here as well, so
    // that a runner between two attempts finds it disabled.
    scripted_time.on_sleep = [this](std::chrono::milliseconds) -> Task<void> {
      if (stopping) (void)disable_connection();
      co_await sleep_for(100ms);
    };
  }

  // Server, tls and nickname are filled in only where the test left them out, while the port is
  // always set from the argument. Secrets go to the credential store and are not part of the saved
  // config.
  void start(int port, json config, std::map<std::string, std::string> secrets = {}) {
    if (!config.contains("server")) config["server"] = "127.0.0.1";
    config["port"] = port;
    if (!config.contains("tls")) config["tls"] = false;
    if (!config.contains("nickname")) config["nickname"] = "quon";
    for (const auto& [key, value] : secrets) { EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, key, value).ok()); }
    conn = connection("irc", config.dump());
    // The context names the connection only by its id, so its secrets and its row are put in place
    // above, before the runner is started.
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "irc",
                          .connection_id = std::string(kConn), .generation = 1};
    // On a strand of its own, as the runtime runs every runner.
    done = asio::co_spawn(asio::make_strand(runtime.executor()), framed_runner(irc_frame(), run_irc)(context),
                          asio::use_future);
  }
  // Ends the run: the connection is turned off at the next back-off.
  void stop() {
    // No run is under way when start was not called or stop has already finished. This makes the
    // second call, from the destructor, do nothing.
    if (!done.valid()) return;
    // Set before the server goes down, so that the back-off which follows the lost session already
    // sees it.
    stopping = true;
    (void)disable_connection();
    // Taking the server away ends a live session. Otherwise the runner could sit in a read and not
    // reach the point where it notices that the connection is off.
    servers_down();
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    // An empty future marks the run as over and leaves room for the next start.
    done = {};
  }
  virtual void servers_down() = 0;
  // Opens the store anew at each call, since it is called both from the test's thread and from the
  // runner's back-off. False means that the store did not open or the update failed.
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }
  // A person on ngircd, which has no ident lookup here and so marks the user name with "~".
  void allow_person(const std::string& nick) {
    allow(nick + "!~" + nick + "@127.0.0.1", "owner");
    allow(nick + "!" + nick + "@127.0.0.1", "owner");
  }
  bool connected() {
    return test::eventually([&] { return status_of() == "Connected"; }, 30s);
  }

  ChannelConnection conn;
  // Written by the test's thread and read in the back-off on the runtime, hence atomic. Neither
  // start nor stop clears it: a test that starts again must do so, or the new run is turned off at
  // its first back-off.
  std::atomic<bool> stopping{false};
  std::future<void> done;
};

class NgircdRun : public IrcRunTest {
 protected:
  // Replaces the server of an earlier round. The ASSERT returns only from this helper, so the
  // calling test goes on after a failure here.
  void serve(test::NgircdRules rules = {}) {
    server = std::make_unique<test::Ngircd>(rules);
    ASSERT_NE(server->port(), 0) << server->log();
  }
  // The run must end here and not in the base destructor: by then the server member is gone and
  // servers_down is pure virtual again.
  ~NgircdRun() override { stop(); }
  void servers_down() override { server.reset(); }
  std::unique_ptr<test::Ngircd> server;
};

TEST_F(NgircdRun, RegistersJoinsAndAnswersLinesAddressedToIt) {
  serve({.password = "s3cret"});
  allow_person("ana");
  // "lobby" has no channel prefix and is dropped from the list, so the bot joins #room and &local
  // only.
  start(server->port(), {{"channels", "#room, lobby ,&local"}}, {{"password", "s3cret"}});
  ASSERT_TRUE(connected()) << status_of() << server->log();

  test::IrcUser ana(server->port(), "ana", "s3cret");
  ASSERT_TRUE(ana.registered());
  ana.send("JOIN #room");
  ASSERT_TRUE(ana.wait_for("JOIN").has_value());
  // One NAMES reply read to its end (366), so no late line of it is taken for the next one's:
  // the names it listed, none when the reply did not end.
  const auto names = [&](const std::string& channel) -> std::optional<std::string> {
    ana.send("NAMES " + channel);
    std::string listed;
    // A wait that times out gives no line and ends the loop, which leads to the empty result
    // below.
    while (const auto line = ana.wait_for(" " + channel + " :")) {
      if (line->find(" 366 ") != std::string::npos) return listed;
      // The nicknames follow the last " :" of the reply, and the 2 skips those two characters. A
      // long list may come in several 353 lines, so they are added up.
      if (line->find(" 353 ") != std::string::npos) listed += line->substr(line->rfind(" :") + 2) + " ";
    }
    return std::nullopt;
  };
  // ngircd paces a new client's commands, so the bot's JOIN may land after Ana's.
  EXPECT_TRUE(test::eventually([&] {
    const auto listed = names("#room");
    return listed && listed->find("quon") != std::string::npos;
  }, 15s));
  const auto local = names("&local");
  ASSERT_TRUE(local.has_value());
  EXPECT_NE(local->find("quon"), std::string::npos) << *local;
  // An empty string means that the reply ended and listed nobody. A reply that did not end gives
  // no value, which is unequal to "" and fails too.
  EXPECT_EQ(names("#lobby"), "");

  // This line only mentions the bot. The count of two turns further down shows that it started
  // none, and the next line shows that "Quon:" addresses the nickname "quon" whatever its
  // capitals.
  ana.send("PRIVMSG #room :just chatting about quon");
  ana.send("PRIVMSG #room :Quon: hello there");
  const auto answer = ana.wait_for("PRIVMSG #room :Hello from Quon.");
  ASSERT_TRUE(answer.has_value()) << log_text();
  EXPECT_TRUE(answer->starts_with(":quon!"));
  ana.send("PRIVMSG quon :and in private");
  ASSERT_TRUE(ana.wait_for("PRIVMSG ana :Hello from Quon.").has_value());

  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[0].text.find("hello there"), std::string::npos);
  EXPECT_NE(turns[1].text.find("and in private"), std::string::npos);
  // Nick, user and host, with the host as the server saw it, are the owner's key.
  EXPECT_EQ(log_text().find("without proof of sender"), std::string::npos) << log_text();
}

TEST_F(NgircdRun, RegistrationFailuresBecomeTheStatus) {
  const struct {
    const char* name;
    std::optional<std::string> server_password;
    std::map<std::string, std::string> secrets;
    std::string status;
  } cases[] = {
      // ngircd refuses with ERROR rather than 464.
      {"no password for a server that wants one", "s3cret", {}, "The IRC server closed the connection: Access denied: Bad password?"},
      {"a wrong password", "s3cret", {{"password", "guess"}}, "The IRC server closed the connection: Access denied: Bad password?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.password = c.server_password});
    start(server->port(), json::object(), c.secrets);
    EXPECT_TRUE(test::eventually([&] { return status_of() == c.status; }, 30s)) << status_of();
    stop();
    // Without this the next row's run would be turned off at its first back-off, perhaps before
    // the expected status was seen.
    stopping = false;
  }
}

TEST_F(NgircdRun, ATakenNicknameGetsTheNextOneAndIsAnsweredUnderIt) {
  serve();
  // With "quon" and "quon_" both in use, the bot has to go on to a third name, "quon_1". Both
  // users must be registered before it starts, or one of the names would still be free.
  test::IrcUser first(server->port(), "quon"), second(server->port(), "quon_");
  ASSERT_TRUE(first.registered() && second.registered());
  allow_person("ana");
  start(server->port(), json::object());
  ASSERT_TRUE(connected()) << status_of();
  test::IrcUser ana(server->port(), "ana");
  ana.send("PRIVMSG quon_1 :who are you");
  ASSERT_TRUE(ana.wait_for(":quon_1!").has_value()) << log_text();
  // The other two are people, not the bot.
  EXPECT_EQ(turns_seen().size(), 1u);
}

TEST_F(NgircdRun, BytesThatAreNotUtf8AreReplacedAndStillAnswered) {
  serve();
  allow_person("ana");
  start(server->port(), json::object());
  ASSERT_TRUE(connected()) << status_of();
  test::IrcUser ana(server->port(), "ana");
  // 0xE9 is followed by a space and 0xFF can occur nowhere in UTF-8, so neither byte is valid.
  // Each is expected as one U+FFFD, the bytes EF BF BD, with the text around it untouched.
  ana.send("PRIVMSG quon :caf\xe9 au lait \xff");
  ASSERT_TRUE(ana.wait_for("PRIVMSG ana :").has_value()) << status_of() << log_text();
  // A second question shows that the session outlived the bad bytes.
  ana.send("PRIVMSG quon :still there?");
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 2; }, 20s)) << status_of();
  const auto turns = turns_seen();
  EXPECT_TRUE(is_valid_utf8(turns[0].text));
  EXPECT_NE(turns[0].text.find("caf\xEF\xBF\xBD au lait \xEF\xBF\xBD"), std::string::npos) << turns[0].text;
}

TEST_F(NgircdRun, ALongNonAsciiReplyArrivesWholeInValidLines) {
  std::string reply;
  while (reply.size() < 1000) reply += "Grüße, ünd 😀 ";
  // One round is 19 bytes and 13 characters, so 53 rounds give 1007 bytes. Trimming the last space
  // leaves 1006 bytes and 688 characters, too much for one line by either limit.
  reply = trim(reply);
  {
    std::lock_guard lock(mu);
    next_turn.reply = reply;
  }
  serve();
  allow_person("ana");
  start(server->port(), {{"channels", "#room"}});
  ASSERT_TRUE(connected()) << status_of();
  test::IrcUser ana(server->port(), "ana");
  ana.send("JOIN #room");
  ASSERT_TRUE(ana.wait_for("JOIN").has_value());
  ana.send("PRIVMSG #room :quon: tell me something long");
  std::string joined;
  // A deadline for the whole loop, besides the 5 seconds each wait may take, so that a trickle of
  // short lines cannot keep it going.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (joined.size() < reply.size() && std::chrono::steady_clock::now() < until) {
    auto line = ana.wait_for("PRIVMSG #room :", 5s);
    if (!line) break;
    const std::string piece = line->substr(line->find(" :", 1) + 2);
    EXPECT_TRUE(is_valid_utf8(piece));
    // The 2 stands for the line end, which counts towards the 512 bytes but is not in the line
    // read here.
    EXPECT_LE(line->size() + 2, 512u);
    joined += (joined.empty() ? "" : " ") + piece;
  }
  EXPECT_EQ(joined, reply);
}

TEST_F(NgircdRun, TheServersPingIsAnsweredWhileATurnRuns) {
  std::atomic<bool> release{false};
  // Stands in for the model's turn: it records the input under the lock, so turns_seen can report
  // that the turn has begun, then waits without blocking its thread until the test releases it.
  chat_port.run = [&](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    {
      std::lock_guard lock(mu);
      turns.push_back(input);
    }
    while (!release) co_await sleep_for(50ms);
    co_return ChannelTurnRun{.reply = "Done thinking."};
  };
  // The server PINGs after 5 quiet seconds (its least) and drops a client that has not
  // answered 5 seconds later.
  serve({.ping_timeout = 5, .pong_timeout = 5});
  allow_person("ana");
  start(server->port(), json::object());
  ASSERT_TRUE(connected()) << status_of();
  test::IrcUser ana(server->port(), "ana");
  ana.send("PRIVMSG quon :think hard");
  ASSERT_TRUE(test::eventually([&] { return !turns_seen().empty(); }, 20s));
  // Ana reads on meanwhile, and so answers the server's PINGs herself.
  EXPECT_FALSE(ana.wait_for("PRIVMSG ana :", 14s).has_value());
  release = true;
  ASSERT_TRUE(ana.wait_for("PRIVMSG ana :Done thinking.").has_value()) << status_of() << server->log();
  EXPECT_EQ(status_of(), "Connected");
}

TEST_F(NgircdRun, OverTlsOnlyAServerWithATrustedCertificateForItsNameIsJoined) {
  test::TrustedTestCa trusted;
  test::TestCa stranger("Somebody Else");
  const struct {
    const char* name;
    test::TestCertificate certificate;
    bool joins;
  } cases[] = {
      {"a trusted certificate for the server's name", trusted.issue({"localhost"}), true},
      {"one from an authority nobody trusts", stranger.issue({"localhost"}), false},
      {"a trusted one for another name", trusted.issue({"irc.example.net"}), false},
  };
  allow_person("ana");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.tls = c.certificate});
    start(server->tls_port(), {{"server", "localhost"}, {"tls", true}});
    if (c.joins) {
      ASSERT_TRUE(connected()) << status_of() << server->log();
      // Ana is on the plain port of the same server.
      test::IrcUser ana(server->port(), "ana");
      ana.send("PRIVMSG quon :hello over tls");
      EXPECT_TRUE(ana.wait_for("PRIVMSG ana :Hello from Quon.").has_value()) << log_text();
    } else {
      // The server was reached: its certificate is what failed.
      const std::string refused = "TLS handshake with localhost failed: ";
      EXPECT_TRUE(test::eventually([&] {
        // Read once into a copy, so both checks look at the same status even if the runner changes
        // it meanwhile.
        const std::string status = status_of();
        return status.starts_with(refused) && status.find("certificate verify failed") != std::string::npos;
      }, 30s)) << status_of();
      // Nothing was said to a server that could not show who it is: the nickname is free.
      test::IrcUser other(server->port(), "quon");
      EXPECT_TRUE(other.registered());
    }
    stop();
    stopping = false;
  }
  // Counted over the three rows together: only the one that joins may produce a turn.
  EXPECT_EQ(turns_seen().size(), 1u);
}

TEST_F(NgircdRun, ABannedBotShowsTheServersReasonAndStaysOut) {
  serve({.operator_password = "boss-pass"});
  allow_person("ana");
  start(server->port(), json::object());
  ASSERT_TRUE(connected()) << status_of();
  test::IrcUser boss(server->port(), "boss");
  boss.send("OPER boss boss-pass");
  ASSERT_TRUE(boss.wait_for(" 381 ").has_value()) << server->log();
  // The mask matches on the nickname alone, so the ban leaves Ana and the operator connected.
  boss.send("KLINE quon!*@* 0 :no bots here");
  // The session on is closed with the ban, and every later one is refused at registration.
  EXPECT_TRUE(test::eventually([&] {
    return status_of() == "The IRC server closed the connection: Access denied: \"no bots here\" (K-Line)";
  }, 30s)) << status_of();
  // The reason given when the live session was closed is looked for in the log, because the status
  // has by now been replaced by the refusal of a later attempt.
  EXPECT_NE(log_text().find("K-Line by \"boss\": \"no bots here\""), std::string::npos) << log_text();
  test::IrcUser ana(server->port(), "ana");
  ana.send("PRIVMSG quon :are you there?");
  EXPECT_TRUE(ana.wait_for(" 401 ").has_value());  // no such nick
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_NE(status_of(), "Connected");
}

class ServicesRun : public IrcRunTest {
 protected:
  ~ServicesRun() override { stop(); }
  void servers_down() override { network.reset(); }
  // Built along with the fixture, so the tests here have no serve step and check the port and the
  // services link themselves.
  std::unique_ptr<test::InspircdWithServices> network = std::make_unique<test::InspircdWithServices>();
};

TEST_F(ServicesRun, IdentifiesWithNickServAndKnowsPeopleByTheirAccount) {
  ASSERT_TRUE(network->port() != 0 && network->services_linked()) << network->log();
  {
    // The bot's nickname is registered beforehand, as its owner would have done.
    test::IrcUser owner(network->port(), "quonbot");
    ASSERT_TRUE(owner.registered());
    owner.send("PRIVMSG NickServ :REGISTER bot-pass bot@example.org");
    ASSERT_TRUE(owner.wait_for("registered").has_value()) << network->log();
    owner.send("QUIT");
    // Waits until the server has closed this session, so that "quonbot" is free when the bot asks
    // for it.
    ASSERT_TRUE(owner.wait_for("ERROR").has_value());
  }
  test::IrcUser ana(network->port(), "ana");
  ana.send("PRIVMSG NickServ :REGISTER ana-pass ana@example.org");
  ASSERT_TRUE(ana.wait_for("registered").has_value());
  test::IrcUser cid(network->port(), "cid");
  // Ana is allowed only by her account and cid only by nick, user and host, so an answer to either
  // shows that this form of key was used. No "~" is needed in front of the user name on this
  // server.
  allow("account:ana", "owner");
  allow("cid!cid@127.0.0.1", "owner");

  start(network->port(), {{"nickname", "quonbot"}}, {{"nickserv_password", "bot-pass"}});
  ASSERT_TRUE(connected()) << status_of() << network->log();
  // "Connected" may show before NickServ has dealt with the password, so WHOIS is sent again until
  // the login appears in its answer.
  ASSERT_TRUE(test::eventually([&] {
    ana.send("WHOIS quonbot");
    return ana.wait_for(" 330 ", 1s).has_value();  // "is logged in as"
  }, 20s)) << network->log();

  ana.send("PRIVMSG quonbot :hello from my account");
  ASSERT_TRUE(ana.wait_for("PRIVMSG ana :Hello from Quon.").has_value()) << log_text();
  cid.send("PRIVMSG quonbot :hello without one");
  ASSERT_TRUE(cid.wait_for("PRIVMSG cid :Hello from Quon.").has_value()) << log_text();
  // Ana's account makes her the owner, and so do cid's nick, user and host.
  EXPECT_EQ(log_text().find("without proof of sender"), std::string::npos) << log_text();
  EXPECT_EQ(turns_seen().size(), 2u);
}

}  // namespace
}  // namespace qv::channels
