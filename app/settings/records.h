#pragma once
// The nested records of the settings and their closed value sets. Plain data: every field
// starts at the value it takes when its key is missing from settings.json.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::settings {

enum class RuleEffect { allow, ask };
enum class ActionClass { read, local_write, terminal, network_write, computer, subagent, money, security, unknown };
enum class TargetKind { none, path, command, host, connection };
enum class ApprovalPolicy { ask, auto_review, always };
enum class GlassAppearance { clear, balanced, tinted };
enum class Dialect { anthropic, openai };

// The JSON name of a value ("local-write", "auto-review", "openAI", ...).
std::string_view name_of(RuleEffect v);
std::string_view name_of(ActionClass v);
std::string_view name_of(TargetKind v);
std::string_view name_of(ApprovalPolicy v);
std::string_view name_of(GlassAppearance v);
std::string_view name_of(Dialect v);

struct Shortcuts {
  std::string toggle_island = "Ctrl+Shift+N";
  std::string open_studio = "Ctrl+Alt+Shift+S";
  std::string talk = "Ctrl+Alt+Shift+Space";
  bool operator==(const Shortcuts&) const;
};

struct ReviewRule {
  std::string id;  // required
  RuleEffect effect = RuleEffect::ask;  // required
  std::optional<ActionClass> action_class;  // key `class`
  std::optional<std::string> tool;
  std::optional<std::string> target;
  TargetKind target_kind = TargetKind::none;
  std::optional<std::string> companion;
  std::string note;
  std::uint64_t created_at_ms = 0;
  bool operator==(const ReviewRule&) const;
};

struct MoaSlot {
  std::string provider;
  std::string model;
  std::string effort;
  bool enabled = true;
  bool operator==(const MoaSlot&) const;
};

struct MoaPreset {
  bool enabled = true;
  MoaSlot aggregator;
  std::vector<MoaSlot> reference_models;
  std::string fanout = "userTurn";
  std::uint32_t every_n = 3;
  std::optional<std::uint64_t> reference_timeout_secs;
  std::optional<double> reference_temperature;
  std::optional<double> aggregator_temperature;
  bool operator==(const MoaPreset&) const;
};

struct MoaSettings {
  std::string default_preset = "default";
  std::string privacy_filter;
  std::map<std::string, MoaPreset> presets;  // ordered by the bytes of the name
  bool operator==(const MoaSettings&) const;
};

struct DecisionSelection {
  std::string provider;
  std::string model;
  bool operator==(const DecisionSelection&) const;
};

struct DecisionSettings {
  bool enabled = false;
  std::vector<DecisionSelection> active;
  std::map<std::string, std::string> routes;  // purpose -> "provider::model"
  bool operator==(const DecisionSettings&) const;
};

// The check-in preferences (key `checkins`).
struct Policy {
  bool enabled = false;
  std::string companion_id;
  std::uint32_t max_per_day = 2;
  std::uint32_t min_gap_minutes = 180;
  std::uint32_t quiet_start = 1320;
  std::uint32_t quiet_end = 480;
  std::vector<std::string> muted;
  bool operator==(const Policy&) const;
};

}  // namespace qv::settings
