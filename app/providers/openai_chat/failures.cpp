// How a chat-completions provider fails: the status and the words of its error message.

#include "app/providers/internal.h"
#include "app/providers/openai_chat/openai_chat.h"

namespace qv::providers {

ProviderFailure OpenAiChatDialect::status_failure(const ResolvedEngine& engine, int status, std::string_view body,
                                                  const std::optional<std::string>& retry_after) const {
  return classify_status_failure(engine.label, engine.base_url, status, body, retry_after);
}

ProviderFailure OpenAiChatDialect::reply_failure(const ResolvedEngine& engine, std::string_view text) const {
  return classify_reply_failure(engine.label, engine.base_url, text);
}

}  // namespace qv::providers
