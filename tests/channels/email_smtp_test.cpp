// Sending a reply over SMTP against a real server (aiosmtpd) and scripted loopback servers:
// TLS from the first byte and STARTTLS, AUTH LOGIN then PLAIN, which refusals stop the
// connection for good, and the bytes each session put on the wire.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "app/async/runtime.h"
#include "app/channels/email/smtp.h"
#include "app/core/base64.h"
#include "tests/support/line_server.h"
#include "tests/support/mail_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace email;
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the send coroutine on a runtime of its own while the test thread waits for the result. The
// authority made for each test issues the certificates, and SSL_CERT_FILE names its PEM file, so
// the client can accept a server on localhost.
class SmtpSend : public ::testing::Test {
 protected:
  SmtpSend() : trust("SSL_CERT_FILE", ca_file()) {}
  // The destructor body runs before any member is destroyed, so the runtime is told to stop while
  // the environment variable and the PEM file are still there.
  ~SmtpSend() override { runtime.shutdown(5s); }

  // The unnamed stream closes at the end of its statement, so the PEM is written out before the
  // path is returned.
  std::string ca_file() {
    const std::string file = (dir.path() / "ca.pem").string();
    std::ofstream(file) << ca.cert_pem();
    return file;
  }
  EmailSettings account(int port, std::string password = "secret") {
    return EmailSettings{.address = "me@example.com", .password = std::move(password), .imap_host = "localhost",
                         .imap_port = 993, .smtp_host = "localhost", .smtp_port = static_cast<std::uint16_t>(port)};
  }
  // The default message has bare LF line ends, a line that starts with a dot and no final newline,
  // so a single send covers line-end conversion, dot stuffing and the closing of the last line.
  SendResult send_mail(EmailSettings mail, SmtpOptions options, std::string message = "Subject: Hi\n\n.dot\nbody") {
    auto done = asio::co_spawn(runtime.executor(), smtp_send(std::move(mail), "ana@example.org", std::move(message), options),
                               asio::use_future);
    // Blocks the calling thread until the coroutine ends, and rethrows whatever it threw. Call it
    // from the test thread, not from a coroutine on the runtime.
    return done.get();
  }
  // "" when it was sent, else the sentence.
  std::string send(EmailSettings mail, SmtpOptions options) {
    // Folding success into "" lets a table hold one expected string for both outcomes.
    const auto r = send_mail(std::move(mail), options);
    return r ? std::string() : r.error().message;
  }

  // The order of these members matters. The constructor fills trust by calling ca_file(), which
  // needs dir and ca already built, and runtime comes last so that it is destroyed first.
  test::TempDir dir;
  test::TestCa ca;
  test::ScopedEnv trust;
  AsyncRuntime runtime{2, 2};
};

// Every item gets its CRLF, the last one too, so results can be joined with + to spell a whole
// session.
std::string lines(std::initializer_list<std::string> each) {
  std::string out;
  for (const auto& l : each) out += l + "\r\n";
  return out;
}

TEST_F(SmtpSend, EachSessionAgainstTheRealServer) {
  const std::string user = base64_encode("me@example.com");
  const std::string login = lines({"AUTH LOGIN", user, base64_encode("secret")});
  const std::string wrong_login = lines({"AUTH LOGIN", user, base64_encode("wrong")});
  // The length is given because the text starts with a NUL, where a plain C string would end. It
  // is 1 + 14 + 1 + 6 = 22 bytes here and 21 with the five-letter wrong password.
  const std::string plain = "AUTH PLAIN " + base64_encode(std::string("\0me@example.com\0secret", 22)) + "\r\n";
  const std::string wrong_plain = "AUTH PLAIN " + base64_encode(std::string("\0me@example.com\0wrong", 21)) + "\r\n";
  const std::string envelope = lines({"MAIL FROM:<me@example.com>", "RCPT TO:<ana@example.org>", "DATA"});
  // The default message as it must appear on the wire: ".dot" gains a second dot, each LF becomes
  // CRLF, and a lone dot ends the data before QUIT.
  const std::string data = "Subject: Hi\r\n\r\n..dot\r\nbody\r\n.\r\nQUIT\r\n";
  // EHLO is sent twice because what the server announced before TLS no longer counts once the
  // channel is encrypted.
  const std::string starttls = lines({"EHLO quonvelli", "STARTTLS", "EHLO quonvelli"});
  const std::string ehlo = lines({"EHLO quonvelli"});
  struct Case {
    std::string name;
    test::SmtpPeerRules rules;
    std::string password;
    std::string outcome;
    std::string wire;
  };
  // Where only PLAIN is taken, LOGIN is turned down at its first line, so no user name follows it.
  // After a refusal of the login or the recipient the wire simply ends: no QUIT is expected. The
  // two 454 cases differ only in the digits 535 inside the text, which alone turn the outcome into
  // a refused login.
  const std::vector<Case> cases = {
      {"STARTTLS and AUTH LOGIN", {}, "secret", "", starttls + login + envelope + data},
      {"TLS from the first byte never sends STARTTLS", {.implicit_tls = true}, "secret", "",
       ehlo + login + envelope + data},
      {"LOGIN refused, PLAIN taken", {.plain_only = true}, "secret", "", starttls + "AUTH LOGIN\r\n" + plain + envelope + data},
      {"a 535 to both stops", {}, "wrong", std::string(kMailLoginRefused), starttls + wrong_login + wrong_plain},
      {"a 535 to PLAIN alone stops", {.plain_only = true}, "wrong", std::string(kMailLoginRefused),
       starttls + "AUTH LOGIN\r\n" + wrong_plain},
      {"535 in the text of another code stops too", {.refusal = "454 4.7.0 Try again later (queue 535)"}, "wrong",
       std::string(kMailLoginRefused), starttls + wrong_login + wrong_plain},
      {"another code without 535", {.refusal = "454 4.7.0 Try again later"}, "wrong",
       "The mail server replied: 454 4.7.0 Try again later", starttls + wrong_login + wrong_plain},
      {"a refused recipient", {.recipient_refusal = "550 5.1.1 No such user"}, "secret",
       "The mail server replied: 550 5.1.1 No such user", starttls + login + lines({"MAIL FROM:<me@example.com>", "RCPT TO:<ana@example.org>"})},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so wire() holds the bytes of that session and nothing from the one
    // before.
    test::SmtpPeer peer(ca, c.rules);
    ASSERT_NE(peer.port(), 0) << peer.log();
    SmtpOptions options;
    // The client speaks TLS from the first byte when the port it dials is the one named here. Left
    // unset, the same peer is reached in the clear and upgraded.
    if (c.rules.implicit_tls) options.implicit_tls_port = static_cast<std::uint16_t>(peer.port());
    EXPECT_EQ(send(account(peer.port(), c.password), options), c.outcome) << c.name;
    EXPECT_EQ(peer.wire(), c.wire) << c.name;
  }
}

// A scripted server: the reply lines it gives to each command the client sends, in order.
asio::awaitable<void> script(test::LineClient& client, std::vector<std::string> replies) {
  // Entry 0 is the greeting and goes out before anything is read. Each later entry waits for one
  // client line, except that DATA uses up two entries: {"354 go", "250 queued"} answers the
  // command, then the finished message.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i > 0) {
      auto line = co_await client.read_line();
      if (!line) co_return;
      if (*line == "DATA") {
        co_await client.write(replies[i] + "\r\n");
        // Body lines get no answer. When DATA itself was refused no lone dot comes, and the loop
        // ends as the client hangs up.
        while (true) {
          auto body = co_await client.read_line();
          if (!body || *body == ".") break;
        }
        ++i;
        if (i >= replies.size()) co_return;
      }
    }
    // Keeps reading without writing, so the connection stays open. Returning here would look like
    // a close to the client, not like silence.
    if (replies[i] == "(silence)") {
      while (co_await client.read_line()) {
      }
      co_return;
    }
    if (replies[i] == "(close)") co_return;
    co_await client.write(replies[i] + "\r\n");
  }
}

TEST_F(SmtpSend, RepliesAreReadWholeAndASilentServerIsLeftInTime) {
  struct Case {
    std::string name;
    bool tls;
    std::vector<std::string> replies;  // the greeting, then one per command
    std::string outcome;
  };
  // Seven entries: greeting, EHLO, AUTH LOGIN, user name, password, MAIL FROM and RCPT TO. There
  // is room for just one EHLO, so this script fits only sessions that start in TLS. An entry may
  // hold several lines, as the EHLO reply does.
  const std::vector<std::string> signed_in = {"220 hi", "250-peer\r\n250-AUTH LOGIN\r\n250 OK", "334 VXNlcm5hbWU6",
                                              "334 UGFzc3dvcmQ6", "235 ok", "250 from ok", "250 rcpt ok"};
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = signed_in;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // The limit counts the whole line: "220 " and 65537 more bytes is over it, while "220" and 65533
  // is exactly 65536 and passes as a greeting. That second case fails only later, when the server
  // closes after reading the client's next line.
  const std::vector<Case> cases = {
      {"a three-line reply is one reply; closing without a QUIT reply is still sent", true,
       then({"354 go", "250 queued", "(close)"}), ""},
      {"a continuation with another code fails", true, {"220 hi", "250-peer\r\n251 other"}, "The mail server replied: 251 other"},
      {"a refused STARTTLS fails the send", false, {"220 hi", "250 OK", "454 TLS not available"},
       "The mail server replied: 454 TLS not available"},
      {"a greeting that is no 220", false, {"554 go away"}, "The mail server replied: 554 go away"},
      {"a server that stops answering", true, {"220 hi", "(silence)"}, "The mail server did not answer within 2 seconds."},
      {"a server that closes", true, {"220 hi", "(close)"}, "The server closed the connection."},
      {"a line over the limit", true, {"220 " + std::string(65537, 'x')}, "The server sent a line over 65536 bytes."},
      {"a line at the limit", true, {"220" + std::string(65533, 'x'), "(close)"}, "The server closed the connection."},
  };
  const auto cert = ca.issue({"localhost"});
  for (const auto& c : cases) {
    std::optional<test::PeerCertificate> tls;
    if (c.tls) tls = test::PeerCertificate{cert.cert_pem, cert.key_pem};
    // The handler copies the replies, and script takes them by value, so the coroutine owns its
    // list across every suspension.
    test::LineServer server([replies = c.replies](test::LineClient& client) { return script(client, replies); }, tls);
    // For a server without TLS the port stays 465, which is not the one being dialled, so the
    // client begins in the clear. The 2 s reply limit is the figure the silence case expects in
    // its sentence.
    SmtpOptions options{.connect = 5s, .reply = 2s, .implicit_tls_port = c.tls ? static_cast<std::uint16_t>(server.port()) : std::uint16_t{465}};
    EXPECT_EQ(send(account(server.port()), options), c.outcome) << c.name;
  }
}

// A refusal says whether it stands: a 5xx to RCPT TO, DATA or the message refuses this mail
// for good, a 4xx there may pass; a refusal before the recipient (the sender, the server)
// says nothing of this mail.
TEST_F(SmtpSend, ARefusalOfTheMailSaysWhetherItStands) {
  // Stops after the password, so that each case supplies the answer to MAIL FROM itself.
  const std::vector<std::string> signed_in = {"220 hi", "250 OK", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"};
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = signed_in;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const struct {
    std::string name;
    std::vector<std::string> replies;
    bool for_good;
  } cases[] = {
      {"an unknown recipient", then({"250 from ok", "550 5.1.1 No such user"}), true},
      {"a recipient's full mailbox, for now", then({"250 from ok", "452 4.2.2 Mailbox full"}), false},
      {"DATA refused", then({"250 from ok", "250 rcpt ok", "554 5.5.1 No valid recipients"}), true},
      {"the message refused", then({"250 from ok", "250 rcpt ok", "354 go", "552 5.3.4 Message too big"}), true},
      {"the message deferred", then({"250 from ok", "250 rcpt ok", "354 go", "451 4.3.0 Try later"}), false},
      {"the sender refused", then({"553 5.7.1 Sender not allowed"}), false},
      {"a greeting that is no 220", {"554 go away"}, false},
  };
  const auto cert = ca.issue({"localhost"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LineServer server([replies = c.replies](test::LineClient& client) { return script(client, replies); },
                            test::PeerCertificate{cert.cert_pem, cert.key_pem});
    SmtpOptions options{.connect = 5s, .reply = 2s, .implicit_tls_port = static_cast<std::uint16_t>(server.port())};
    const auto sent = send_mail(account(server.port()), options);
    ASSERT_FALSE(sent.ok());
    // Shows that the failure came from a server reply. Without this, a timeout or a dropped
    // connection could satisfy the cases that expect false.
    EXPECT_TRUE(sent.error().message.starts_with("The mail server replied: ")) << sent.error().message;
    EXPECT_EQ(sent.error().refused_for_good(), c.for_good);
  }
}

TEST_F(SmtpSend, NothingSentInTheClearBeforeTlsIsReadAsAnAnswerAfterIt) {
  // The extra line arrives ahead of the handshake. If it were kept in the read buffer it would
  // pass for the answer to the second EHLO, and the 554 sent under TLS would not be the reported
  // reply.
  test::SmtpPeer peer(ca, {.inject_before_tls = "250 injected before TLS"});
  ASSERT_NE(peer.port(), 0) << peer.log();
  EXPECT_EQ(send(account(peer.port()), {}), "The mail server replied: 554 5.7.0 refused after TLS");
  EXPECT_EQ(peer.wire(), lines({"EHLO quonvelli", "STARTTLS", "EHLO quonvelli"}));
}

TEST_F(SmtpSend, AnAddressWithALineBreakIsNeverWritten) {
  test::SmtpPeer peer(ca, {});
  ASSERT_NE(peer.port(), 0) << peer.log();
  // Spawned directly because send_mail always writes to the same recipient. The address would
  // otherwise close its own bracket and add a second RCPT TO line.
  auto done = asio::co_spawn(runtime.executor(),
                             smtp_send(account(peer.port()), "ana@example.org>\r\nRCPT TO:<x@example.com", "x", {}),
                             asio::use_future);
  const auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "An email address holds a line break, which the mail server cannot take.");
  // An empty wire means the address is checked before the first command, not just before RCPT TO.
  EXPECT_EQ(peer.wire(), "");
}

}  // namespace
}  // namespace qv::channels
