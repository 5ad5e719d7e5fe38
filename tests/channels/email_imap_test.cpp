// The IMAP client's reading of a mailbox against scripted loopback servers over TLS: the
// UIDVALIDITY of SELECT, searches above the last UID, a message's literal at each size
// boundary, and the answers that end a fetch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "app/async/runtime.h"
#include "app/channels/email/imap.h"
#include "tests/support/line_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace email;
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Answers each command by its words after the tag: "{tag}" in an answer stands for its tag;
// a fetch answer may end with a literal of `literal` bytes, cut short by `cut` bytes.
struct ScriptedMailbox {
  // Keyed by the whole command after the tag, matched exactly: a client that words a command
  // differently gets "BAD unknown", so the keys also check what it sends.
  std::map<std::string, std::string> answers;
  std::uint64_t literal = 0;
  // Must not exceed `literal`: the subtraction in serve() is unsigned and would wrap to a huge
  // count.
  std::uint64_t cut = 0;
};

// Takes the box by value so the coroutine's frame holds its own copy for the whole session. Ends
// when read_line() yields nothing, or early after a literal that was cut short.
asio::awaitable<void> serve(test::LineClient& client, ScriptedMailbox box) {
  co_await client.write("* OK ready\r\n");
  while (auto line = co_await client.read_line()) {
    const auto space = line->find(' ');
    const std::string tag = line->substr(0, space), command = line->substr(space + 1);
    auto it = box.answers.find(command);
    std::string answer = it == box.answers.end() ? "{tag} BAD unknown\r\n" : it->second;
    for (auto at = answer.find("{tag}"); at != std::string::npos; at = answer.find("{tag}")) answer.replace(at, 5, tag);
    // Here the scripted answer is only the line that announces the literal; the bytes and the
    // tagged OK follow it. With `literal` at 0 a fetch is answered like other commands, by its
    // text alone.
    if (command.starts_with("UID FETCH") && box.literal > 0) {
      co_await client.write(answer);
      std::string chunk(1 << 20, 'm');
      // Sends in pieces of at most 1 MiB: 8388609 bytes go out as eight full chunks and one single
      // byte.
      for (std::uint64_t left = box.literal - box.cut; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        co_await client.write(chunk.substr(0, n));
        left -= n;
      }
      // Ending the session here leaves the client waiting for bytes that never come: 500 announced
      // with 200 cut sends 300, then the connection closes.
      if (box.cut > 0) co_return;
      co_await client.write(")\r\n" + tag + " OK Fetch completed\r\n");
      continue;
    }
    co_await client.write(answer);
  }
}

// Each run() starts its own TLS server, while the authority, certificate and runtime are shared
// within a test. SSL_CERT_FILE points at the test authority before a client connects, so the
// certificate for "localhost" verifies.
class ImapRead : public ::testing::Test {
 protected:
  ImapRead() : trust("SSL_CERT_FILE", ca_file()) {}
  ~ImapRead() override { runtime.shutdown(5s); }
  std::string ca_file() {
    const std::string file = (dir.path() / "ca.pem").string();
    std::ofstream(file) << ca.cert_pem();
    return file;
  }
  // Connects, runs `body` on the connection and blocks the test thread until it finishes. `seen`,
  // if given, receives the lines the server read in its first session.
  template <class T>
  T run(std::function<Task<T>(ImapConnection&)> body, ScriptedMailbox box, std::vector<std::string>* seen = nullptr) {
    test::LineServer server([box](test::LineClient& client) { return serve(client, box); },
                            test::PeerCertificate{cert.cert_pem, cert.key_pem});
    // The coroutine reaches its captures through this closure, so `task` has to stay alive until
    // get() returns below.
    auto task = [&]() -> Task<T> {
      auto imap = co_await imap_connect("localhost", static_cast<std::uint16_t>(server.port()), deadline());
      EXPECT_TRUE(imap) << (imap ? "" : imap.error().message);
      // A failed connection comes back as a failed T, so T must be constructible from fail(). The
      // expectation above doesn't stop the coroutine, hence the explicit return.
      if (!imap) co_return T(fail("no connection"));
      co_return co_await body(**imap);
    };
    T out = asio::co_spawn(runtime.executor(), task(), asio::use_future).get();
    if (seen && !server.sessions().empty()) *seen = server.sessions()[0];
    return out;
  }
  // Counted from the moment of the call, so each operation that asks for a deadline gets a fresh
  // 20 seconds.
  static LineStream::Deadline deadline() { return std::chrono::steady_clock::now() + 20s; }

  // Order matters: `trust` is initialised through ca_file(), which writes the authority from `ca`
  // into `dir`, so both must be declared before it.
  test::TempDir dir;
  test::TestCa ca;
  test::ScopedEnv trust;
  test::TestCertificate cert = ca.issue({"localhost"});
  AsyncRuntime runtime{2, 2};
};

TEST_F(ImapRead, SelectAndSearch) {
  ScriptedMailbox box;
  // The lower-case answer must be recognised, and the first value, 77, must hold against the later
  // 78.
  box.answers["SELECT INBOX"] =
      "* 3 EXISTS\r\n* ok [uidvalidity 77] UIDs valid\r\n* OK [UIDVALIDITY 78] later\r\n{tag} OK [READ-WRITE] done\r\n";
  // Several SEARCH lines add up to one sorted list without repeats, and the malformed "12x" adds
  // nothing: 9 4 and 4 11 give 4, 9, 11.
  box.answers["UID SEARCH ALL"] = "* SEARCH 9 4\r\n* SEARCH 12x\r\n* SEARCH 4 11\r\n{tag} OK done\r\n";
  // In IMAP "*" means the highest UID and a range may run backwards, so 43:* on a mailbox ending
  // at 42 still returns 42. The client has to drop it, or it would handle that message again.
  box.answers["UID SEARCH UID 43:*"] = "* SEARCH 42\r\n{tag} OK done\r\n";
  box.answers["UID SEARCH UID 6:*"] = "* SEARCH 8 6\r\n* SEARCH 7 6\r\n{tag} OK done\r\n";
  std::vector<std::string> seen;
  using Found = Result<std::vector<std::vector<std::uint64_t>>>;
  auto found = run<Found>(
      [](ImapConnection& imap) -> Task<Found> {
        auto validity = co_await imap_select_inbox(imap, deadline());
        EXPECT_EQ(validity.value_or(0), 77u);
        std::vector<std::vector<std::uint64_t>> out;
        // No last UID searches ALL; otherwise the search starts one above it, so 42 asks for 43:*
        // and 5 for 6:*.
        for (std::optional<std::uint64_t> last : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(42),
                                                  std::optional<std::uint64_t>(5)}) {
          auto uids = co_await imap_search(imap, last, deadline());
          if (!uids) co_return std::move(uids).error();
          out.push_back(*uids);
        }
        co_return out;
      },
      box, &seen);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (std::vector<std::vector<std::uint64_t>>{{4, 9, 11}, {}, {6, 7, 8}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1 SELECT INBOX", "a2 UID SEARCH ALL", "a3 UID SEARCH UID 43:*",
                                            "a4 UID SEARCH UID 6:*"}));

  ScriptedMailbox refusing;
  // Without a UIDVALIDITY the select still succeeds and reports 1.
  refusing.answers["SELECT INBOX"] = "* OK no validity here\r\n{tag} OK done\r\n";
  refusing.answers["UID SEARCH ALL"] = "{tag} NO [SERVERBUG] broken\r\n";
  refusing.answers["UID STORE 3 +FLAGS.SILENT (\\Seen)"] = "{tag} NO read-only\r\n";
  using Texts = Result<std::vector<std::string>>;
  auto texts = run<Texts>(
      [](ImapConnection& imap) -> Task<Texts> {
        auto validity = co_await imap_select_inbox(imap, deadline());
        EXPECT_EQ(validity.value_or(0), 1u);
        auto search = co_await imap_search(imap, std::nullopt, deadline());
        auto seen_flag = co_await imap_mark_seen(imap, 3, deadline());
        // Selecting again on the same connection shows that a NO to the search and to the flag
        // leaves it usable.
        auto select_again = co_await imap_select_inbox(imap, deadline());
        co_return std::vector<std::string>{search ? "" : search.error().message, seen_flag ? "" : seen_flag.error().message,
                                           select_again ? "" : select_again.error().message};
      },
      refusing);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"The mailbox rejected the search: NO [SERVERBUG] broken",
                                              "The mailbox rejected the seen flag: NO read-only", ""}));
}

TEST_F(ImapRead, AMessageAtEachSizeBoundary) {
  struct Case {
    std::string name;
    std::string announce;  // the FETCH answer's first line
    // Where bytes are sent, `literal` must equal the size announced here, or the client would
    // misread where the message ends.
    std::uint64_t literal = 0;
    std::uint64_t cut = 0;
    std::string outcome;  // "kept N", "skipped", or the error
  };
  // The limits are 8 MiB (8388608), up to which a message is kept, and 128 MiB (134217728), up to
  // which a larger one is read and discarded. One byte above the second is an error from the
  // announcement alone, so that case sends no literal. "{x}" is no size and counts as no message
  // data.
  const std::vector<Case> cases = {
      {"a literal with a plus", "* 1 FETCH (UID 5 BODY[] {123+}\r\n", 123, 0, "kept 123"},
      {"exactly 8 MiB is kept", "* 1 FETCH (UID 5 BODY[] {8388608}\r\n", 8388608, 0, "kept 8388608"},
      {"one byte more is read past", "* 1 FETCH (UID 5 BODY[] {8388609}\r\n", 8388609, 0, "skipped"},
      {"past 128 MiB nothing is read", "* 1 FETCH (UID 5 BODY[] {134217729}\r\n", 0, 0,
       "Message 5 is beyond the size the channel will read."},
      {"an answer before any literal", "{tag} NO no such message\r\n", 0, 0,
       "The message could not be fetched: a1 NO no such message"},
      {"OK without message data", "* 1 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 5 BODY[] {x}\r\n{tag} OK done\r\n", 0, 0,
       "The message could not be fetched: a1 OK done"},
      {"the stream ends inside the literal", "* 1 FETCH (UID 5 BODY[] {500}\r\n", 500, 200,
       "The connection failed while reading the message: the server closed the connection"},
      {"the stream ends inside a large literal", "* 1 FETCH (UID 5 BODY[] {9000000}\r\n", 9000000, 1000,
       "The connection failed while discarding a large message: the server closed the connection"},
  };
  for (const auto& c : cases) {
    ScriptedMailbox box;
    box.answers["UID FETCH 5 BODY.PEEK[]"] = c.announce;
    box.literal = c.literal;
    box.cut = c.cut;
    using Outcome = Result<std::string>;
    auto outcome = run<Outcome>(
        [](ImapConnection& imap) -> Task<Outcome> {
          auto fetched = co_await imap_fetch_message(imap, 5, deadline());
          // Fetch errors become plain text, so the outcome itself fails only when the connection
          // could not be made.
          if (!fetched) co_return fetched.error().message;
          // A skipped message is a success without a value, distinct from an error.
          if (!*fetched) co_return std::string("skipped");
          // The server's filler is all 'm', so a stray protocol byte inside the message shows up
          // even when the length is right.
          const bool all_m = std::all_of((*fetched)->begin(), (*fetched)->end(), [](char ch) { return ch == 'm'; });
          co_return "kept " + std::to_string((*fetched)->size()) + (all_m ? "" : " (wrong bytes)");
        },
        box);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace qv::channels
