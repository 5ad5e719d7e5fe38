#pragma once
// An IMAP server on 127.0.0.1 over TLS for client tests: it greets, signs in one user with
// LOGIN (quoted strings, with backslash escapes), answers LOGOUT with BYE, and records every
// line a client sent. It can greet with another line, or stay silent after the greeting.

#include <string>

#include "tests/support/line_server.h"

namespace qv::test {

struct ImapPeerRules {
  std::string user = "me@example.com";
  std::string password = "secret";
  std::string greeting = "* OK [CAPABILITY IMAP4rev1] ready";
  bool silent = false;  // never answers a command
};

class ImapPeer : public LineServer {
 public:
  ImapPeer(ImapPeerRules rules, PeerCertificate tls);
};

}  // namespace qv::test
