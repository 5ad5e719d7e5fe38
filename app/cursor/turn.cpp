#include "app/cursor/turn.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/utf8.h"
#include "app/cursor/run_request.h"

namespace qv::cursor {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

const OrderedJson& content_of(const OrderedJson& message) {
  static const OrderedJson null_value;
  if (!message.is_object()) return null_value;
  auto it = message.find("content");
  return it == message.end() ? null_value : *it;
}

// A text the model wrote twice in a row, once.
std::string undoubled(std::string text) {
  const std::string t = trim(text);
  const std::size_t chars = utf8_length(t);
  if (chars >= 2 && chars % 2 == 0) {
    const std::string first = cut_chars(t, chars / 2);
    if (t.substr(first.size()) == first) return first;
  }
  std::size_t split = t.size() / 2;
  while (split > 0 && (static_cast<unsigned char>(t[split]) & 0xC0) == 0x80) --split;
  const std::string a = trim(std::string_view(t).substr(0, split));
  const std::string b = trim(std::string_view(t).substr(split));
  if (!a.empty() && a == b) return a;
  return text;
}

Task<void> expire_parked_cursor_run(CursorService service, ParkedCursorRuns* parked, std::uint64_t id) {
  co_await service.wait(kParkedRunLifetime);
  auto run = parked->take(id);  // dropped here, if nobody took it first
}

// The parked run answered with the request's results, and its next step; none when the run
// had ended (the caller then starts a new run).
Task<std::optional<CursorStep>> resume(CursorRun& run, const CursorPendingResults& results,
                                       const CursorService& service) {
  // Every text the run has not had, in order, a repeated one as often as it was written.
  std::vector<std::string> fresh;
  for (const auto& text : results.user_texts)
    if (!run.seen_user_texts.contains(text)) fresh.push_back(text);
  for (const auto& text : fresh) run.seen_user_texts.insert(text);
  for (std::size_t i = 0; i < run.pending.size(); ++i) {
    const auto& call = run.pending[i];
    auto found = results.results.find(call.call_id);
    std::string text = found == results.results.end() ? std::string() : found->second;
    if (i + 1 == run.pending.size() && !fresh.empty())
      text = fmt::format("{}\n\n<system-reminder>\n{}\n</system-reminder>", text, fmt::join(fresh, "\n\n"));
    if (!run.queue(encode_cursor_tool_result(call, text))) co_return std::nullopt;
  }
  run.pending.clear();
  auto step = co_await cursor_step_report(run, service);
  if (!step || (blank(step->text) && step->tool_calls.empty())) co_return std::nullopt;
  co_return std::move(*step);
}

}  // namespace

std::uint64_t ParkedCursorRuns::park(CursorRun run) {
  const std::uint64_t id = next_id_.fetch_add(1);
  qv::MutexLock lock(mu_);
  runs_.emplace(id, std::move(run));
  return id;
}

std::optional<CursorRun> ParkedCursorRuns::take(std::uint64_t id) {
  std::optional<CursorRun> out;
  qv::MutexLock lock(mu_);
  if (auto it = runs_.find(id); it != runs_.end()) {
    out.emplace(std::move(it->second));
    runs_.erase(it);
  }
  return out;
}

std::optional<CursorRun> ParkedCursorRuns::find(const std::string& model_id, const CursorPendingResults& results) {
  std::optional<CursorRun> out;
  qv::MutexLock lock(mu_);
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    const CursorRun& run = it->second;
    if (run.model_id != model_id || run.pending.size() != results.results.size()) continue;
    bool all = true;
    for (const auto& call : run.pending) all = all && results.results.contains(call.call_id);
    if (!all) continue;
    out.emplace(std::move(it->second));
    runs_.erase(it);
    break;
  }
  return out;
}

std::size_t ParkedCursorRuns::size() const {
  qv::MutexLock lock(mu_);
  return runs_.size();
}

ParkedCursorRuns& parked_cursor_runs() {
  static auto* runs = new ParkedCursorRuns();
  return *runs;
}

Task<Result<CursorStep>> cursor_step_report(CursorRun& run, const CursorService& service) {
  CursorStep step;
  for (;;) {
    std::optional<std::chrono::milliseconds> limit;
    if (!step.tool_calls.empty()) {
      if (run.expected_calls && run.pending.size() >= *run.expected_calls) break;
      limit = kQuietAfterToolCall;
    }
    auto next = co_await run.next_event(limit);
    if (next.kind == CursorRun::Next::Kind::timed_out) break;
    if (next.kind == CursorRun::Next::Kind::closed) {
      step.finished = true;
      break;
    }
    CursorEvent& event = *next.event;
    if (auto* text = std::get_if<TextDelta>(&event)) {
      step.text += text->text;
    } else if (auto* call = std::get_if<ToolCallEvent>(&event)) {
      bool known = false;
      for (const auto& p : run.pending) known = known || p.call_id == call->call_id;
      if (known) continue;
      run.pending.push_back({call->exec_id, call->call_id, call->exec_number});
      step.tool_calls.push_back(std::move(call->call));
    } else if (auto* expected = std::get_if<ExpectedCalls>(&event)) {
      run.expected_calls = expected->count;
    } else if (auto* usage = std::get_if<UsageEvent>(&event)) {
      step.usage = std::pair{usage->input, usage->output};
    } else if (auto* refused = std::get_if<Refused>(&event)) {
      service.write_log(fmt::format("cursor: refused its own tool (exec variant {}: {})", refused->kind, refused->description));
      step.text.clear();
    } else if (auto* own = std::get_if<OwnStep>(&event)) {
      service.write_log(fmt::format("cursor: ran its own step (interaction {})", own->kind));
      if (!blank(step.text)) step.segments.push_back(std::move(step.text));
      step.text = std::string();
    } else if (auto* finished = std::get_if<Finished>(&event)) {
      if (finished->error) co_return fail(std::move(*finished->error));
      step.finished = true;
      break;
    }
  }
  co_return step;
}

Result<OrderedJson> cursor_run_reply(CursorRun run, CursorStep step, ParkedCursorRuns& parked,
                                     const CursorService& service) {
  const bool calls = !step.tool_calls.empty();
  bool empty = blank(step.text);
  for (const auto& s : step.segments) empty = empty && blank(s);
  if (empty && !calls)
    return fail(step.usage ? "Cursor returned no content." : "Cursor ended the stream before the turn finished.");
  std::string text;
  if (calls) {
    text = step.text;
  } else {
    std::vector<std::string> pieces;
    for (const auto& s : step.segments)
      if (!blank(s)) pieces.push_back(trim(s));
    if (!blank(step.text)) pieces.push_back(trim(step.text));
    text = fmt::format("{}", fmt::join(pieces, "\n\n"));
  }
  text = undoubled(std::move(text));

  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = text;
  if (calls) message["tool_calls"] = step.tool_calls;
  OrderedJson choice = OrderedJson::object();
  choice["message"] = std::move(message);
  choice["finish_reason"] = calls ? "tool_calls" : "stop";
  OrderedJson reply = OrderedJson::object();
  reply["choices"] = OrderedJson::array({std::move(choice)});
  if (step.usage) {
    const auto [input, output] = *step.usage;
    reply["usage"] = OrderedJson{{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", input + output}};
  }
  if (calls && !step.finished) {
    if (run.expected_calls) {
      const std::uint64_t n = run.pending.size();
      run.expected_calls = *run.expected_calls > n ? std::optional(*run.expected_calls - n) : std::nullopt;
    }
    const std::uint64_t id = parked.park(std::move(run));
    if (service.runtime != nullptr)
      service.runtime->spawn(expire_parked_cursor_run(service, &parked, id), "cursor parked run expiry");
  }
  return reply;
}

std::optional<CursorPendingResults> cursor_pending_results(const OrderedJson& request) {
  if (!request.is_object()) return std::nullopt;
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return std::nullopt;
  CursorPendingResults out;
  std::size_t i = messages->size();
  while (i > 0 && chat_message_role((*messages)[i - 1]) == "user") {
    std::string text = chat_content_text(content_of((*messages)[i - 1]));
    if (!blank(text)) out.user_texts.push_back(std::move(text));
    --i;
  }
  std::reverse(out.user_texts.begin(), out.user_texts.end());  // walked back: in the order written
  while (i > 0 && chat_message_role((*messages)[i - 1]) == "tool") {
    const OrderedJson& m = (*messages)[i - 1];
    auto id = m.find("tool_call_id");
    const std::string key = sanitize_call_id(id != m.end() && id->is_string() ? id->get<std::string>() : std::string());
    out.results.emplace(key, chat_content_text(content_of(m)));  // walking back: the later message wins
    --i;
  }
  if (i == 0 || out.results.empty() || chat_message_role((*messages)[i - 1]) != "assistant") return std::nullopt;
  return out;
}

Task<Result<OrderedJson>> send_cursor_request(CursorService service, ParkedCursorRuns& parked, std::string access_token,
                                              OrderedJson request, CursorModelEntry entry, std::string model_id) {
  if (auto results = cursor_pending_results(request)) {
    if (auto run = parked.find(model_id, *results)) {
      auto step = co_await resume(*run, *results, service);
      if (step) co_return cursor_run_reply(std::move(*run), std::move(*step), parked, service);
      run.reset();
      service.write_log("Cursor parked run had ended; starting a new run");
    }
  }
  auto built = cursor_run_request(request, entry, model_id);
  if (!built) co_return std::move(built).error();
  auto run = co_await start_cursor_run(service, std::move(access_token), std::move(*built), model_id);
  if (!run) co_return std::move(run).error();
  auto step = co_await cursor_step_report(*run, service);
  if (!step) co_return std::move(step).error();
  co_return cursor_run_reply(std::move(*run), std::move(*step), parked, service);
}

}  // namespace qv::cursor
