// How a messages provider fails: as chat completions do, and it may also refuse the web
// search it hosts.

#include "app/providers/anthropic/anthropic.h"
#include "app/providers/internal.h"

namespace qv::providers {

namespace {

// A refusal that names the hosted tool, unless the provider was only busy or out of quota.
void mark_search_refusal(ProviderFailure& failure, std::string_view message) {
  if (failure.kind == FailureKind::kBusy || failure.kind == FailureKind::kQuota) return;
  if (message.find("web_search") != std::string_view::npos) failure.kind = FailureKind::kSearchRefused;
}

}  // namespace

ProviderFailure AnthropicDialect::status_failure(const ResolvedEngine& engine, int status, std::string_view body,
                                                 const std::optional<std::string>& retry_after) const {
  auto failure = classify_status_failure(engine.label, engine.base_url, status, body, retry_after);
  mark_search_refusal(failure, status_failure_message(body));
  return failure;
}

ProviderFailure AnthropicDialect::reply_failure(const ResolvedEngine& engine, std::string_view text) const {
  auto failure = classify_reply_failure(engine.label, engine.base_url, text);
  mark_search_refusal(failure, text);
  return failure;
}

}  // namespace qv::providers
