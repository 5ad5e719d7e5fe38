/*
 * Runs a headless Chromium per key and drives its tabs over a DevTools pipe. BrowserSession::start
 * prepares the profile, puts a NetGuard proxy in front of the network unless the connection names
 * a kind of proxy the guard does not take over, spawns the process and opens the pipe. A step
 * enters through request(), which finds or creates the named tab and races run() against
 * interrupt_. Meanwhile on_event wakes the waits for page loads and starts answer_paused, which
 * continues or fails a paused request. BrowserBots holds one session per key and takes it out of
 * its map under mu_ before closing it, because closing waits for the process to end.
 */
#include "app/bots/browser_runtime.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/bots/addresses.h"
#include "app/bots/browser_devtools.h"
#include "app/bots/net_guard.h"
#include "app/core/files.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"
#include "app/platform/process_snapshot.h"
#include "app/platform/process_tree.h"

namespace qv::bots {

namespace {

// private_refusal_text writes this lead and refused_private_address recognises a refusal by it, so
// both must keep using the same constant.
constexpr std::string_view kRefusalLead = "The browser refused a local or private address: ";
// Upper limit of the wait for a page load after going back or submitting a login. Running out of
// it is not an error: the step goes on with whatever page is there.
constexpr std::chrono::milliseconds kSubmitWait{5'000};

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them from an empty argument.
std::string text_arg(const OrderedJson& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON string literal for a script.
std::string js(std::string_view text) { return dump_json(OrderedJson(std::string(text))); }

// The user name field is the nearest visible text-like input before the first visible password
// field: with inputs search, email, password, the slice before the password is reversed to email,
// search, and email wins. An input without a type attribute counts as text. A form without an
// action is reported as submitting to the page's own origin.
constexpr std::string_view kLoginFormScript = R"x((() => {
  const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
  const pass = [...document.querySelectorAll('input[type=password]')].find(visible);
  const origin = location.origin;
  let top = origin;
  try { top = window.top.location.origin; } catch (e) {}
  if (!pass) return {found: false, fields: [], secure: location.protocol === 'https:', origin, topOrigin: top, submitsTo: origin};
  const form = pass.form;
  const inputs = [...(form || document).querySelectorAll('input')].filter(visible);
  const user = inputs.slice(0, inputs.indexOf(pass)).reverse()
      .find(e => ['text', 'email', 'tel', ''].includes((e.getAttribute('type') || '').toLowerCase()));
  const fields = [];
  if (user) fields.push('username');
  fields.push('password');
  let submits = origin;
  if (form && form.action) { try { submits = new URL(form.action, location.href).origin; } catch (e) {} }
  return {found: true, fields, secure: location.protocol === 'https:', origin, topOrigin: top, submitsTo: submits};
})())x";

// Fills the form and submits it; {status} "typed" when nothing could be submitted.
std::string login_fill_script(const std::string& username, const std::string& password, bool has_user) {
  // Doubled braces are fmt's escape for single ones. Both values go in through js(), so quotes or
  // backslashes in a password stay inside the string literal. The value is set with the
  // prototype's setter and followed by input and change events, so that page scripts which replace
  // the element's own setter still notice it. The submit is put off with setTimeout so that the
  // script can return its status before the page starts to go away.
  return fmt::format(R"x((() => {{
  const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
  const pass = [...document.querySelectorAll('input[type=password]')].find(visible);
  if (!pass) return {{status: 'changed'}};
  const set = (e, v) => {{
    const proto = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
    proto.set.call(e, v);
    e.dispatchEvent(new Event('input', {{bubbles: true}}));
    e.dispatchEvent(new Event('change', {{bubbles: true}}));
  }};
  const form = pass.form;
  if ({has_user}) {{
    const inputs = [...(form || document).querySelectorAll('input')].filter(visible);
    const user = inputs.slice(0, inputs.indexOf(pass)).reverse()
        .find(e => ['text', 'email', 'tel', ''].includes((e.getAttribute('type') || '').toLowerCase()));
    if (user) set(user, {user});
  }}
  set(pass, {pass});
  if (!form) return {{status: 'typed'}};
  setTimeout(() => {{ if (form.requestSubmit) form.requestSubmit(); else form.submit(); }}, 0);
  return {{status: 'submitted'}};
}})())x",
                     fmt::arg("has_user", has_user ? "true" : "false"), fmt::arg("user", js(username)),
                     fmt::arg("pass", js(password)));
}

// The closing true gives evaluate() a plain value to return.
constexpr std::string_view kClearPasswords =
    "[...document.querySelectorAll('input[type=password]')].forEach(e => { e.value = ''; }); true";
// Run after a submit: login_fill takes a password field that is still visible as a rejected login.
constexpr std::string_view kPasswordShown =
    "[...document.querySelectorAll('input[type=password]')].some(e => !!(e.offsetWidth || e.offsetHeight))";

// The order matters at the end: the fixed switches come first, then the configured ones, then
// those of the connection, and the page address last. BrowserSession::start relies on that last
// place when it inserts its proxy switches.
std::vector<std::string> chromium_args(const BrowserConfig& config, const std::string& key,
                                       const std::filesystem::path& profile) {
  std::vector<std::string> argv = {config.program,
                                   "--headless=new",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-sync",
                                   "--disable-component-update",
                                   "--mute-audio",
                                   "--window-size=1280,900"};
  // Chromium's own sandbox cannot start for the root user.
  if (platform::running_as_root()) argv.push_back("--no-sandbox");
  for (const auto& a : config.extra_args) argv.push_back(a);
  if (config.connections)
    for (auto& a : config.connections->args_for(key)) argv.push_back(std::move(a));
  argv.push_back("about:blank");
  return argv;
}

// Whether a request to this host needs the person's approval.
bool private_host(std::string_view host) {
  // Judges the host text alone. A name that is not a known local one gives false here even when it
  // resolves to a private address; answer_paused looks such names up.
  if (is_local_host_name(host)) return true;
  return is_ip_address(host) && !is_public_ip(host);
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // 0 when the address gives none
};

// Gives nothing for text that is not an absolute address. Scheme and host come back in lower case,
// so callers can compare them directly.
std::optional<UrlParts> url_parts(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return std::nullopt;
  UrlParts out;
  out.scheme = to_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  out.host = to_lower(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size()));
  // An IPv6 host loses its brackets, [::1] becoming ::1, because the address checks want the bare
  // number. address_origin keeps the brackets, so hosts from the two are not interchangeable.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (parsed->has_port()) out.port = parsed->port_number();
  return out;
}

}  // namespace

std::string private_refusal_text(std::string_view origin) { return fmt::format("{}{}.", kRefusalLead, origin); }

// The reverse of private_refusal_text: takes off the lead and the closing full stop and returns
// the origin. Any other failure text gives nothing.
std::optional<std::string> refused_private_address(std::string_view failure) {
  if (!failure.starts_with(kRefusalLead)) return std::nullopt;
  std::string_view rest = failure.substr(kRefusalLead.size());
  if (rest.ends_with('.')) rest.remove_suffix(1);
  // answer_paused may record an empty origin, for instance when the address could not be parsed.
  // The text is then the lead and a full stop, and there is no origin to hand back.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The form in which allowed_ stores origins and allowed() looks them up, so the spelling decides.
// The port appears just when the address wrote it: port 80 written out and port 80 left out give
// two different strings. Schemes other than http and https give nothing.
std::optional<std::string> address_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return std::nullopt;
  std::string scheme = to_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = to_lower(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size()));
  if (host.empty()) return std::nullopt;
  std::string origin = scheme + "://" + host;
  if (parsed->has_port()) origin += ":" + std::string(parsed->port());
  return origin;
}

// What the session knows of one page: the caller's name for it, the browser's target id, and the
// DevTools session id by which events are matched to it.
struct BrowserSession::Tab {
  std::string name;
  std::string target;
  std::string session;
  // Requested by the load event. A step that waits for a load has to reset it before it sets the
  // load off, or an earlier load would end the wait at once.
  StopSignal loaded;
  // Set after refused_origin has been written, so code that sees the flag finds the origin of that
  // refusal.
  std::atomic<bool> document_refused{false};
  qv::Mutex mu;
  std::string refused_origin GUARDED_BY(mu);
};

BrowserSession::BrowserSession(BrowserConfig config, std::string key)
    : config_(std::move(config)), key_(std::move(key)) {}

// Also runs when start() gives up half way, so close() has to cope with a session that has no
// pipe, guard or process yet.
BrowserSession::~BrowserSession() { close("The browser closed."); }

std::int64_t BrowserSession::now() const { return static_cast<std::int64_t>(config_.time->unix_ms()); }

// Each stage needs the one before: the profile folder and arguments, the guard whose address goes
// into those arguments, the process, the pipe over its descriptors, and a first command as proof
// that the browser answers. Returning early drops the last reference, and the destructor ends what
// was started.
Task<Result<std::shared_ptr<BrowserSession>>> BrowserSession::start(BrowserConfig config, std::string key) {
  std::shared_ptr<BrowserSession> session(new BrowserSession(std::move(config), std::move(key)));
  session->profile_ = session->config_.profiles / session->key_;
  // The folder, the connection file and the credential store are disk and D-Bus work.
  struct Prepared {
    Result<void> made;
    std::vector<std::string> argv;
    std::string password;
  };
  // Works on copies of the settings, key and path, so the blocking work touches nothing of the
  // session.
  auto prepare = [config = session->config_, key = session->key_, profile = session->profile_] {
    Prepared out{create_private_dirs(profile), {}, {}};
    if (!out.made) return out;
    out.argv = chromium_args(config, key, profile);
    // A missing password becomes an empty one and does not stop the start.
    if (config.connections) out.password = config.connections->proxy_password(key).value_or("");
    return out;
  };
  Prepared prepared = co_await run_blocking_on(session->config_.runtime, std::move(prepare));
  if (!prepared.made) co_return std::move(prepared.made).error();
  platform::SpawnOptions options;
  options.argv = std::move(prepared.argv);
  auto ex = co_await asio::this_coro::executor;
  auto own_proxy = std::find_if(options.argv.begin(), options.argv.end(),
                                [](const std::string& a) { return a.starts_with("--proxy-server="); });
  std::optional<NetGuard::Upstream> upstream;
  if (own_proxy != options.argv.end()) {
    // 15 is the length of "--proxy-server=", so what is parsed is the proxy address alone.
    auto parsed = boost::urls::parse_absolute_uri(std::string_view(*own_proxy).substr(15));
    const std::string scheme = parsed ? std::string(parsed->scheme()) : std::string();
    if (parsed && (scheme == "http" || scheme == "https" || scheme == "socks5")) {
      NetGuard::Upstream up;
      up.kind = scheme == "http"    ? NetGuard::Upstream::Kind::http
                : scheme == "https" ? NetGuard::Upstream::Kind::https
                                    : NetGuard::Upstream::Kind::socks5;
      up.host = std::string(parsed->host_address());
      // Used when the proxy address names no port: 80 for http, 443 for https, 1080 for socks5.
      const std::uint16_t default_port = scheme == "http" ? 80 : scheme == "https" ? 443 : 1080;
      up.port = parsed->has_port() ? parsed->port_number() : default_port;
      up.user = std::string(parsed->user());
      up.password = prepared.password;
      upstream = std::move(up);
      // The guard will speak to this proxy itself, so the browser must not be given it as well.
      // erase() invalidates the iterator; setting it to the end marks that no proxy of its own is
      // left and leads into the guard branch below.
      options.argv.erase(own_proxy);
      own_proxy = options.argv.end();
    } else if (parsed && parsed->has_userinfo()) {
      // Chromium takes no user name in its proxy address; it asks for the sign-in itself.
      std::string bare = fmt::format("{}://{}", scheme, std::string(parsed->encoded_host_and_port()));
      *own_proxy = "--proxy-server=" + bare;
    }
  }
  // Any other proxy of the connection is given to the browser as it is.
  if (own_proxy == options.argv.end()) {
    // Every connection goes through the address check, loopback too (Chromium would skip
    // the proxy for loopback by default).
    std::weak_ptr<BrowserSession> weak = session;
    // The session owns the guard and the guard keeps this callback, so a strong pointer would keep
    // both alive for good. Once the session is gone the callback answers false.
    auto guard = NetGuard::start(
        ex,
        [weak](const std::string& host, std::uint16_t port) {
          auto s = weak.lock();
          return s && s->allowed_endpoint(host, port);
        },
        std::move(upstream));
    if (!guard) co_return std::move(guard).error();
    session->guard_ = std::move(*guard);
    // Both switches go in front of the last argument: [..., about:blank] becomes [..., proxy,
    // bypass list, about:blank].
    const auto page = options.argv.end() - 1;  // the first page stays last
    options.argv.insert(page, {"--proxy-server=" + session->guard_->proxy_url(), "--proxy-bypass-list=<-loopback>"});
  }
  options.out = platform::Stdio::null;
  options.err = platform::Stdio::null;
  options.extra_pipes = {true, false};  // 3: commands to the browser, 4: its answers
  // The crash handler starts a session of its own; its database inside the profile names the
  // profile on its command line, so closing finds it.
  options.env["XDG_CONFIG_HOME"] = (session->profile_ / "config").string();
  options.env["XDG_CACHE_HOME"] = (session->profile_ / "cache").string();
  auto child = platform::spawn_process(options);
  if (!child) co_return std::move(child).error();
  session->child_ = std::move(*child);
  session->group_ = session->child_->pid();
  // The process id exists only after the spawn, so the guard learns the group here, before the
  // first command is sent.
  if (session->guard_) session->guard_->serve_group(session->group_);
  session->executor_ = ex;
  // The pipe takes over both descriptors, pipe 0 for commands and pipe 1 for answers.
  session->pipe_ = std::make_shared<DevToolsPipe>(ex, std::move(session->child_->extra_pipe(0)),
                                                  std::move(session->child_->extra_pipe(1)));
  std::weak_ptr<BrowserSession> weak = session;
  // Reading has to start before the first command, or its answer would not be picked up. The weak
  // pointer keeps the handler from holding the session that owns the pipe.
  session->pipe_->start([weak](const std::string& method, const OrderedJson& params, const std::string& target) {
    if (auto s = weak.lock()) s->on_event(method, params, target);
  });
  std::string get_version = "Browser.getVersion";
  // A process that was spawned may still exit at once or hang. Asking for the version shows within
  // step_timeout whether it takes commands and answers them.
  auto version = co_await session->command(std::move(get_version), OrderedJson::object(), std::string());
  if (!version) {
    // Ends the process now, with the reason the pipe gave, rather than leaving it to the
    // destructor.
    session->close(version.error().message);
    co_return fail(fmt::format("The bot browser did not start: {}", version.error().message));
  }
  session->last_use_ = session->now();
  co_return session;
}

void BrowserSession::close(std::string reason) {
  // Once only: a later close would find the next browser of the same profile by its folder.
  if (closed_.exchange(true)) return;
  // The pipe goes first so that waiting commands end with this reason; request() later reads the
  // same reason back from the pipe.
  if (pipe_) pipe_->close(reason);
  if (guard_) guard_->close();
  // Wakes a step that is waiting for something other than the pipe, such as a page load or a
  // sleep.
  interrupt_.request();
  if (child_) {
    child_->kill();
    // Blocks until the process has ended, which is why BrowserBots calls close() without holding
    // mu_.
    child_->wait();
    // Helpers that left the group (the crash handler) still name the profile.
    if (auto all = platform::list_processes(platform::CommandLines::read))
      for (const auto& p : *all)
        if (p.command_line.find(profile_.string()) != std::string::npos) platform::kill_process_tree(static_cast<pid_t>(p.pid));
  }
}

void BrowserSession::interrupt() { interrupt_.request(); }

// False as well before start() has made the pipe.
bool BrowserSession::live() const { return pipe_ && pipe_->live(); }

bool BrowserSession::allowed(const std::string& origin) const {
  qv::MutexLock lock(mu_);
  return allowed_.contains(origin);
}

// A connection names only host and port: any allowed http(s) origin of them lets it through.
bool BrowserSession::allowed_endpoint(const std::string& host, std::uint16_t port) const {
  // Brackets are put back around an IPv6 host, so that the text matches what address_origin
  // stored.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::vector<std::string> origins = {fmt::format("http://{}:{}", h, port), fmt::format("https://{}:{}", h, port)};
  // An origin may have been approved with or without its default port. For port 80 three spellings
  // are tried: http and https with the port written out, and http without it.
  if (port == 80) origins.push_back("http://" + h);
  if (port == 443) origins.push_back("https://" + h);
  qv::MutexLock lock(mu_);
  for (const auto& o : origins)
    if (allowed_.contains(o)) return true;
  return false;
}

// The way to the pipe for commands whose answer matters. A failure is handed to the caller and the
// browser stays up, except when the pipe closed because the browser no longer took commands: then
// the whole session is closed.
Task<Result<OrderedJson>> BrowserSession::command(std::string method, OrderedJson params, std::string session) {
  auto answer = co_await pipe_->call(std::move(method), std::move(params), std::move(session), config_.step_timeout);
  // A browser that stopped reading its commands is of no more use: it goes now, not at the
  // next start.
  if (!answer && !pipe_->live() && pipe_->closed_reason() == DevToolsPipe::kStoppedReading)
    close(std::string(DevToolsPipe::kStoppedReading));
  co_return answer;
}

void BrowserSession::on_event(const std::string& method, const OrderedJson& params, const std::string& session) {
  std::shared_ptr<Tab> tab;
  {
    // Tabs are keyed by name while events carry the DevTools session id, hence the search. An
    // event that matches no tab is dropped, so tab_for must register a tab before it turns events
    // on.
    qv::MutexLock lock(mu_);
    for (auto& [name, t] : tabs_)
      if (t->session == session) tab = t;
  }
  if (!tab) return;
  if (method == "Page.loadEventFired") {
    tab->loaded.request();
  } else if (method == "Fetch.requestPaused") {
    std::string id = string_member_or_empty(params, "requestId");
    std::string url;
    bool document = false;
    if (auto r = params.find("request"); r != params.end() && r->is_object()) url = string_member_or_empty(*r, "url");
    // Only a refused document is remembered on the tab; a refused image or script fails without
    // changing what navigate() reports.
    if (auto t = params.find("resourceType"); t != params.end() && t->is_string()) document = *t == "Document";
    // The answer may need a name lookup, and this handler cannot wait: it runs on the pipe
    // reader's strand. The work goes to a coroutine of its own.
    asio::co_spawn(executor_, answer_paused(session, std::move(id), std::move(url), document),
                   asio::detached);
  }
}

// Each request of a page goes on only when its address may be opened: http(s) to a public
// host, an approved local or private origin, or the browser's own data and blob pages.
Task<void> BrowserSession::answer_paused(std::string session, std::string request_id, std::string url, bool document) {
  // Keeps the session alive across the waits below.
  auto self = shared_from_this();
  // Refused unless a branch below says otherwise, so an address that cannot be parsed or has
  // another scheme does not go through.
  bool pass = false;
  std::string origin;
  auto parts = url_parts(url);
  if (parts && (parts->scheme == "data" || parts->scheme == "blob" || parts->scheme == "about")) {
    pass = true;
  } else if (parts && (parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "ws" ||
                       parts->scheme == "wss") && !parts->host.empty()) {
    origin = address_origin(url).value_or(parts->scheme + "://" + parts->host);
    if (private_host(parts->host)) {
      pass = allowed(origin);
    } else if (is_ip_address(parts->host)) {
      pass = true;
    } else {
      // A name may still point at this computer or the local network.
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::resolver resolver(ex);
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      const std::string host = parts->host, any_port = "0";
      auto found = co_await resolver.async_resolve(host, any_port, token);
      // A name that cannot be resolved is refused.
      pass = !ec;
      // One address that is not public is enough to make the approval decide: a name with one
      // public and one private address passes only if its origin is allowed, whichever address
      // comes first.
      for (const auto& entry : found)
        if (!is_public_ip(entry.endpoint().address().to_string())) pass = allowed(origin);
    }
  }
  std::shared_ptr<Tab> tab;
  {
    qv::MutexLock lock(mu_);
    for (auto& [name, t] : tabs_)
      if (t->session == session) tab = t;
  }
  if (!pass && tab && document) {
    {
      // The origin is written before the flag below, because navigate() reads it as soon as it
      // sees the flag.
      qv::MutexLock lock(tab->mu);
      tab->refused_origin = origin;
    }
    tab->document_refused = true;
  }
  // A paused request waits in the browser until it is told one or the other, so both outcomes send
  // a command.
  std::string method = pass ? "Fetch.continueRequest" : "Fetch.failRequest";
  OrderedJson params = {{"requestId", request_id}};
  if (!pass) params["errorReason"] = "BlockedByClient";
  co_await pipe_->send(std::move(method), std::move(params), std::move(session), config_.step_timeout);
  // send() does not go through command(), so the check for a browser that stopped reading is made
  // here too.
  if (!pipe_->live() && pipe_->closed_reason() == DevToolsPipe::kStoppedReading)
    close(std::string(DevToolsPipe::kStoppedReading));
}

// Returns the tab of that name or creates it on first use. mu_ is held just around the map, never
// across a command.
Task<Result<std::shared_ptr<BrowserSession::Tab>>> BrowserSession::tab_for(const std::string& name) {
  {
    qv::MutexLock lock(mu_);
    if (auto it = tabs_.find(name); it != tabs_.end()) co_return it->second;
  }
  std::string create = "Target.createTarget";
  OrderedJson blank = {{"url", "about:blank"}};
  auto created = co_await command(std::move(create), std::move(blank), std::string());
  if (!created) co_return std::move(created).error();
  auto tab = std::make_shared<Tab>();
  tab->name = name;
  tab->target = created->value("targetId", std::string());
  std::string attach = "Target.attachToTarget";
  // With flatten, the tab's messages travel over the same pipe and are told apart by their session
  // id, which is what on_event relies on.
  OrderedJson which = {{"targetId", tab->target}, {"flatten", true}};
  auto attached = co_await command(std::move(attach), std::move(which), std::string());
  if (!attached) co_return std::move(attached).error();
  tab->session = attached->value("sessionId", std::string());
  {
    // Registered before Fetch.enable below: from then on requests are paused, and one whose tab is
    // unknown to on_event would get no answer.
    qv::MutexLock lock(mu_);
    tabs_[name] = tab;
  }
  // The pattern matches any address, so the tab's requests are held for answer_paused.
  const OrderedJson every = OrderedJson{{"patterns", OrderedJson::array({OrderedJson{{"urlPattern", "*"}}})}};
  std::vector<std::pair<std::string, OrderedJson>> setup;
  setup.emplace_back("Page.enable", OrderedJson::object());
  setup.emplace_back("Runtime.enable", OrderedJson::object());
  setup.emplace_back("Fetch.enable", every);
  // These must succeed before the tab is handed out: without Page.enable no load event arrives,
  // and without Fetch.enable requests are not held for the check.
  for (auto& [method, params] : setup) {
    auto r = co_await command(method, params, tab->session);
    if (!r) co_return std::move(r).error();
  }
  co_return tab;
}

// The entry for one step. The approvals in args are added first, so they already count for the
// step they came with.
Task<Result<OrderedJson>> BrowserSession::request(std::string tab_name, std::string operation, OrderedJson args) {
  if (!live()) co_return fail(pipe_ ? pipe_->closed_reason() : std::string("The browser is not running."));
  last_use_ = now();
  if (args.is_object())
    if (auto list = args.find("allowPrivate"); list != args.end() && list->is_array()) {
      qv::MutexLock lock(mu_);
      // Approvals add up for the life of the session. Entries that are not strings, or not http or
      // https addresses, are passed over.
      for (const auto& a : *list)
        if (a.is_string())
          if (auto origin = address_origin(a.get<std::string>())) allowed_.insert(*origin);
    }
  // Handled before the reset below, which would wipe the signal out again, and before tab_for, so
  // that stopping a step does not create a tab.
  if (operation == "interrupt") {
    interrupt();
    co_return OrderedJson{{"stopped", true}};
  }
  // A signal left from an earlier interrupt would stop this step at once.
  interrupt_.reset();
  auto tab = co_await tab_for(tab_name);
  if (!tab) co_return std::move(tab).error();
  std::optional<Result<OrderedJson>> out;
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine keeps
  // its parameters but not the captures of its lambda. The slot refers to the local above and
  // stays empty if the step is cut off.
  auto step = [](std::shared_ptr<BrowserSession> self, std::shared_ptr<Tab> t, std::string op, OrderedJson a,
                 std::optional<Result<OrderedJson>>& slot) -> Task<void> {
    slot.emplace(co_await self->run(std::move(t), std::move(op), std::move(a)));
  };
  Task<void> running = step(shared_from_this(), *tab, std::move(operation), std::move(args), out);
  const bool finished = co_await until_stopped(std::move(running), interrupt_);
  // Stamped again so that the idle time counts from the end of a long step, not from its start.
  last_use_ = now();
  // Asked before the stop check: close() also fires interrupt_, and the caller should hear why the
  // browser went rather than that the step was stopped.
  if (!live()) co_return fail(pipe_->closed_reason());
  if (!finished || !out) co_return fail("The step was stopped.");
  co_return std::move(*out);
}

Task<Result<OrderedJson>> BrowserSession::evaluate(const Tab& tab, std::string expression) {
  // The result comes back as JSON instead of a handle to a page object, and a promise is waited
  // for.
  OrderedJson params = {{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  std::string method = "Runtime.evaluate";
  auto r = co_await command(std::move(method), std::move(params), tab.session);
  if (!r) co_return std::move(r).error();
  // A script that throws is still a successful command; the exception sits inside its answer. The
  // exception's description is preferred to the general text.
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    std::string text = ex->value("text", std::string("an exception"));
    if (auto e = ex->find("exception"); e != ex->end() && e->is_object() && e->contains("description"))
      text = (*e)["description"].is_string() ? (*e)["description"].get<std::string>() : text;
    co_return fail(fmt::format("The script failed: {}", text));
  }
  auto result = r->find("result");
  // A script whose result has no JSON value, such as undefined, gives null rather than a failure.
  if (result == r->end() || !result->is_object()) co_return OrderedJson(nullptr);
  auto value = result->find("value");
  co_return value != result->end() ? *value : OrderedJson(nullptr);
}

Task<Result<OrderedJson>> BrowserSession::navigate(std::shared_ptr<Tab> tab, std::string url) {
  auto parts = url_parts(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    co_return fail("The browser opens only http and https addresses.");
  auto origin = address_origin(url);
  // Catches hosts that are visibly local or private before anything is loaded. A name that merely
  // resolves to such an address is refused by answer_paused and reported through refusal() below.
  if (private_host(parts->host) && !allowed(*origin)) co_return fail(private_refusal_text(*origin));
  // Both are cleared before Page.navigate is sent, because the refusal or the load event can
  // arrive before the command's own answer.
  tab->document_refused = false;
  tab->loaded.reset();
  std::string method = "Page.navigate";
  OrderedJson where_to = {{"url", url}};
  auto opened = co_await command(std::move(method), std::move(where_to), tab->session);
  if (!opened) co_return std::move(opened).error();
  // The https connection proxy's refusal of the page says more than the browser's error.
  const std::uint16_t port = parts->port != 0 ? parts->port : parts->scheme == "https" ? 443 : 80;
  auto refusal = [&]() -> std::optional<std::string> {
    // The tab's own refusal comes first; only without one is the guard asked what the connection's
    // proxy said about this host and port.
    if (!tab->document_refused) return guard_ ? guard_->upstream_refusal(parts->host, port) : std::nullopt;
    qv::MutexLock lock(tab->mu);
    return private_refusal_text(tab->refused_origin);
  };
  // A page that fails to open still answers the command, with errorText in the result. The refusal
  // is tried first because a blocked request ends up here too, with a less telling text.
  if (auto error = opened->find("errorText"); error != opened->end() && error->is_string() && !error->empty()) {
    if (auto refused = refusal()) co_return fail(*refused);
    co_return fail(fmt::format("The page could not be opened: {}.", error->get<std::string>()));
  }
  Task<void> wait = sleep_for(config_.step_timeout);
  // Ends at the load event or after step_timeout. A page that is still loading by then is reported
  // as it stands.
  co_await until_stopped(std::move(wait), tab->loaded);
  // Asked a second time because a document may have been refused while the page was loading.
  if (auto refused = refusal()) co_return fail(*refused);
  // Read from the page itself, so after redirects the address is the final one and not the one
  // asked for.
  std::string landed = "({url: location.href, title: document.title})";
  auto where = co_await evaluate(*tab, std::move(landed));
  if (!where) co_return std::move(where).error();
  co_return OrderedJson{{"url", where->value("url", url)}, {"title", where->value("title", std::string())}};
}

// Carries out one operation on the tab. A problem with the page or the arguments comes back as a
// failed result, and an unknown operation falls through to the last line.
Task<Result<OrderedJson>> BrowserSession::run(std::shared_ptr<Tab> tab, std::string op, OrderedJson args) {
  if (!args.is_object()) args = OrderedJson::object();
  if (op == "navigate") {
    std::string url = text_arg(args, "url");
    co_return co_await navigate(tab, std::move(url));
  }
  if (op == "evaluate") {
    std::string expression = text_arg(args, "expression");
    auto value = co_await evaluate(*tab, std::move(expression));
    if (!value) co_return std::move(value).error();
    // The value is returned as JSON text: the string abc arrives with its quotes, and a script
    // without a value arrives as null.
    co_return OrderedJson{{"value", dump_json(*value)}};
  }
  if (op == "read") {
    // Any kind other than html, a missing one included, reads the visible text.
    const bool html = text_arg(args, "kind") == "html";
    std::string script = html ? "({url: location.href, text: document.documentElement.outerHTML})"
                              : "({url: location.href, text: document.body ? document.body.innerText : ''})";
    auto value = co_await evaluate(*tab, std::move(script));
    if (!value) co_return std::move(value).error();
    OrderedJson out = {{"url", value->value("url", std::string())}};
    out[html ? "html" : "text"] = value->value("text", std::string());
    co_return out;
  }
  if (op == "view") {
    std::string script = "({url: location.href, title: document.title, text: document.body ? document.body.innerText : ''})";
    auto page = co_await evaluate(*tab, std::move(script));
    if (!page) co_return std::move(page).error();
    std::string capture = "Page.captureScreenshot";
    OrderedJson png = {{"format", "png"}};
    auto shot = co_await command(std::move(capture), std::move(png), tab->session);
    if (!shot) co_return std::move(shot).error();
    // The picture stays the base64 text that the browser sent.
    co_return OrderedJson{{"url", page->value("url", std::string())},
                          {"title", page->value("title", std::string())},
                          {"text", page->value("text", std::string())},
                          {"png", shot->value("data", std::string())}};
  }
  if (op == "click") {
    const std::string selector = text_arg(args, "selector");
    if (selector.empty()) co_return fail("Give the selector of the element to click.");
    std::string script =
        fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return false; e.click(); return true; }})()",
                    js(selector));
    auto clicked = co_await evaluate(*tab, std::move(script));
    if (!clicked) co_return std::move(clicked).error();
    // The script returns false when nothing matched. A selector with bad syntax makes
    // querySelector throw instead and has already ended as a script failure above.
    if (!clicked->is_boolean() || !clicked->get<bool>()) co_return fail("No element on the page matches that selector.");
    co_return OrderedJson{{"clicked", selector}};
  }
  if (op == "type") {
    const std::string selector = text_arg(args, "selector");
    // Without a selector the text goes to whatever has the focus on the page.
    if (!selector.empty()) {
      std::string script =
          fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return false; e.focus(); return true; }})()",
                      js(selector));
      auto focused = co_await evaluate(*tab, std::move(script));
      if (!focused) co_return std::move(focused).error();
      if (!focused->is_boolean() || !focused->get<bool>()) co_return fail("No element on the page matches that selector.");
    }
    // Inserts the whole text at once instead of sending single key presses.
    std::string insert = "Input.insertText";
    OrderedJson text = {{"text", text_arg(args, "text")}};
    auto typed = co_await command(std::move(insert), std::move(text), tab->session);
    if (!typed) co_return std::move(typed).error();
    co_return OrderedJson{{"typed", true}};
  }
  if (op == "back") {
    tab->loaded.reset();
    std::string back = "history.back(); true";
    auto went = co_await evaluate(*tab, std::move(back));
    if (!went) co_return std::move(went).error();
    // With no earlier page in the history no load follows; the wait then runs its full 5 seconds
    // and the current address is returned.
    Task<void> wait = sleep_for(kSubmitWait);
    co_await until_stopped(std::move(wait), tab->loaded);
    std::string href = "location.href";
    auto where = co_await evaluate(*tab, std::move(href));
    if (!where) co_return std::move(where).error();
    co_return OrderedJson{{"url", where->is_string() ? where->get<std::string>() : std::string()}};
  }
  if (op == "login_form") {
    std::string script(kLoginFormScript);
    auto form = co_await evaluate(*tab, std::move(script));
    if (!form) co_return std::move(form).error();
    // The tabId added below is the caller's name for the tab, not the browser's target id.
    if (!form->is_object()) co_return fail("The browser refused the request.");
    (*form)["tabId"] = tab->name;
    co_return std::move(*form);
  }
  if (op == "login_fill") {
    std::string origin_script = "location.origin";
    auto here = co_await evaluate(*tab, std::move(origin_script));
    if (!here) co_return std::move(here).error();
    // Compared before the password is put into any script: if the tab now shows another origin
    // than the one the login was meant for, the step ends without filling.
    if (!here->is_string() || *here != text_arg(args, "origin")) co_return OrderedJson{{"status", "next-site"}};
    // Kept apart from the text itself: a missing user name leaves that field alone, while an empty
    // one given by the caller overwrites it.
    const bool has_user = args.contains("username") && args["username"].is_string();
    tab->loaded.reset();
    std::string fill = login_fill_script(text_arg(args, "username"), text_arg(args, "password"), has_user);
    auto filled = co_await evaluate(*tab, std::move(fill));
    if (!filled) co_return std::move(filled).error();
    const std::string status = filled->is_object() ? filled->value("status", std::string()) : std::string();
    // "typed" means there was no form to submit, "changed" that the password field is gone. An
    // answer without a status counts as "changed". None of these waits for a load.
    if (status != "submitted") co_return OrderedJson{{"status", status.empty() ? "changed" : status}};
    Task<void> wait = sleep_for(kSubmitWait);
    co_await until_stopped(std::move(wait), tab->loaded);
    std::string shown_script(kPasswordShown), href = "location.href", clear(kClearPasswords);
    auto shown = co_await evaluate(*tab, std::move(shown_script));
    auto where = co_await evaluate(*tab, std::move(href));
    // Failing to read the address does not spoil the outcome; the url is then empty.
    const std::string url = where && where->is_string() ? where->get<std::string>() : std::string();
    if (shown && shown->is_boolean() && shown->get<bool>()) {
      // The login was not taken, so the password is not left standing in the page.
      co_await evaluate(*tab, std::move(clear));
      co_return OrderedJson{{"status", "rejected"}, {"url", url}};
    }
    co_return OrderedJson{{"status", "done"}, {"url", url}};
  }
  co_return fail(fmt::format("The browser has no operation \"{}\".", op));
}

// ---- The registry ----

BrowserBots::BrowserBots(BrowserConfig config) : config_(std::move(config)) {}

std::int64_t BrowserBots::now() const { return static_cast<std::int64_t>(config_.time->unix_ms()); }

// Hands out the one async lock of a key, made on first use. mu_ protects only the map; the waiting
// happens on the returned mutex, which the shared pointer keeps alive for its holders.
std::shared_ptr<AsyncMutex> BrowserBots::browser_lock(const std::string& key) {
  qv::MutexLock lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<AsyncMutex>();
  return slot;
}

// A browser that has died counts as not running, though its entry stays in sessions_ until it is
// replaced or closed.
std::shared_ptr<BrowserSession> BrowserBots::running(const std::string& key) const {
  qv::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && it->second->live() ? it->second : nullptr;
}

// Letters, digits, hyphen and underscore, at most 128 of them. Dots and slashes are left out, so a
// key such as ../x cannot point outside the profiles folder.
bool valid_browser_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

Task<Result<std::shared_ptr<BrowserSession>>> BrowserBots::start_browser_runtime(std::string key) {
  // The key names the profile folder, so it may not climb out of it.
  if (!valid_browser_key(key)) co_return fail("That companion cannot have a bot browser: its id is not valid.");
  // A live browser is reused, so asking again for a running key is cheap.
  if (auto session = running(key)) co_return session;
  if (config_.program.empty()) co_return fail("The bot browser is not installed: Chromium was not found.");
  // A browser that ended goes before the next one starts: closing it ends every process that
  // names its profile folder, which the next one shares.
  std::shared_ptr<BrowserSession> old;
  {
    qv::MutexLock lock(mu_);
    // Marks the key as starting while neither the old nor the new session is in the map;
    // listed_browsers shows it from this set.
    starting_.insert(key);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      old = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (old) old->close("The browser was restarted.");
  auto started = co_await BrowserSession::start(config_, key);
  {
    qv::MutexLock lock(mu_);
    // Taken back on success and on failure alike, or the key would be listed as starting for good.
    // A failed start leaves no session behind.
    starting_.erase(key);
    if (started) sessions_[key] = *started;
  }
  if (!started) co_return std::move(started).error();
  co_return *started;
}

void BrowserBots::close_browser(const std::string& key, const std::string& reason) {
  std::shared_ptr<BrowserSession> session;
  {
    // Removed from the map under the lock and closed after it, since closing waits for the
    // process. A key without a session is no error.
    qv::MutexLock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->close(reason);
}

// Closes sessions that are dead or unused for longer than their limit. With a limit of 600 seconds
// a gap of 600000 ms still stays and 600001 ms closes. The limit is widened to 64 bits before the
// multiplication, so large values do not overflow. limit_secs runs while mu_ is held and must not
// call back into this registry.
std::size_t BrowserBots::close_idle(const std::function<std::uint32_t(const std::string& key)>& limit_secs) {
  const std::int64_t at = now();
  std::vector<std::string> idle;
  {
    qv::MutexLock lock(mu_);
    for (const auto& [key, session] : sessions_)
      if (!session->live() || at - session->last_use_ms() > std::int64_t(limit_secs(key)) * 1000) idle.push_back(key);
  }
  // Done after the loop over sessions_, because close_browser takes mu_ itself and erases from
  // that map.
  for (const auto& key : idle) close_browser(key, "The browser closed after a while unused.");
  return idle.size();
}

void BrowserBots::close_all() {
  std::map<std::string, std::shared_ptr<BrowserSession>> all;
  {
    qv::MutexLock lock(mu_);
    // Empties the registry in one step, so the slow closing below runs without the lock.
    all.swap(sessions_);
  }
  for (auto& [key, session] : all) session->close("The workspace closed.");
}

std::size_t BrowserBots::running_count() const {
  qv::MutexLock lock(mu_);
  std::size_t n = 0;
  // Sessions whose pipe has closed may still be in the map and are not counted.
  for (const auto& [key, session] : sessions_)
    if (session->live()) ++n;
  return n;
}

namespace {

// Waits for the browser's lock, so the idle clock restarts after the work that holds it is done.
// The session is looked up only then, because it may have been closed meanwhile, and a closed one
// is not started again. The registry is held by a plain pointer and must outlive this task.
Task<void> touch_after_use(BrowserBots* browsers, std::string key) {
  auto lock = browsers->browser_lock(key);
  auto held = co_await lock->lock();
  if (auto session = browsers->running(key); session && session->live()) session->touch();
}

}  // namespace

void BrowserUseEnds::given_back(std::string_view companion_id) const {
  if (runtime_ == nullptr) return;
  // This method cannot wait for the lock, so a task does. The id is copied because the view may
  // end before the task runs.
  runtime_->spawn(touch_after_use(browsers_, std::string(companion_id)), "the bot browser's idle clock");
}

std::vector<BrowserBots::Listed> BrowserBots::listed_browsers() const {
  qv::MutexLock lock(mu_);
  std::vector<Listed> out;
  // Starting browsers come first, with no last use yet. The loop below skips their keys, so a
  // browser being restarted is listed once.
  for (const auto& key : starting_) out.push_back({key, false, 0});
  for (const auto& [key, session] : sessions_)
    if (!starting_.contains(key) && session->live()) out.push_back({key, true, session->last_use_ms()});
  return out;
}

}  // namespace qv::bots
