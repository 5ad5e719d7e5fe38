#pragma once
// An IMAP server on 127.0.0.1 over TLS for client tests: it greets, signs in one user with
// LOGIN (quoted strings, with backslash escapes), answers LOGOUT with BYE, and records every
// line a client sent. It can greet with another line, or stay silent after the greeting.
//
// Thread safety: the server runs on its own thread; every public member may be called from
// any thread.

#include <memory>
#include <string>
#include <vector>

namespace qv::test {

struct ImapPeerRules {
  std::string user = "me@example.com";
  std::string password = "secret";
  std::string greeting = "* OK [CAPABILITY IMAP4rev1] ready";
  bool silent = false;  // never answers a command
};

class ImapPeer {
 public:
  ImapPeer(ImapPeerRules rules, std::string cert_pem, std::string key_pem);
  ~ImapPeer();
  ImapPeer(const ImapPeer&) = delete;
  ImapPeer& operator=(const ImapPeer&) = delete;

  int port() const;
  // Every line each client sent, one list per connection in order.
  std::vector<std::vector<std::string>> sessions() const;
  // Waits (up to 10 s) until a client's connection has ended; false when none did.
  bool wait_for_close() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
