// The table of wire dialects.

#include "app/providers/dialect.h"

#include "app/providers/anthropic/anthropic.h"
#include "app/providers/openai_chat/openai_chat.h"

namespace qv::providers {

namespace {
const OpenAiChatDialect kOpenAiChat;
const AnthropicDialect kAnthropic;
}  // namespace

const Dialect& dialect_of(std::uint8_t dialect) {
  if (dialect == kDialectOpenAi) return kOpenAiChat;
  return kAnthropic;
}

}  // namespace qv::providers
