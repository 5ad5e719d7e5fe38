/*
 * Runs a Raft connection as three racing parts: the spawned CLI bridge process, a server for the
 * local wake route, and a check loop that reads messages through the CLI. A request goes from the
 * ingress queue to the blocking pool, where it is answered and its event id entered in a ledger. A
 * wake that is accepted and new raises a stop signal that cuts the check loop's wait short. The
 * loop then runs the CLI, compares the output's hash with the stored one, and hands new text to a
 * turn whose reply goes out through the CLI. Ledger and hash share one state object per
 * connection.
 */
#include "app/channels/raft/bridge.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/digest.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/raft/raft.h"
#include "app/channels/reply_turn.h"
#include "app/core/json_requests.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/platform/process_asio.h"

namespace qv::channels::raft {

namespace {

using namespace std::chrono_literals;

// Matched exactly and case-sensitively against whole keys, so "messageId" does not count as
// "message".
constexpr std::array kContentKeys = {"body", "content", "message", "messages", "preview", "snippet", "text"};
// In order of preference: the first key with a usable value names the wake, so reordering changes
// which wakes count as duplicates.
constexpr std::array kEventIdKeys = {"eventId", "attemptId", "messageId", "delivery_id", "wake_id", "id"};
// Compared with lowercased text that has lost its final dots and exclamation marks, so an entry
// must be lower case and end in neither.
constexpr std::array kNothingNew = {"no new messages",   "no pending messages", "no messages",
                                    "no unread messages", "nothing new",         "nothing pending",
                                    "inbox is empty",     "0 new messages",      "0 pending messages",
                                    "[]",                 "{}"};

// One lock per connection id, made on first use and kept: a handful of connections at most.
class StateLocks {
 public:
  // The map lock covers only the lookup. The caller locks the returned mutex after it is released,
  // so slow store work on one connection does not hold up a lookup for another.
  std::shared_ptr<Mutex> of(std::string_view id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto& slot = locks_[std::string(id)];
    if (!slot) slot = std::make_shared<Mutex>();
    return slot;
  }

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Mutex>, std::less<>> locks_ GUARDED_BY(mu_);
};

StateLocks& state_locks(const ChannelsState& channels) { return channels.adapters.get<StateLocks>(); }

// Looks at every key the text carries, at any depth: a member that a later repeat of its
// key replaced in the parsed value still came with the wake.
bool carries_content(std::string_view body) {
  // The callback sees keys as the parser meets them, before a repeated key overwrites an earlier
  // value. It returns true throughout, because it only watches and must not filter anything out.
  bool found = false;
  const Json::parser_callback_t watch = [&found](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && parsed.is_string() &&
        std::find(kContentKeys.begin(), kContentKeys.end(), parsed.get_ref<const std::string&>()) != kContentKeys.end())
      found = true;
    return true;
  };
  // A body that fails to parse here counts as carrying content, so doubt leads to refusal.
  return !parse_request_json(body, "wake body", watch) || found;
}

// A blank string, or a value that is neither string nor number, falls through to the next key:
// {"eventId": " ", "id": 42} yields "42". The number 42 and the string "42" give the same id and
// therefore count as the same wake.
std::optional<std::string> event_id(const OrderedJson& body) {
  for (const char* key : kEventIdKeys) {
    if (!body.contains(key)) continue;
    const OrderedJson& value = body[key];
    if (value.is_string()) {
      std::string text = trim(value.get<std::string>());
      if (!text.empty()) return text;
    } else if (value.is_number()) {
      return value.dump();
    }
  }
  return std::nullopt;
}

// True for an empty body as well, since all_of holds on an empty range.
bool blank_body(std::string_view body) {
  return std::all_of(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; });
}

// Enters the wake key in the ledger; true when it was already there.
bool enter_wake(OrderedJson& state, const std::string& key, std::int64_t now) {
  // Edits the state in memory only; update_raft_state holds the lock and writes it back. A missing
  // or malformed ledger starts again as an empty one.
  OrderedJson wakes = state.contains("wakes") && state["wakes"].is_object() ? state["wakes"] : OrderedJson::object();
  OrderedJson kept = OrderedJson::object();
  for (const auto& [k, at] : wakes.items()) {
    if (!at.is_number_integer() || at.get<std::int64_t>() < 0) continue;
    // An entry exactly at the limit stays. With now = 100000, a wake entered at 13601 is 86399
    // seconds old and is kept, while one entered at 13600 is dropped.
    if (now - at.get<std::int64_t>() > kRaftLedgerSeconds) continue;
    kept[k] = at;
  }
  // Looked up after the expiry pass, so an expired key counts as new. A duplicate does not refresh
  // its time: the period runs from the first wake.
  const bool duplicate = kept.contains(key);
  if (!duplicate) {
    kept[key] = now;
    if (kept.size() > kRaftLedgerEntries) {
      std::vector<std::pair<std::int64_t, std::string>> entries;
      for (const auto& [k, at] : kept.items()) entries.emplace_back(at.get<std::int64_t>(), k);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // With 2000 entries kept and one added, the size is 2001 and drop is 1, so the entry with
      // the smallest time goes.
      const std::size_t drop = entries.size() - kRaftLedgerEntries;
      for (std::size_t i = 0; i < drop; ++i) kept.erase(entries[i].second);
    }
  }
  state["wakes"] = std::move(kept);
  return duplicate;
}

IngressResponse ok_body(std::uint16_t status) {
  OrderedJson body = OrderedJson::object();
  body["ok"] = true;
  return json_response(status, body);
}

// Step of the check loop with its status and log line.
void show_check_failure(ChannelsState& state, std::string_view connection_id, const std::string& text) {
  append_app_log("Raft check failed");
  set_channel_status(state, connection_id, text);
}

}  // namespace

std::vector<std::string> raft_bridge_args(std::string_view profile, std::string_view wake_endpoint) {
  return {"--profile",     std::string(profile), "agent", "bridge", "--wake-adapter", "wake-channel",
          "--wake-channel-endpoint", std::string(wake_endpoint)};
}

IngressResponse raft_wake_response(std::uint16_t status, std::string_view code) {
  OrderedJson body = OrderedJson::object();
  body["ok"] = false;
  body["error"] = std::string(code);
  return json_response(status, body);
}

// An empty expected token refuses every request, so a missing token can never match an empty
// header. The comparison takes constant time so that its duration does not tell how much of a
// guess was right.
bool raft_bridge_token_ok(const IngressRequest& request, std::string_view token) {
  auto sent = request_header(request, "x-raft-bridge-token");
  return sent && !token.empty() && constant_time_equal(*sent, token);
}

std::chrono::seconds raft_check_interval(const ChannelSettings& settings) {
  auto set = config_number(settings, "interval");
  if (!set) return 60s;
  // A setting of 5 becomes 15 and one of 9999 becomes 3600, so no setting can make the loop spin
  // without a pause.
  return std::chrono::seconds(std::clamp<std::uint64_t>(*set, 15, 3600));
}

std::string raft_clean_output(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < output.size() && output[i + 1] == '[') {
      // Skips parameter bytes up to the final byte between '@' and '~'. For "\x1b[1mHi" the scan
      // stops at 'm', the loop's own increment steps past it, and "Hi" remains. An unfinished
      // sequence swallows the rest of the output. An ESC without '[' is dropped alone and the text
      // after it is kept.
      std::size_t end = i + 2;
      while (end < output.size() && (output[end] < '@' || output[end] > '~')) ++end;
      i = end;  // past the final character, or the end of an unfinished sequence
    }
  }
  return trim(out);
}

// The whole text must match a phrase: "No new messages." does after lowering and stripping, while
// "no new messages from Ann" counts as something to read.
bool raft_nothing_new(std::string_view cleaned) {
  if (cleaned.empty()) return true;
  std::string lower = ascii_lower(cleaned);
  while (!lower.empty() && (lower.back() == '.' || lower.back() == '!')) lower.pop_back();
  return std::find(kNothingNew.begin(), kNothingNew.end(), lower) != kNothingNew.end();
}

Result<void> update_raft_state(const ChannelsState& channels, std::string_view connection_id,
                               const std::function<void(OrderedJson&)>& change) {
  // The pointer is declared before the lock, so the mutex is unlocked before this reference to it
  // goes.
  const std::shared_ptr<Mutex> mu = state_locks(channels).of(connection_id);
  MutexLock lock(*mu);
  const ChannelsStore& store = channels.store;
  auto stored = load_connection_state(store, connection_id);
  // A failed load returns before the change runs, so nothing is written over state that could not
  // be read.
  if (!stored) return std::move(stored).error();
  OrderedJson state = stored->is_object() ? std::move(*stored) : OrderedJson::object();
  change(state);
  return save_connection_state(store, connection_id, state);
}

// Checks run from cheap to costly: route, token, size, JSON shape, content, event id, and only
// then the store. A known path with the wrong method gets 404, as GET /wake does. The health
// answer needs no token; the other routes do.
RaftWakeAnswer raft_answer_request(const ChannelsState& channels, std::string_view connection_id,
                                   const IngressRequest& request, std::string_view token, std::int64_t now) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  const bool known = (get && path == "/health") || (get && path == "/activity/drain") ||
                     (post && path == "/activity") || (post && path == "/wake");
  if (!known) return {raft_wake_response(404, "not_found")};
  if (path == "/health") return {ok_body(200)};
  if (!raft_bridge_token_ok(request, token)) return {raft_wake_response(401, "unauthorized")};
  // Activity is acknowledged and its body ignored, which is why the drain answer below has no
  // events and none dropped.
  if (path == "/activity") return {ok_body(202)};
  if (path == "/activity/drain") {
    OrderedJson body = OrderedJson::object();
    body["schema"] = "raft-activity-drain.v1";
    body["events"] = OrderedJson::array();
    body["dropped"] = 0;
    return {json_response(200, body)};
  }
  // Tested before parsing, so an oversized body is never parsed: 16384 bytes pass, 16385 do not.
  if (request.body.size() > kRaftWakeBodyBytes) return {raft_wake_response(413, "payload_too_large")};
  OrderedJson body = OrderedJson::object();
  // A blank body is treated as {} and so ends as missing_event_id, not invalid_json.
  if (!blank_body(request.body)) {
    BodyJson parsed = parse_body_json(request.body);
    if (!parsed.json) return {raft_wake_response(400, "invalid_json")};
    body = std::move(parsed.value);
  }
  if (!body.is_object()) return {raft_wake_response(400, "invalid_payload")};
  // Scans the raw text and not the parsed value. {"id": "7"} goes on to the ledger, {"id": "7",
  // "text": "hi"} is refused.
  if (!blank_body(request.body) && carries_content(request.body)) return {raft_wake_response(400, "content_not_allowed")};
  auto id = event_id(body);
  if (!id) return {raft_wake_response(400, "missing_event_id")};
  // Hashing gives ledger keys of one fixed length, however long the sent id is.
  const std::string key = sha256_hex_lower("id:" + *id);
  // Stays false when the state cannot be loaded, because the change never runs; the answer below
  // then still wakes the check loop.
  bool duplicate = false;
  auto saved = update_raft_state(channels, connection_id,
                                 [&](OrderedJson& state) { duplicate = enter_wake(state, key, now); });
  // A wake that could not be written down still asks for a check: better twice than never.
  if (!saved) log_line("the Raft wake ledger was not saved: {}", saved.error().message);
  OrderedJson answer = OrderedJson::object();
  answer["ok"] = true;
  answer["accepted"] = true;
  answer["runtimeSession"] = "default";
  if (duplicate) answer["duplicate"] = true;
  return {json_response(202, answer), !duplicate};
}

Task<Result<void>> raft_check_cycle(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                    std::string profile) {
  AsyncRuntime* runtime = state.runtime();
  // Built from the settings before the run, which gets its own copy, since trust and send_args are
  // read from them later.
  std::vector<std::string> args = raft_base_args(profile, config_text(settings, "check_args"), "message check");
  std::string label = "message check";
  auto output = co_await run_raft(runtime, settings, std::move(args), std::move(label));
  if (!output) co_return std::move(output).error();
  const std::string cleaned = raft_clean_output(*output);
  if (raft_nothing_new(cleaned)) co_return ok();
  // Cut before hashing, so the stored hash describes exactly the text the turn receives.
  const std::string text = cut_chars(cleaned, kRaftCheckChars);
  const std::string hash = sha256_hex_lower(text);
  const std::string& id = connection.id;
  // The captured references point into this coroutine's frame, which stays in place while the
  // blocking call is awaited.
  auto answered_before = [&state, &id, &hash]() -> Result<bool> {
    auto stored = load_connection_state(state.store, id);
    if (!stored) return std::move(stored).error();
    return stored->is_object() && stored->contains("last_check") && (*stored)["last_check"] == hash;
  };
  auto before = co_await run_blocking_on(runtime, std::move(answered_before));
  if (!before) co_return std::move(before).error();
  if (*before) co_return ok();
  // Marked before the turn: an output is handed to a turn once, even when the turn or its
  // delivery fails, so a failing send never makes a companion turn at every check.
  auto mark = [&state, &id, &hash] {
    return update_raft_state(state, id, [&hash](OrderedJson& s) { s["last_check"] = hash; });
  };
  // If the mark cannot be saved the cycle ends here, before any turn: going on would answer the
  // same output again at the next check.
  if (auto marked = co_await run_blocking_on(runtime, std::move(mark)); !marked) co_return marked;

  // Anything but an explicit trust setting gives guest rights.
  const SenderRole role = config_flag(settings, "trust", false) ? SenderRole::owner : SenderRole::guest;
  // raft_deliver rebuilds this same string to recognise the chat, so both must change together.
  const std::string chat = "raft:" + profile;
  auto turn = co_await run_request_turn(state, connection, chat, text, role);
  if (!turn) co_return std::move(turn).error();
  // A turn that yields no reply sends nothing and still counts as a successful check.
  if (*turn) co_return co_await raft_send(runtime, settings, profile, (*turn)->text);
  co_return ok();
}

// A failed cycle is shown in the status and the loop goes on, so the next success marks the
// connection connected again without a restart.
Task<void> raft_check_task(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                           std::string profile, std::chrono::seconds interval, std::shared_ptr<StopSignal> wake) {
  for (;;) {
    // Lowered before the check, so a wake during it ends the next wait at once.
    wake->reset();
    auto cycle = co_await raft_check_cycle(state, connection, settings, profile);
    if (!cycle) show_check_failure(state, connection.id, cycle.error().message);
    else mark_connected(state, connection.id);
    auto woken = wake->wait();
    auto slept = sleep_for(interval);
    (void)co_await first_of(std::move(woken), std::move(slept));
  }
}

namespace {

// Takes requests one at a time, and ends, with a failure, only when the queue yields no more. The
// queue is held by reference, so the route must outlive this task.
Task<Result<void>> serve_route(ChannelsState& state, std::string connection_id, IngressQueue& queue,
                               std::string token, std::shared_ptr<StopSignal> wake) {
  while (auto request = co_await queue.next()) {
    IngressRequest taken = std::move(*request);
    const std::int64_t now = state.services.unix_s();
    auto answer = [&state, &connection_id, &taken, &token, now] {
      return raft_answer_request(state, connection_id, taken, token, now);
    };
    RaftWakeAnswer answered = co_await run_blocking_on(state.runtime(), std::move(answer));
    // The caller is answered before the check is requested, so its response does not wait for a
    // CLI run or a turn.
    taken.reply->answer(std::move(answered.response));
    if (answered.wake) wake->request();
  }
  co_return fail("The local wake endpoint closed.");
}

}  // namespace

// Has no successful end: whichever part finishes first, the result is a failure that says why the
// bridge stopped. The route is opened before the spawn because the child's arguments need its
// endpoint.
Task<Result<void>> run_raft_bridge(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto profile = raft_profile(pass.settings);
  if (!profile) co_return std::move(profile).error();
  // Made anew for each run and handed to the child through its environment; requests are checked
  // against it in raft_bridge_token_ok.
  const std::string token = random_hex(32);
  auto route = co_await open_ingress_route(state, pass.connection.id, false, pass.settings);
  if (!route) co_return std::move(route).error();
  const std::string wake_endpoint = fmt::format("{}/wake", route->endpoint);

  // The arguments carry the route's secret: they are never logged or shown.
  platform::SpawnOptions options = raft_command(pass.settings, raft_bridge_args(*profile, wake_endpoint));
  // Replaces the pipes set by raft_command. Nothing here reads the output of this long-lived
  // child, and a full pipe would block it.
  options.out = platform::Stdio::null;
  options.err = platform::Stdio::null;
  options.env["RAFT_PROFILE"] = *profile;
  options.env["RAFT_CHANNEL_TOKEN"] = token;
  const std::string program = options.argv.front();
  // Checked separately from the spawn so that a missing program and a failed start get different
  // messages.
  if (!raft_installed(program)) co_return fail(raft_start_error(program, false));
  auto spawn = [&options] { return platform::spawn_process(options); };
  auto started = co_await run_blocking_on(state.runtime(), std::move(spawn));
  if (!started) co_return fail(raft_start_error(program, true));
  // Killed, with whatever it started, when this run ends.
  std::unique_ptr<platform::ChildProcess> child = std::move(*started);
  append_app_log("Raft bridge started");

  auto wake = std::make_shared<StopSignal>();
  auto checks = raft_check_task(state, pass.connection, pass.settings, *profile, raft_check_interval(pass.settings), wake);
  auto serving = serve_route(state, pass.connection.id, *route->queue, token, wake);
  auto exited = platform::async_wait_exit(*child);
  // The races flatten: the route's end, the check loop's (never by itself), the exit.
  auto raced = co_await first_of(first_of(std::move(serving), std::move(checks)), std::move(exited));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  if (raced.index() == 1) co_return fail("The local wake endpoint closed.");
  const platform::ExitStatus status = std::get<2>(raced);
  co_return fail(fmt::format("The Raft bridge stopped (exit {}). Check the profile with: raft --profile {} agent bridge",
                             status.code, *profile));
}

RunnerFrame raft_frame() {
  return RunnerFrame{.failure_log = "Raft channel unavailable", .long_run_reset = std::chrono::seconds(300)};
}

std::shared_ptr<const ChannelTraits> raft_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.answers_in_request = true});
}

namespace {

// Ignores the connection id it is given: raft_deliver checks the target against the profile in the
// settings instead. It keeps a reference to the state it is registered in, so it must not be used
// after that state is gone.
class RaftSender final : public ChannelSender {
 public:
  explicit RaftSender(ChannelsState& state) : state_(state) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    return plain_send(raft_deliver(state_.runtime(), std::move(settings), std::move(target), std::move(text)));
  }

 private:
  ChannelsState& state_;
};

}  // namespace

// Stops at the first failed registration and returns its error.
Result<void> add_raft_channel(ChannelsState& state) {
  if (auto r = state.traits.add("raft", raft_traits()); !r) return r;
  if (auto r = state.runner_catalogue.add("raft", framed_runner(raft_frame(), run_raft_bridge)); !r) return r;
  return state.senders.add("raft", std::make_shared<RaftSender>(state));
}

}  // namespace qv::channels::raft
