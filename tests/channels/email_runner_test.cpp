// The e-mail connection's runner against a real Dovecot inbox and a real SMTP server: the
// first start passes over the mail already there, a new message is answered once in its
// thread and marked read, automatic mail is recorded but never answered, a stored reply is
// sent again without a second turn, a rebuilt mailbox starts over, a reply the server will
// not take holds back none of the mail after it, and a refused password ends the runner for
// good.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/channels/email/runner.h"
#include "app/channels/email/smtp.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/waiting_replies.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/mail_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace email;
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using test::eventually;

constexpr std::string_view kOwnAddress = "quon@example.com";

std::string mail(std::string_view from, std::string_view subject, std::string_view message_id, std::string_view body,
                 std::string_view extra = "") {
  return fmt::format("From: {}\r\nTo: quon@example.com\r\nSubject: {}\r\nMessage-ID: {}\r\n{}\r\n{}\r\n", from, subject,
                     message_id, extra, body);
}

class EmailRunner : public ChannelFixture {
 protected:
  EmailRunner() : trust("SSL_CERT_FILE", ca_file()) {
    EXPECT_TRUE(add_email_channel(state).ok());
    // The 15-second poll and the back-off pass at once here.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(50ms); };
  }
  ~EmailRunner() override { stop_runner(); }

  std::string ca_file() {
    const std::string file = (dir.path() / "ca.pem").string();
    std::ofstream(file) << ca.cert_pem();
    return file;
  }
  ChannelConnection email_connection(int smtp_port, std::string password = "secret") {
    OrderedJson config = {{"address", kOwnAddress}, {"imap_host", "localhost"}, {"imap_port", imap.port()},
                          {"smtp_host", "localhost"}, {"smtp_port", smtp_port}};
    EXPECT_TRUE(store->inner->write("channel-" + std::string(kConn) + "-password", password).ok());
    return connection("email", config.dump());
  }
  // New settings for the same connection, its state kept.
  void change_settings(int smtp_port, std::string password) {
    OrderedJson config = {{"address", kOwnAddress}, {"imap_host", "localhost"}, {"imap_port", imap.port()},
                          {"smtp_host", "localhost"}, {"smtp_port", smtp_port}};
    ASSERT_TRUE(store->inner->write("channel-" + std::string(kConn) + "-password", password).ok());
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET config=?2 WHERE id=?1", kConn, config.dump()).ok());
  }
  void set_enabled(bool on) {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=?2 WHERE id=?1", kConn, on ? 1 : 0).ok());
    start_channel(state, kConn);
  }
  void stop_runner() {
    if (auto entry = state.runners.take(kConn)) entry->task->cancel();
  }
  OrderedJson mailbox_state() {
    auto stored = load_connection_state(state.store, kConn);
    return stored ? *stored : OrderedJson();
  }
  bool state_is(std::uint64_t validity, std::uint64_t last) {
    return eventually([&] { return mailbox_state() == OrderedJson{{"uid_validity", validity}, {"last_uid", last}}; }, 30s);
  }
  std::string status() { return state.status.get(kConn).value_or(""); }
  std::string flags_of(std::uint64_t uid) {
    for (const auto& line : imap.flags())
      if (line.starts_with(fmt::format("uid={} ", uid))) return line;
    return "";
  }

  test::TempDir dir;
  test::TestCa ca;
  test::ScopedEnv trust;
  test::DovecotPeer imap{ca, std::string(kOwnAddress), "secret"};
};

TEST_F(EmailRunner, AnswersNewMailOnceInItsThreadAndPassesOverTheRest) {
  ASSERT_NE(imap.port(), 0) << imap.log();
  test::SmtpPeer smtp(ca, {});
  ASSERT_NE(smtp.port(), 0) << smtp.log();
  ASSERT_TRUE(imap.deliver(mail("Ana <ana@example.org>", "Old news", "<old1@example.org>", "before the start")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Older news", "<old2@example.org>", "also before")));
  allow("ana@example.org", "guest");
  email_connection(smtp.port());
  start_channel(state, kConn);

  // The first start records what is there and answers none of it.
  ASSERT_TRUE(eventually([&] { return status() == "Connected"; }, 30s)) << status() << imap.log();
  const std::uint64_t validity = mailbox_state().value("uid_validity", std::uint64_t{0});
  ASSERT_NE(validity, 0u) << mailbox_state().dump();
  EXPECT_TRUE(state_is(validity, 2));

  ASSERT_TRUE(imap.deliver(mail("=?UTF-8?Q?Ana_Lima?= <Ana@Example.org>", "Lunch", "<m3@example.org>",
                                "Shall we meet at noon?")));
  ASSERT_TRUE(eventually([&] { return smtp.wire().find("\r\nQUIT\r\n") != std::string::npos; }, 30s)) << status();
  EXPECT_TRUE(state_is(validity, 3));
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text.find("[Subject: Lunch]\n\nShall we meet at noon?") != std::string::npos, true)
      << turns_seen()[0].text;
  const std::string wire = smtp.wire();
  EXPECT_NE(wire.find("RCPT TO:<ana@example.org>\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nSubject: Re: Lunch\r\nIn-Reply-To: <m3@example.org>\r\nReferences: <m3@example.org>\r\n"),
            std::string::npos)
      << wire;
  EXPECT_NE(wire.find("Message-ID: <quonvelli-"), std::string::npos);
  EXPECT_NE(wire.find("\r\n\r\nHello from Quon.\r\n.\r\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return flags_of(3).find("\\Seen") != std::string::npos; }, 10s)) << flags_of(3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);

  // Automatic mail and the mailbox's own address are recorded and left unread.
  ASSERT_TRUE(imap.deliver(mail("MAILER-DAEMON@example.org", "Undelivered", "<b4@example.org>", "bounce")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Auto", "<b5@example.org>", "away", "Auto-Submitted: auto-replied\r\n")));
  ASSERT_TRUE(imap.deliver(mail("news@example.org", "List", "<b6@example.org>", "news", "List-Unsubscribe: <mailto:u@x>\r\n")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Bulk", "<b7@example.org>", "bulk", "Precedence: Bulk\r\n")));
  ASSERT_TRUE(imap.deliver(mail(kOwnAddress, "Me", "<b8@example.com>", "self")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org, bo@example.org", "Two", "<b9@example.org>", "two senders")));
  EXPECT_TRUE(state_is(validity, 9));
  EXPECT_EQ(turns_seen().size(), 1u);
  for (std::uint64_t uid = 4; uid <= 9; ++uid) EXPECT_EQ(flags_of(uid).find("\\Seen"), std::string::npos) << uid;

  // A reply stored but not confirmed goes again as stored, without a second turn.
  set_enabled(false);
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Again", "<m10@example.org>", "resend me")));
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(outbox_put(state.store, kConn, "10", "ana@example.org", "Subject: stored reply\r\n\r\nthe stored text").ok());
  }
  set_enabled(true);
  EXPECT_TRUE(state_is(validity, 10));
  EXPECT_TRUE(eventually([&] { return smtp.wire().find("the stored text\r\n.\r\n") != std::string::npos; }, 10s));
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_TRUE(eventually([&] { return flags_of(10).find("\\Seen") != std::string::npos; }, 10s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);

  // A rebuilt mailbox drops the stored replies and starts from its highest UID.
  set_enabled(false);
  ASSERT_TRUE(outbox_put(state.store, kConn, "11", "ana@example.org", "never sent").ok());
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "After rebuild", "<m11@example.org>", "old in the new mailbox")));
  ASSERT_TRUE(imap.set_uid_validity(static_cast<std::uint32_t>(validity + 1000)));
  set_enabled(true);
  EXPECT_TRUE(state_is(validity + 1000, 11));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(smtp.wire().find("never sent"), std::string::npos);
}

TEST_F(EmailRunner, AFailedSendKeepsTheReplyAndARefusedPasswordEndsTheRunner) {
  ASSERT_NE(imap.port(), 0) << imap.log();
  // Mail arrives while sending fails: the reply waits in the outbox.
  test::SmtpPeer refusing(ca, {.recipient_refusal = "451 4.3.0 Try later"});
  ASSERT_NE(refusing.port(), 0) << refusing.log();
  allow("ana@example.org", "guest");
  email_connection(refusing.port());
  start_channel(state, kConn);
  ASSERT_TRUE(eventually([&] { return status() == "Connected"; }, 30s)) << status();
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Hi", "<m1@example.org>", "hello")));
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='1'") == 1; }, 30s));
  EXPECT_TRUE(eventually([&] { return status() == "The mail server replied: 451 4.3.0 Try later"; }, 10s) ||
              status() == "Connected")
      << status();
  EXPECT_NE(log_text().find("Email channel unavailable: The mail server replied: 451 4.3.0 Try later"), std::string::npos);
  EXPECT_EQ(mailbox_state().value("last_uid", std::uint64_t{99}), 0u);
  stop_runner();

  // The SMTP server now refuses the password: the runner stops and says why.
  test::SmtpPeer wrong(ca, {.password = "other"});
  ASSERT_NE(wrong.port(), 0) << wrong.log();
  change_settings(wrong.port(), "secret");
  start_channel(state, kConn);
  ASSERT_TRUE(eventually([&] { return !state.runners.generation_of(kConn); }, 30s)) << status();
  EXPECT_EQ(status(), kMailLoginRefused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='1'"), 1);
  EXPECT_EQ(turns_seen().size(), 1u);  // the stored reply was tried, not a new turn

  // A refused IMAP sign-in stops it the same way.
  change_settings(wrong.port(), "not the imap password");
  start_channel(state, kConn);
  ASSERT_TRUE(eventually([&] { return !state.runners.generation_of(kConn); }, 30s)) << status();
  EXPECT_EQ(status(), kMailLoginRefused);
}

// A reply the mail server refuses for good (a 5xx to RCPT TO) ends its mail in the same poll:
// one log line with the server's sentence, which the status shows, the mail recorded and left
// unread, its row gone, and the next mail answered once. A stored reply refused so (one that an
// earlier put-off left) ends the same way, and a new session sends nothing refused again.
TEST_F(EmailRunner, AReplyRefusedForGoodEndsItsMailAndTheNextMailIsAnswered) {
  ASSERT_NE(imap.port(), 0) << imap.log();
  test::SmtpPeer smtp(ca, {.recipient_refusal = "550 5.1.1 No such user", .refused_recipient = "gone@example.org"});
  ASSERT_NE(smtp.port(), 0) << smtp.log();
  allow("gone@example.org", "guest");
  allow("ana@example.org", "guest");
  email_connection(smtp.port());
  start_channel(state, kConn);
  ASSERT_TRUE(eventually([&] { return status() == "Connected"; }, 30s)) << status() << imap.log();
  const std::uint64_t validity = mailbox_state().value("uid_validity", std::uint64_t{0});
  const std::string refusal = "The mail server replied: 550 5.1.1 No such user";
  const auto tries_to_gone = [&] { return test::occurrences(smtp.wire(), "RCPT TO:<gone@example.org>"); };

  ASSERT_TRUE(imap.deliver(mail("gone@example.org", "Hi", "<g1@example.org>", "are you there?")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Lunch", "<a2@example.org>", "noon?")));
  ASSERT_TRUE(eventually([&] { return test::occurrences(smtp.wire(), "In-Reply-To: <a2@example.org>") == 1; }, 30s))
      << status() << log_text();
  EXPECT_TRUE(state_is(validity, 2));
  EXPECT_EQ(tries_to_gone(), 1u);
  EXPECT_EQ(status(), refusal);
  EXPECT_EQ(test::occurrences(log_text(), refusal), 1u) << log_text();
  EXPECT_NE(log_text().find("Email reply not delivered: " + refusal), std::string::npos) << log_text();
  EXPECT_EQ(flags_of(1).find("\\Seen"), std::string::npos) << flags_of(1);
  EXPECT_TRUE(eventually([&] { return flags_of(2).find("\\Seen") != std::string::npos; }, 10s)) << flags_of(2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);

  // A new session: the stored reply to mail 3 is refused as it goes again, and mail 4 is answered.
  set_enabled(false);
  ASSERT_TRUE(imap.deliver(mail("gone@example.org", "Again", "<g3@example.org>", "hello?")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Later", "<a4@example.org>", "still on?")));
  ASSERT_TRUE(outbox_put(state.store, kConn, "3", "gone@example.org", "Subject: Re: Again\r\n\r\nthe stored text").ok());
  set_enabled(true);
  ASSERT_TRUE(eventually([&] { return test::occurrences(smtp.wire(), "In-Reply-To: <a4@example.org>") == 1; }, 30s))
      << status() << log_text();
  EXPECT_TRUE(state_is(validity, 4));
  EXPECT_EQ(tries_to_gone(), 2u);
  EXPECT_NE(log_text().find("Email saved reply not delivered: " + refusal), std::string::npos) << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  ASSERT_EQ(turns_seen().size(), 3u);  // the stored reply went as stored

  // Another session meets nothing refused: mail 5 is answered and nobody else is written to.
  stop_runner();
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Last", "<a5@example.org>", "bye")));
  start_channel(state, kConn);
  ASSERT_TRUE(eventually([&] { return test::occurrences(smtp.wire(), "In-Reply-To: <a5@example.org>") == 1; }, 30s))
      << status() << log_text();
  EXPECT_TRUE(state_is(validity, 5));
  EXPECT_EQ(tries_to_gone(), 2u);
  EXPECT_EQ(test::occurrences(smtp.wire(), "RCPT TO:<ana@example.org>"), 3u);
  EXPECT_EQ(turns_seen().size(), 4u);
  EXPECT_EQ(log_text().find("Email channel unavailable: " + refusal), std::string::npos) << log_text();
}

// A reply the server only puts off (a 4xx to RCPT TO) ends the session and goes again with the
// next one, but not for ever: put off when it was composed more than 24 hours ago, or put off
// 60 times, it is dropped with a log line naming its chat and the next mail is answered. A
// server that cannot be reached holds every reply alike: it drops none.
TEST_F(EmailRunner, AReplyPutOffPastItsBoundsIsDroppedAndTheNextMailIsAnswered) {
  ASSERT_NE(imap.port(), 0) << imap.log();
  test::SmtpPeer smtp(ca, {.recipient_refusal = "451 4.2.2 Mailbox full", .refused_recipient = "full@example.org"});
  ASSERT_NE(smtp.port(), 0) << smtp.log();
  allow("full@example.org", "guest");
  allow("ana@example.org", "guest");
  email_connection(smtp.port());
  start_channel(state, kConn);
  ASSERT_TRUE(eventually([&] { return status() == "Connected"; }, 30s)) << status() << imap.log();
  const std::uint64_t validity = mailbox_state().value("uid_validity", std::uint64_t{0});
  const auto tries_to_full = [&] { return test::occurrences(smtp.wire(), "RCPT TO:<full@example.org>"); };
  const auto answered = [&](std::string_view id) {
    return eventually([&] { return test::occurrences(smtp.wire(), fmt::format("In-Reply-To: {}", id)) == 1; }, 60s);
  };

  // A reply stored 25 hours ago and put off once more is dropped.
  set_enabled(false);
  ASSERT_TRUE(imap.deliver(mail("full@example.org", "Hi", "<f1@example.org>", "hello")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Lunch", "<a2@example.org>", "noon?")));
  const EmailSettings own{.address = std::string(kOwnAddress)};
  const auto long_ago = std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms.load())) - 25h;
  ASSERT_TRUE(outbox_put(state.store, kConn, "1", "full@example.org",
                         email_reply_message(own, "full@example.org", "Hi", "<f1@example.org>", "Late.", long_ago))
                  .ok());
  set_enabled(true);
  ASSERT_TRUE(answered("<a2@example.org>")) << status() << log_text();
  EXPECT_TRUE(state_is(validity, 2));
  EXPECT_EQ(tries_to_full(), 1u);
  EXPECT_NE(log_text().find("Email reply for chat full@example.org was dropped: it waited longer than 24 hours."),
            std::string::npos)
      << log_text();
  EXPECT_EQ(turns_seen().size(), 1u);

  // A fresh reply is sent again by each session until its 60th put-off.
  ASSERT_TRUE(imap.deliver(mail("full@example.org", "Again", "<f3@example.org>", "hello again")));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Later", "<a4@example.org>", "still on?")));
  ASSERT_TRUE(eventually([&] { return tries_to_full() > 1; }, 30s)) << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='3'"), 1);
  ASSERT_TRUE(answered("<a4@example.org>")) << tries_to_full() << status() << log_text();
  EXPECT_TRUE(state_is(validity, 4));
  EXPECT_EQ(tries_to_full(), 1u + kMostReplyTries);
  EXPECT_NE(log_text().find("Email reply for chat full@example.org was dropped after 60 tries: The mail server "
                            "replied: 451 4.2.2 Mailbox full"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(turns_seen().size(), 3u);  // each session sent the stored reply, without a turn
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);

  // A server nobody answers at: the reply waits through more sessions than that and goes once
  // the server is back.
  stop_runner();
  change_settings(test::free_loopback_port(), "secret");
  start_channel(state, kConn);
  const std::size_t failures_before = test::occurrences(log_text(), "Email channel unavailable: ");
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Offline", "<a5@example.org>", "are you up?")));
  ASSERT_TRUE(eventually(
      [&] { return test::occurrences(log_text(), "Email channel unavailable: ") > failures_before + kMostReplyTries; },
      60s))
      << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='5'"), 1);
  change_settings(smtp.port(), "secret");
  ASSERT_TRUE(answered("<a5@example.org>")) << status() << log_text();
  EXPECT_TRUE(state_is(validity, 5));
  EXPECT_EQ(log_text().find("chat ana@example.org was dropped"), std::string::npos) << log_text();
}

// A body of `bytes` bytes in lines of 998 characters.
std::string long_body(std::size_t bytes) {
  std::string body;
  body.reserve(bytes + 1000);
  while (body.size() < bytes) {
    body.append(998, 'x');
    body.append("\r\n");
  }
  return body;
}

TEST_F(EmailRunner, MailTooLargeToReadIsRecordedWithoutAnAnswer) {
  ASSERT_NE(imap.port(), 0) << imap.log();
  test::SmtpPeer smtp(ca, {});
  ASSERT_NE(smtp.port(), 0) << smtp.log();
  allow("ana@example.org", "guest");
  email_connection(smtp.port());
  start_channel(state, kConn);
  ASSERT_TRUE(eventually([&] { return status() == "Connected"; }, 30s)) << status() << imap.log();
  const std::uint64_t validity = mailbox_state().value("uid_validity", std::uint64_t{0});
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Big", "<big1@example.org>", long_body(8388608 + 100000))));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Huge", "<big2@example.org>", long_body(134217728 + 100000))));
  ASSERT_TRUE(imap.deliver(mail("ana@example.org", "Small", "<m3@example.org>", "a short one")));
  EXPECT_TRUE(state_is(validity, 3)) << mailbox_state().dump() << status();
  EXPECT_TRUE(eventually([&] { return smtp.wire().find("In-Reply-To: <m3@example.org>") != std::string::npos; }, 30s));
  EXPECT_NE(log_text().find("Email channel unavailable: Message 2 is beyond the size the channel will read."),
            std::string::npos);
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_NE(turns_seen()[0].text.find("a short one"), std::string::npos);
}

TEST_F(EmailRunner, RepliesOfOtherFeaturesGoOutThroughTheConnectionsServer) {
  test::SmtpPeer smtp(ca, {});
  ASSERT_NE(smtp.port(), 0) << smtp.log();
  email_connection(smtp.port());
  auto sent = run_on(runtime, send_channel_message(state, std::string(kConn), "ana@example.org", "Your report is ready."));
  ASSERT_TRUE(sent) << sent.error().message;
  const std::string wire = smtp.wire();
  EXPECT_NE(wire.find("MAIL FROM:<quon@example.com>\r\nRCPT TO:<ana@example.org>\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("From: quon@example.com\r\nTo: ana@example.org\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\n\r\nYour report is ready.\r\n.\r\n"), std::string::npos) << wire;
}

}  // namespace
}  // namespace qv::channels
