#pragma once
// The Anthropic messages dialect ("/v1/messages"): system blocks apart from the messages,
// content as typed parts, tool results inside a user message, the provider's own web search.

#include "app/providers/dialect.h"

namespace qv::providers {

class AnthropicDialect final : public Dialect {
 public:
  std::uint8_t id() const override { return kDialectAnthropic; }
  std::string_view name() const override { return "anthropic"; }

  QV_DIALECT_MEMBERS
  bool quick_stream_text(std::string_view data, std::string& text) const override;
};

}  // namespace qv::providers
