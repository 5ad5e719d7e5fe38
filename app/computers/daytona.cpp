/*
 * Finds, creates, wakes and readies a companion's Daytona sandbox, and keeps its id in a local
 * database table. ensure_daytona_computer drives the whole path: find_daytona_sandbox tries the
 * remembered id and then a search by label, a missing sandbox is created from
 * daytona_create_request, and polling follows until the sandbox runs, its desktop is up and a
 * capture succeeds. The stored id links the steps, so it must be written before the polling
 * starts. Requests pass through daytona_request, which adds the key, and a sandbox's labels are
 * checked before it is used. Windows sandboxes use another base address and other field names than
 * Linux and macOS ones.
 */
#include "app/computers/daytona.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/computers/computers.h"
#include "app/computers/store.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/http/url.h"

namespace qv::computers {

using namespace std::chrono_literals;

namespace {

// Both label keys are written at creation and read back by the search and the check. With a
// changed key, existing sandboxes would no longer be recognised.
constexpr std::string_view kLabelOs = "com.drevamon.quonvelli.os";
constexpr std::string_view kOwnerKey = "com.drevamon.quonvelli.computer";

bool ok_status(int status) { return status >= 200 && status <= 299; }



// Keeps the query out of the debug line, so a search does not log its labels. An address that does
// not parse gives an empty path.
std::string url_path(std::string_view url) {
  auto parsed = http::parse_web_url(url);
  if (!parsed) return {};
  std::string path = parsed->path;
  return path;
}

Task<Result<void>> remember_off_io(const CloudAccess& access, std::string companion_id, DaytonaOs os, std::string id) {
  // The job owns copies of its strings because it may run on another thread. `access` is only a
  // reference, so the caller must keep it alive until the task ends.
  auto job = [companion_id, os, id] { return remember_daytona_sandbox(companion_id, os, id); };
  Result<void> written = co_await run_blocking_on(access.runtime, std::move(job));
  co_return written;
}

Task<std::optional<std::string>> stored_off_io(const CloudAccess& access, std::string companion_id, DaytonaOs os) {
  auto job = [companion_id, os] { return stored_daytona_sandbox(companion_id, os); };
  std::optional<std::string> id = co_await run_blocking_on(access.runtime, std::move(job));
  co_return id;
}

// Nothing waits on the row going; one left behind names a sandbox the service no longer
// has, and the log says why it stayed.
Task<void> forget_off_io(const CloudAccess& access, std::string companion_id, DaytonaOs os) {
  auto job = [companion_id, os] { return forget_daytona_sandbox(companion_id, os); };
  Result<void> forgotten = co_await run_blocking_on(access.runtime, std::move(job));
  // The failure goes to the log and not to the caller, who carries on as if the row were gone.
  if (!forgotten && access.log != nullptr)
    access.log->line(fmt::format("ui  could not forget the Daytona sandbox of {}: {}", companion_id,
                                 forgotten.error().message));
}

}  // namespace

DaytonaRequest daytona_call(std::string method, std::string url, std::chrono::seconds limit,
                            std::optional<OrderedJson> body) {
  DaytonaRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.limit = limit;
  r.body = std::move(body);
  return r;
}

// These words are stored in the table's os column and in the sandbox label, and are part of the
// sandbox name, so changing one loses the computers already recorded under it. Linux leaves the
// switch and returns at the end, which also covers a value outside the enum.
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

// The two services name the same condition differently. The result is compared with a state that
// read_daytona_sandbox has already put in lower case.
std::string_view daytona_running_state(DaytonaOs os) { return os == DaytonaOs::windows ? "started" : "running"; }

// Exact lower-case words only; for anything else ensure_daytona_computer falls back to medium.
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

// The HTTP status is left for the caller to judge, because some refusals carry meaning:
// find_daytona_sandbox reads 404 as a sandbox that is gone, and ensure_daytona_computer reads 409
// as already under way.
Task<Result<CloudAnswer>> daytona_request(const CloudAccess& access, DaytonaRequest r) {
  Result<std::string> key = co_await daytona_key(access);
  if (!key) co_return std::move(key).error();
  // Must be built before the address is moved into the call below, since the debug text reads
  // r.url.
  ServiceWords words{.service = "Daytona",
                     .methods = {"GET", "PUT", "POST", "PATCH", "DELETE"},
                     .debug_env = "QUONVELLI_DAYTONA_DEBUG",
                     .debug_start = fmt::format("daytona {} {}", r.method, url_path(r.url)),
                     .detail = [](const Json& b) {
                       // The first of code, status and state that is present wins: a body with
                       // status "running" and no code logs "running".
                       return text_member(b, "code").value_or(
                           text_member(b, "status").value_or(text_member(b, "state").value_or(std::string())));
                     }};
  CloudCall call;
  call.method = r.method;
  call.url = std::move(r.url);
  call.headers = {{"Authorization", "Bearer " + *key}, {"Accept", "application/json"}};
  for (auto& h : r.headers) call.headers.push_back(std::move(h));
  call.body = std::move(r.body);
  call.limit = r.limit;
  Result<CloudAnswer> answer = co_await cloud_service_send(access, std::move(words), std::move(call));
  co_return answer;
}

// For requests where every status outside 200 to 299 is simply an error; the wait for a running
// sandbox uses it.
Task<Result<Json>> daytona_request_json(const CloudAccess& access, DaytonaRequest r) {
  Result<CloudAnswer> answer = co_await daytona_request(access, std::move(r));
  if (!answer) co_return std::move(answer).error();
  if (!ok_status(answer->status)) co_return fail(daytona_error_message(answer->status, answer->body));
  co_return std::move(answer->body);
}

std::string daytona_error_message(int status, const Json& body) {
  // "error" may be an object with its own message and code, or a plain string. Both forms are read
  // below.
  const Json error = body.is_object() && body.contains("error") ? body["error"] : Json();
  // Looks for the detail in order: the body's message, the error's message, the error itself as a
  // string, then a fixed sentence. A body of {"error": "quota"} gives "quota".
  std::string detail = text_member(body, "message")
                           .value_or(text_member(error, "message")
                                         .value_or(error.is_string() ? error.get<std::string>()
                                                                     : std::string("Daytona refused the request.")));
  std::optional<std::string> code = text_member(body, "code");
  if (!code) code = text_member(error, "code");
  // Without a code nothing matches, and the choice falls to the status tests further down.
  auto is = [&](std::initializer_list<std::string_view> codes) {
    return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
  };
  // Codes come before the bare statuses because they say more: INSUFFICIENT_BALANCE sent with
  // status 403 is told as a payment problem, not as a missing permission.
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
  // The last resort. A 500 with an empty body reads "Daytona: Daytona refused the request."
  return fmt::format("Daytona: {}", detail);
}

// ---- Remembered sandboxes -------------------------------------------------------------------

std::optional<std::string> stored_daytona_sandbox(std::string_view companion_id, DaytonaOs os) {
  // A database that cannot be opened or read looks the same as no remembered id.
  // find_daytona_sandbox then goes on to the label search, which can still find the sandbox.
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
  // One row per companion and system: a new id replaces the old one. The conflict clause needs a
  // unique key over exactly those two columns, and the values go in by column position.
  return db.run(
      "INSERT INTO daytona_sandboxes VALUES (?1,?2,?3) ON CONFLICT(companion_id, os) DO UPDATE SET "
      "sandbox_id=excluded.sandbox_id",
      companion_id, daytona_os_text(os), sandbox_id);
}

Result<void> forget_daytona_sandbox(std::string_view companion_id, DaytonaOs os) {
  ASSIGN_OR_RETURN(Db db, open_computers_db());
  // Deleting a row that is not there succeeds, so forgetting twice does no harm.
  return db.run("DELETE FROM daytona_sandboxes WHERE companion_id=?1 AND os=?2", companion_id, daytona_os_text(os));
}

// ---- Sandboxes ------------------------------------------------------------------------------

OrderedJson daytona_label_object(std::string_view companion_id, DaytonaOs os) {
  // Used both to label a new sandbox and, dumped to text, as the search filter.
  // check_daytona_labels must expect the same two entries.
  OrderedJson labels;
  labels[std::string(kOwnerKey)] = cloud_owner_label(companion_id);
  labels[std::string(kLabelOs)] = daytona_os_text(os);
  return labels;
}

// Only the id is required. A missing state becomes an empty string, which equals no known state,
// so the caller keeps polling. A missing toolbox address matters only once daytona_toolbox_base
// needs it.
std::optional<DaytonaSandbox> read_daytona_sandbox(DaytonaOs os, const Json& value) {
  auto id = text_member(value, "id");
  if (!id) return std::nullopt;
  DaytonaSandbox s;
  s.id = std::move(*id);
  s.state = ascii_lower(text_member(value, os == DaytonaOs::windows ? "state" : "status").value_or(""));
  s.toolbox = text_member(value, os == DaytonaOs::windows ? "toolboxProxyUrl" : "toolbox_proxy_url");
  return s;
}

Result<void> check_daytona_labels(const Json& sandbox, std::string_view companion_id, DaytonaOs os) {
  const Json labels = sandbox.is_object() && sandbox.contains("labels") ? sandbox["labels"] : Json();
  // Missing labels count as a mismatch. The owner is compared first, so another companion's
  // sandbox is reported as such whatever its system.
  if (text_member(labels, kOwnerKey) != cloud_owner_label(companion_id))
    return fail(
        "The Daytona sandbox recorded for this bot does not carry this bot's label. No action was taken.");
  if (text_member(labels, kLabelOs) != std::string(daytona_os_text(os)))
    return fail(fmt::format("The Daytona sandbox recorded for this bot is not its {} computer. No action was taken.",
                            daytona_os_display(os)));
  return ok();
}

// The id goes into the path unescaped, so callers must have passed it through valid_service_id.
std::string daytona_sandbox_url(const CloudAccess& access, DaytonaOs os, std::string_view id) {
  if (os == DaytonaOs::windows) return fmt::format("{}/sandbox/{}", access.daytona_sandbox_base, id);
  return fmt::format("{}/sandboxes/{}", access.daytona_computer_base, id);
}

// An empty result means that the caller may create a sandbox; a failure means that it is not known
// whether one exists. The two must stay apart, or a failed lookup could end in a second,
// separately billed sandbox.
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
    DaytonaRequest get = daytona_call("GET", daytona_sandbox_url(access, os, *remembered), 30s);
    Result<CloudAnswer> answer = co_await daytona_request(access, std::move(get));
    if (!answer) co_return std::move(answer).error();
    // The row is dropped and control falls through to the label search, which may find the
    // companion's sandbox under another id.
    if (answer->status == 404) {
      co_await forget_off_io(access, companion_id, os);
    } else if (!ok_status(answer->status)) {
      co_return fail(daytona_error_message(answer->status, answer->body));
    } else {
      // A remembered sandbox with the wrong labels stops everything. There is no fallback to the
      // search here, unlike for a foreign candidate in the list below.
      CO_RETURN_IF_ERROR(check_daytona_labels(answer->body, companion_id, os));
      std::optional<DaytonaSandbox> sandbox = read_daytona_sandbox(os, answer->body);
      if (!sandbox) co_return fail(std::string(kDaytonaBadDescription));
      // The service still describes the sandbox but it is gone for good, so the answer is "none"
      // at once, without a search.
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
  DaytonaRequest search = daytona_call("GET", std::move(url), 30s);
  Result<CloudAnswer> answer = co_await daytona_request(access, std::move(search));
  if (!answer) co_return std::move(answer).error();
  const int status = answer->status;
  if (status == 404 || status == 410 || status == 501 || status == 503) co_return Found();
  if (!ok_status(status)) co_return fail(daytona_error_message(status, answer->body));
  const Json& body = answer->body;
  // Three answer shapes are understood: a bare array, or an object with the array under
  // "sandboxes" or "items". Any other shape leaves the list empty, which counts as nothing found.
  Json list = Json::array();
  if (body.is_array()) {
    list = body;
  } else if (body.is_object()) {
    if (body.contains("sandboxes") && body["sandboxes"].is_array()) list = body["sandboxes"];
    else if (body.contains("items") && body["items"].is_array()) list = body["items"];
  }
  for (const Json& candidate : list) {
    // The service's filter is not relied on: a candidate with other labels is passed over, and the
    // next one is tried.
    if (!check_daytona_labels(candidate, companion_id, os)) continue;
    std::optional<DaytonaSandbox> read = read_daytona_sandbox(os, candidate);
    // Sandboxes gone or on their way out keep their labels for a while, so they are skipped before
    // one is chosen and remembered.
    if (read && (read->state == "deleted" || read->state == "deleting" || read->state == "destroyed" ||
                 read->state == "destroying"))
      continue;
    if (!read) co_return fail(std::string(kDaytonaBadDescription));
    if (!valid_service_id(read->id)) co_return fail(std::string(kDaytonaBadId));
    // A failed write ends the lookup, because the wait in ensure_daytona_computer reads the id
    // from the table and not from this result.
    Result<void> written = co_await remember_off_io(access, companion_id, os, read->id);
    if (!written) co_return std::move(written).error();
    co_return Found(std::move(*read));
  }
  co_return Found();
}

// ---- Start-up -------------------------------------------------------------------------------

DaytonaCreate daytona_create_request(const CloudAccess& access, std::string_view companion_id, DaytonaOs os,
                                     DaytonaSize size) {
  // The size is used directly as an index into the arrays of three below, so DaytonaSize must
  // count small, medium, large from 0.
  const int i = static_cast<int>(size);
  const std::string name = fmt::format("{}-{}", cloud_name_stem(companion_id), daytona_os_text(os));
  OrderedJson body;
  body["name"] = name;
  // One action for both limits: 1800 seconds (30 minutes) without use, and 43200 seconds (12
  // hours) in total.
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
      // Each resource gets the same figure as its request and as its ceiling. Medium is 2 CPUs,
      // 4096 MiB of memory and 20480 MiB of disk.
      body["cpu"] = kCpu[i];
      body["cores_max"] = kCpu[i];
      body["memory_mib"] = kMem[i];
      body["memory_max_mib"] = kMem[i];
      body["disk_mib"] = kDisk[i];
      body["disk_max_mib"] = kDisk[i];
      body["lifecycle_policy"] = policy("pause");
      body["wait_seconds"] = 0;
      // New for each built request, so sending one body again can be recognised as a repeat, while
      // a second call here stands for a separate creation. For macOS the key travels as a header,
      // added in ensure_daytona_computer.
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
  // Must name the same region as the x-daytona-region header that ensure_daytona_computer sends
  // with this request.
  body["region_id"] = "us-east-bos-1";
  body["cores"] = kCores[i];
  body["memory_mib"] = kMem[i];
  body["disk_mib"] = kDisk[i];
  body["labels"] = daytona_label_object(companion_id, os);
  // A Mac is stopped where Linux is paused. The wake-up handles both: "stopped" is answered with
  // start, "paused" with resume.
  body["lifecycle_policy"] = policy("stop");
  body["wait_seconds"] = 0;
  return {fmt::format("{}/sandboxes/macos", access.daytona_computer_base), std::move(body)};
}

// Later requests carry the API key to this address, so it is taken from the service's answer only
// after its scheme, host and form have been checked.
Result<std::string> daytona_toolbox_base(const CloudAccess& access, const DaytonaSandbox& sandbox) {
  if (!sandbox.toolbox) return fail("Daytona did not report a desktop address for this computer yet. Try again.");
  const std::string outside = "Daytona reported a desktop address outside its own domains. No action was taken.";
  auto url = http::parse_web_url(*sandbox.toolbox);
  // Besides requiring https, this refuses a user part, which can disguise the real host, and a
  // query, behind which the appended path would be lost.
  if (!url || url->scheme != "https" || !url->user.empty() || !url->query.empty()) return fail(outside);
  const std::string host = ascii_lower(url->host);
  // The dot in front is essential: for a listed domain d, the hosts d and x.d pass, while xd does
  // not.
  const bool ours = std::any_of(access.daytona_domains.begin(), access.daytona_domains.end(),
                                [&](const std::string& d) { return host == d || host.ends_with("." + d); });
  if (!ours) return fail(outside);
  if (!valid_service_id(sandbox.id)) return fail(std::string(kDaytonaBadId));
  std::string base = *sandbox.toolbox;
  while (base.ends_with('/')) base.pop_back();
  // With the trailing slashes removed, the join has exactly one: a base ending in "//" and the id
  // "a1" give ".../a1".
  return fmt::format("{}/{}", base, sandbox.id);
}

// Takes no lock itself. Two overlapping calls for the same companion and system could both find
// nothing and both create, so callers must run them one at a time. It succeeds only after a real
// screen capture.
Task<Result<DaytonaSandbox>> ensure_daytona_computer(CloudAccess access, std::string companion_id, DaytonaOs os,
                                                     bool may_create) {
  // Asked for first only to fail early with the message about the key; each request reads the key
  // again for itself.
  Result<std::string> key = co_await daytona_key(access);
  if (!key) co_return std::move(key).error();
  Result<std::optional<DaytonaSandbox>> found = co_await find_daytona_sandbox(access, companion_id, os);
  if (!found) co_return std::move(found).error();
  const std::string_view running = daytona_running_state(os);
  if (!*found) {
    // Callers that only want to wake an existing computer pass false, so that they do not create a
    // billed one by accident.
    if (!may_create) co_return fail(std::string(kCreateFirst));
    auto size_job = [companion_id] { return daytona_size_of(companion_id); };
    const std::string size_text = co_await run_blocking_on(access.runtime, std::move(size_job));
    DaytonaCreate create =
        daytona_create_request(access, companion_id, os, parse_daytona_size(size_text).value_or(DaytonaSize::medium));
    DaytonaRequest post = daytona_call("POST", std::move(create.url), 120s, std::move(create.body));
    if (os == DaytonaOs::macos)
      post.headers = {{"x-daytona-region", "us-east-bos-1"}, {"Idempotency-Key", random_hex(16)}};
    Result<CloudAnswer> created = co_await daytona_request(access, std::move(post));
    if (!created) co_return std::move(created).error();
    if (!ok_status(created->status)) co_return fail(daytona_error_message(created->status, created->body));
    std::optional<std::string> id = text_member(created->body, "id");
    if (!id) co_return fail("Daytona created the computer but returned no id. Check the Daytona dashboard.");
    if (!valid_service_id(*id)) co_return fail(std::string(kDaytonaBadId));
    // Stored before the wait, which looks the id up there. If the write fails the sandbox exists
    // all the same, and its labels let the next call find it.
    Result<void> written = co_await remember_off_io(access, companion_id, os, *id);
    if (!written) co_return std::move(written).error();
  } else if ((*found)->state != running) {
    const std::string& state = (*found)->state;
    // Stays empty for states already on the way, such as "starting"; then nothing is sent and the
    // loop below just waits.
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
          daytona_call("POST", fmt::format("{}/{}", daytona_sandbox_url(access, os, (*found)->id), action), 60s);
      Result<CloudAnswer> started = co_await daytona_request(access, std::move(post));
      if (!started) co_return std::move(started).error();
      // 409 is accepted because the state may have changed since it was read, for example when a
      // start is already running. The loop below finds out what really happened.
      if (started->status != 409 && !ok_status(started->status))
        co_return fail(daytona_error_message(started->status, started->body));
    }
  }
  // Wait for the sandbox to run.
  const auto deadline = access.time->steady() + (os == DaytonaOs::macos ? 900s : 300s);
  DaytonaSandbox sandbox;
  for (;;) {
    // Read anew in each round, so a sandbox forgotten during the wait ends it with the request to
    // create one first.
    std::optional<std::string> id = co_await stored_off_io(access, companion_id, os);
    if (!id || !valid_service_id(*id)) co_return fail(std::string(kCreateFirst));
    std::string url = daytona_sandbox_url(access, os, *id);
    // Here the service itself holds the answer for up to 30 seconds, which the 45-second limit
    // below leaves room for. Windows is asked without this, and so pauses 2 seconds between
    // rounds.
    if (os != DaytonaOs::windows) url += "?wait=running&timeout_ms=30000";
    DaytonaRequest get = daytona_call("GET", std::move(url), 45s);
    Result<Json> answer = co_await daytona_request_json(access, std::move(get));
    if (!answer) co_return std::move(answer).error();
    CO_RETURN_IF_ERROR(check_daytona_labels(*answer, companion_id, os));
    std::optional<DaytonaSandbox> read = read_daytona_sandbox(os, *answer);
    if (!read) co_return fail(std::string(kDaytonaBadDescription));
    const std::string& state = read->state;
    // Only these states end the wait as failed. Others, an unknown or empty one included, are
    // polled until the deadline.
    if (state == "lost" || state == "error" || state == "failed" || state == "build_failed") {
      const std::string detail =
          text_member(*answer, "error").value_or(text_member(*answer, "errorReason").value_or("it reported an error"));
      co_return fail(fmt::format("Daytona could not start this computer: {}", detail));
    }
    if (state == running) {
      sandbox = std::move(*read);
      break;
    }
    // Tested after the read, so at least one round takes place, and the total may pass the
    // deadline by the length of one request.
    if (!(access.time->steady() < deadline))
      co_return fail(fmt::format(
          "The Daytona computer did not start in time ({}). Refresh the Computer pane and try again.", state));
    if (os == DaytonaOs::windows) co_await access.time->sleep(2s);
  }
  // Uses the description from the round that found the sandbox running, as an earlier one may lack
  // the address.
  Result<std::string> toolbox = daytona_toolbox_base(access, sandbox);
  if (!toolbox) co_return std::move(toolbox).error();
  {
    OrderedJson body = OrderedJson::object();
    // Only Linux is given a size, the same 1280x720 that the local container uses.
    if (os == DaytonaOs::linux) body["resolution"] = {{"width", 1280}, {"height", 720}};
    DaytonaRequest post = daytona_call("POST", *toolbox + "/computeruse/start", 120s, std::move(body));
    Result<CloudAnswer> started = co_await daytona_request(access, std::move(post));
    if (!started) co_return std::move(started).error();
    // A conflict is no failure here either; the status loop decides whether the desktop comes up.
    if (started->status != 409 && !ok_status(started->status))
      co_return fail(daytona_error_message(started->status, started->body));
  }
  const auto desktop_deadline = access.time->steady() + 150s;
  for (;;) {
    DaytonaRequest get = daytona_call("GET", *toolbox + "/computeruse/status", 30s);
    Result<CloudAnswer> answer = co_await daytona_request(access, std::move(get));
    if (!answer) co_return std::move(answer).error();
    bool up = false;
    // An error status counts as "not yet" and is asked again after 2 seconds, since the desktop
    // service may still be starting. A request that gets no answer at all ends the wait.
    if (ok_status(answer->status)) {
      const Json& b = answer->body;
      std::optional<std::string> desktop = text_member(b, "desktop");
      // "desktop" has the say when it is present: with "starting" the wait goes on even if
      // "status" is "active". Only without it does an active status count as ready.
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
    if (!(access.time->steady() < desktop_deadline))
      co_return fail(
          "The computer started but its desktop did not become ready within two and a half minutes. Refresh the "
          "Computer pane and try again.");
    co_await access.time->sleep(2s);
  }
  // A desktop reported as ready may still fail to give a picture, so a capture is the final proof.
  // It gets 60 seconds of its own, counted from here.
  const auto capture_deadline = access.time->steady() + 60s;
  for (;;) {
    Result<OrderedJson> shot = co_await daytona_capture(access, companion_id, *toolbox);
    // The picture is dropped, as only its success matters. A failed capture is tried again
    // whatever the reason, and its own message is not passed on.
    if (shot) co_return sandbox;
    if (!(access.time->steady() < capture_deadline))
      co_return fail(
          "The computer started but its screen could not be captured. Refresh the Computer pane and try again.");
    co_await access.time->sleep(2s);
  }
}

}  // namespace qv::computers
