#include "hook/src/main/answers.h"

#include "app/coding/hook_questions.h"
#include "hook/src/main/text.h"

namespace qv::hook {
namespace {

// Decodes valid UTF-8 (JSON strings always are) one code point at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return i += 1, b0;
  if ((b0 & 0xE0) == 0xC0) return i += 2, char32_t((b0 & 0x1F) << 6 | (b(i - 1) & 0x3F));
  if ((b0 & 0xF0) == 0xE0) return i += 3, char32_t((b0 & 0x0F) << 12 | (b(i - 2) & 0x3F) << 6 | (b(i - 1) & 0x3F));
  return i += 4, char32_t((b0 & 0x07) << 18 | (b(i - 3) & 0x3F) << 12 | (b(i - 2) & 0x3F) << 6 | (b(i - 1) & 0x3F));
}

}  // namespace

std::string clean_reason(std::string_view reason) {
  const std::string text = lossy_utf8(reason);
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control || coding::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text, at, i - at);
  }
  return std::string(cut_at_boundary(out, kReasonBytes));
}

std::optional<std::string> write_permission_decision(std::string_view reply, const std::optional<Json>& suggestions) {
  const std::string trimmed(coding::trim_white_space(reply));
  if (trimmed.empty()) return std::nullopt;
  std::string decision;
  std::string reason;
  if (trimmed.front() == '{') {
    auto parsed = parse_json(trimmed);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto word = parsed->find("quonvelliDecision");
    if (word == parsed->end() || !word->is_string()) return std::nullopt;
    decision = word->get<std::string>();
    if (auto r = parsed->find("reason"); r != parsed->end() && r->is_string())
      reason = clean_reason(r->get_ref<const std::string&>());
  } else {
    decision = trimmed;
  }
  Json object = Json::object();
  if (decision == "allow") {
    object["behavior"] = "allow";
  } else if (decision == "always") {
    object["behavior"] = "allow";
    if (suggestions && suggestions->is_array() && !suggestions->empty()) object["updatedPermissions"] = *suggestions;
  } else if (decision == "deny") {
    object["behavior"] = "deny";
    object["message"] = reason.empty() ? std::string("Denied from Quonvelli") : "Denied from Quonvelli: " + reason;
  } else {
    return std::nullopt;
  }
  return R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":)" + dump_json(object) + "}}";
}

std::optional<std::string> write_question_answers(std::string_view reply, const Json& questions,
                                                  std::string_view base_event_name) {
  auto parsed = parse_json(reply);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto answers = parsed->find("answers");
  if (answers == parsed->end() || !answers->is_object()) return std::nullopt;
  if (!coding::answers_fit_questions(questions, *answers)) return std::nullopt;
  Json updated = questions;
  updated["answers"] = *answers;
  Json output;
  if (base_event_name == "PreToolUse") {
    output["hookSpecificOutput"] = {
        {"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}, {"updatedInput", std::move(updated)}};
  } else {
    output["hookSpecificOutput"] = {
        {"hookEventName", "PermissionRequest"},
        {"decision", {{"behavior", "allow"}, {"updatedInput", std::move(updated)}}}};
  }
  return dump_json(output);
}

std::optional<std::string> write_prompt_context(std::string_view reply) {
  auto parsed = parse_json(reply);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto context = parsed->find("sharedMemoryContext");
  if (context == parsed->end() || !context->is_string()) return std::nullopt;
  const auto& text = context->get_ref<const std::string&>();
  if (text.empty() || text.size() > kPromptContextBytes) return std::nullopt;
  Json output;
  output["hookSpecificOutput"] = {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", text}};
  return dump_json(output);
}

}  // namespace qv::hook
