// The field lists of the nested records and of the settings record.

#include "app/settings/record_fields.h"

namespace qv::settings {

using detail::field;
using detail::kRequired;

// The enum value is the index into `names`, so the array must follow the order in which the
// enumerators are declared: `ActionClass::local_write` is 1 and gives "local-write". Reordering
// only one of the two would silently change the names. There is no range check, so `v` must be a
// declared enumerator. The other overloads work the same way.
std::string_view name_of(RuleEffect v) { return detail::EnumNames<RuleEffect>::names[static_cast<std::size_t>(v)]; }
std::string_view name_of(ActionClass v) { return detail::EnumNames<ActionClass>::names[static_cast<std::size_t>(v)]; }
std::string_view name_of(TargetKind v) { return detail::EnumNames<TargetKind>::names[static_cast<std::size_t>(v)]; }
std::string_view name_of(ApprovalPolicy v) {
  return detail::EnumNames<ApprovalPolicy>::names[static_cast<std::size_t>(v)];
}
std::string_view name_of(GlassAppearance v) {
  return detail::EnumNames<GlassAppearance>::names[static_cast<std::size_t>(v)];
}
std::string_view name_of(Dialect v) { return detail::EnumNames<Dialect>::names[static_cast<std::size_t>(v)]; }

namespace detail {

// The table is a function-local static, built on the first call, so the returned span stays valid
// afterwards. The same holds for the other lists below.
std::span<const FieldDesc<Shortcuts>> RecordFields<Shortcuts>::list() {
  static const FieldDesc<Shortcuts> fields[] = {
      field<&Shortcuts::toggle_island>("toggleIsland"),
      field<&Shortcuts::open_studio>("openStudio"),
      field<&Shortcuts::talk>("talk"),
  };
  return fields;
}

// The member is called `action_class` because its key, `class`, is a reserved word in C++.
// Lengths, blank text and duplicates are not handled by this list but by `normalize_review_rules`.
std::span<const FieldDesc<ReviewRule>> RecordFields<ReviewRule>::list() {
  static const FieldDesc<ReviewRule> fields[] = {
      field<&ReviewRule::id>("id", kRequired),
      field<&ReviewRule::effect>("effect", kRequired),
      field<&ReviewRule::action_class>("class"),
      field<&ReviewRule::tool>("tool"),
      field<&ReviewRule::target>("target"),
      field<&ReviewRule::target_kind>("targetKind"),
      field<&ReviewRule::companion>("companion"),
      field<&ReviewRule::note>("note"),
      field<&ReviewRule::created_at_ms>("createdAtMs"),
  };
  return fields;
}

// Serves both the aggregator and the reference models of a preset. Blank or missing names are
// possible after reading; `normalize_moa_presets` then drops such reference models.
std::span<const FieldDesc<MoaSlot>> RecordFields<MoaSlot>::list() {
  static const FieldDesc<MoaSlot> fields[] = {
      field<&MoaSlot::provider>("provider"),
      field<&MoaSlot::model>("model"),
      field<&MoaSlot::effort>("effort"),
      field<&MoaSlot::enabled>("enabled"),
  };
  return fields;
}

// No range is stated here: `everyN` may read as 50 and becomes 10 only in `normalize_moa_presets`.
// The timeout and the two temperatures are optional members without a default value, so unset
// stays distinct from any number.
std::span<const FieldDesc<MoaPreset>> RecordFields<MoaPreset>::list() {
  static const FieldDesc<MoaPreset> fields[] = {
      field<&MoaPreset::enabled>("enabled"),
      field<&MoaPreset::aggregator>("aggregator"),
      field<&MoaPreset::reference_models>("referenceModels"),
      field<&MoaPreset::fanout>("fanout"),
      field<&MoaPreset::every_n>("everyN"),
      field<&MoaPreset::reference_timeout_secs>("referenceTimeoutSecs"),
      field<&MoaPreset::reference_temperature>("referenceTemperature"),
      field<&MoaPreset::aggregator_temperature>("aggregatorTemperature"),
  };
  return fields;
}

// The keys inside `presets` are preset names, not fields, so no list covers them;
// `normalize_moa_presets` checks them.
std::span<const FieldDesc<MoaSettings>> RecordFields<MoaSettings>::list() {
  static const FieldDesc<MoaSettings> fields[] = {
      field<&MoaSettings::default_preset>("defaultPreset"),
      field<&MoaSettings::privacy_filter>("privacyFilter"),
      field<&MoaSettings::presets>("presets"),
  };
  return fields;
}

// Neither key is required, so an entry may arrive with an empty provider or model. It lasts past
// `normalize_decision_routes` only if the catalog holds that same pair.
std::span<const FieldDesc<DecisionSelection>> RecordFields<DecisionSelection>::list() {
  static const FieldDesc<DecisionSelection> fields[] = {
      field<&DecisionSelection::provider>("provider"),
      field<&DecisionSelection::model>("model"),
  };
  return fields;
}

// The values of `routes` must be spelled exactly as `normalize_decision_routes` builds them,
// provider and model joined by "::", or the route is removed when a catalog is applied.
std::span<const FieldDesc<DecisionSettings>> RecordFields<DecisionSettings>::list() {
  static const FieldDesc<DecisionSettings> fields[] = {
      field<&DecisionSettings::enabled>("enabled"),
      field<&DecisionSettings::active>("active"),
      field<&DecisionSettings::routes>("routes"),
  };
  return fields;
}

// With no required key, an object that gives only some of these leaves the rest at the defaults in
// `Policy`, such as 2 for `max_per_day`.
std::span<const FieldDesc<Policy>> RecordFields<Policy>::list() {
  static const FieldDesc<Policy> fields[] = {
      field<&Policy::enabled>("enabled"),
      field<&Policy::companion_id>("companionId"),
      field<&Policy::max_per_day>("maxPerDay"),
      field<&Policy::min_gap_minutes>("minGapMinutes"),
      field<&Policy::quiet_start>("quietStart"),
      field<&Policy::quiet_end>("quietEnd"),
      field<&Policy::muted>("muted"),
  };
  return fields;
}

std::span<const FieldDesc<Settings>> RecordFields<Settings>::list() {
  using S = Settings;
  // The order here is also the order of `settings_keys`. `reviewRules` names its own codec so that
  // one bad rule cannot make the whole record unreadable.
  static const FieldDesc<Settings> fields[] = {
      field<&S::checkins>("checkins"),
      field<&S::app_language>("appLanguage"),
      field<&S::sound_enabled>("soundEnabled", kRequired),
      field<&S::sound_volume>("soundVolume", kRequired),
      field<&S::auto_close_interval>("autoCloseInterval", kRequired),
      field<&S::double_click_hide_seconds>("doubleClickHideSeconds"),
      field<&S::absence_interval>("absenceInterval", kRequired),
      field<&S::screen>("screen", kRequired),
      field<&S::autostart>("autostart", kRequired),
      field<&S::stealth_mode>("stealthMode"),
      field<&S::random_emotes>("randomEmotes"),
      field<&S::show_turn_activity>("showTurnActivity"),
      field<&S::animations>("animations"),
      field<&S::hooks_installed>("hooksInstalled", kRequired),
      field<&S::quon_color>("quonColor"),
      field<&S::chat_provider>("chatProvider"),
      field<&S::provider_models>("providerModels"),
      field<&S::decision_models>("decisionModels"),
      field<&S::moa>("moa"),
      field<&S::custom_base_url>("customBaseUrl"),
      field<&S::custom_model>("customModel"),
      field<&S::custom_dialect>("customDialect"),
      field<&S::model>("model"),
      field<&S::computer_use>("computerUse"),
      field<&S::coding_tools>("codingTools"),
      field<&S::theme>("theme"),
      field<&S::glass_appearance>("glassAppearance"),
      field<&S::approval_policy>("approvalPolicy"),
      field<&S::review_rules, LenientReviewRules>("reviewRules"),
      field<&S::translation_language>("translationLanguage"),
      field<&S::speech_model>("speechModel"),
      field<&S::call_speech_model>("callSpeechModel"),
      field<&S::speech_language>("speechLanguage"),
      field<&S::speaker_diarization_enabled>("speakerDiarizationEnabled"),
      field<&S::auto_answer_enabled>("autoAnswerEnabled"),
      field<&S::meeting_mode>("meetingMode"),
      field<&S::call_push_to_talk>("callPushToTalk"),
      field<&S::speech_use_gpu>("speechUseGpu"),
      field<&S::speech_vocabulary>("speechVocabulary"),
      field<&S::removed_speech_models>("removedSpeechModels"),
      field<&S::voice_engine>("voiceEngine"),
      field<&S::eleven_labs_voice>("elevenLabsVoice"),
      field<&S::eleven_labs_model>("elevenLabsModel"),
      field<&S::background_tasks_max>("backgroundTasksMax"),
      field<&S::paused_all>("pausedAll"),
      field<&S::memory_learning>("memoryLearning"),
      field<&S::skill_learning_mode>("skillLearningMode"),
      field<&S::routine_quiet>("routineQuiet"),
      field<&S::update_check>("updateCheck"),
      field<&S::check_backs>("checkBacks"),
      field<&S::autonomy_limit>("autonomyLimit"),
      field<&S::room_router_cli>("roomRouterCli"),
      field<&S::room_reflection>("roomReflection"),
      field<&S::island_visible>("islandVisible"),
      field<&S::shortcuts>("shortcuts"),
      field<&S::weather_cards>("weatherCards"),
      field<&S::places_cards>("placesCards"),
  };
  // `settings_keys` copies this list into an array of the same fixed size, and its loop runs to
  // the list's length. A field added without raising both numbers would write past that array;
  // this check stops the build and points to the number.
  static_assert(std::size(fields) == 57);
  return fields;
}

// Never fails. `out` is cleared first, so a value that is not a list leaves no rules instead of
// the earlier ones.
Result<void> LenientReviewRules::read(const JValue& v, std::vector<ReviewRule>& out) {
  out.clear();
  if (!v.is_array()) return ok();
  // Collapsing comes before `read_record`, so a rule with a repeated key is read with its later
  // value.
  JValue plain = collapse_repeated_keys(v);
  for (const auto& item : plain.items) {
    // A fresh rule for each element: whatever a failed read left half filled is discarded and
    // cannot leak into the next one.
    ReviewRule rule;
    if (read_record(item, rule)) out.push_back(std::move(rule));
  }
  return ok();
}

}  // namespace detail

// `records_equal` arrives through record_fields.h, which itself includes records.h, so the
// operators can only be declared there and are defined here. For finding duplicate rules
// `normalize_review_rules` uses its own narrower `same_rule`.
bool Shortcuts::operator==(const Shortcuts& o) const { return detail::records_equal(*this, o); }
bool ReviewRule::operator==(const ReviewRule& o) const { return detail::records_equal(*this, o); }
bool MoaSlot::operator==(const MoaSlot& o) const { return detail::records_equal(*this, o); }
bool MoaPreset::operator==(const MoaPreset& o) const { return detail::records_equal(*this, o); }
bool MoaSettings::operator==(const MoaSettings& o) const { return detail::records_equal(*this, o); }
bool DecisionSelection::operator==(const DecisionSelection& o) const { return detail::records_equal(*this, o); }
bool DecisionSettings::operator==(const DecisionSettings& o) const { return detail::records_equal(*this, o); }
bool Policy::operator==(const Policy& o) const { return detail::records_equal(*this, o); }
bool Settings::operator==(const Settings& o) const { return detail::records_equal(*this, o); }

std::span<const std::string_view> settings_keys() {
  // The lambda runs once, on the first call, and C++ makes that initialisation safe when threads
  // race for it. Later calls return a span over the same static array, so callers may keep it.
  static const auto keys = [] {
    std::array<std::string_view, 57> out{};
    auto fields = detail::RecordFields<Settings>::list();
    for (std::size_t n = 0; n < fields.size(); ++n) out[n] = fields[n].key;
    return out;
  }();
  return keys;
}

}  // namespace qv::settings
