// Browser sign-ins: the authorization URL with PKCE, the loopback redirect and the code
// exchange with the provider's own checks.

#include <deque>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "app/core/base64.h"
#include "app/core/hex.h"
#include "app/async/race.h"
#include "app/async/sockets.h"
#include "app/async/stop_signal.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/http/url.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/base64url.h"

namespace qv::providers::accounts {

namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view kAccepted =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<h1>Return to Quonvelli</h1><p>Check the connection status in Settings.</p>";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct BrowserTask {
  std::string provider;
  std::shared_ptr<tcp::acceptor> listener;
  BrowserSignInConfig config;
  std::string client_id;
  std::string redirect;
  std::string verifier;
  std::string state;
  std::string nonce;
  std::optional<Grant> previous;
};

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of `name` in a query, form-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key == name) return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The second white-space separated piece of the request, at any Unicode white space.
std::optional<std::string_view> request_target(std::string_view text) {
  auto pieces = split_white_space(text);
  if (pieces.size() < 2) return std::nullopt;
  return pieces[1];
}

Task<void> answer(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

Task<std::tuple<boost::system::error_code, std::size_t>> read_once(tcp::socket& socket, std::string& buffer) {
  co_return co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
}

Task<Result<Grant>> exchange_and_check(const Accounts& accounts, const BrowserTask& t, std::string client_id,
                                       std::string code) {
  Form form = {{"grant_type", "authorization_code"},
               {"client_id", client_id},
               {"code", std::move(code)},
               {"redirect_uri", t.redirect}};
  if (t.config.pkce) form.emplace_back("code_verifier", t.verifier);
  if (t.config.client_secret) form.emplace_back("client_secret", *t.config.client_secret);
  if (t.provider == "openai-codex") form.emplace_back("resource", accounts.config.openai_api);
  auto answer = co_await exchange_oauth_token(accounts, t.config.token_url, std::move(form));
  if (!answer) co_return std::move(answer).error();
  auto grant = parse_token_response(*answer, std::string(), std::nullopt, accounts.now());
  if (!grant) co_return std::move(grant).error();
  if (t.provider.starts_with("google-")) {
    auto project = co_await discover_code_assist_project(accounts, t.provider, grant->access);
    if (!project) co_return std::move(project).error();
    grant->project_id = std::move(*project);
  } else if (t.provider == "openai-codex") {
    auto checked = co_await check_openai_account(accounts, *answer, client_id, t.nonce, t.previous);
    if (!checked) co_return std::move(checked).error();
    grant->id_token = std::move(checked->first);
    grant->subject = std::move(checked->second);
    grant->client_id = client_id;
  }
  co_return std::move(*grant);
}

// The redirect that ends the wait: its client and code, with the browser's connection kept
// open until the sign-in has ended, or the sentence it ends the sign-in with.
struct Redirect {
  std::shared_ptr<tcp::socket> socket;
  std::string client_id;
  std::string code;
};

// The connections being read at once, oldest first, and the redirect once one came.
// Touched only on the strand of the accepting loop.
struct OpenCallbacks {
  std::deque<std::shared_ptr<tcp::socket>> sockets;
  std::optional<Result<Redirect>> settled;
  StopSignal settle;
};
constexpr std::size_t kMaxOpenCallbacks = 16;

// Reads one connection: nothing when it is not this sign-in's redirect (answered 404 or
// closed), else how the redirect ends the wait.
Task<std::optional<Result<Redirect>>> read_callback(const Accounts& accounts, const BrowserTask& t,
                                                    std::shared_ptr<tcp::socket> held) {
  tcp::socket& socket = *held;
  std::string buffer(8192, '\0');
  auto read = co_await first_of(read_once(socket, buffer), sleep_for(accounts.config.callback_read));
  if (read.index() == 1) co_return std::nullopt;
  auto [read_error, n] = std::get<0>(read);
  buffer.resize(n);
  if (read_error || !is_valid_utf8(buffer)) co_return std::nullopt;
  auto target = request_target(buffer);
  if (!target || !target->starts_with("/") || (target->size() > 1 && target->starts_with("//"))) {
    co_await answer(socket, kNotFound);
    co_return std::nullopt;
  }
  // Read as the browser's address is read, so "/a/../callback" is the callback path.
  auto url = http::parse_web_url("http://localhost" + std::string(*target));
  if (!url || url->path != t.config.redirect_path) {
    co_await answer(socket, kNotFound);
    co_return std::nullopt;
  }
  const std::string_view query = url->query;
  auto state = query_value(query, "state");
  if (!state || state->size() != t.state.size() ||
      !constant_time_equal(*state, t.state)) {
    co_await answer(socket, kNotFound);
    co_return std::nullopt;
  }
  auto code = query_value(query, "code");
  if (!code) co_return Result<Redirect>(fail("OAuth callback did not include an authorization code."));
  auto returned_client = query_value(query, "client_id");
  std::string client_id = t.client_id;
  if (t.provider == "openai-codex" && t.client_id == "dynamic_agent_client") {
    if (!returned_client) co_return Result<Redirect>(fail("OpenAI registration did not issue a client ID."));
    if (!returned_client->starts_with("oaiapp_")) co_return Result<Redirect>(fail("OpenAI returned an invalid client ID."));
    client_id = *returned_client;
  } else if (returned_client && *returned_client != t.client_id) {
    co_return Result<Redirect>(fail("OAuth callback returned a different client ID."));
  }
  co_await answer(socket, kAccepted);
  co_return Result<Redirect>(Redirect{std::move(held), std::move(client_id), std::move(*code)});
}

Task<void> serve_callback(std::shared_ptr<const Accounts> accounts, std::shared_ptr<const BrowserTask> t,
                          std::shared_ptr<tcp::socket> socket, std::shared_ptr<OpenCallbacks> open) {
  auto read = co_await read_callback(*accounts, *t, socket);
  std::erase(open->sockets, socket);
  const bool keeps_socket = read && *read && !open->settled;
  if (!keeps_socket) close_quietly(*socket);
  if (!read || open->settled) co_return;
  open->settled = std::move(*read);
  open->settle.request();
}

// Reads every connection in a task of its own, so one that never sends a request keeps no
// other waiting; past the bound the oldest goes. Ends only when the listener is closed; its
// end closes the connections still being read.
Task<void> accept_callbacks(std::shared_ptr<const Accounts> accounts, std::shared_ptr<const BrowserTask> t,
                            std::shared_ptr<OpenCallbacks> open) {
  struct CloseAtEnd {
    std::shared_ptr<OpenCallbacks> open;
    ~CloseAtEnd() {
      for (auto& socket : open->sockets) close_quietly(*socket);
      open->sockets.clear();
    }
  } closing{open};
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await t->listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The listener broke (closed, out of descriptors): wait out a moment rather than spin.
      if (!t->listener->is_open()) co_return;
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    send_without_delay(socket);
    if (open->sockets.size() >= kMaxOpenCallbacks) {
      close_quietly(*open->sockets.front());
      open->sockets.pop_front();
    }
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    open->sockets.push_back(held);
    asio::co_spawn(executor, serve_callback(accounts, t, held, open), asio::detached);
  }
}

// The redirect, moved out on the accepting loop's strand.
Task<Result<Redirect>> settled_callback(std::shared_ptr<OpenCallbacks> open) {
  co_await open->settle.wait();
  co_return std::move(*open->settled);
}

// The first redirect; none when the listener was closed.
Task<std::optional<Result<Redirect>>> serve_callbacks(std::shared_ptr<const Accounts> accounts,
                                                      std::shared_ptr<const BrowserTask> t) {
  auto open = std::make_shared<OpenCallbacks>();
  Task<void> accepting = accept_callbacks(accounts, t, open);
  Task<Result<Redirect>> settling = settled_callback(open);
  auto raced = co_await first_of(std::move(accepting), std::move(settling));
  if (raced.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(raced));
}

Task<Result<Grant>> await_browser_callback(std::shared_ptr<const Accounts> accounts, std::shared_ptr<const BrowserTask> t) {
  Task<std::optional<Result<Redirect>>> serving = serve_callbacks(accounts, t);
  auto waited = co_await first_of(std::move(serving), sleep_for(accounts->config.callback_wait));
  if (waited.index() == 1 || !std::get<0>(waited)) co_return fail("OAuth sign-in timed out after five minutes.");
  Result<Redirect> redirect = std::move(*std::get<0>(waited));
  if (!redirect) co_return std::move(redirect).error();
  boost::system::error_code ignored;
  t->listener->close(ignored);
  auto result = co_await exchange_and_check(*accounts, *t, std::move(redirect->client_id), std::move(redirect->code));
  close_quietly(*redirect->socket);
  co_return result;
}

Task<void> browser_sign_in_task(std::shared_ptr<Accounts> accounts, std::shared_ptr<BrowserTask> t) {
  auto result = co_await await_browser_callback(accounts, t);
  boost::system::error_code ignored;
  t->listener->close(ignored);
  finish_oauth_login(*accounts, t->provider, std::move(result));
}

}  // namespace

Task<Result<SignInStart>> start_browser_sign_in(std::shared_ptr<Accounts> accounts, std::string provider,
                                                BrowserSignInConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), config.port);
  ec = open_listener(*listener, at);
  if (ec) co_return fail(fmt::format("OAuth callback port {} is unavailable: {}", config.port, ec.message()));
  const std::uint16_t port = listener->local_endpoint(ec).port();

  auto t = std::make_shared<BrowserTask>();
  t->provider = provider;
  t->listener = listener;
  t->verifier = random_url_token();
  t->state = random_url_token();
  t->nonce = random_url_token();
  t->redirect = fmt::format("http://{}:{}{}", provider == "openai-codex" ? "127.0.0.1" : "localhost", port,
                            config.redirect_path);
  t->client_id = config.client_id;
  std::optional<std::string> id_token_hint;
  if (provider == "openai-codex") {
    if (auto saved = load_oauth_grant(accounts->credentials, provider)) {
      if (saved->client_id) t->client_id = *saved->client_id;
      id_token_hint = saved->id_token;
      t->previous = std::move(*saved);
    }
  }

  Form query = {{"response_type", "code"},
                {"client_id", t->client_id},
                {"redirect_uri", t->redirect},
                {"scope", config.scope},
                {"state", t->state}};
  if (config.pkce) {
    query.emplace_back("code_challenge", base64url_encode(sha256_bytes(t->verifier)));
    query.emplace_back("code_challenge_method", "S256");
  }
  if (provider.starts_with("google-")) {
    query.emplace_back("access_type", "offline");
    query.emplace_back("prompt", "consent");
  } else {
    query.emplace_back("resource", accounts->config.openai_api);
    query.emplace_back("nonce", t->nonce);
    if (!accounts->host) co_return fail("Host identifier lock is unavailable.");
    auto host = accounts->host->host_id();
    if (!host) co_return std::move(host).error();
    query.emplace_back("ext_agent_host_id", *host);
    if (t->client_id == "dynamic_agent_client") query.emplace_back("agent_name_hint", "Quonvelli");
    if (id_token_hint) query.emplace_back("id_token_hint", *id_token_hint);
  }
  std::string url = config.authorize_url + (config.authorize_url.find('?') == std::string::npos ? "?" : "&") +
                    form_encode(query);
  t->config = std::move(config);
  accounts->spawn(browser_sign_in_task(accounts, t));
  if (accounts->browser) accounts->browser->open_url(url);
  co_return SignInStart{std::move(url), std::nullopt};
}

}  // namespace qv::providers::accounts
