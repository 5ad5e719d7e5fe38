#pragma once
// The OpenAI-compatible chat completions dialect ("/chat/completions"): OpenAI itself,
// OpenRouter, and every gateway that speaks the same wire.

#include "app/providers/dialect.h"

namespace qv::providers {

class OpenAiChatDialect final : public Dialect {
 public:
  std::uint8_t id() const override { return kDialectOpenAi; }
  std::string_view name() const override { return "openai-chat"; }

  ProviderFailure status_failure(const ResolvedEngine& engine, int status, std::string_view body,
                                 const std::optional<std::string>& retry_after) const override;
  ProviderFailure reply_failure(const ResolvedEngine& engine, std::string_view text) const override;
};

}  // namespace qv::providers
