#pragma once
// The OpenAI-compatible chat completions dialect ("/chat/completions"): OpenAI itself,
// OpenRouter, and every gateway that speaks the same wire.

#include "app/providers/dialect.h"

namespace qv::providers {

class OpenAiChatDialect final : public Dialect {
 public:
  std::uint8_t id() const override { return kDialectOpenAi; }
  std::string_view name() const override { return "openai-chat"; }

  QV_DIALECT_MEMBERS
  bool quick_stream_text(std::string_view data, std::string& text) const override;
};

}  // namespace qv::providers
