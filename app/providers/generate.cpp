// The one-shot question: one system text, one user text, one answer.

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/coding/cli_requests.h"
#include "app/core/utf8.h"
#include "app/platform/credentials.h"
#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/providers/internal.h"

namespace qv::providers {

namespace {

// Sends one question to a model and returns the answer text with its token counts. Command-line
// engines take a separate path that yields text alone; the others get a key, a body built by their
// dialect and a send raced against a deadline. If the reply was cut off before any text came, the
// question is asked once more with a larger token budget. Counts that are missing, negative or not
// integers are read as 0.
std::uint64_t count_of(const OrderedJson& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// The coding-agent program's file work on the runtime's blocking pool; none: in place.
coding::FileWork file_work_of(AsyncRuntime* runtime) {
  if (runtime == nullptr) return {};
  return [runtime](std::function<void()> work) { return run_blocking_on(runtime, std::move(work)); };
}

// An empty optional means that the timer finished first; a value is the result of the operation,
// which may itself be a failure.
Task<std::optional<ProviderResult<OrderedJson>>> with_deadline(Task<ProviderResult<OrderedJson>> op,
                                                               std::chrono::milliseconds limit) {
  auto timer = [](std::chrono::milliseconds d) -> Task<void> { co_await sleep_for(d); };
  auto timing = timer(limit);
  auto which = co_await first_of(std::move(op), std::move(timing));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return std::nullopt;
}

}  // namespace

// The coroutine holds io and cli by reference across its suspensions, so the caller must keep both
// alive until the task ends. The limit applies to each attempt, so a call that needs the second
// one can take about twice as long.
Task<Result<GeneratedReply>> model_generate(ProviderIo& io, std::chrono::milliseconds limit, ResolvedEngine engine,
                                            std::string system, std::string user, std::string purpose,
                                            std::uint32_t max_tokens, const CliEngineRunner& cli) {
  const bool ack = purpose == "acknowledgment";
  if (is_cli_engine(engine.provider)) {
    // This is a floor, not a replacement: a limit of 5 seconds becomes 30, and one of 60 stays 60.
    if (ack) limit = std::max(limit, std::chrono::milliseconds(30'000));
    Result<std::string> answer;
    if (cli) {
      answer = co_await cli(limit, engine, std::move(system), std::move(user), ack);
    } else {
      coding::CliRequestEngine program{engine.label, engine.provider, engine.model};
      answer = co_await coding::run_cli_engine(limit, std::move(program), std::move(system), std::move(user), ack,
                                               file_work_of(io.runtime));
    }
    if (!answer) co_return std::move(answer).error();
    // The program's answer is bare text, so the counts are 0 and the reply is never marked as
    // truncated.
    co_return GeneratedReply{std::move(*answer), 0, 0, false};
  }
  if (ack && is_account_provider_key(engine.key_name)) {
    engine = with_minimal_effort(engine);
    limit = std::max(limit, std::chrono::milliseconds(20'000));
  }
  auto key = provider_api_key(engine, *io.credentials);
  if (!key) co_return std::move(key).error();
  std::optional<std::string> session;
  // Made once before the loop, so both attempts go out under the same session.
  if (is_zen_gateway_url(engine.base_url)) session = make_gateway_session_id();

  const bool openai = engine.openai_compatible();
  const Dialect& dialect = dialect_of(engine);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built afresh on each pass because the send consumes it and the second pass has a new
    // max_tokens. For the same reason system and user are not moved from here.
    OrderedJson body = dialect.question_body(engine, max_tokens, system, user);
    auto started = std::chrono::steady_clock::now();
    auto sent = co_await with_deadline(send_with_retry(io, limit, engine, *key, std::move(body), session), limit);
    // The client's own limit equals the deadline; whichever fires first, a failure at the
    // deadline is the deadline.
    bool past_deadline = std::chrono::steady_clock::now() - started >= limit;
    // A reply that succeeds and wins the race is kept even when the clock is past the limit; only
    // failures are reworded as a timeout.
    if (!sent || (!sent->ok() && past_deadline)) co_return fail(fmt::format("The {} request timed out. Try again.", purpose));
    if (!sent->ok()) co_return std::move(*sent).error();
    const OrderedJson& reply = sent->value();
    std::string text = dialect.reply_text(reply);
    bool truncated = dialect.truncated(reply);
    // Any visible text is accepted, even when cut off; the truncated flag passes that on to the
    // caller.
    if (!trim(text).empty()) {
      OrderedJson usage = reply.is_object() && reply.contains("usage") ? reply["usage"] : OrderedJson();
      GeneratedReply out;
      out.reply_text = std::move(text);
      out.input_token_count = count_of(usage, openai ? "prompt_tokens" : "input_tokens");
      out.output_token_count = count_of(usage, openai ? "completion_tokens" : "output_tokens");
      out.truncated = truncated;
      co_return out;
    }
    // A reply cut off with no text has spent its whole budget before answering. A budget of 4096
    // is raised to 16384 for one more try; one already at 16384 or above is not retried, since
    // this step would not enlarge it.
    if (attempt == 0 && max_tokens <= 16383 && truncated) {
      max_tokens = 16384;
      continue;
    }
    if (truncated) co_return fail(budget_spent_thinking_error(true));
    co_return fail(fmt::format("The selected model returned an empty {}. Try another model.", purpose));
  }
  co_return fail(budget_spent_thinking_error(true));
}

}  // namespace qv::providers
