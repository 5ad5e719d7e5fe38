#include "app/computers/daytona.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/computers/computers.h"
#include "app/computers/store.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/http/url.h"

namespace qv::computers {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLabelOs = "com.drevamon.quonvelli.os";
constexpr std::string_view kOwnerKey = "com.drevamon.quonvelli.computer";
constexpr std::size_t kShotLimit = 11'184'814;
constexpr std::size_t kOutputLimit = 48'000;
constexpr std::string_view kUnavailableAction =
    "This action is unavailable on the VM. Use capture, click, drag, scroll, type, key, wait, list_windows or "
    "list_apps.";
constexpr std::string_view kIntCoordinates = "Use [x, y] integer coordinates from the current screenshot.";

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ok_status(int status) { return status >= 200 && status <= 299; }

std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string url_path(std::string_view url) {
  auto parsed = http::parse_web_url(url);
  if (!parsed) return {};
  std::string path = parsed->path;
  return path;
}

DaytonaRequest request(std::string method, std::string url, std::chrono::seconds limit,
                       std::optional<OrderedJson> body = std::nullopt) {
  DaytonaRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.limit = limit;
  r.body = std::move(body);
  return r;
}

Task<Result<void>> remember_off_io(const CloudAccess& access, std::string companion_id, DaytonaOs os, std::string id) {
  auto job = [companion_id, os, id] { return remember_daytona_sandbox(companion_id, os, id); };
  Result<void> written = co_await run_blocking_on(access.runtime, std::move(job));
  co_return written;
}

Task<std::optional<std::string>> stored_off_io(const CloudAccess& access, std::string companion_id, DaytonaOs os) {
  auto job = [companion_id, os] { return stored_daytona_sandbox(companion_id, os); };
  std::optional<std::string> id = co_await run_blocking_on(access.runtime, std::move(job));
  co_return id;
}

Task<void> forget_off_io(const CloudAccess& access, std::string companion_id, DaytonaOs os) {
  auto job = [companion_id, os] { forget_daytona_sandbox(companion_id, os); };
  co_await run_blocking_on(access.runtime, std::move(job));
}

}  // namespace

std::string_view daytona_os_text(DaytonaOs os) {
  switch (os) {
    case DaytonaOs::windows: return "windows";
    case DaytonaOs::macos: return "macos";
    case DaytonaOs::linux: break;
  }
  return "linux";
}

std::string_view daytona_os_display(DaytonaOs os) {
  switch (os) {
    case DaytonaOs::windows: return "Windows";
    case DaytonaOs::macos: return "macOS";
    case DaytonaOs::linux: break;
  }
  return "Linux";
}

std::string_view daytona_running_state(DaytonaOs os) { return os == DaytonaOs::windows ? "started" : "running"; }

std::optional<DaytonaSize> parse_daytona_size(std::string_view text) {
  if (text == "small") return DaytonaSize::small;
  if (text == "medium") return DaytonaSize::medium;
  if (text == "large") return DaytonaSize::large;
  return std::nullopt;
}

// ---- The client ---------------------------------------------------------------------------

Result<std::string> daytona_api_key(const CloudAccess& access) {
  return cloud_api_key(access, "daytona-api-key", "DAYTONA_API_KEY", kDaytonaNoKey);
}

Task<Result<std::string>> daytona_key(const CloudAccess& access) {
  Result<std::string> key =
      co_await cloud_api_key_off_io(access, "daytona-api-key", "DAYTONA_API_KEY", kDaytonaNoKey);
  co_return key;
}

Task<Result<CloudAnswer>> daytona_request(const CloudAccess& access, DaytonaRequest r) {
  Result<std::string> key = co_await daytona_key(access);
  if (!key) co_return std::move(key).error();
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), r.method) == kMethods.end())
    co_return fail("Daytona: unsupported method.");
  const std::string method = r.method;
  const std::string path = url_path(r.url);
  CloudCall call;
  call.method = r.method;
  call.url = std::move(r.url);
  call.headers = {{"Authorization", "Bearer " + *key}, {"Accept", "application/json"}};
  for (auto& h : r.headers) call.headers.push_back(std::move(h));
  call.body = std::move(r.body);
  call.limit = r.limit;
  CloudSent sent = co_await cloud_send(access, std::move(call));
  if (!sent.answer) {
    if (sent.timed_out) co_return fail("Daytona did not answer in time. Try again.");
    co_return fail("Daytona could not be reached: " + sent.answer.error().message);
  }
  if (access.env && access.env("QUONVELLI_DAYTONA_DEBUG")) {
    const Json& b = sent.answer->body;
    std::string detail = text_member(b, "code").value_or(
        text_member(b, "status").value_or(text_member(b, "state").value_or(std::string())));
    if (access.log) access.log(fmt::format("daytona {} {} -> {} {}", method, path, sent.answer->status, detail));
  }
  co_return std::move(*sent.answer);
}

Task<Result<Json>> daytona_request_json(const CloudAccess& access, DaytonaRequest r) {
  Result<CloudAnswer> answer = co_await daytona_request(access, std::move(r));
  if (!answer) co_return std::move(answer).error();
  if (!ok_status(answer->status)) co_return fail(daytona_error_message(answer->status, answer->body));
  co_return std::move(answer->body);
}

std::string daytona_error_message(int status, const Json& body) {
  const Json error = body.is_object() && body.contains("error") ? body["error"] : Json();
  std::string detail = text_member(body, "message")
                           .value_or(text_member(error, "message")
                                         .value_or(error.is_string() ? error.get<std::string>()
                                                                     : std::string("Daytona refused the request.")));
  std::optional<std::string> code = text_member(body, "code");
  if (!code) code = text_member(error, "code");
  auto is = [&](std::initializer_list<std::string_view> codes) {
    return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
  };
  if (is({"NO_FREE_SLOT", "NO_ACTIVE_RESERVATION", "AUTO_RESERVE_LIMIT_REACHED", "MAC_DISK_FULL", "NO_MAC_AVAILABLE"}))
    return fmt::format(
        "Daytona has no Mac for this bot right now. Check your macOS reservations in the Daytona dashboard. ({})",
        detail);
  if (is({"INSUFFICIENT_BALANCE", "CHARGE_FAILED"}))
    return fmt::format("Your Daytona account could not pay for this computer: {}", detail);
  if (is({"DESKTOP_NOT_READY"})) return "This bot's desktop is still starting. Try again in a moment.";
  if (is({"ADDON_UNAVAILABLE"})) return fmt::format("Desktop control is unavailable on this Daytona sandbox: {}", detail);
  if (is({"RATE_LIMITED"})) return "Daytona is limiting requests. Try again in a moment.";
  if (is({"UNSUPPORTED_OPERATION"})) return fmt::format("Daytona does not support that on this computer: {}", detail);
  if (is({"UNAUTHORIZED"}) || status == 401)
    return fmt::format(
        "Daytona rejected the API key. Create a key in the Daytona dashboard and paste it in the Computer card. ({})",
        detail);
  if (status == 403 || is({"FORBIDDEN"})) return fmt::format("This Daytona key is not allowed to do that: {}", detail);
  if (status == 429) return "Daytona is limiting requests. Try again in a moment.";
  if (status == 404) return "Daytona does not know this computer any more.";
  if (status == 402) return fmt::format("Your Daytona account reached a billing limit: {}", detail);
  return fmt::format("Daytona: {}", detail);
}

// ---- Remembered sandboxes -------------------------------------------------------------------

std::optional<std::string> stored_daytona_sandbox(std::string_view companion_id, DaytonaOs os) {
  auto db = open_computers_db();
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT sandbox_id FROM daytona_sandboxes WHERE companion_id=?1 AND os=?2");
  if (!st) return std::nullopt;
  st->bind(1, companion_id);
  st->bind(2, daytona_os_text(os));
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  return st->text(0);
}

Result<void> remember_daytona_sandbox(std::string_view companion_id, DaytonaOs os, std::string_view sandbox_id) {
  ASSIGN_OR_RETURN(Db db, open_computers_db());
  return db.run(
      "INSERT INTO daytona_sandboxes VALUES (?1,?2,?3) ON CONFLICT(companion_id, os) DO UPDATE SET "
      "sandbox_id=excluded.sandbox_id",
      companion_id, daytona_os_text(os), sandbox_id);
}

void forget_daytona_sandbox(std::string_view companion_id, DaytonaOs os) {
  auto db = open_computers_db();
  if (!db) return;
  (void)db->run("DELETE FROM daytona_sandboxes WHERE companion_id=?1 AND os=?2", companion_id, daytona_os_text(os));
}

// ---- Sandboxes ------------------------------------------------------------------------------

OrderedJson daytona_label_object(std::string_view companion_id, DaytonaOs os) {
  OrderedJson labels;
  labels[std::string(kOwnerKey)] = cloud_owner_label(companion_id);
  labels[std::string(kLabelOs)] = daytona_os_text(os);
  return labels;
}

std::optional<DaytonaSandbox> read_daytona_sandbox(DaytonaOs os, const Json& value) {
  auto id = text_member(value, "id");
  if (!id) return std::nullopt;
  DaytonaSandbox s;
  s.id = std::move(*id);
  s.state = lower(text_member(value, os == DaytonaOs::windows ? "state" : "status").value_or(""));
  s.toolbox = text_member(value, os == DaytonaOs::windows ? "toolboxProxyUrl" : "toolbox_proxy_url");
  return s;
}

Result<void> check_daytona_labels(const Json& sandbox, std::string_view companion_id, DaytonaOs os) {
  const Json labels = sandbox.is_object() && sandbox.contains("labels") ? sandbox["labels"] : Json();
  if (text_member(labels, kOwnerKey) != cloud_owner_label(companion_id))
    return fail(
        "The Daytona sandbox recorded for this bot does not carry this bot's label. No action was taken.");
  if (text_member(labels, kLabelOs) != std::string(daytona_os_text(os)))
    return fail(fmt::format("The Daytona sandbox recorded for this bot is not its {} computer. No action was taken.",
                            daytona_os_display(os)));
  return ok();
}

std::string daytona_sandbox_url(const CloudAccess& access, DaytonaOs os, std::string_view id) {
  if (os == DaytonaOs::windows) return fmt::format("{}/sandbox/{}", access.daytona_sandbox_base, id);
  return fmt::format("{}/sandboxes/{}", access.daytona_computer_base, id);
}

Task<Result<std::optional<DaytonaSandbox>>> find_daytona_sandbox(CloudAccess access, std::string companion_id,
                                                                  DaytonaOs os) {
  using Found = std::optional<DaytonaSandbox>;
  std::optional<std::string> remembered = co_await stored_off_io(access, companion_id, os);
  // A remembered id that could change the request's path is dropped and searched for again.
  if (remembered && !valid_service_id(*remembered)) {
    co_await forget_off_io(access, companion_id, os);
    remembered.reset();
  }
  if (remembered) {
    DaytonaRequest get = request("GET", daytona_sandbox_url(access, os, *remembered), 30s);
    Result<CloudAnswer> answer = co_await daytona_request(access, std::move(get));
    if (!answer) co_return std::move(answer).error();
    if (answer->status == 404) {
      co_await forget_off_io(access, companion_id, os);
    } else if (!ok_status(answer->status)) {
      co_return fail(daytona_error_message(answer->status, answer->body));
    } else {
      CO_RETURN_IF_ERROR(check_daytona_labels(answer->body, companion_id, os));
      std::optional<DaytonaSandbox> sandbox = read_daytona_sandbox(os, answer->body);
      if (!sandbox) co_return fail(std::string(kDaytonaBadDescription));
      if (sandbox->state == "destroyed" || sandbox->state == "deleted") {
        co_await forget_off_io(access, companion_id, os);
        co_return Found();
      }
      co_return Found(std::move(*sandbox));
    }
  }
  const std::string labels = daytona_label_object(companion_id, os).dump();
  std::string url;
  if (os == DaytonaOs::windows)
    url = fmt::format("{}/sandbox?{}", access.daytona_sandbox_base, http::form_encode({{"labels", labels}}));
  else
    url = fmt::format("{}/sandboxes/search?{}", access.daytona_computer_base,
                      http::form_encode({{"labels", labels}, {"limit", "5"}}));
  DaytonaRequest search = request("GET", std::move(url), 30s);
  Result<CloudAnswer> answer = co_await daytona_request(access, std::move(search));
  if (!answer) co_return std::move(answer).error();
  const int status = answer->status;
  if (status == 404 || status == 410 || status == 501 || status == 503) co_return Found();
  if (!ok_status(status)) co_return fail(daytona_error_message(status, answer->body));
  const Json& body = answer->body;
  Json list = Json::array();
  if (body.is_array()) {
    list = body;
  } else if (body.is_object()) {
    if (body.contains("sandboxes") && body["sandboxes"].is_array()) list = body["sandboxes"];
    else if (body.contains("items") && body["items"].is_array()) list = body["items"];
  }
  for (const Json& candidate : list) {
    if (!check_daytona_labels(candidate, companion_id, os)) continue;
    std::optional<DaytonaSandbox> read = read_daytona_sandbox(os, candidate);
    if (read && (read->state == "deleted" || read->state == "deleting" || read->state == "destroyed" ||
                 read->state == "destroying"))
      continue;
    if (!read) co_return fail(std::string(kDaytonaBadDescription));
    if (!valid_service_id(read->id)) co_return fail(std::string(kDaytonaBadId));
    Result<void> written = co_await remember_off_io(access, companion_id, os, read->id);
    if (!written) co_return std::move(written).error();
    co_return Found(std::move(*read));
  }
  co_return Found();
}

// ---- Start-up -------------------------------------------------------------------------------

DaytonaCreate daytona_create_request(const CloudAccess& access, std::string_view companion_id, DaytonaOs os,
                                     DaytonaSize size) {
  const int i = static_cast<int>(size);
  const std::string name = fmt::format("{}-{}", cloud_name_stem(companion_id), daytona_os_text(os));
  OrderedJson body;
  body["name"] = name;
  auto policy = [](std::string_view action) {
    OrderedJson p;
    p["idle_expiry_seconds"] = 1800;
    p["on_idle_timeout"] = action;
    p["timeout_seconds"] = 43200;
    p["on_timeout"] = action;
    return p;
  };
  switch (os) {
    case DaytonaOs::windows: {
      static constexpr std::array<std::string_view, 3> kSnap = {"windows-small", "windows-medium", "windows-large"};
      body["snapshot"] = kSnap[i];
      body["labels"] = daytona_label_object(companion_id, os);
      body["autoStopInterval"] = 30;
      body["autoDeleteInterval"] = -1;
      return {fmt::format("{}/sandbox", access.daytona_sandbox_base), std::move(body)};
    }
    case DaytonaOs::linux: {
      static constexpr std::array<double, 3> kCpu = {1.0, 2.0, 4.0};
      static constexpr std::array<int, 3> kMem = {2048, 4096, 8192};
      static constexpr std::array<int, 3> kDisk = {10240, 20480, 40960};
      body["labels"] = daytona_label_object(companion_id, os);
      body["cpu"] = kCpu[i];
      body["cores_max"] = kCpu[i];
      body["memory_mib"] = kMem[i];
      body["memory_max_mib"] = kMem[i];
      body["disk_mib"] = kDisk[i];
      body["disk_max_mib"] = kDisk[i];
      body["lifecycle_policy"] = policy("pause");
      body["wait_seconds"] = 0;
      body["idempotency_key"] = random_hex(16);
      return {fmt::format("{}/sandboxes", access.daytona_computer_base), std::move(body)};
    }
    case DaytonaOs::macos: break;
  }
  static constexpr std::array<int, 3> kCores = {4, 6, 12};
  static constexpr std::array<int, 3> kMem = {8192, 12288, 24576};
  static constexpr std::array<int, 3> kDisk = {320, 488, 880};
  body["image"] = "base-macos";
  body["persistent"] = true;
  body["region_id"] = "us-east-bos-1";
  body["cores"] = kCores[i];
  body["memory_mib"] = kMem[i];
  body["disk_mib"] = kDisk[i];
  body["labels"] = daytona_label_object(companion_id, os);
  body["lifecycle_policy"] = policy("stop");
  body["wait_seconds"] = 0;
  return {fmt::format("{}/sandboxes/macos", access.daytona_computer_base), std::move(body)};
}

Result<std::string> daytona_toolbox_base(const CloudAccess& access, const DaytonaSandbox& sandbox) {
  if (!sandbox.toolbox) return fail("Daytona did not report a desktop address for this computer yet. Try again.");
  const std::string outside = "Daytona reported a desktop address outside its own domains. No action was taken.";
  auto url = http::parse_web_url(*sandbox.toolbox);
  if (!url || url->scheme != "https" || !url->user.empty() || !url->query.empty()) return fail(outside);
  const std::string host = lower(url->host);
  const bool ours = std::any_of(access.daytona_domains.begin(), access.daytona_domains.end(),
                                [&](const std::string& d) { return host == d || host.ends_with("." + d); });
  if (!ours) return fail(outside);
  if (!valid_service_id(sandbox.id)) return fail(std::string(kDaytonaBadId));
  std::string base = *sandbox.toolbox;
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/{}", base, sandbox.id);
}

Task<Result<DaytonaSandbox>> ensure_daytona_computer(CloudAccess access, std::string companion_id, DaytonaOs os,
                                                     bool may_create) {
  Result<std::string> key = co_await daytona_key(access);
  if (!key) co_return std::move(key).error();
  Result<std::optional<DaytonaSandbox>> found = co_await find_daytona_sandbox(access, companion_id, os);
  if (!found) co_return std::move(found).error();
  const std::string_view running = daytona_running_state(os);
  if (!*found) {
    if (!may_create) co_return fail(std::string(kCreateFirst));
    auto size_job = [companion_id] { return daytona_size_of(companion_id); };
    const std::string size_text = co_await run_blocking_on(access.runtime, std::move(size_job));
    DaytonaCreate create =
        daytona_create_request(access, companion_id, os, parse_daytona_size(size_text).value_or(DaytonaSize::medium));
    DaytonaRequest post = request("POST", std::move(create.url), 120s, std::move(create.body));
    if (os == DaytonaOs::macos)
      post.headers = {{"x-daytona-region", "us-east-bos-1"}, {"Idempotency-Key", random_hex(16)}};
    Result<CloudAnswer> created = co_await daytona_request(access, std::move(post));
    if (!created) co_return std::move(created).error();
    if (!ok_status(created->status)) co_return fail(daytona_error_message(created->status, created->body));
    std::optional<std::string> id = text_member(created->body, "id");
    if (!id) co_return fail("Daytona created the computer but returned no id. Check the Daytona dashboard.");
    if (!valid_service_id(*id)) co_return fail(std::string(kDaytonaBadId));
    Result<void> written = co_await remember_off_io(access, companion_id, os, *id);
    if (!written) co_return std::move(written).error();
  } else if ((*found)->state != running) {
    const std::string& state = (*found)->state;
    std::string action;
    if (os == DaytonaOs::windows) {
      if (state == "stopped" || state == "archived") action = "start";
    } else if (state == "stopped") {
      action = "start";
    } else if (state == "paused") {
      action = "resume";
    }
    if (!action.empty()) {
      DaytonaRequest post =
          request("POST", fmt::format("{}/{}", daytona_sandbox_url(access, os, (*found)->id), action), 60s);
      Result<CloudAnswer> started = co_await daytona_request(access, std::move(post));
      if (!started) co_return std::move(started).error();
      if (started->status != 409 && !ok_status(started->status))
        co_return fail(daytona_error_message(started->status, started->body));
    }
  }
  // Wait for the sandbox to run.
  const auto deadline = access.now() + (os == DaytonaOs::macos ? 900s : 300s);
  DaytonaSandbox sandbox;
  for (;;) {
    std::optional<std::string> id = co_await stored_off_io(access, companion_id, os);
    if (!id || !valid_service_id(*id)) co_return fail(std::string(kCreateFirst));
    std::string url = daytona_sandbox_url(access, os, *id);
    if (os != DaytonaOs::windows) url += "?wait=running&timeout_ms=30000";
    DaytonaRequest get = request("GET", std::move(url), 45s);
    Result<Json> answer = co_await daytona_request_json(access, std::move(get));
    if (!answer) co_return std::move(answer).error();
    CO_RETURN_IF_ERROR(check_daytona_labels(*answer, companion_id, os));
    std::optional<DaytonaSandbox> read = read_daytona_sandbox(os, *answer);
    if (!read) co_return fail(std::string(kDaytonaBadDescription));
    const std::string& state = read->state;
    if (state == "lost" || state == "error" || state == "failed" || state == "build_failed") {
      const std::string detail =
          text_member(*answer, "error").value_or(text_member(*answer, "errorReason").value_or("it reported an error"));
      co_return fail(fmt::format("Daytona could not start this computer: {}", detail));
    }
    if (state == running) {
      sandbox = std::move(*read);
      break;
    }
    if (!(access.now() < deadline))
      co_return fail(fmt::format(
          "The Daytona computer did not start in time ({}). Refresh the Computer pane and try again.", state));
    if (os == DaytonaOs::windows) co_await access.sleep(2s);
  }
  Result<std::string> toolbox = daytona_toolbox_base(access, sandbox);
  if (!toolbox) co_return std::move(toolbox).error();
  {
    OrderedJson body = OrderedJson::object();
    if (os == DaytonaOs::linux) body["resolution"] = {{"width", 1280}, {"height", 720}};
    DaytonaRequest post = request("POST", *toolbox + "/computeruse/start", 120s, std::move(body));
    Result<CloudAnswer> started = co_await daytona_request(access, std::move(post));
    if (!started) co_return std::move(started).error();
    if (started->status != 409 && !ok_status(started->status))
      co_return fail(daytona_error_message(started->status, started->body));
  }
  const auto desktop_deadline = access.now() + 150s;
  for (;;) {
    DaytonaRequest get = request("GET", *toolbox + "/computeruse/status", 30s);
    Result<CloudAnswer> answer = co_await daytona_request(access, std::move(get));
    if (!answer) co_return std::move(answer).error();
    bool up = false;
    if (ok_status(answer->status)) {
      const Json& b = answer->body;
      std::optional<std::string> desktop = text_member(b, "desktop");
      if (desktop == std::string("ready")) {
        up = true;
      } else if (desktop == std::string("failed")) {
        const Json cause = b.is_object() && b.contains("cause") ? b["cause"] : Json();
        co_return fail(fmt::format(
            "This bot's Daytona desktop did not start: {}",
            text_member(cause, "message").value_or(text_member(cause, "code").value_or("it failed to start"))));
      } else if (!desktop && text_member(b, "status") == std::string("active")) {
        up = true;
      }
    }
    if (up) break;
    if (!(access.now() < desktop_deadline))
      co_return fail(
          "The computer started but its desktop did not become ready within two and a half minutes. Refresh the "
          "Computer pane and try again.");
    co_await access.sleep(2s);
  }
  const auto capture_deadline = access.now() + 60s;
  for (;;) {
    Result<OrderedJson> shot = co_await daytona_capture(access, companion_id, *toolbox);
    if (shot) co_return sandbox;
    if (!(access.now() < capture_deadline))
      co_return fail(
          "The computer started but its screen could not be captured. Refresh the Computer pane and try again.");
    co_await access.sleep(2s);
  }
}

// ---- Desktop queries ------------------------------------------------------------------------

Task<Result<DaytonaShot>> daytona_screenshot(CloudAccess access, std::string toolbox, std::optional<double> scale) {
  std::string url = toolbox + "/computeruse/screenshot";
  if (scale) url += fmt::format("?scale={:.4f}", *scale);
  DaytonaRequest get = request("GET", std::move(url), 45s);
  Result<Json> answer = co_await daytona_request_json(access, std::move(get));
  if (!answer) co_return std::move(answer).error();
  std::optional<std::string> text = text_member(*answer, "screenshot");
  if (!text) co_return fail("The Daytona desktop returned no screenshot.");
  std::string png = *text;
  const auto first = png.find_first_not_of(" \t\r\n\f\v");
  png = first == std::string::npos ? std::string() : png.substr(first, png.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (png.size() > kShotLimit) co_return fail("Screenshot exceeds the desktop transport limit.");
  const std::string invalid = "The Daytona desktop returned an invalid screenshot.";
  std::optional<std::string> bytes = base64_decode(png);
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes->compare(12, 4, "IHDR") != 0)
    co_return fail(invalid);
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  const std::uint32_t w = be32(16), h = be32(20);
  if (w < 1 || w > 8192 || h < 1 || h > 8192) co_return fail(invalid);
  co_return DaytonaShot{std::move(png), w, h};
}

Task<Result<OrderedJson>> daytona_capture(CloudAccess access, std::string key, std::string toolbox) {
  CloudMemory& mem = *access.memory;
  const std::optional<double> scale = mem.daytona_scale.get(key);
  Result<DaytonaShot> shot = co_await daytona_screenshot(access, toolbox, scale);
  if (!shot) co_return std::move(shot).error();
  if (!scale) {
    std::optional<Size2> display = mem.daytona_display.get(key);
    if (!display) {
      DaytonaRequest get = request("GET", toolbox + "/computeruse/display/info", 30s);
      Result<Json> info = co_await daytona_request_json(access, std::move(get));
      if (info && info->is_object() && info->contains("displays") && (*info)["displays"].is_array() &&
          !(*info)["displays"].empty()) {
        const Json& displays = (*info)["displays"];
        const Json* pick = &displays[0];
        for (const Json& d : displays)
          if (d.is_object() && d.contains("isActive") && d["isActive"] == true) {
            pick = &d;
            break;
          }
        auto side = [&](std::string_view name) -> std::uint32_t {
          if (!pick->is_object() || !pick->contains(name)) return 0;
          const Json& v = (*pick)[std::string(name)];
          if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
            return 0;
          const auto u = v.get<std::uint64_t>();
          return u > UINT32_MAX ? 0 : static_cast<std::uint32_t>(u);
        };
        const Size2 read{side("width"), side("height")};
        if (read.width != 0 && read.height != 0) {
          mem.daytona_display.put(key, read);
          display = read;
        }
      }
    }
    if (display && shot->width > 1.2 * display->width) {
      const double s = std::clamp(static_cast<double>(display->width) / shot->width, 0.1, 1.0);
      mem.daytona_scale.put(key, s);
      shot = co_await daytona_screenshot(access, toolbox, s);
      if (!shot) co_return std::move(shot).error();
    }
  }
  mem.daytona_capture.put(key, Size2{shot->width, shot->height});
  OrderedJson out;
  out["width"] = shot->width;
  out["height"] = shot->height;
  out["png"] = std::move(shot->png);
  co_return out;
}

Task<Result<std::vector<DaytonaWindow>>> daytona_list_windows(CloudAccess access, std::string toolbox) {
  DaytonaRequest get = request("GET", toolbox + "/computeruse/display/windows", 30s);
  Result<Json> answer = co_await daytona_request_json(access, std::move(get));
  if (!answer) co_return std::move(answer).error();
  std::vector<DaytonaWindow> out;
  if (!answer->is_object() || !answer->contains("windows") || !(*answer)["windows"].is_array()) co_return out;
  const Json& windows = (*answer)["windows"];
  for (std::size_t i = 0; i < windows.size() && i < 80; ++i) {
    std::optional<std::string> title = text_member(windows[i], "title");
    if (!title) continue;
    const auto a = title->find_first_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) continue;
    DaytonaWindow w;
    w.title = title->substr(a, title->find_last_not_of(" \t\r\n\f\v") - a + 1);
    w.active = windows[i].contains("isActive") && windows[i]["isActive"] == true;
    out.push_back(std::move(w));
  }
  co_return out;
}

std::string daytona_key_name(std::string_view piece, DaytonaOs os) {
  const std::string p = lower(std::string(piece));
  if (p == "return" || p == "kp_enter") return "enter";
  if (p == "prior" || p == "page_up") return "pageup";
  if (p == "next" || p == "page_down") return "pagedown";
  if (p == "control" || p == "control_l" || p == "control_r") return "ctrl";
  if (p == "alt_l" || p == "alt_r" || p == "meta" || p == "option") return "alt";
  if (p == "shift_l" || p == "shift_r") return "shift";
  if (p == "super" || p == "super_l" || p == "super_r" || p == "cmd" || p == "command" || p == "win") {
    if (os == DaytonaOs::linux) return "super";
    if (os == DaytonaOs::windows) return "win";
    return "cmd";
  }
  return p;
}

Task<Result<void>> daytona_press_keys(CloudAccess access, std::string toolbox, std::string keys, DaytonaOs os) {
  const std::string bad = "Provide a key or combo, such as ctrl+c or Return.";
  const bool shaped = !keys.empty() && keys.size() <= 100 && std::all_of(keys.begin(), keys.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '_';
  });
  if (!shaped) co_return fail(bad);
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at <= keys.size()) {
    const auto plus = keys.find('+', at);
    const std::string piece = keys.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    if (!piece.empty()) words.push_back(daytona_key_name(piece, os));
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  if (words.empty()) co_return fail(bad);
  OrderedJson body;
  std::string url;
  if (words.size() == 1) {
    url = toolbox + "/computeruse/keyboard/key";
    body["key"] = words[0];
  } else {
    url = toolbox + "/computeruse/keyboard/hotkey";
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : "+") + w;
    body["keys"] = joined;
  }
  DaytonaRequest post = request("POST", std::move(url), 30s, std::move(body));
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  if (!answer) co_return std::move(answer).error();
  co_return ok();
}

// ---- Desktop actions ------------------------------------------------------------------------

namespace {

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

Result<std::string> button_of(const OrderedJson& args) {
  auto it = args.find("button");
  if (it == args.end() || !it->is_string()) return std::string("left");
  const std::string b = it->get<std::string>();
  if (b == "left" || b == "middle" || b == "right") return b;
  return fail("Choose left, middle, or right mouse button.");
}

Point scale_point(std::uint64_t x, std::uint64_t y, Size2 capture, std::optional<Size2> display) {
  if (display && display->width != 0 && display->height != 0 && !(*display == capture)) {
    const std::uint64_t sx = std::min<std::uint64_t>(display->width - 1, x * display->width / std::max<std::uint32_t>(capture.width, 1));
    const std::uint64_t sy = std::min<std::uint64_t>(display->height - 1, y * display->height / std::max<std::uint32_t>(capture.height, 1));
    return {static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy)};
  }
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

Result<Point> coordinate_of(const OrderedJson& args, std::string_view field, Size2 capture, std::optional<Size2> display) {
  auto it = args.find(field);
  if (it == args.end() || !it->is_array() || it->size() != 2) return fail(std::string(kIntCoordinates));
  for (const auto& v : *it)
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
      return fail(std::string(kIntCoordinates));
  for (const auto& v : *it)
    if (!v.is_number_integer()) return fail(std::string(kIntCoordinates));
  const auto x = (*it)[0].get<std::uint64_t>(), y = (*it)[1].get<std::uint64_t>();
  if (x >= capture.width || y >= capture.height) return fail("Coordinates are outside the desktop.");
  return scale_point(x, y, capture, display);
}

OrderedJson pointer_answer(Size2 capture) {
  OrderedJson out;
  out["ok"] = true;
  out["width"] = capture.width;
  out["height"] = capture.height;
  return out;
}

OrderedJson just_ok() {
  OrderedJson out;
  out["ok"] = true;
  return out;
}

bool terminal_title(std::string title) {
  title = lower(std::move(title));
  for (std::string_view word :
       {"terminal", "xterm", "powershell", "command prompt", "cmd.exe", "iterm", "bash", "zsh", "konsole"})
    if (title.find(word) != std::string::npos) return true;
  return false;
}

Task<Result<Json>> mouse(const CloudAccess& access, const std::string& toolbox, std::string_view what, OrderedJson body) {
  DaytonaRequest post;
  post.method = "POST";
  post.url = fmt::format("{}/computeruse/mouse/{}", toolbox, what);
  post.body = std::move(body);
  post.limit = 30s;
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  co_return answer;
}

Task<Result<Json>> type_text(const CloudAccess& access, const std::string& toolbox, std::string text,
                             std::chrono::seconds limit) {
  DaytonaRequest post;
  post.method = "POST";
  post.url = toolbox + "/computeruse/keyboard/type";
  post.body = OrderedJson{{"text", std::move(text)}};
  post.limit = limit;
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  co_return answer;
}

OrderedJson xy(Point p) {
  OrderedJson b;
  b["x"] = p.x;
  b["y"] = p.y;
  return b;
}

Task<Result<OrderedJson>> daytona_terminal(const CloudAccess& access, const std::string& toolbox, DaytonaOs os,
                                           const OrderedJson& args) {
  auto it = args.find("command");
  if (it == args.end() || !it->is_string() || it->get<std::string>().empty() ||
      it->get<std::string>().size() > 16000)
    co_return fail("Provide a command of at most 16000 characters.");
  const std::string command = it->get<std::string>();
  OrderedJson out;
  if (os == DaytonaOs::windows) {
    DaytonaRequest post;
    post.method = "POST";
    post.url = toolbox + "/process/execute";
    OrderedJson body;
    body["command"] =
        "$w = Join-Path $HOME 'workspace'; New-Item -ItemType Directory -Force -Path $w | Out-Null; Set-Location $w; " +
        command;
    body["timeout"] = 25;
    post.body = std::move(body);
    post.limit = 45s;
    Result<Json> answer = co_await daytona_request_json(access, std::move(post));
    if (!answer) co_return std::move(answer).error();
    out["output"] = cut_utf8(text_member(*answer, "result").value_or(""), kOutputLimit);
    out["exitCode"] = int_member(*answer, "exitCode").value_or(-1);
    out["timedOut"] = false;
    co_return out;
  }
  DaytonaRequest post;
  post.method = "POST";
  post.url = toolbox + "/processes?waitMs=30000&logs=text";
  OrderedJson body;
  body["kind"] = "exec";
  body["shellCommand"] = "mkdir -p \"$HOME/workspace\" && cd \"$HOME/workspace\" && {\n" + command + "\n}";
  body["timeoutMs"] = 25000;
  body["stdin"] = "closed";
  post.body = std::move(body);
  post.limit = 55s;
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  if (!answer) co_return std::move(answer).error();
  std::string output;
  const Json& a = *answer;
  if (a.is_object() && a.contains("logs") && a["logs"].is_object() && a["logs"].contains("frames") &&
      a["logs"]["frames"].is_array()) {
    for (const Json& frame : a["logs"]["frames"]) {
      const auto channel = text_member(frame, "channel");
      if (channel != std::string("pty") && channel != std::string("stdout") && channel != std::string("stderr"))
        continue;
      output += text_member(frame, "data").value_or("");
      if (output.size() >= kOutputLimit) break;
    }
  }
  out["output"] = cut_utf8(std::move(output), kOutputLimit);
  out["exitCode"] = a.is_object() && a.contains("exitCode") ? OrderedJson(a["exitCode"]) : OrderedJson(nullptr);
  const bool finished = text_member(a, "state") == std::string("terminal");
  out["timedOut"] = !finished || text_member(a, "reason") == std::string("timed_out");
  co_return out;
}

}  // namespace

Task<Result<OrderedJson>> run_daytona_action(CloudAccess access, std::string companion_id, std::string toolbox,
                                             DaytonaOs os, OrderedJson args) {
  if (!args.is_object()) args = OrderedJson::object();
  const std::string action = args.contains("action") && args["action"].is_string() ? args["action"].get<std::string>() : "";
  CloudMemory& mem = *access.memory;
  if (action == "wait") {
    double duration = 1;
    if (auto it = args.find("duration"); it != args.end() && it->is_number()) duration = it->get<double>();
    if (!(duration >= 0 && duration <= 5)) co_return fail("Wait duration must be 0–5 seconds.");
    co_await access.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(duration)));
    co_return just_ok();
  }
  if (action == "capture") {
    Result<OrderedJson> shot = co_await daytona_capture(access, companion_id, toolbox);
    co_return shot;
  }
  if (action == "terminal") {
    Result<OrderedJson> ran = co_await daytona_terminal(access, toolbox, os, args);
    co_return ran;
  }
  if (action == "list_apps" || action == "list_windows") {
    Result<std::vector<DaytonaWindow>> windows = co_await daytona_list_windows(access, toolbox);
    if (!windows) co_return std::move(windows).error();
    OrderedJson titles = OrderedJson::array();
    for (const auto& w : *windows) titles.push_back(w.title);
    OrderedJson out;
    out["windows"] = std::move(titles);
    co_return out;
  }
  std::optional<Size2> capture = mem.daytona_capture.get(companion_id);
  if (!capture) {
    Result<OrderedJson> shot = co_await daytona_capture(access, companion_id, toolbox);
    if (!shot) co_return std::move(shot).error();
    capture = mem.daytona_capture.get(companion_id);
    if (!capture) co_return fail("The Daytona desktop reported no display.");
  }
  const std::optional<Size2> display = mem.daytona_display.get(companion_id);
  const Size2 cap = *capture;

  if (action == "key") {
    std::string keys = args.contains("keys") && args["keys"].is_string() ? args["keys"].get<std::string>() : "";
    Result<void> pressed = co_await daytona_press_keys(access, toolbox, std::move(keys), os);
    if (!pressed) co_return std::move(pressed).error();
    co_return pointer_answer(cap);
  }
  if (action == "type") {
    std::string text = args.contains("text") && args["text"].is_string() ? args["text"].get<std::string>() : "";
    if (utf8_length(text) > 16000) co_return fail("Text must be 16000 characters or fewer.");
    if (!text.empty()) {
      Result<Json> typed = co_await type_text(access, toolbox, std::move(text), 120s);
      if (!typed) co_return std::move(typed).error();
    }
    co_return pointer_answer(cap);
  }
  if (action == "move") {
    if (mem.daytona_pressed.get(companion_id)) co_return pointer_answer(cap);
    Result<Point> to = coordinate_of(args, "coordinate", cap, display);
    if (!to) co_return std::move(to).error();
    Result<Json> moved = co_await mouse(access, toolbox, "move", xy(*to));
    if (!moved) co_return std::move(moved).error();
    co_return pointer_answer(cap);
  }
  if (action == "click" || action == "double_click" || action == "right_click" || action == "middle_click") {
    Result<Point> at = coordinate_of(args, "coordinate", cap, display);
    if (!at) co_return std::move(at).error();
    std::string button;
    if (action == "right_click") {
      button = "right";
    } else if (action == "middle_click") {
      button = "middle";
    } else {
      Result<std::string> chosen = button_of(args);
      if (!chosen) co_return std::move(chosen).error();
      button = *chosen;
    }
    OrderedJson body = xy(*at);
    body["button"] = button;
    body["double"] = action == "double_click";
    Result<Json> clicked = co_await mouse(access, toolbox, "click", std::move(body));
    if (!clicked) co_return std::move(clicked).error();
    co_return pointer_answer(cap);
  }
  if (action == "drag") {
    Result<std::string> button = button_of(args);
    if (!button) co_return std::move(button).error();
    Result<Point> from = coordinate_of(args, "coordinate", cap, display);
    if (!from) co_return std::move(from).error();
    Result<Point> to = coordinate_of(args, "to", cap, display);
    if (!to) co_return std::move(to).error();
    OrderedJson body;
    body["startX"] = from->x;
    body["startY"] = from->y;
    body["endX"] = to->x;
    body["endY"] = to->y;
    body["button"] = *button;
    Result<Json> dragged = co_await mouse(access, toolbox, "drag", std::move(body));
    if (!dragged) co_return std::move(dragged).error();
    co_return pointer_answer(cap);
  }
  if (action == "scroll") {
    std::string direction = "down";
    if (auto it = args.find("direction"); it != args.end() && it->is_string()) direction = it->get<std::string>();
    if (direction != "up" && direction != "down") co_return fail("Choose up or down.");
    std::uint64_t amount = 3;
    if (auto it = args.find("amount"); it != args.end() && it->is_number_unsigned()) amount = it->get<std::uint64_t>();
    else if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) amount = it->get<std::uint64_t>();
    if (amount == 0 || amount > 30) co_return fail("Scroll amount must be 1–30.");
    Point at;
    if (auto it = args.find("coordinate"); it == args.end() || it->is_null()) {
      at = scale_point(cap.width / 2, cap.height / 2, cap, display);
    } else {
      Result<Point> read = coordinate_of(args, "coordinate", cap, display);
      if (!read) co_return std::move(read).error();
      at = *read;
    }
    OrderedJson body = xy(at);
    body["direction"] = direction;
    body["amount"] = amount;
    Result<Json> scrolled = co_await mouse(access, toolbox, "scroll", std::move(body));
    if (!scrolled) co_return std::move(scrolled).error();
    co_return pointer_answer(cap);
  }
  if (action == "pointer_down") {
    Result<std::string> button = button_of(args);
    if (!button) co_return std::move(button).error();
    Result<Point> at = coordinate_of(args, "coordinate", cap, display);
    if (!at) co_return std::move(at).error();
    mem.daytona_pressed.put(companion_id, PressedPointer{at->x, at->y, *button});
    co_return pointer_answer(cap);
  }
  if (action == "pointer_up") {
    std::optional<PressedPointer> pressed = mem.daytona_pressed.take(companion_id);
    if (!pressed) co_return just_ok();
    Result<Point> at = coordinate_of(args, "coordinate", cap, display);
    if (!at) co_return just_ok();
    const auto dx = std::abs(static_cast<std::int64_t>(at->x) - pressed->x);
    const auto dy = std::abs(static_cast<std::int64_t>(at->y) - pressed->y);
    Result<Json> sent = Json();
    if (dx < 5 && dy < 5) {
      OrderedJson body = xy(Point{pressed->x, pressed->y});
      body["button"] = pressed->button;
      body["double"] = false;
      sent = co_await mouse(access, toolbox, "click", std::move(body));
    } else {
      OrderedJson body;
      body["startX"] = pressed->x;
      body["startY"] = pressed->y;
      body["endX"] = at->x;
      body["endY"] = at->y;
      body["button"] = pressed->button;
      sent = co_await mouse(access, toolbox, "drag", std::move(body));
    }
    if (!sent) co_return std::move(sent).error();
    co_return pointer_answer(cap);
  }
  if (action == "reset_input") {
    (void)mem.daytona_pressed.take(companion_id);
    co_return pointer_answer(cap);
  }
  if (action == "secret_type") {
    const std::string user = args.contains("username") && args["username"].is_string() ? args["username"].get<std::string>() : "";
    const std::string pass = args.contains("password") && args["password"].is_string() ? args["password"].get<std::string>() : "";
    if (pass.empty() || pass.size() > 1024 || user.size() > 1024) co_return fail("The sign-in values are not usable.");
    Result<std::vector<DaytonaWindow>> windows = co_await daytona_list_windows(access, toolbox);
    if (!windows) co_return std::move(windows).error();
    auto active = std::find_if(windows->begin(), windows->end(), [](const DaytonaWindow& w) { return w.active; });
    if (active == windows->end() || terminal_title(active->title))
      co_return fail("Nothing was typed: focus the sign-in field in a browser window first, not a terminal.");
    if (!user.empty()) {
      Result<Json> typed = co_await type_text(access, toolbox, user, 60s);
      if (!typed) co_return std::move(typed).error();
      Result<void> tab = co_await daytona_press_keys(access, toolbox, "Tab", os);
      if (!tab) co_return std::move(tab).error();
    }
    Result<Json> typed = co_await type_text(access, toolbox, pass, 60s);
    if (!typed) co_return std::move(typed).error();
    Result<void> enter = co_await daytona_press_keys(access, toolbox, "Return", os);
    if (!enter) co_return std::move(enter).error();
    co_return just_ok();
  }
  co_return fail(std::string(kUnavailableAction));
}

void forget_daytona_desktop(const CloudAccess& access, std::string_view companion_id) {
  CloudMemory& mem = *access.memory;
  (void)mem.daytona_scale.take(companion_id);
  (void)mem.daytona_display.take(companion_id);
  (void)mem.daytona_capture.take(companion_id);
  (void)mem.daytona_pressed.take(companion_id);
}

}  // namespace qv::computers
