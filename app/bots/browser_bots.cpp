/*
 * Finds the Chromium that companions' browsers run, builds their configuration and turns tool
 * calls into requests to the browser runtime. Arguments are first cut down to the keys the runtime
 * takes, then the call waits for the companion's browser lock, asks for its runtime and sends the
 * request for one tab. An interrupt goes around that lock so it can reach a step in progress. The
 * companion id ties together the lock, the runtime, the profile folder, the connection file and
 * the password entry, so the same id must be used throughout.
 */
#include "app/bots/browser_bots.h"
#include "app/bots/browser_commands.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/core/built_once.h"
#include "app/core/files.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"

namespace qv::bots {

namespace {

// Errors land in ec and count as "not executable". The regular-file test is needed because access
// with X_OK also succeeds on a folder that may be entered.
bool executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// An unset variable and one set to "" stay distinct, so changing from one to the other counts as a
// changed setting in BrowserStageSearch.
std::optional<std::string> env_text(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr ? std::optional<std::string>(set) : std::nullopt;
}

// The tool's operations and the argument keys each request may carry to the runtime.
constexpr const char* kRequestKeys[] = {"url", "selector", "text", "value", "expression", "kind", "tabId", "allowPrivate"};

}  // namespace

Result<std::string> find_browser_stage() {
  // A non-empty setting is final: if it leads to no program, the search fails instead of going on
  // to the PATH. It may name the program or its folder, so /opt/stage is tried as a file, then
  // /opt/stage/chromium, then /opt/stage/chrome. An empty setting counts as unset.
  if (const char* set = std::getenv("QUONVELLI_BROWSER_STAGE"); set != nullptr && *set != '\0') {
    const std::filesystem::path stage(set);
    if (executable(stage)) return stage.string();
    for (const char* name : {"chromium", "chrome"})
      if (executable(stage / name)) return (stage / name).string();
    return fail(fmt::format("No Chromium was found at {} (QUONVELLI_BROWSER_STAGE).", stage.string()));
  }
  if (auto found = platform::find_trusted_program("chromium")) return found->string();
  return fail("The bot browser needs Chromium, which was not found on the PATH.");
}

// Remembers the last program found together with the two environment values it was found under. A
// change to either value forces a new search. A failed search is not stored, so a Chromium
// installed later is found by the next call.
bool BrowserStageSearch::found() {
  Found now{env_text("QUONVELLI_BROWSER_STAGE"), env_text("PATH"), {}};
  std::optional<std::string> last;
  {
    // The lock covers only the copy of the remembered result, not the file tests or the search.
    // Two threads may therefore search at once, and the later one's result is kept.
    qv::MutexLock lock(mu_);
    if (last_ && last_->stage_setting == now.stage_setting && last_->path_setting == now.path_setting)
      last = last_->program;
  }
  // One found on the PATH must still pass the trusted search's test, as a new search would.
  const bool staged = now.stage_setting && !now.stage_setting->empty();
  // Unchanged settings do not prove the program is still there, so it is tested again before the
  // remembered answer is used.
  if (last && (staged ? executable(*last) : platform::is_trusted_program(*last))) return true;
  auto found = find_browser_stage();
  if (!found) return false;
  now.program = std::move(*found);
  qv::MutexLock lock(mu_);
  last_ = std::move(now);
  return true;
}

namespace {

// The connection file a companion's browser settings saved, and its proxy password in the
// credential store.
class SavedConnections final : public BrowserConnections {
 public:
  explicit SavedConnections(settings::Credentials credentials) : credentials_(std::move(credentials)) {}
  std::vector<std::string> args_for(const std::string& key) const override {
    std::vector<std::string> args;
    // The file is read on each call, so a changed connection applies the next time arguments are
    // asked for. A file that cannot be read or holds no JSON object gives no arguments; an address
    // of "proxy:8080" gives "--proxy-server=proxy:8080".
    auto text = read_file(browser_connection_file(key), Links::refuse);
    if (!text) return args;
    auto connection = parse_ordered_json_or_discarded(*text);
    if (connection.is_object())
      if (auto address = string_member_or_empty(connection, "address"); !address.empty())
        args.push_back("--proxy-server=" + address);
    return args;
  }
  std::optional<std::string> proxy_password(const std::string& key) const override {
    return saved_browser_proxy_password(credentials_, key);
  }

 private:
  settings::Credentials credentials_;
};

}  // namespace

BrowserConfig default_browser_config(settings::Credentials credentials) {
  BrowserConfig config;
  // A failed search leaves the program empty and drops the reason, so the configuration can still
  // be built without Chromium.
  config.program = find_browser_stage().value_or("");
  config.profiles = local_app_dir() / "browsers";
  config.connections = std::make_shared<SavedConnections>(std::move(credentials));
  return config;
}

// Takes no browser lock, unlike browser_tool_call, so a caller that needs its steps kept in order
// must see to that itself. The key, operation and arguments are held by value across the
// suspensions, but `bots` must stay alive until the task completes.
Task<Result<OrderedJson>> send_browser_request(BrowserBots& bots, std::string key, std::string operation,
                                               OrderedJson arguments) {
  auto session = co_await bots.start_browser_runtime(key);
  if (!session) co_return std::move(session).error();
  // The tab has to be read before the arguments are moved into the request; without a tabId it is
  // "main".
  std::string tab = string_member_or(arguments, "tabId", "main");
  co_return co_await (*session)->request(std::move(tab), std::move(operation), std::move(arguments));
}

// Only `operation` is required by the schema; which other members matter depends on it and is told
// only in the descriptions. `goal` and `account` are not among the keys browser_request_args
// copies, so code that needs them must read the original arguments.
static OrderedJson build_browser_tool_definition() {
  OrderedJson properties = {
      {"operation",
       {{"type", "string"},
        {"enum", {"navigate", "view", "read", "click", "fill", "evaluate", "back", "decide", "sign_in"}},
        {"description",
         "navigate opens url; view answers a picture and the visible text; read answers the text (kind \"text\") or "
         "the HTML (kind \"html\"); click presses the element at selector; fill types value into selector; evaluate "
         "runs expression; back goes back one page; decide lets the browser decision model take a step toward goal; "
         "sign_in opens a form on the user's screen for the sign-in form of the page, and the login they choose is "
         "filled without reaching you."}}},
      {"url", {{"type", "string"}, {"description", "The http or https address for navigate."}}},
      {"selector", {{"type", "string"}, {"description", "A CSS selector for click and fill."}}},
      {"value", {{"type", "string"}, {"description", "The text fill types."}}},
      {"expression", {{"type", "string"}, {"description", "The JavaScript evaluate runs in the page."}}},
      {"kind", {{"type", "string"}, {"enum", {"text", "html"}}}},
      {"goal", {{"type", "string"}, {"description", "What decide works toward."}}},
      {"tabId", {{"type", "string"}, {"description", "sign_in only: the tab with the form; the tab on screen when absent."}}},
      {"account",
       {{"type", "string"},
        {"description", "sign_in only: the username of the saved login to use, when the user named one."}}}};
  return OrderedJson{
      {"name", "computer_browser"},
      {"description",
       "Drive this bot's own headless browser: open pages, see and read them, click, type and run scripts. Local "
       "and private addresses open only after the user allows them."},
      {"input_schema", {{"type", "object"}, {"properties", properties}, {"required", {"operation"}}}}};
}

SharedJson browser_tool_definition() { return built_once<build_browser_tool_definition>(); }

// Copies only the listed keys, and arguments that are no object give a request with just the
// operation. For "fill" with selector "#q" and value "hi", the result has selector "#q", value
// "hi", text "hi" and operation "type".
OrderedJson browser_request_args(const OrderedJson& arguments, std::string_view operation) {
  OrderedJson request = OrderedJson::object();
  if (arguments.is_object())
    for (const char* key : kRequestKeys)
      if (auto it = arguments.find(key); it != arguments.end()) request[key] = *it;
  // The tool's "fill" is the runtime's typing into an element.
  if (operation == "fill" && request.contains("value")) request["text"] = request["value"];
  // The operation comes from the parameter; one inside the arguments is not copied.
  request["operation"] = std::string(operation == "fill" ? "type" : operation);
  return request;
}

Task<Result<OrderedJson>> browser_tool_call(BrowserBots& bots, std::string companion_id, OrderedJson request,
                                            bool person_has_control) {
  auto lock = bots.browser_lock(companion_id);
  // The guard lives until the coroutine ends, so the lock stays held while the runtime answers and
  // a companion's steps do not overlap. `lock` is declared before it and is therefore destroyed
  // after it.
  auto guard = co_await lock->lock();
  if (person_has_control) co_return fail("The user has control of this browser. Wait for them to hand it back.");
  std::string operation = string_member_or_empty(request, "operation");
  // The operation travels as its own argument to the runtime, so it is taken out of the JSON.
  request.erase("operation");
  // Answered before the runtime is asked for, so this operation does not start a browser.
  if (operation == "decide") co_return fail("The browser decision model is not available in this build.");
  auto session = co_await bots.start_browser_runtime(companion_id);
  if (!session) co_return std::move(session).error();
  std::string tab = string_member_or(request, "tabId", "main");
  co_return co_await (*session)->request(std::move(tab), std::move(operation), std::move(request));
}

std::optional<std::string> check_browser_address(std::string_view failure) { return refused_private_address(failure); }

// Looks only for a browser that is already running; without one there is no step to stop, and the
// call just logs that.
Task<void> run_browser_interrupt(BrowserBots& bots, std::string companion_id) {
  // The interrupt must reach a step that holds the browser lock, so it is sent beside it.
  if (auto session = bots.running(companion_id)) {
    session->interrupt();
    co_return;
  }
  log_line("browser could not stop the bot's step: {}", "its browser is not running");
}

PrivateAddressApproval private_address_approval(std::string_view origin) {
  return PrivateAddressApproval{
      "browser_private", "Open a local address in the bot's browser",
      fmt::format("The bot wants its browser to open {}, an address on this computer or your local network. Allowing "
                  "it lets the bot load and run scripts on that site until its browser closes.",
                  origin),
      OrderedJson{{"operation", "navigate"}, {"origin", std::string(origin)}}};
}

std::string private_address_refusal(std::string_view origin) {
  return fmt::format("The bot may not open {}: local addresses need your approval, which is not available yet.",
                     origin);
}

Task<Result<void>> approve_private_address(ipc::StateRegistry&, ipc::EventSink&, std::string origin) {
  co_return fail(private_address_refusal(origin));
}

// The id becomes the file name as given, so it must already be a valid browser key.
std::filesystem::path browser_connection_file(std::string_view companion_id) {
  return app_data_dir() / "browser-connections" / (std::string(companion_id) + ".json");
}

std::filesystem::path browser_profile_folder(const BrowserBots& bots, std::string_view companion_id) {
  return bots.config().profiles / std::string(companion_id);
}

// Passwords are filed under this exact form; changing it would leave those already saved out of
// reach.
std::string browser_proxy_password_entry(std::string_view companion_id) {
  return fmt::format("browser-proxy:{}", companion_id);
}

void remove_companion_browser(BrowserBots& bots, std::string_view companion_id) {
  const std::string id(companion_id);
  // The id is joined to the paths deleted below, where an empty one would name the folder of all
  // profiles, so this test comes before any path is built.
  if (!valid_browser_key(id)) return;
  // The browser is closed before its profile is deleted, so that it is not still using the files.
  bots.close_browser(id, "The companion was removed.");
  std::error_code ignored;
  // Errors are ignored because a companion may have no profile or connection file, and a failure
  // on the folder must not keep the file from being removed.
  std::filesystem::remove_all(browser_profile_folder(bots, id), ignored);
  std::filesystem::remove(browser_connection_file(id), ignored);
}

}  // namespace qv::bots
