/*
 * Receives the browser's redirect at the end of an OAuth sign-in and turns its code into a token.
 * serve_oauth_callback holds the connection's token lock and runs the whole exchange against
 * cancellation, with a time limit one level further in. Below that, an accepting loop reads each
 * connection in its own task, and the first request that is not rejected settles the sign-in
 * through the shared OpenCallbacks; rejected ones get a page and the loop goes on. Whatever the
 * end, one outcome, a token or a sentence, goes to finish_connector_sign_in.
 */
#include "app/connectors/oauth_callback.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/core/hex.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::connectors::oauth {
namespace {

using tcp = asio::ip::tcp;
// Socket errors arrive as a value beside the result instead of as an exception, so a dropped
// connection is handled by an ordinary test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One code point from `text` at `i` (advancing it); a byte that starts no valid sequence
// reads as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The high bits of the first byte give the length of the sequence: 0xC3 shifted right by 5 is 6,
  // so two bytes. A sequence that would run past the end is read as a single byte, so the index
  // stays within the text.
  const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > text.size()) {
    ++i;
    return lead;
  }
  // The mask keeps the payload bits of the first byte, and each further byte adds six. For 0xC3
  // 0xA9 that is 3, then 3 * 64 + 0x29 = 0xE9.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The code points with Unicode's White_Space property. The zero-width space U+200B is not one of
// them and counts as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  std::size_t i = 0;
  bool seen = false;
  // `start` is fixed at the first character that is not white space, while `end` moves past each
  // later one. " a b " gives 1 and 4, so "a b" with its inner space. The result is a view into
  // `text` and must not outlive it.
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_white_space(next_code_point(text, i));
    if (!space && !seen) {
      start = at;
      seen = true;
    }
    if (!space) end = i;
  }
  return seen ? text.substr(start, end - start) : std::string_view();
}

// Decodes form encoding: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after it
// is kept as it stands, so malformed input does not fail here.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Each name with the values it was given, in the query's order.
std::map<std::string, std::vector<std::string>> query_pairs(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Pieces are split at the raw separators before decoding, so an encoded "&" or "=" stays
    // inside its value. "a=1&a=2&b" gives a the values 1 and 2, and b one empty value; keeping
    // repeats lets the caller refuse them.
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out[std::move(name)].push_back(std::move(value));
  }
  return out;
}

// `lower` must already be in lower case, because only `text` is folded, and only its ASCII
// letters.
bool lower_equals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The page holds all texts in both languages, and the style sheet shows the one block that matches
// data-state and data-lang; with an unknown state no block would show. The script replaces the
// address with its bare path, so the code and state do not stay in the tab's address bar.
// Everything is inline because the content policy blocks outside resources.
constexpr std::string_view kPageTemplate = R"x(<!doctype html>
<html lang="en" data-state="__STATE__" data-lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark light">
<meta name="referrer" content="no-referrer">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<title>Quonvelli</title>
<link rel="icon" href="data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCAzMiAzMiI+PGNpcmNsZSBjeD0iMTYiIGN5PSIxNiIgcj0iMTQiIGZpbGw9IiMwYTBhMGEiLz48Y2lyY2xlIGN4PSIxMSIgY3k9IjE0IiByPSIyLjUiIGZpbGw9IiNmNWY1ZjUiLz48Y2lyY2xlIGN4PSIyMSIgY3k9IjE0IiByPSIyLjUiIGZpbGw9IiNmNWY1ZjUiLz48cGF0aCBkPSJNMTEgMjFxNSA0IDEwIDAiIHN0cm9rZT0iI2Y1ZjVmNSIgc3Ryb2tlLXdpZHRoPSIyIiBmaWxsPSJub25lIiBzdHJva2UtbGluZWNhcD0icm91bmQiLz48L3N2Zz4=">
<style>
html,body{margin:0;height:100%;background:#000;color:#f5f5f5;font-family:Inter,-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
main{min-height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;text-align:center;padding:0 24px;box-sizing:border-box}
.figure{width:112px;height:112px;margin-bottom:40px;animation:float 4.5s ease-in-out infinite}
@keyframes float{0%,100%{transform:translateY(0)}50%{transform:translateY(-8px)}}
@media (prefers-reduced-motion:reduce){.figure{animation:none}}
h1{font-size:clamp(34px,7vw,52px);font-weight:500;margin:0}
h1 span{display:block;color:#8a8a8a}
p{font-size:17px;max-width:30em;color:#a3a3a3}
.block{display:none}
html[data-state="done"][data-lang="en"] .done.en,html[data-state="done"][data-lang="pt"] .done.pt,
html[data-state="declined"][data-lang="en"] .declined.en,html[data-state="declined"][data-lang="pt"] .declined.pt,
html[data-state="rejected"][data-lang="en"] .rejected.en,html[data-state="rejected"][data-lang="pt"] .rejected.pt{display:block}
footer{position:fixed;left:0;right:0;bottom:28px;text-align:center;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:12.5px;color:#8a8a8a}
@media (prefers-color-scheme:light){html,body{background:#fff;color:#0a0a0a}h1 span{color:#8a8a8a}p{color:#5c5c5c}}
</style>
</head>
<body>
<main>
<svg class="figure" viewBox="0 0 112 112" width="112" height="112" aria-hidden="true">
<defs><radialGradient id="g" cx="50%" cy="40%" r="60%"><stop offset="0" stop-color="#f5f5f5"/><stop offset="1" stop-color="#8a8a8a"/></radialGradient></defs>
<ellipse cx="56" cy="104" rx="26" ry="4" fill="#8a8a8a" opacity=".3"/>
<path d="M56 10c22 0 38 17 38 40v28c0 12-9 20-20 20H38c-11 0-20-8-20-20V50c0-23 16-40 38-40z" fill="url(#g)"/>
<circle cx="42" cy="52" r="6" fill="#0a0a0a"/><circle cx="70" cy="52" r="6" fill="#0a0a0a"/>
<circle cx="44" cy="50" r="2" fill="#f5f5f5"/><circle cx="72" cy="50" r="2" fill="#f5f5f5"/>
<path d="M44 72q12 9 24 0" stroke="#0a0a0a" stroke-width="4" fill="none" stroke-linecap="round"/>
</svg>
<div class="block done en"><h1>You're all set.<span>Back to Quonvelli.</span></h1><p>You can close this tab. Quonvelli is finishing the connection.</p></div>
<div class="block done pt"><h1>Tudo certo.<span>Volte para o Quonvelli.</span></h1><p>Pode fechar esta aba. O Quonvelli está terminando a conexão.</p></div>
<div class="block declined en"><h1>Sign-in declined.<span>Nothing was connected.</span></h1><p>You can close this tab and try again in Quonvelli.</p></div>
<div class="block declined pt"><h1>Login recusado.<span>Nada foi conectado.</span></h1><p>Pode fechar esta aba e tentar de novo no Quonvelli.</p></div>
<div class="block rejected en"><h1>This link didn't work.<span>Nothing was connected.</span></h1><p>Go back to the sign-in page, or cancel in Quonvelli and start again.</p></div>
<div class="block rejected pt"><h1>Este link não funcionou.<span>Nada foi conectado.</span></h1><p>Volte para a página de login, ou cancele no Quonvelli e comece de novo.</p></div>
</main>
<footer>Quonvelli</footer>
<script>
history.replaceState(null,"",location.pathname);
if((navigator.language||"").toLowerCase().startsWith("pt")){document.documentElement.lang="pt-BR";document.documentElement.dataset.lang="pt";}
</script>
</body>
</html>
)x";

Task<void> sleep_for(const CallbackSleep& sleep, std::chrono::milliseconds d) {
  // A sleep function passed in takes the place of the timer, which lets the limits below run on
  // another clock.
  if (sleep) {
    co_await sleep(d);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The request head as collected; none on a read failure.
Task<std::optional<std::string>> read_head(tcp::socket& socket) {
  std::string head;
  std::array<char, 1024> buffer{};
  // The bound is tested before a read, so the head can pass it by up to 1023 bytes, one buffer
  // less one byte.
  while (head.size() < kMaxCallbackHeadBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    // The bytes are kept before the error is looked at. A peer that closes early ends the head
    // without a blank line, and what came so far is still returned to be judged.
    head.append(buffer.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    // The whole head is searched, not just the new bytes, because the blank line may be split
    // between two reads.
    if (head.find("\r\n\r\n") != std::string::npos) break;
  }
  co_return head;
}

Task<void> write_reply(tcp::socket& socket, const std::string& reply) {
  // The result is dropped on purpose: the request has already been read, and a browser that went
  // away must not undo the sign-in.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
  (void)ec;
  (void)n;
}

Task<CallbackRequest> handle_connection(tcp::socket& socket, const CallbackExpectation& expected,
                                        const CallbackSleep& sleep) {
  // A new request counts as rejected, so a head that fails or takes too long is answered with the
  // rejected page and does not settle anything.
  CallbackRequest request;
  Task<std::optional<std::string>> reading = read_head(socket);
  Task<void> head_limit = sleep_for(sleep, kCallbackHeadLimit);
  auto read = co_await first_of(std::move(reading), std::move(head_limit));
  if (read.index() == 0) {
    if (auto& head = std::get<0>(read)) request = read_callback_request(*head, expected);
  }
  const std::string reply = callback_reply(request.kind);
  Task<void> writing = write_reply(socket, reply);
  Task<void> write_limit = sleep_for(sleep, kCallbackWriteLimit);
  // The caller settles the sign-in only after this returns, so the limit keeps a browser that does
  // not read its answer from holding up the token request.
  co_await first_of(std::move(writing), std::move(write_limit));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return request;
}

void close_callback_socket(tcp::socket& socket) {
  // Errors are ignored because the peer may have closed the connection first.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The connections being read at once, oldest first, and the request that settled the
// sign-in once one has. Touched only on the strand of the accepting loop.
struct OpenCallbacks {
  // Shared with the tasks that read them, so the loop can close a socket while its task still
  // holds it.
  std::deque<std::shared_ptr<tcp::socket>> sockets;
  std::optional<CallbackRequest> settled;
  StopSignal settle;
};

Task<void> serve_callback_connection(std::shared_ptr<tcp::socket> socket, CallbackExpectation expected,
                                     CallbackSleep sleep, std::shared_ptr<OpenCallbacks> open) {
  CallbackRequest request = co_await handle_connection(*socket, expected, sleep);
  // Finds nothing when the loop has already dropped this socket to make room, which is harmless.
  std::erase(open->sockets, socket);
  // A rejected request leaves the loop waiting for the real callback. A second accepted one, such
  // as a reloaded page, does not replace the first.
  if (request.kind == CallbackRequest::Kind::rejected || open->settled) co_return;
  open->settled = std::move(request);
  // Signalled after `settled` is filled, because settled_callback reads it without a test as soon
  // as it wakes.
  open->settle.request();
}

// Reads every connection in a task of its own, so one that never sends its head keeps no
// other waiting; past the bound the oldest goes. Returns only when the listener fails; its
// end closes the connections still open.
Task<std::string> accept_callbacks(CallbackContext& c, CallbackExpectation expected, std::shared_ptr<OpenCallbacks> open) {
  // Done in a destructor so that it also happens when the loop is ended from outside instead of by
  // a failing listener. Closing the sockets makes the reads still waiting on them fail, which lets
  // their tasks finish.
  struct CloseAtEnd {
    std::shared_ptr<OpenCallbacks> open;
    ~CloseAtEnd() {
      for (auto& socket : open->sockets) close_callback_socket(*socket);
      open->sockets.clear();
    }
  } closing{open};
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await c.listener->async_accept(use_tuple);
    if (ec) co_return std::string("Could not receive the OAuth callback.");
    // Tested before the new socket is added, so the list never grows past the bound. The dropped
    // connection's read fails and its task ends as rejected.
    if (open->sockets.size() >= kMaxCallbackConnections) {
      close_callback_socket(*open->sockets.front());
      open->sockets.pop_front();
    }
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    open->sockets.push_back(held);
    // The detached task gets copies of the expectation and the sleep function and a share of the
    // state, because it can outlive this loop and the context the loop refers to.
    asio::co_spawn(executor, serve_callback_connection(held, expected, c.sleep, open), asio::detached);
  }
}

// The settling request, copied on the accepting loop's strand.
Task<CallbackRequest> settled_callback(std::shared_ptr<OpenCallbacks> open) {
  co_await open->settle.wait();
  co_return *open->settled;
}

using Outcome = std::variant<Stored, std::string>;
// Raced as a struct: a race flattens a variant result into its own alternatives.
struct Settled {
  Outcome outcome;
};

Task<Settled> serve_requests(CallbackContext& c, const CallbackExpectation& expected) {
  auto open = std::make_shared<OpenCallbacks>();
  Task<std::string> accepting = accept_callbacks(c, expected, open);
  Task<CallbackRequest> settling = settled_callback(open);
  auto raced = co_await first_of(std::move(accepting), std::move(settling));
  // The first alternative is the accepting loop, which returns only with its failure message, so
  // there is no code to exchange.
  if (raced.index() == 0) co_return Settled{std::get<0>(std::move(raced))};
  CallbackRequest request = std::get<1>(std::move(raced));
  if (request.kind == CallbackRequest::Kind::declined)
    co_return Settled{std::string("Authorization was declined in the browser.")};
  // The token endpoint compares redirect_uri with the one sent in the authorization request, and
  // checks code_verifier against the challenge sent there (PKCE). Both must therefore be the
  // values this sign-in began with.
  FormPairs pairs{{"grant_type", "authorization_code"},
                  {"code", std::move(request.code)},
                  {"redirect_uri", c.redirect_uri},
                  {"code_verifier", c.verifier}};
  Task<Result<Stored>> exchange = request_oauth_token(std::move(pairs), c.stored, c.network, c.clock);
  auto token = co_await std::move(exchange);
  if (!token) co_return Settled{token.error().message};
  co_return Settled{std::move(token).value()};
}

Task<Outcome> serve_until_deadline(CallbackContext& c, const CallbackExpectation& expected) {
  Task<Settled> serving = serve_requests(c, expected);
  // The limit covers the token request as well as the wait for the browser, since both run inside
  // serve_requests.
  Task<void> deadline = sleep_for(c.sleep, kCallbackLimit);
  auto raced = co_await first_of(std::move(serving), std::move(deadline));
  if (raced.index() == 1) co_return std::string("OAuth sign-in timed out after five minutes.");
  co_return std::get<0>(std::move(raced)).outcome;
}

}  // namespace

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (is_white_space(next_code_point(text, i))) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has no promised content, so it is cleared before the next piece is
      // collected. Runs of white space give no empty pieces: "GET  /x " splits into "GET" and
      // "/x".
      piece.clear();
    } else {
      piece.append(text.substr(at, i - at));
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

CallbackRequest read_callback_request(std::string_view head, const CallbackExpectation& expected) {
  const CallbackRequest rejected;
  // Checked first, so the code point reader below works on whole sequences only.
  if (!is_valid_utf8(head)) return rejected;
  std::vector<std::string_view> lines;
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Lines may end in CR LF or in LF alone; the CR is removed so that it does not become part of
    // a header value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
  if (lines.empty()) return rejected;
  const std::vector<std::string> words = split_white_space(lines.front());
  if (words.size() < 2 || words[0] != "GET") return rejected;
  const std::string& target = words[1];
  // Only a path on this host is taken. A full URL or a target with two leading slashes is refused
  // before the expected host is put in front of it for parsing.
  if (!target.starts_with('/') || target.starts_with("//")) return rejected;
  const auto url = http::parse_web_url("http://" + expected.host + target);
  if (!url) return rejected;

  std::size_t hosts = 0;
  bool host_matches = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || !lower_equals(lines[i].substr(0, colon), "host")) continue;
    ++hosts;
    host_matches = trim_white_space(lines[i].substr(colon + 1)) == expected.host;
  }
  if (hosts != 1 || !host_matches || url->path != "/oauth/callback") return rejected;

  const auto pairs = query_pairs(url->query);
  auto value = [&pairs](const std::string& name) -> const std::string* {
    auto it = pairs.find(name);
    // Null stands for both a missing and a repeated name, so where the difference matters the code
    // asks occurrences() as well. The pointer refers into `pairs`.
    return it != pairs.end() && it->second.size() == 1 ? &it->second.front() : nullptr;
  };
  auto occurrences = [&pairs](const std::string& name) -> std::size_t {
    auto it = pairs.find(name);
    return it == pairs.end() ? 0 : it->second.size();
  };
  const std::string* state = value("state");
  // The state is compared before the error or the code is looked at, so a request that does not
  // carry it can neither decline the sign-in nor settle it.
  if (state == nullptr || *state != expected.state) return rejected;
  // A repeated issuer must be refused here, since value() would report it as missing and the
  // comparison below would be skipped. A single one is compared only when the configuration names
  // an issuer, and a callback without one is accepted.
  if (occurrences("iss") > 1) return rejected;
  if (const std::string* iss = value("iss"); iss != nullptr && !expected.issuer.empty() && *iss != expected.issuer)
    return rejected;
  // An error wins over a code in the same query, and even a repeated or empty error counts as
  // declined.
  if (occurrences("error") > 0) return CallbackRequest{CallbackRequest::Kind::declined, {}};
  const std::string* code = value("code");
  if (code == nullptr || code->empty() || code->size() > kMaxCallbackCodeBytes) return rejected;
  return CallbackRequest{CallbackRequest::Kind::code, *code};
}

std::string callback_page(std::string_view state) {
  std::string page(kPageTemplate);
  constexpr std::string_view kPlaceholder = "__STATE__";
  // The search goes on behind the inserted text, so a state that contained the placeholder could
  // not make the loop run forever.
  for (std::size_t at = page.find(kPlaceholder); at != std::string::npos; at = page.find(kPlaceholder, at + state.size()))
    page.replace(at, kPlaceholder.size(), state);
  return page;
}

std::string callback_reply(CallbackRequest::Kind kind) {
  const bool rejected = kind == CallbackRequest::Kind::rejected;
  const std::string page = callback_page(rejected                                  ? "rejected"
                                         : kind == CallbackRequest::Kind::declined ? "declined"
                                                                                   : "done");
  // Content-Length counts bytes, and page.size() does too, which matters because accented letters
  // in the page take two bytes each in UTF-8. A declined sign-in is still answered with 200, since
  // the request itself was well formed.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      rejected ? "400 Bad Request" : "200 OK", page.size(), page);
}

Task<void> serve_oauth_callback(CallbackContext context) {
  auto lock = connection_token_lock(context.snapshot.id);
  // Held until this task ends, so others that wait for this connection's token lock go on only
  // after the outcome has been handed over.
  TokenLockHold hold = co_await lock->acquire();
  // This text stays when until_stopped returns nothing, which is the case where the user's cancel
  // came first.
  Outcome outcome = std::string("OAuth sign-in was cancelled.");
  boost::system::error_code ec;
  const tcp::endpoint local = context.listener->local_endpoint(ec);
  if (ec) {
    outcome = std::string("The OAuth listener is unavailable.");
  } else {
    // The expected host is taken from the bound socket, so it is right even when the system chose
    // the port.
    const CallbackExpectation expected{fmt::format("{}:{}", local.address().to_string(), local.port()), context.state,
                                       context.stored.config.issuer};
    Task<Outcome> serving = serve_until_deadline(context, expected);
    auto served = co_await until_stopped(std::move(serving), *context.cancel);
    if (served) outcome = std::move(*served);
  }
  // Both captures are references into this suspended task, which stays alive until the pool has
  // run the function. It runs after a timeout, a cancel or a listener failure too, so the attempt
  // is always brought to an end.
  auto finish = [&context, &outcome] {
    finish_connector_sign_in(context.snapshot, context.attempt, std::move(outcome),
                             SignInEnd{&context.store, context.events});
  };
  co_await run_blocking_on(context.runtime, std::move(finish));
  context.listener->close(ec);
}

}  // namespace qv::connectors::oauth
