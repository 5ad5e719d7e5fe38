// The repairs that every load applies, and that writers and the settings page reuse.

#include <algorithm>
#include <cmath>
#include <set>

#include "app/core/utf8.h"
#include "app/settings/council.h"
#include "app/settings/settings.h"

namespace qv::settings {

namespace {

// Code points of valid UTF-8 text (the reader only ever produces valid UTF-8).
template <class F>
void for_each_code_point(std::string_view s, F f) {
  // The lead byte gives the sequence length and its first payload bits, and each following byte
  // adds six more: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. The inner loop also stops
  // at the end of the text, so a sequence cut short is never read past its end.
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += len;
  }
}

// Tests code points, not bytes, because 0x80 to 0x9F also occur as continuation bytes inside
// ordinary letters.
bool has_control_character(std::string_view s) {
  bool found = false;
  for_each_code_point(s, [&](char32_t cp) {
    if (cp < 32 || (cp >= 127 && cp <= 159)) found = true;
  });
  return found;
}

// Trims before cutting, so outer blanks use up none of the limit. Blank text becomes `nullopt`,
// which lets `same_rule` treat a blank field and a missing one as equal.
std::optional<std::string> cut_optional(const std::optional<std::string>& text, std::size_t max_chars) {
  if (!text) return std::nullopt;
  std::string out = cut_chars(trim(*text), max_chars);
  if (out.empty()) return std::nullopt;
  return out;
}

// `id`, `note` and `created_at_ms` are left out, so rules that differ only in those count as
// duplicates.
bool same_rule(const ReviewRule& a, const ReviewRule& b) {
  return a.effect == b.effect && a.action_class == b.action_class && a.tool == b.tool && a.target == b.target &&
         a.target_kind == b.target_kind && a.companion == b.companion;
}

std::string folded(std::string_view text) { return to_lower(trim(text)); }

}  // namespace

// " Yes " gives "full"; any unlisted word, "off" included, gives the empty string. Each result
// maps to itself, so repeating the repair on every load changes nothing.
std::string normalize_privacy_filter(std::string_view text) {
  std::string t = folded(text);
  if (t == "1" || t == "on" || t == "yes" || t == "full" || t == "true") return "full";
  if (t == "display") return "display";
  return "";
}

// Case, hyphens and underscores are ignored: "Per-Iteration" and "per_iteration" both fold to
// "periteration". Unlisted text falls back to "userTurn", the default of `MoaPreset::fanout`.
std::string parse_moa_cadence(std::string_view text) {
  std::string t = folded(text);
  std::erase_if(t, [](char c) { return c == '-' || c == '_'; });
  if (t == "periteration") return "perIteration";
  if (t == "everyn" || t == "everynn") return "everyN";
  return "userTurn";
}

MoaSlot trim_council_member(MoaSlot member) {
  member.provider = trim(member.provider);
  member.model = trim(member.model);
  member.effort = trim(member.effort);
  return member;
}

// Builds a new map because trimming can change a preset's key.
MoaSettings normalize_moa_presets(MoaSettings moa) {
  std::map<std::string, MoaPreset> old = std::move(moa.presets);
  std::map<std::string, MoaPreset> fresh;
  for (auto& [raw_name, preset] : old) {  // ascending by name
    std::string name = trim(raw_name);
    if (name.empty() || has_control_character(name) || utf8_length(name) > 48) continue;
    preset.aggregator = trim_council_member(std::move(preset.aggregator));
    std::vector<MoaSlot> kept;
    for (auto& member : preset.reference_models) {
      MoaSlot slot = trim_council_member(std::move(member));
      // Filtered before the count below, so dropped members use up none of the six places. The
      // aggregator is trimmed but does not pass through this filter.
      if (slot.provider.empty() || slot.model.empty() || slot.provider == "moa") continue;
      if (kept.size() < 6) kept.push_back(std::move(slot));
    }
    preset.reference_models = std::move(kept);
    preset.fanout = parse_moa_cadence(preset.fanout);
    // 0 becomes 2 and 25 becomes 10.
    preset.every_n = std::clamp<std::uint32_t>(preset.every_n, 2, 10);
    if (preset.reference_timeout_secs)
      preset.reference_timeout_secs = std::clamp<std::uint64_t>(*preset.reference_timeout_secs, 15, 300);
    // An out-of-range temperature is unset, not clamped: 2.0 stays, 2.5 and NaN are cleared.
    for (auto* temperature : {&preset.aggregator_temperature, &preset.reference_temperature})
      if (*temperature && !(std::isfinite(**temperature) && **temperature >= 0.0 && **temperature <= 2.0))
        temperature->reset();
    // Names that become equal after trimming collide here and the later in byte order wins: " a"
    // comes before "a", so the preset of "a" stays.
    fresh.insert_or_assign(std::move(name), std::move(preset));
  }
  moa.presets = std::move(fresh);
  std::string wanted = trim(moa.default_preset);
  // Checked against the repaired map, so the default names an existing preset unless there are
  // none.
  if (moa.presets.count(wanted))
    moa.default_preset = std::move(wanted);
  else
    moa.default_preset = moa.presets.empty() ? std::string("default") : moa.presets.begin()->first;
  moa.privacy_filter = normalize_privacy_filter(moa.privacy_filter);
  return moa;
}

// An empty catalog removes every selection and every route.
void normalize_decision_routes(DecisionSettings& decisions, std::span<const DecisionModelRef> catalog) {
  std::vector<DecisionSelection> kept;
  std::set<std::string> routes;
  for (auto& entry : decisions.active) {
    bool known = std::any_of(catalog.begin(), catalog.end(), [&](const DecisionModelRef& m) {
      return m.provider == entry.provider && m.model == entry.model;
    });
    if (!known) continue;
    // Must come before the move below, which may empty `entry`.
    routes.insert(entry.provider + "::" + entry.model);
    kept.push_back(std::move(entry));
  }
  decisions.active = std::move(kept);
  std::erase_if(decisions.routes, [&](const auto& route) { return routes.count(route.second) == 0; });
}

std::vector<ReviewRule> normalize_review_rules(const std::vector<ReviewRule>& rules) {
  std::vector<ReviewRule> out;
  // The limit counts input rules, including those dropped below.
  const std::size_t considered = std::min<std::size_t>(rules.size(), 200);
  for (std::size_t n = 0; n < considered; ++n) {
    ReviewRule rule = rules[n];
    rule.id = cut_chars(trim(rule.id), 80);
    if (rule.id.empty()) continue;
    // For these two classes only `ask` rules survive.
    if (rule.effect == RuleEffect::allow &&
        (rule.action_class == ActionClass::money || rule.action_class == ActionClass::security))
      continue;
    rule.note = cut_chars(trim(rule.note), 200);
    rule.tool = cut_optional(rule.tool, 80);
    rule.companion = cut_optional(rule.companion, 80);
    rule.target = cut_optional(rule.target, 400);
    if (rule.target_kind == TargetKind::none) rule.target.reset();
    // Compares cleaned fields, and the first of several equal rules stays.
    if (std::any_of(out.begin(), out.end(), [&](const ReviewRule& kept) { return same_rule(kept, rule); })) continue;
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace qv::settings
