#pragma once
// The real mail servers the e-mail tests talk to, each a child process on 127.0.0.1 with a
// certificate from a test authority: an aiosmtpd SMTP server that records every byte the
// client sent, and a Dovecot IMAP server (passwd-file sign-in, one Maildir user) seeded and
// inspected with doveadm.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::test {

struct SmtpPeerRules {
  bool implicit_tls = false;  // TLS from the first byte; otherwise STARTTLS
  std::string password = "secret";
  bool plain_only = false;         // AUTH LOGIN answered 504
  std::string refusal;             // the reply to a wrong login; empty: 535
  std::string recipient_refusal;   // the reply to every RCPT; empty: accepted
  std::string refused_recipient;   // the one address `recipient_refusal` answers; empty: all
  // Not aiosmtpd but a server whose STARTTLS answer carries this line in the clear, and which
  // refuses every command after TLS.
  std::string inject_before_tls;
};

class SmtpPeer {
 public:
  SmtpPeer(const TestCa& ca, SmtpPeerRules rules);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }  // 0: it did not start (see `log`)
  // Every byte clients sent so far, after TLS, in order.
  std::string wire() const;
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class DovecotPeer {
 public:
  DovecotPeer(const TestCa& ca, std::string user, std::string password);
  ~DovecotPeer();
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  int port() const { return port_; }  // IMAP over TLS; 0: it did not start (see `log`)
  // Saves one message into the user's INBOX; false when doveadm failed.
  bool deliver(const std::string& message) const;
  // The INBOX's UIDs with their flags, as "uid flags" lines.
  std::vector<std::string> flags() const;
  // Gives INBOX a new UIDVALIDITY, as a rebuilt mailbox has.
  bool set_uid_validity(std::uint32_t value) const;
  std::string log() const;

 private:
  std::vector<std::string> doveadm(std::vector<std::string> args, const std::string& input = "") const;
  TempDir dir_;
  std::string user_;
  std::string config_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv::test
