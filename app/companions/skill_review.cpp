/*
 * Guards a companion's review against a second one and boils a conversation down to role and text.
 * A caller that gets true from try_begin owes an end for the same id, or later tries stay refused.
 * message_role_text_pairs drops excluded messages first, then reads the text of the rest.
 */
#include "app/companions/skill_review.h"

namespace qv::companions {

namespace {

bool excluded(const OrderedJson& m) {
  auto flag = m.find("quonvelli_private");
  if (flag != m.end() && flag->is_boolean() && flag->get<bool>()) return true;
  // The key alone excludes the message, whatever its value, while the private flag must be boolean
  // true.
  return m.contains("quonvelli_compaction");
}

std::string text_of(const OrderedJson& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  // Text parts are joined by newlines; parts without a string under "text", such as images, are
  // passed over.
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!out.empty()) out += '\n';
    out += text->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace

bool SkillReviewsRunning::try_begin(std::string_view companion_id) {
  qv::MutexLock lock(mu_);
  return ids_.emplace(companion_id).second;
}

void SkillReviewsRunning::end(std::string_view companion_id) {
  qv::MutexLock lock(mu_);
  if (auto it = ids_.find(companion_id); it != ids_.end()) ids_.erase(it);
}

std::vector<DigestPair> message_role_text_pairs(const std::vector<OrderedJson>& messages) {
  std::vector<DigestPair> pairs;
  pairs.reserve(messages.size());
  for (const auto& m : messages) {
    if (!m.is_object() || excluded(m)) continue;
    DigestPair p;
    // A missing role or content leaves that field empty, and the pair still counts.
    if (auto role = m.find("role"); role != m.end() && role->is_string()) p.role = role->get<std::string>();
    if (auto content = m.find("content"); content != m.end()) p.text = text_of(*content);
    pairs.push_back(std::move(p));
  }
  return pairs;
}

}  // namespace qv::companions
