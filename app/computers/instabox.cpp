/*
 * Gives each bot one cloud machine, reached through a JSON web API, and drives that machine's
 * desktop. ensure_instabox_machine is the wake path: find or create the machine, start it, wait
 * until it is ready, start the desktop, install the bridge script and prove the result with a
 * capture. Work inside the machine goes through instabox_exec_raw as shell commands, with file
 * contents carried as base64 text in pieces. The state shared between calls is
 * access.memory->instabox_bridge, which remembers the machine each bot's script was installed on.
 */
#include "app/computers/instabox.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app/computers/bridge_script.h"
#include "app/computers/computers.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/platform/sha256.h"

namespace qv::computers {

using namespace std::chrono_literals;

namespace {

// The double quotes are part of the value: the machine's shell expands $HOME, and a home path with
// spaces stays one word.
constexpr std::string_view kBridgeFile = "\"$HOME/.quonvelli/desktop.py\"";
// Gathers the uploaded pieces; it sits beside the final file so that the closing mv is a plain
// rename.
constexpr std::string_view kUploadFile = "\"$HOME/.quonvelli/desktop.py.part\"";
constexpr std::string_view kDigestFile = "\"$HOME/.quonvelli/desktop.digest\"";
// Serves as both the upload step and the dd block size, so piece i of a file starts at byte i *
// kPiece. A full piece is 699,052 characters in base64.
constexpr std::size_t kPiece = 524'288;
// 8 MiB, which is 16 pieces of kPiece.
constexpr std::uint64_t kCaptureLimit = 8'388'608;
// Written when a machine is created and demanded when it is read back; changing it makes existing
// machines fail the label check.
constexpr std::string_view kOwnerKey = "com.drevamon.quonvelli.computer";
constexpr std::string_view kBadMachine = "InstaBox returned an unexpected machine description.";

bool ok_status(int status) { return status >= 200 && status <= 299; }

std::string trimmed(std::string_view s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  // Text that is all whitespace must leave here, because substr would throw on npos.
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1));
}

InstaBoxRequest ib(std::string method, std::string path, std::chrono::seconds limit,
                   std::optional<OrderedJson> body = std::nullopt) {
  InstaBoxRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.limit = limit;
  r.body = std::move(body);
  return r;
}

// The machine record, as an object or as the array of its five values.
std::optional<InstaBoxMachine> read_machine(const Json& body, std::string_view companion_id, Result<void>& check) {
  // Has two ways to say no. An unusable description returns nullopt; a well-formed one that fails
  // the label or template test still returns a machine but sets check, so the caller must look at
  // both.
  Json id, state, metadata, tmpl, runtime;
  if (body.is_object()) {
    // An absent member reads as null. That is accepted below for metadata, template and runtime,
    // but id and state must be strings.
    auto at = [&](const char* k) { return body.contains(k) ? body[k] : Json(); };
    id = at("id"), state = at("state"), metadata = at("metadata"), tmpl = at("template"), runtime = at("runtime");
  } else if (body.is_array() && body.size() == 5) {
    id = body[0], state = body[1], metadata = body[2], tmpl = body[3], runtime = body[4];
  } else {
    return std::nullopt;
  }
  if (!id.is_string() || !state.is_string()) return std::nullopt;
  if (!metadata.is_null() && !metadata.is_object()) return std::nullopt;
  if (metadata.is_object())
    for (const auto& [k, v] : metadata.items())
      if (!v.is_string()) return std::nullopt;
  // This tests only the shape. A null template passes here and is refused further down, with a
  // message of its own.
  if (!tmpl.is_null() && !(tmpl.is_object() && tmpl.contains("id") && tmpl["id"].is_string())) return std::nullopt;
  if (!runtime.is_null() && !(runtime.is_object() && runtime.contains("ready") && runtime["ready"].is_boolean()))
    return std::nullopt;
  // The id goes into later request paths.
  if (!valid_service_id(id.get<std::string>())) return std::nullopt;
  const auto label = text_member(metadata, kOwnerKey);
  // Accepts the derived owner label, which new machines get, and also the bare companion id.
  if (!label || (*label != cloud_owner_label(companion_id) && *label != companion_id)) {
    check = fail("The InstaBox machine named for this bot does not carry this bot's label. No action was taken.");
  } else if (!tmpl.is_object() || tmpl["id"] != "agent-browser") {
    check = fail(
        "The InstaBox machine named for this bot was not created from the agent-browser template. No action was "
        "taken.");
  }
  // Missing runtime details count as not ready, so the wake loop keeps polling.
  return InstaBoxMachine{id.get<std::string>(), state.get<std::string>(),
                         runtime.is_object() && runtime["ready"] == true};
}

}  // namespace

// ---- The client ---------------------------------------------------------------------------

Result<std::string> instabox_api_key(const CloudAccess& access) {
  return cloud_api_key(access, "instabox-api-key", "INSTABOX_API_KEY", kInstaBoxNoKey);
}

Task<Result<std::string>> instabox_key(const CloudAccess& access) {
  // Names the same stored key and environment variable as instabox_api_key; keep the two in step,
  // or one path could find a key the other misses.
  Result<std::string> key =
      co_await cloud_api_key_off_io(access, "instabox-api-key", "INSTABOX_API_KEY", kInstaBoxNoKey);
  co_return key;
}

// Hands back the status without judging it, for callers that treat 404 or a quota refusal
// specially. The others go through instabox_json.
Task<Result<CloudAnswer>> instabox_request(const CloudAccess& access, InstaBoxRequest r) {
  Result<std::string> key = co_await instabox_key(access);
  if (!key) co_return std::move(key).error();
  ServiceWords words{.service = "InstaBox",
                     .methods = {"GET", "POST", "PATCH", "DELETE"},
                     .debug_env = "QUONVELLI_INSTABOX_DEBUG",
                     .debug_start = fmt::format("instabox {} {}", r.method, r.path),
                     .detail = [](const Json& b) {
                       // Picks the first text found among the error code, the state and the type:
                       // {"state":"queued"} gives "queued", and a body with none of them gives an
                       // empty string.
                       const Json error = b.is_object() && b.contains("error") ? b["error"] : Json();
                       return text_member(error, "code").value_or(
                           text_member(b, "state").value_or(text_member(b, "type").value_or(std::string())));
                     }};
  CloudCall call;
  call.method = r.method;
  call.url = access.instabox_base + r.path;
  call.headers = {{"X-API-Key", *key}, {"Accept", "application/json"}};
  // Drawn anew on each call, so calling this function again counts as a new change, not as a
  // repeat of the last one.
  if (r.method != "GET") call.headers.push_back({"Idempotency-Key", random_hex(16)});
  call.body = std::move(r.body);
  call.limit = r.limit;
  call.repeated_keys = r.repeated_keys;
  Result<CloudAnswer> answer = co_await cloud_service_send(access, std::move(words), std::move(call));
  co_return answer;
}

Task<Result<Json>> instabox_json(const CloudAccess& access, InstaBoxRequest r) {
  Result<CloudAnswer> answer = co_await instabox_request(access, std::move(r));
  if (!answer) co_return std::move(answer).error();
  // Turns any status outside 200 to 299 into a sentence, so a success here means the change was
  // accepted.
  if (!ok_status(answer->status)) co_return fail(instabox_error_message(access, answer->status, answer->body));
  co_return std::move(answer->body);
}

// Goes by the service's error code first and by the status only for 404, so a 404 with a
// recognised code keeps its more exact sentence.
std::string instabox_error_message(const CloudAccess& access, int status, const Json& body) {
  const Json error = body.is_object() && body.contains("error") ? body["error"] : Json();
  const std::string detail = text_member(error, "message").value_or("InstaBox refused the request.");
  const std::string code = text_member(error, "code").value_or("");
  if (code == "no_capacity" || code == "host_unavailable")
    return fmt::format("InstaBox has no capacity right now. Try again in a moment. ({})", detail);
  if (code == "quota_exceeded") return fmt::format("Your InstaBox account reached a limit: {}", detail);
  if (code == "unauthenticated" || code == "api_key_expired" || code == "api_key_revoked")
    return fmt::format("InstaBox rejected the API key. Create a key on {} and paste it in the Computer card. ({})",
                       access.instabox_site, detail);
  if (code == "spec_not_allowed") return fmt::format("InstaBox does not offer that machine size: {}", detail);
  if (code == "permission_denied" || code == "insufficient_scope")
    return fmt::format("This InstaBox key is not allowed to do that: {}", detail);
  if (code == "operation_conflict")
    return fmt::format("Another change to this InstaBox machine is running. Try again in a moment. ({})", detail);
  if (code == "machine_not_running") return "This bot's computer is asleep. Wake it from the workspace.";
  if (code == "idempotency_conflict")
    return fmt::format("InstaBox saw this change twice with different content. Try again. ({})", detail);
  if (status == 404) return "InstaBox does not know this machine any more.";
  return fmt::format("InstaBox: {}", detail);
}

// ---- Machines and operations ----------------------------------------------------------------

std::string instabox_machine_name(std::string_view companion_id) { return cloud_name_stem(companion_id); }

// Looks the machine up by a name derived from the companion id, so no machine id has to be stored.
// Not found is an empty success; an unreadable or wrongly labelled machine is an error, which
// keeps the wake path from creating another one.
Task<Result<std::optional<InstaBoxMachine>>> find_instabox_machine(CloudAccess access, std::string companion_id) {
  using Found = std::optional<InstaBoxMachine>;
  InstaBoxRequest get = ib("GET", "/v1/machines/" + instabox_machine_name(companion_id), 20s);
  // A machine description that names a field twice is not read at all.
  get.repeated_keys = RepeatedKeys::refused;
  Result<CloudAnswer> answer = co_await instabox_request(access, std::move(get));
  if (!answer) co_return std::move(answer).error();
  if (answer->status == 404) co_return Found();
  if (!ok_status(answer->status)) co_return fail(instabox_error_message(access, answer->status, answer->body));
  Result<void> check = ok();
  std::optional<InstaBoxMachine> machine = read_machine(answer->body, companion_id, check);
  // The shape comes first, since check is set only once the description could be read.
  if (!machine) co_return fail(std::string(kBadMachine));
  if (!check) co_return std::move(check).error();
  co_return Found(std::move(*machine));
}

// Polls an operation until it succeeds, fails or runs out of time. The answer is taken by value
// because each poll overwrites it.
Task<Result<void>> wait_instabox_operation(CloudAccess access, Json answer, std::string label, int seconds) {
  std::optional<std::string> id = text_member(answer, "id");
  // The id goes into the poll's path.
  if (!id || !valid_service_id(*id)) co_return fail("InstaBox returned no operation for this change.");
  // A first answer without a state is treated as still queued and polled.
  std::string state = text_member(answer, "state").value_or("queued");
  const auto deadline = access.time->steady() + std::chrono::seconds(seconds);
  // Milliseconds. The waits grow by half up to a second: 250, 375, 562, 843, then 1000.
  std::int64_t interval = 250;
  for (;;) {
    // The state is judged before the deadline, so an operation that finished during the last wait
    // still counts as done.
    if (state == "succeeded") co_return ok();
    const Json error = answer.is_object() && answer.contains("error") ? answer["error"] : Json();
    if (state == "failed")
      co_return fail(fmt::format("InstaBox could not {}: {}", label,
                                 text_member(error, "message").value_or("the change failed")));
    // Giving up sends no cancel, so the operation may still complete; the message therefore says
    // it is still running.
    if (!(access.time->steady() < deadline)) {
      const std::string phase = text_member(answer, "phase").value_or("");
      co_return fail(fmt::format("InstaBox is still working on {} ({}{}). Try again in a moment.", label, state,
                                 phase.empty() ? "" : ", " + phase));
    }
    co_await access.time->sleep(std::chrono::milliseconds(interval));
    interval = std::min<std::int64_t>(interval * 3 / 2, 1000);
    InstaBoxRequest get = ib("GET", "/v1/operations/" + *id, 30s);
    Result<Json> next = co_await instabox_json(access, std::move(get));
    // One failed poll ends the wait; there is no retry here.
    if (!next) co_return std::move(next).error();
    answer = std::move(*next);
    state = text_member(answer, "state").value_or("");
  }
}

// Adds the account's real numbers to a refusal over limits. Any other code gets the ordinary
// message.
std::string instabox_quota_message(const CloudAccess& access, int status, const Json& body,
                                   const std::optional<Json>& usage) {
  const Json error = body.is_object() && body.contains("error") ? body["error"] : Json();
  const std::string code = text_member(error, "code").value_or("");
  if (code != "quota_exceeded" && code != "template_limit") return instabox_error_message(access, status, body);
  const std::string room =
      fmt::format("Each bot needs its own InstaBox machine, and your account has no room for another: {}",
                  text_member(error, "message").value_or("no room for another machine"));
  // Without usage figures the sentence still explains the refusal, only without numbers.
  if (!usage || !usage->is_object()) return room;
  const Json limits = usage->contains("limits") ? (*usage)["limits"] : Json();
  // A maximum listed as unlimited makes the count meaningless, so no numbers are quoted.
  if (limits.is_object() && limits.contains("unlimited") && limits["unlimited"].is_array())
    for (const auto& v : limits["unlimited"])
      if (v == "maxMachines") return room;
  const auto machines = int_member(*usage, "machines");
  const auto max = int_member(limits, "maxMachines");
  if (machines && max && *machines >= 0 && *max >= 0) {
    // With 2 of 5 machines in use, the machine count is not what was exceeded, so the ordinary
    // message is used. With 3 of 3 the sentence below names both numbers.
    if (*machines < *max) return instabox_error_message(access, status, body);
    return fmt::format(
        "Each bot needs its own InstaBox machine, and your account is using {} of {}. Delete one on {} or upgrade "
        "your plan.",
        *machines, *max, access.instabox_site);
  }
  return room;
}

// ---- Commands -------------------------------------------------------------------------------

Task<Result<InstaBoxOutcome>> instabox_exec_raw(CloudAccess access, InstaBoxCommand c) {
  // The id becomes part of the request path below.
  if (!valid_service_id(c.machine_id)) co_return fail(std::string(kBadMachine));
  OrderedJson body;
  body["cmd"] = c.command;
  // Keeps the command's own time between 1 and 600 seconds: 0 becomes 1 and 900 becomes 600.
  body["timeoutSeconds"] = c.limit == 0 ? 1u : std::min(c.limit, 600u);
  if (c.input) body["stdin"] = *c.input;
  // The request waits 30 seconds longer than the limit, so a command stopped at its limit can
  // still be reported: 45 seconds for the command means 75 for the call.
  InstaBoxRequest post = ib("POST", "/v1/machines/" + c.machine_id + "/exec", std::chrono::seconds(c.limit + 30),
                            std::move(body));
  Result<Json> answer = co_await instabox_json(access, std::move(post));
  if (!answer) co_return std::move(answer).error();
  InstaBoxOutcome out;
  out.out = text_member(*answer, "stdout").value_or("");
  out.err = text_member(*answer, "stderr").value_or("");
  // A missing exit code becomes -1, which instabox_exec treats as a failure.
  out.exit_code = int_member(*answer, "exitCode").value_or(-1);
  out.timed_out = answer->is_object() && answer->contains("timedOut") && (*answer)["timedOut"].is_boolean() &&
                  (*answer)["timedOut"].get<bool>();
  co_return out;
}

// Turns a non-zero exit into an error sentence. Callers that need the exit code itself, or can
// live with a failure, use instabox_exec_raw.
Task<Result<std::string>> instabox_exec(CloudAccess access, InstaBoxCommand c) {
  Result<InstaBoxOutcome> ran = co_await instabox_exec_raw(std::move(access), std::move(c));
  if (!ran) co_return std::move(ran).error();
  if (ran->exit_code == 0) co_return std::move(ran->out);
  std::string detail = trimmed(ran->err);
  // Some commands explain themselves only on standard output, so that text stands in when the
  // error output is blank.
  if (detail.empty()) detail = trimmed(ran->out);
  // The first 400 characters, not bytes.
  std::size_t chars = 0, at = 0;
  // Each pass steps over one lead byte and its continuation bytes: the two bytes C3 A9 move at by
  // 2 and chars by 1. The cut therefore never splits a character of valid UTF-8.
  while (at < detail.size() && chars < 400) {
    ++at;
    while (at < detail.size() && (static_cast<unsigned char>(detail[at]) & 0xC0) == 0x80) ++at;
    ++chars;
  }
  detail.resize(at);
  // A time-out takes precedence over whatever text the command left behind.
  if (ran->timed_out) co_return fail("The InstaBox machine took too long and the command was stopped.");
  if (!detail.empty()) co_return fail("The InstaBox machine refused the command: " + detail);
  co_return fail("The InstaBox machine refused the command.");
}

// ---- The desktop bridge ---------------------------------------------------------------------

namespace {

InstaBoxCommand command(const std::string& machine, std::string text, unsigned limit,
                        std::optional<std::string> input = std::nullopt) {
  InstaBoxCommand c;
  c.machine_id = machine;
  c.command = std::move(text);
  c.limit = limit;
  c.input = std::move(input);
  return c;
}

}  // namespace

// Puts the bridge script on the machine unless the digest recorded there already matches. It can
// be repeated after a failure, because the digest is written last.
Task<Result<void>> install_instabox_desktop(CloudAccess access, std::string machine_id) {
  const std::string_view script = desktop_bridge_script();
  const std::string digest = platform::sha256_hex(script);
  // The pipeline reports the exit code of tr, so a missing digest file shows up as empty output.
  // That differs from the digest and leads to an install.
  InstaBoxCommand check = command(machine_id, fmt::format("cat {} 2>/dev/null | tr -d '\\n'", kDigestFile), 30);
  Result<InstaBoxOutcome> seen = co_await instabox_exec_raw(access, std::move(check));
  if (!seen) co_return std::move(seen).error();
  if (seen->exit_code == 0 && trimmed(seen->out) == digest) co_return ok();
  // Pieces must go in order, one at a time. A 600,000-byte script is sent as 524,288 and then
  // 75,712 bytes, each with its own base64 padding and its own decoder run.
  for (std::size_t at = 0; at < script.size(); at += kPiece) {
    // The first piece truncates with > and so discards what an interrupted upload left; the later
    // ones append with >>.
    const std::string text =
        at == 0 ? fmt::format("mkdir -p -- \"$(dirname -- {})\" && base64 -d > {}", kBridgeFile, kUploadFile)
                : fmt::format("base64 -d >> {}", kUploadFile);
    InstaBoxCommand piece = command(machine_id, text, 60, base64_encode(script.substr(at, kPiece)));
    Result<std::string> sent = co_await instabox_exec(access, std::move(piece));
    if (!sent) co_return std::move(sent).error();
  }
  // Renaming the finished file means the bridge path never holds a half-uploaded script.
  InstaBoxCommand move = command(machine_id, fmt::format("mv -f -- {} {}", kUploadFile, kBridgeFile), 30);
  Result<std::string> moved = co_await instabox_exec(access, std::move(move));
  if (!moved) co_return std::move(moved).error();
  // Installing xclip may fail without stopping the install: sudo -n gives up instead of asking for
  // a password, and || true hides the result. The digest is written either way, and the long limit
  // leaves time for the package download.
  InstaBoxCommand finish = command(
      machine_id,
      fmt::format("command -v xclip >/dev/null || {{ sudo -n apt-get update -qq >/dev/null 2>&1 && sudo -n apt-get "
                  "install -y -qq xclip >/dev/null 2>&1 || true; }}; printf '%s' '{}' > {}",
                  digest, kDigestFile),
      180);
  Result<std::string> recorded = co_await instabox_exec(access, std::move(finish));
  if (!recorded) co_return std::move(recorded).error();
  co_return ok();
}

// Sends one request to the bridge script and returns the first JSON object line it prints.
Task<Result<OrderedJson>> run_instabox_desktop(CloudAccess access, std::string machine_id, OrderedJson request,
                                               unsigned limit) {
  // The request travels on standard input, so its text needs no shell quoting. exec makes the
  // script's exit code the command's own.
  InstaBoxCommand run =
      command(machine_id,
              fmt::format("export DISPLAY=:1; export QUONVELLI_COMPUTER_HOME=\"$HOME\"; exec python3 {}", kBridgeFile),
              limit, request.dump());
  Result<std::string> out = co_await instabox_exec(access, std::move(run));
  if (!out) co_return std::move(out).error();
  // A view into *out, which must outlive the loop.
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t\f\v");
    // Skips blank lines and anything that does not open with a brace, such as warnings printed
    // before the answer.
    if (first == std::string_view::npos || line[first] != '{') continue;
    OrderedJson answer = parse_ordered_json_or_discarded(line);
    // A line that opens with a brace but does not parse ends the search; later lines are not
    // tried.
    if (answer.is_discarded()) break;
    // The script can exit with 0 and still report a problem, so a text member named error becomes
    // a failure.
    if (answer.is_object())
      if (auto it = answer.find("error"); it != answer.end() && it->is_string()) co_return fail(it->get<std::string>());
    co_return answer;
  }
  co_return fail("The InstaBox desktop returned an invalid response.");
}

// Takes a screenshot into a file on the machine, reads the file back in pieces and deletes it.
Task<Result<OrderedJson>> instabox_capture(CloudAccess access, std::string machine_id) {
  OrderedJson ask;
  ask["action"] = "capture";
  // The answer must then carry a path; the picture itself is fetched below.
  ask["file"] = true;
  Result<OrderedJson> answer = co_await run_instabox_desktop(access, machine_id, std::move(ask), 45);
  if (!answer) co_return std::move(answer).error();
  if (!answer->is_object() || !answer->contains("path") || !(*answer)["path"].is_string())
    co_return fail("The InstaBox desktop returned no screenshot.");
  const std::string path = (*answer)["path"].get<std::string>();
  // The path is placed in single quotes in shell commands, so a quote inside it would end the word
  // early. The leading slash also keeps it from being read as an option.
  if (!path.starts_with('/') || path.size() > 400 || path.find_first_of("'\n") != std::string::npos)
    co_return fail("The InstaBox machine returned an unexpected path.");
  const std::string quoted = "'" + path + "'";
  // A separate coroutine, so that each early failure inside still comes back to the removal below.
  // It captures by reference and must be awaited while this frame is alive.
  auto read_all = [&]() -> Task<Result<std::string>> {
    // The link test is separate because -f follows links. Each refusal exits non-zero with a short
    // text, which instabox_exec turns into the error.
    InstaBoxCommand size_check = command(
        machine_id,
        fmt::format("[ -f {0} ] || {{ echo 'no such file' >&2; exit 3; }}; [ ! -L {0} ] || {{ echo 'no such file' >&2; "
                    "exit 3; }}; s=$(stat -c %s {0}) || exit 1; [ \"$s\" -le {1} ] || {{ echo 'too large' >&2; exit "
                    "4; }}; printf '%s' \"$s\"",
                    quoted, kCaptureLimit),
        30);
    Result<std::string> size_text = co_await instabox_exec(access, std::move(size_check));
    if (!size_text) co_return std::move(size_text).error();
    const std::string t = trimmed(*size_text);
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), size);
    // The whole text must be a number: "123x" stops before the end and is refused, as is empty
    // output.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
      co_return fail("The InstaBox machine returned an unexpected file size.");
    std::string bytes;
    // Rounds up: 1,000,000 bytes need 2 pieces, of 524,288 and 475,712 bytes. A size of 0 needs
    // none and gives empty bytes.
    const std::uint64_t pieces = (size + kPiece - 1) / kPiece;
    for (std::uint64_t i = 0; i < pieces; ++i) {
      InstaBoxCommand read = command(
          machine_id, fmt::format("dd if={} bs={} skip={} count=1 2>/dev/null | base64 | tr -d '\\n'", quoted, kPiece, i),
          60);
      Result<std::string> text = co_await instabox_exec(access, std::move(read));
      if (!text) co_return std::move(text).error();
      std::optional<std::string> piece = base64_decode(trimmed(*text));
      if (!piece) co_return fail("The InstaBox machine returned invalid file bytes.");
      // Each piece must have exactly the length the first size check implies. A dd failure is
      // hidden by the pipeline, so it too surfaces here, as a short piece.
      if (piece->size() != std::min<std::uint64_t>(kPiece, size - bytes.size()))
        co_return fail("The file changed while it was being read. Try again.");
      bytes += *piece;
    }
    co_return bytes;
  };
  Result<std::string> bytes = co_await read_all();
  // Runs whether or not the reading worked, so failed captures do not pile up files. Its own
  // failure is ignored, as it does not affect the picture.
  InstaBoxCommand remove = command(machine_id, "rm -f " + quoted, 30);
  Result<InstaBoxOutcome> removed = co_await instabox_exec_raw(access, std::move(remove));
  (void)removed;
  if (!bytes) co_return std::move(bytes).error();
  OrderedJson out;
  // A width or height missing from the answer is passed on as null.
  out["width"] = (*answer)["width"];
  out["height"] = (*answer)["height"];
  out["png"] = base64_encode(*bytes);
  co_return out;
}

// ---- Wake -----------------------------------------------------------------------------------

Task<Result<void>> ensure_instabox_machine(CloudAccess access, std::string companion_id, bool may_create) {
  // Only tests that a key can be had; the requests below look it up again themselves.
  Result<std::string> key = co_await instabox_key(access);
  if (!key) co_return std::move(key).error();
  Result<std::optional<InstaBoxMachine>> found = co_await find_instabox_machine(access, companion_id);
  if (!found) co_return std::move(found).error();
  if (!*found) {
    // Without leave to create, a missing machine is reported and nothing is changed.
    if (!may_create) co_return fail(std::string(kCreateFirst));
    OrderedJson body;
    // The name, template and label must match what find_instabox_machine and read_machine expect;
    // otherwise the new machine would not be found or would be refused.
    body["name"] = instabox_machine_name(companion_id);
    body["templateId"] = "agent-browser";
    body["autoSuspendAfterSeconds"] = 1800;
    body["metadata"] = {{std::string(kOwnerKey), cloud_owner_label(companion_id)}};
    InstaBoxRequest post = ib("POST", "/v1/machines", 60s, std::move(body));
    // Uses instabox_request because the quota message needs the raw status and body.
    Result<CloudAnswer> created = co_await instabox_request(access, std::move(post));
    if (!created) co_return std::move(created).error();
    if (!ok_status(created->status)) {
      InstaBoxRequest get = ib("GET", "/v1/usage", 20s);
      Result<Json> usage = co_await instabox_json(access, std::move(get));
      std::optional<Json> read;
      // Usage is an extra: if it cannot be read, the creation error is still reported, just
      // without numbers.
      if (usage) read = std::move(*usage);
      co_return fail(instabox_quota_message(access, created->status, created->body, read));
    }
    Result<void> done = co_await wait_instabox_operation(access, created->body, "create this computer", 300);
    if (!done) co_return done;
    (void)access.memory->instabox_bridge.take(companion_id);
    // The operation's answer is not a machine record, so the machine is looked up again, which
    // also checks its label and template.
    found = co_await find_instabox_machine(access, companion_id);
    if (!found) co_return std::move(found).error();
    if (!*found) co_return fail("InstaBox created the machine but does not report it yet. Try again.");
  } else if ((*found)->state != "running") {
    InstaBoxRequest post = ib("POST", "/v1/machines/" + (*found)->id + "/start", 60s);
    Result<Json> started = co_await instabox_json(access, std::move(post));
    if (!started) co_return std::move(started).error();
    Result<void> done = co_await wait_instabox_operation(access, std::move(*started), "start this computer", 180);
    if (!done) co_return done;
  }
  // A finished operation is not enough: the machine must report both running and ready. This wait
  // has its own 180 seconds, on top of the operation's.
  const auto ready_deadline = access.time->steady() + 180s;
  InstaBoxMachine machine;
  for (;;) {
    // A lookup that finds nothing is tolerated until the deadline, while an error ends the wake at
    // once.
    found = co_await find_instabox_machine(access, companion_id);
    if (!found) co_return std::move(found).error();
    if (*found && (*found)->state == "running" && (*found)->ready) {
      machine = **found;
      break;
    }
    if (!(access.time->steady() < ready_deadline))
      co_return fail("The InstaBox machine did not become ready in time. Refresh the Computer pane and try again.");
    co_await access.time->sleep(750ms);
  }
  const std::string desktop = "/v1/machines/" + machine.id + "/desktop";
  // Builds a request for one desktop action; the screen size goes along only with start. It holds
  // desktop by reference, so it must not outlive this call.
  auto desktop_call = [&](std::string_view action, std::chrono::seconds limit) {
    OrderedJson body;
    body["action"] = action;
    if (action == "start") {
      body["width"] = 1280;
      body["height"] = 800;
    }
    return ib("POST", desktop, limit, std::move(body));
  };
  InstaBoxRequest start = desktop_call("start", 180s);
  Result<Json> started = co_await instabox_json(access, std::move(start));
  if (!started) co_return std::move(started).error();
  // Tells three cases apart: true, false, and absent or not a boolean.
  auto flag = [](const Json& b, const char* name) {
    return b.is_object() && b.contains(name) && b[name].is_boolean() ? std::optional<bool>(b[name].get<bool>())
                                                                    : std::nullopt;
  };
  // Only an explicit false leads to the install; an answer without the member goes straight on.
  if (flag(*started, "installed") == false) {
    // An install that is already running is waited for, not requested a second time.
    if (flag(*started, "installing") != true) {
      InstaBoxRequest install = desktop_call("install", 120s);
      Result<Json> asked = co_await instabox_json(access, std::move(install));
      if (!asked) co_return std::move(asked).error();
    }
    const std::string broken =
        "The InstaBox desktop could not be installed. Check the machine's install log in the InstaBox dashboard.";
    const auto install_deadline = access.time->steady() + 240s;
    for (;;) {
      if (!(access.time->steady() < install_deadline)) co_return fail(broken);
      // Sleeps before asking, so the first status check comes two seconds after the request.
      co_await access.time->sleep(2s);
      InstaBoxRequest status = desktop_call("status", 60s);
      Result<Json> read = co_await instabox_json(access, std::move(status));
      if (!read) co_return std::move(read).error();
      if (flag(*read, "failed") == true) co_return fail(broken);
      if (flag(*read, "installed") == true) break;
    }
    // The earlier start met a machine without a desktop, so it is repeated now that one is
    // installed.
    InstaBoxRequest again = desktop_call("start", 180s);
    Result<Json> restarted = co_await instabox_json(access, std::move(again));
    if (!restarted) co_return std::move(restarted).error();
  }
  // Compares machine ids, not mere presence, so a replaced machine gets the script too. The entry
  // is stored only after success, so a failed install is tried again on the next wake.
  if (access.memory->instabox_bridge.get(companion_id) != machine.id) {
    Result<void> installed = co_await install_instabox_desktop(access, machine.id);
    if (!installed) co_return installed;
    access.memory->instabox_bridge.put(companion_id, machine.id);
  }
  const auto capture_deadline = access.time->steady() + 90s;
  // A real capture is the proof that the desktop works. Each failure counts as not ready yet and
  // is retried after two seconds. The deadline is looked at only between attempts, so a slow last
  // capture can run past the 90 seconds.
  for (;;) {
    Result<OrderedJson> shot = co_await instabox_capture(access, machine.id);
    if (shot) co_return ok();
    if (!(access.time->steady() < capture_deadline))
      co_return fail(
          "The computer started but its desktop did not become ready within 90 seconds. Refresh the Computer pane "
          "and try again.");
    co_await access.time->sleep(2s);
  }
}

}  // namespace qv::computers
