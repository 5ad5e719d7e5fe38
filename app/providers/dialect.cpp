// The table of wire dialects, and the tool lists kept in their request forms.

#include "app/providers/dialect.h"

#include <algorithm>

#include "app/core/json_alike.h"
#include "app/providers/anthropic/anthropic.h"
#include "app/providers/chat.h"
#include "app/providers/openai_chat/openai_chat.h"
#include "app/providers/state.h"

namespace qv::providers {

namespace {
const OpenAiChatDialect kOpenAiChat;
const AnthropicDialect kAnthropic;
}  // namespace

const Dialect& dialect_of(std::uint8_t dialect) {
  if (dialect == kDialectOpenAi) return kOpenAiChat;
  return kAnthropic;
}

namespace {

constexpr std::size_t kKeptToolForms = 8;

// The same definitions in the same order: each the very one kept, or one written alike.
bool alike_lists(const SharedJsonList& kept, const SharedJsonList& tools) {
  if (kept.size() != tools.size()) return false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const SharedJson& a = kept.shared()[i];
    const SharedJson& b = tools.shared()[i];
    if (!a.same(b) && !written_alike(*a, *b)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const RequestTools> RequestToolForms::form(const Dialect& dialect, const SharedJsonList& tools) {
  {
    qv::MutexLock lock(mu_);
    auto hit = std::find_if(kept_.begin(), kept_.end(),
                            [&](const Kept& k) { return k.dialect == &dialect && alike_lists(k.tools, tools); });
    if (hit != kept_.end()) {
      // The latest definitions are kept: the next turn that shares them needs no comparison.
      if (!hit->tools.same(tools)) hit->tools = tools;
      std::rotate(kept_.begin(), hit, hit + 1);
      return kept_.front().form;
    }
  }
  // Converted and written outside the lock; a list made twice at once is kept twice, harmlessly.
  auto made = std::make_shared<RequestTools>();
  made->json = dialect.tool_definitions(tools.to_json());
  made->text = dump_json(made->json);
  made->text_len = compact_json_size(made->json, true).value_or(0);
  std::shared_ptr<const RequestTools> form = std::move(made);
  qv::MutexLock lock(mu_);
  kept_.insert(kept_.begin(), Kept{&dialect, tools, form});
  if (kept_.size() > kKeptToolForms) kept_.pop_back();
  return form;
}

}  // namespace qv::providers
