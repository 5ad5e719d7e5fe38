#include "app/rooms/routing.h"

#include <algorithm>
#include <array>

#include "app/core/utf8.h"

namespace qv::rooms {

namespace {

constexpr std::array<std::string_view, 10> kCitationPrefixes = {
    "as ", "like ", "per ", "according to ", "thanks to ", "como ", "segundo ", "conforme ", "según ", "graças a "};
constexpr std::array<std::string_view, 39> kAskingPhrases = {
    "can you",      "could you",     "would you",  "will you", "please",        "your turn",     "over to you",
    "take a look",  "can we get",    "check",      "review",   "handle",        "take over",     "confirm",
    "weigh in",     "what do you think", "pode ",  "podes",    "poderia",       "consegue",      "por favor",
    "sua vez",      "com você",      "contigo",    "verifica", "verifique",     "revisa",        "revise",
    "dá uma olhada", "da uma olhada", "fica com",  "assume",   "confirma",      "o que acha",    "puedes",
    "podrías",      "podrias",       "tu turno",   "échale"};
constexpr std::array<std::string_view, 18> kThanksWords = {
    "thanks", "thank you", "thx",    "kudos",  "credit", "congrats", "congratulations", "said",    "mentioned",
    "obrigad", "valeu",    "parabéns", "parabens", "disse", "falou",  "gracias",         "felicidades", "dijo"};

bool ascii_word(unsigned char c) { return c >= 0x80 || std::isalnum(c) != 0 || c == '_'; }

bool contains_any(std::string_view text, auto const& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool is_delimiter(char c) { return c == '\n' || c == '!' || c == '.' || c == '?'; }

// A letter, digit or underscore starts at `at` (any byte beyond ASCII counts as a letter).
bool word_follows(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  return ascii_word(static_cast<unsigned char>(text[at]));
}

bool is_member(const Room& room, std::string_view id) {
  return std::any_of(room.members.begin(), room.members.end(), [&](const RoomMember& m) { return m.companion_id == id; });
}

}  // namespace

bool text_mentions_member(std::string_view lowered, const RoomMember& member) {
  const std::string name = to_lower(member.name);
  if (name.empty()) return false;
  if (lowered.find("@\"" + name + "\"") != std::string_view::npos) return true;
  const std::string needle = "@" + name;
  for (std::size_t at = lowered.find(needle); at != std::string_view::npos; at = lowered.find(needle, at + 1)) {
    const bool before_ok = at == 0 || !ascii_word(static_cast<unsigned char>(lowered[at - 1]));
    const std::size_t end = at + needle.size();
    const bool after_ok = end >= lowered.size() || !ascii_word(static_cast<unsigned char>(lowered[end]));
    if (before_ok && after_ok) return true;
  }
  return false;
}

std::vector<std::string> mentioned_member_ids(const std::vector<RoomMember>& members, std::string_view text) {
  const std::string lowered = to_lower(text);
  std::vector<std::string> out;
  for (const auto& m : members)
    if (text_mentions_member(lowered, m)) out.push_back(m.companion_id);
  return out;
}

namespace {

std::vector<std::string> candidates(const Room& room, std::string_view prompt,
                                    const std::optional<std::vector<std::string>>& mention_ids) {
  if (mention_ids && !mention_ids->empty()) return *mention_ids;
  return mentioned_member_ids(room.members, prompt);
}

std::optional<std::string> target_author(const std::optional<RoomMessage>& target) {
  if (!target || target->author_kind != "companion" || !target->author_id) return std::nullopt;
  return target->author_id;
}

}  // namespace

bool first_speaker_needs_router(const Room& room, std::string_view prompt,
                                const std::optional<std::vector<std::string>>& mention_ids,
                                const std::optional<RoomMessage>& reply_target) {
  return candidates(room, prompt, mention_ids).empty() && !target_author(reply_target) && room.members.size() >= 2;
}

std::optional<std::string> choose_first_speaker(const Room& room, std::string_view prompt,
                                                const std::optional<std::vector<std::string>>& mention_ids,
                                                const std::optional<RoomMessage>& reply_target,
                                                const std::optional<std::string>& routed) {
  if (room.members.empty()) return std::nullopt;
  if (!first_speaker_needs_router(room, prompt, mention_ids, reply_target)) {
    for (const auto& id : candidates(room, prompt, mention_ids))
      if (is_member(room, id)) return id;
    if (auto author = target_author(reply_target); author && is_member(room, *author)) return author;
    return room.members.front().companion_id;
  }
  if (routed && is_member(room, *routed)) return routed;
  return room.members.front().companion_id;
}

MentionVerdict read_mention(std::string_view reply, std::string_view name) {
  const std::string text = to_lower(reply);
  const std::string lowered_name = to_lower(name);
  if (lowered_name.empty()) return MentionVerdict::not_asked;
  bool plain = false;
  const std::array<std::string, 2> patterns = {"@\"" + lowered_name + "\"", "@" + lowered_name};
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::string& pattern = patterns[p];
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
      if (p == 1 && word_follows(text, at + pattern.size())) continue;
      const std::string_view before(text.data(), at);
      if (std::any_of(kCitationPrefixes.begin(), kCitationPrefixes.end(),
                      [&](std::string_view c) { return before.ends_with(c); }))
        continue;
      std::size_t start = at;
      while (start > 0 && !is_delimiter(text[start - 1])) --start;
      std::size_t end = at;
      while (end < text.size() && !is_delimiter(text[end])) ++end;
      if (end < text.size()) ++end;
      const std::string sentence = trim(std::string_view(text).substr(start, end - start));
      if (sentence.ends_with("?")) return MentionVerdict::asks;
      if (contains_any(sentence, kAskingPhrases)) return MentionVerdict::asks;
      if (contains_any(sentence, kThanksWords)) continue;
      plain = true;
      if (sentence.starts_with(pattern)) return MentionVerdict::asks;
    }
  }
  return plain ? MentionVerdict::unclear : MentionVerdict::not_asked;
}

std::vector<std::string> handoff_queue(const Room& room, const RoomMessage& reply) {
  const std::string author = reply.author_id.value_or("");
  std::vector<std::string> asks;
  std::vector<std::string> unclear;
  const std::string lowered = to_lower(reply.text);
  for (const auto& m : room.members) {
    if (m.companion_id == author || !text_mentions_member(lowered, m)) continue;
    switch (read_mention(reply.text, m.name)) {
      case MentionVerdict::asks:
        asks.push_back(m.companion_id);
        break;
      case MentionVerdict::unclear:
        unclear.push_back(m.companion_id);
        break;
      case MentionVerdict::not_asked:
        break;
    }
  }
  asks.insert(asks.end(), unclear.begin(), unclear.end());
  if (!asks.empty()) return asks;
  std::vector<std::string> everyone;
  for (const auto& m : room.members)
    if (m.companion_id != author) everyone.push_back(m.companion_id);
  return everyone;
}

}  // namespace qv::rooms
