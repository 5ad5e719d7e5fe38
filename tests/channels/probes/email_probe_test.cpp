// The e-mail settings check and the IMAP client under it, against a loopback IMAP server over
// TLS: the settings' own sentences, the sign-in, and what each answer of the server becomes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "app/async/runtime.h"
#include "app/channels/email/imap.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/channels/settings_check.h"
#include "tests/support/imap_peer.h"
#include "tests/support/line_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace email;
namespace {

using namespace std::chrono_literals;

class EmailCheck : public ::testing::Test {
 protected:
  EmailCheck() : trust("SSL_CERT_FILE", ca_file()) { EXPECT_TRUE(add_messenger_probes(state).ok()); }
  ~EmailCheck() override { runtime.shutdown(5s); }

  std::string ca_file() {
    const std::string file = (dir.path() / "ca.pem").string();
    std::ofstream(file) << ca.cert_pem();
    return file;
  }
  // The check's sentence, "" when it passed.
  std::string check(OrderedJson config, std::map<std::string, std::string> secrets) {
    auto done = asio::co_spawn(runtime.executor(),
                               check_channel_settings(state.probes, ChannelSettings{"email", std::move(config), std::move(secrets)}),
                               asio::use_future);
    const auto r = done.get();
    return r ? std::string() : r.error().message;
  }
  OrderedJson account(int imap_port) {
    return {{"address", " me@example.com "}, {"imap_host", "localhost"}, {"imap_port", imap_port},
            {"smtp_host", "localhost"}, {"smtp_port", "587"}};
  }

  test::TempDir dir;
  test::TestCa ca;
  test::ScopedEnv trust;
  test::TestCertificate cert = ca.issue({"localhost"});
  AsyncRuntime runtime{2, 2};
  ChannelsState state;
};

TEST(EmailSettings, EachFieldIsRequiredInItsOrder) {
  const OrderedJson full = {{"address", "me@example.com"}, {"imap_host", "imap.example.com"}, {"imap_port", 993},
                            {"smtp_host", "smtp.example.com"}, {"smtp_port", "465"}};
  const std::map<std::string, std::string> password = {{"password", "pw"}};
  struct Case {
    std::string drop_or_change;
    OrderedJson value;  // null: the key is removed
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"address", nullptr, "Enter the email address."},
      {"address", "me.example.com", "Enter a complete email address, like you@example.com."},
      {"imap_host", " ", "Enter the IMAP server."},
      {"imap_port", 0, "Enter a valid IMAP port."},
      {"imap_port", "99999", "Enter a valid IMAP port."},
      {"imap_port", nullptr, "Enter a valid IMAP port."},
      {"smtp_host", nullptr, "Enter the SMTP server."},
      {"smtp_port", "x", "Enter a valid SMTP port."},
  };
  for (const auto& c : cases) {
    OrderedJson config = full;
    if (c.value.is_null()) {
      config.erase(c.drop_or_change);
    } else {
      config[c.drop_or_change] = c.value;
    }
    auto read = email_settings(ChannelSettings{"email", config, password});
    ASSERT_FALSE(read) << c.drop_or_change;
    EXPECT_EQ(read.error().message, c.expected) << c.drop_or_change;
  }
  EXPECT_EQ(email_settings(ChannelSettings{"email", full, {}}).error().message, "Enter the Password.");
  auto read = email_settings(ChannelSettings{"email", full, password});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->imap_port, 993);
  EXPECT_EQ(read->smtp_port, 465);

  EXPECT_EQ(*imap_quote(R"(pa"ss\word)"), R"("pa\"ss\\word")");
  EXPECT_EQ(*imap_quote("ünï"), "\"ünï\"");
  EXPECT_EQ(reply_excerpt("  * BYE " + std::string(300, 'x') + " "), "* BYE " + std::string(154, 'x'));
}

TEST_F(EmailCheck, TheSignInPassesAndEndsWithLogout) {
  test::ImapPeer imap({.password = R"(p "w\d)"}, {cert.cert_pem, cert.key_pem});
  EXPECT_EQ(check(account(imap.port()), {{"password", R"(p "w\d)"}}), "");
  ASSERT_TRUE(imap.wait_for_close());
  const auto sessions = imap.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0], (std::vector<std::string>{R"(a1 LOGIN "me@example.com" "p \"w\\d")", "a2 LOGOUT"}));
}

TEST_F(EmailCheck, EachRefusalIsTheSentenceThePersonReads) {
  {
    test::ImapPeer imap({}, {cert.cert_pem, cert.key_pem});
    EXPECT_EQ(check(account(imap.port()), {{"password", "wrong"}}), "The email server rejected this address or password.");
    ASSERT_TRUE(imap.wait_for_close());
    EXPECT_EQ(imap.sessions()[0].size(), 1u);  // no LOGOUT after a refused sign-in
  }
  {
    test::ImapPeer imap({.greeting = "* BYE Too many connections"}, {cert.cert_pem, cert.key_pem});
    EXPECT_EQ(check(account(imap.port()), {{"password", "secret"}}),
              "The IMAP server refused the connection: * BYE Too many connections");
  }
  {
    test::ImapPeer imap({.greeting = "* PREAUTH already signed in"}, {cert.cert_pem, cert.key_pem});
    EXPECT_EQ(check(account(imap.port()), {{"password", "secret"}}),
              "The IMAP server refused the connection: * PREAUTH already signed in");
  }
  {
    // A host that no certificate can name is refused before anything is sent; an address literal
    // is a name, and the test certificate also names 127.0.0.1.
    test::ImapPeer imap({}, {cert.cert_pem, cert.key_pem});
    for (const std::string host : {"mail server", "-mail.example.com", "mail..example.com", "mail.example.com:993"}) {
      OrderedJson config = account(imap.port());
      config["imap_host"] = host;
      EXPECT_EQ(check(config, {{"password", "secret"}}), host + " is not a valid TLS server name.");
    }
    OrderedJson config = account(imap.port());
    config["imap_host"] = "127.0.0.1";
    EXPECT_EQ(check(config, {{"password", "secret"}}), "");
  }
  {
    // A certificate for another name: the handshake fails before a line is read.
    const auto other = ca.issue({"mail.example.net"});
    test::ImapPeer imap({}, {other.cert_pem, other.key_pem});
    const std::string sentence = check(account(imap.port()), {{"password", "secret"}});
    EXPECT_TRUE(sentence.starts_with("TLS handshake with localhost failed: ")) << sentence;
    EXPECT_NE(sentence.find("certificate verify failed"), std::string::npos) << sentence;
  }
}

TEST_F(EmailCheck, ASilentServerIsTheTimeLimitsSentence) {
  // Each server takes the connection and then says nothing at one step of the sign-in.
  const auto check_within = [&](int port, std::chrono::milliseconds limit) {
    auto done = asio::co_spawn(runtime.executor(),
                               check_email_settings(ChannelSettings{"email", account(port), {{"password", "secret"}}}, limit),
                               asio::use_future);
    const auto r = done.get();
    return r ? std::string() : r.error().message;
  };
  const std::string sentence = "The email server did not answer within 15 seconds.";
  {
    SCOPED_TRACE("no answer to the TLS handshake");
    test::SilentPeer mute;
    EXPECT_EQ(check_within(mute.port(), 300ms), sentence);
    ASSERT_TRUE(mute.wait_for_close());
  }
  {
    SCOPED_TRACE("no greeting after the handshake");
    test::SilentPeer mute(test::PeerCertificate{cert.cert_pem, cert.key_pem});
    EXPECT_EQ(check_within(mute.port(), 300ms), sentence);
  }
  {
    SCOPED_TRACE("no answer to LOGIN");
    test::ImapPeer imap({.silent = true}, {cert.cert_pem, cert.key_pem});
    EXPECT_EQ(check_within(imap.port(), 300ms), sentence);
    ASSERT_TRUE(imap.wait_for_close());
    EXPECT_EQ(imap.sessions()[0].size(), 1u);
  }
}

}  // namespace
}  // namespace qv::channels
