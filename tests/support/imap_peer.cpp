/*
 * Speaks just enough IMAP to test a client's sign-in. `LineServer` hands each client to
 * `converse`, which greets, then reads one line at a time and answers under the tag that line
 * began with. The conversation ends at LOGOUT or when no further line can be read.
 */
#include "tests/support/imap_peer.h"

#include <optional>
#include <string_view>
#include <vector>

namespace qv::test {

namespace asio = boost::asio;

namespace {

// The quoted strings of a command, unescaped, in order.
std::vector<std::string> quoted(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!current) {
      if (c == '"') current.emplace();
      continue;
    }
    // A backslash keeps the next character as it is, so "a\"b" inside quotes yields a"b.
    if (c == '\\' && i + 1 < text.size()) {
      *current += text[++i];
    } else if (c == '"') {
      out.push_back(std::move(*current));
      current.reset();
    } else {
      *current += c;
    }
  }
  // A string left unclosed is dropped.
  return out;
}

asio::awaitable<void> converse(const ImapPeerRules& rules, LineClient& client) {
  std::string out = rules.greeting + "\r\n";
  co_await client.write(std::move(out));
  while (true) {
    auto read = co_await client.read_line();
    if (!read) break;
    const std::string line = std::move(*read);
    // Keeps reading, so the connection stays open while the client waits.
    if (rules.silent) continue;
    // "a1 LOGOUT" gives tag "a1" and command "LOGOUT"; without a space the whole line is the tag
    // and the empty command gets BAD. Commands match in upper case only.
    const auto space = line.find(' ');
    const std::string tag = line.substr(0, space);
    const std::string command = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command.starts_with("LOGIN ")) {
      const auto words = quoted(command);
      // Exactly two quoted strings are needed; unquoted words are not counted and end in NO.
      const bool known = words.size() == 2 && words[0] == rules.user && words[1] == rules.password;
      out = known ? tag + " OK LOGIN completed\r\n" : tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n";
    } else if (command == "LOGOUT") {
      out = "* BYE Logging out\r\n" + tag + " OK LOGOUT completed\r\n";
    } else {
      out = tag + " BAD Unknown command\r\n";
    }
    co_await client.write(std::move(out));
    if (command == "LOGOUT") break;
  }
}

}  // namespace

// `converse` only refers to the rules inside this closure, so the closure must outlive its
// conversations.
ImapPeer::ImapPeer(ImapPeerRules rules, PeerCertificate tls)
    : LineServer([rules = std::move(rules)](LineClient& client) { return converse(rules, client); }, std::move(tls)) {}

}  // namespace qv::test
