// The parts of a CLI turn's prompt, read from the turn's thread.

#include <algorithm>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/turn_context.h"
#include "app/chat/turn_loop.h"
#include "app/cli_chat/cli_turn.h"
#include "app/core/utf8.h"

namespace qv::cli_chat {

namespace {

constexpr std::size_t kExcerptMessages = 12;
constexpr std::size_t kExcerptChars = 600;

bool has_text(const chat::StoredMessage& message) {
  return !trim(chat::content_text(message.value("content", OrderedJson()))).empty();
}

// The latest user message with text, then up to 12 user and assistant texts before it;
// empty when no user message has text.
std::string excerpt_of(const std::vector<chat::StoredMessage>& messages) {
  // Without a person's message with text there is nothing to lead up to.
  std::size_t latest = 0;
  for (std::size_t i = messages.size(); i > 0; --i) {
    const auto& m = messages[i - 1];
    if (m.is_object() && m.value("role", OrderedJson()) == "user" && has_text(m)) {
      latest = i - 1;
      break;
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = latest; i > 0 && lines.size() < kExcerptMessages; --i) {
    const auto& m = messages[i - 1];
    if (!m.is_object() || chat::meta_flag(m, "quonvelli_goal_internal") || !has_text(m)) continue;
    const OrderedJson role = m.value("role", OrderedJson());
    const char* label = role == "user" ? "Person" : role == "assistant" ? "You" : nullptr;
    if (label == nullptr) continue;
    lines.push_back(fmt::format("{}: {}", label, cut_chars(chat::content_text(m["content"]), kExcerptChars)));
  }
  std::reverse(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// A live-assist turn's speech, and the line naming its capture, join the message: the
// program reads only text on its standard input, so the picture itself stays behind.
std::string with_live_evidence(std::string message, const chat::LiveAssistEvidence& live) {
  std::vector<std::string> blocks;
  if (!message.empty()) blocks.push_back(std::move(message));
  blocks.push_back(chat::live_evidence_text(live));
  if (live.capture) blocks.push_back(chat::live_capture_line(*live.capture));
  return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

}  // namespace

coding::CliPromptParts cli_prompt_parts(const chat::TurnRequest& request) {
  coding::CliPromptParts parts;
  parts.system_text = request.system_text;
  if (request.chat != nullptr) {
    chat::Chat& chat = *request.chat;
    {
      qv::MutexLock lock(chat.summaries_mutex);
      if (auto it = chat.summaries.find(request.thread_key); it != chat.summaries.end()) parts.summary = it->second.text;
    }
    (void)chat::read_thread_messages(chat, request.thread_key, [&parts](const std::vector<chat::StoredMessage>& messages) {
      parts.excerpt = excerpt_of(messages);
      parts.message = chat::latest_user_text_of(messages);
    });
  }
  if (request.live_evidence) parts.message = with_live_evidence(std::move(parts.message), *request.live_evidence);
  return parts;
}

}  // namespace qv::cli_chat
