#pragma once
// Internal to the settings area: the value-set names and the field lists of every record.

#include <array>
#include <span>
#include <string_view>

#include "app/settings/fields.h"
#include "app/settings/records.h"
#include "app/settings/settings.h"

namespace qv::settings::detail {

template <>
struct EnumNames<RuleEffect> {
  static constexpr std::array<std::string_view, 2> names{"allow", "ask"};
};
template <>
struct EnumNames<ActionClass> {
  static constexpr std::array<std::string_view, 9> names{
      "read", "local-write", "terminal", "network-write", "computer", "subagent", "money", "security", "unknown"};
};
template <>
struct EnumNames<TargetKind> {
  static constexpr std::array<std::string_view, 5> names{"none", "path", "command", "host", "connection"};
};
template <>
struct EnumNames<ApprovalPolicy> {
  static constexpr std::array<std::string_view, 3> names{"ask", "auto-review", "always"};
};
template <>
struct EnumNames<GlassAppearance> {
  static constexpr std::array<std::string_view, 3> names{"clear", "balanced", "tinted"};
};
template <>
struct EnumNames<Dialect> {
  static constexpr std::array<std::string_view, 2> names{"anthropic", "openAI"};
};

#define QV_SETTINGS_RECORD(Rec)                   \
  template <>                                     \
  struct RecordFields<Rec> {                      \
    static std::span<const FieldDesc<Rec>> list(); \
  }

QV_SETTINGS_RECORD(Shortcuts);
QV_SETTINGS_RECORD(ReviewRule);
QV_SETTINGS_RECORD(MoaSlot);
QV_SETTINGS_RECORD(MoaPreset);
QV_SETTINGS_RECORD(MoaSettings);
QV_SETTINGS_RECORD(DecisionSelection);
QV_SETTINGS_RECORD(DecisionSettings);
QV_SETTINGS_RECORD(Policy);
QV_SETTINGS_RECORD(Settings);

#undef QV_SETTINGS_RECORD

// `reviewRules` is read leniently: anything that is not a list gives no rules, and each
// element that is no valid rule is dropped alone. Repeated keys inside a rule: the later wins.
struct LenientReviewRules {
  static Result<void> read(const JValue& v, std::vector<ReviewRule>& out);
  static JValue write(const std::vector<ReviewRule>& v) { return Codec<std::vector<ReviewRule>>::write(v); }
};

}  // namespace qv::settings::detail
