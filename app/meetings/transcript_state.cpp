/*
 * Holds the latest listening record and replaces it whole, never field by field. The `revision`
 * inside the record decides: the state starts at 0, so the first record to get in needs at least
 * 1. Readers receive copies and can use them without the lock.
 */
#include "app/meetings/transcript_state.h"

#include <utility>

#include "app/settings/settings.h"

namespace qv::meetings {

namespace {

// A missing, fractional or negative revision reads as 0, and such a record can never replace a
// stored one. The unsigned case is taken first because values above the signed 64-bit maximum
// would not survive the signed read.
std::uint64_t revision_of(const OrderedJson& snapshot) {
  auto it = snapshot.find("revision");
  if (it == snapshot.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

OrderedJson initial_listening_snapshot(const settings::Settings& s) {
  OrderedJson snap = OrderedJson::object();
  snap["revision"] = 0;
  snap["meetingId"] = nullptr;
  snap["note"] = "";
  snap["startedAt"] = nullptr;
  snap["status"] = "idle";
  snap["sources"] = OrderedJson{{"system", "idle"}, {"mic", "idle"}};
  snap["segments"] = OrderedJson::array();
  snap["answers"] = OrderedJson::array();
  snap["error"] = "";
  snap["speechProgress"] = nullptr;
  snap["speechModel"] = s.speech_model;
  snap["speechModelPreference"] = s.speech_model;
  snap["speechLanguage"] = s.speech_language;
  snap["speakerDiarizationEnabled"] = s.speaker_diarization_enabled;
  snap["diarizationError"] = "";
  snap["diarizationPreparing"] = false;
  snap["translationLanguage"] = s.translation_language;
  snap["translating"] = false;
  snap["mode"] = s.meeting_mode;
  snap["backlogSeconds"] = 0.0;
  snap["autoAnswerEnabled"] = s.auto_answer_enabled;
  snap["recoveredDraft"] = false;
  snap["meetCapture"] = false;
  snap["paused"] = false;
  snap["elapsedMs"] = 0;
  return snap;
}

TranscriptState::TranscriptState(const settings::Settings& settings)
    : snapshot_(initial_listening_snapshot(settings)) {}

OrderedJson TranscriptState::snapshot() const {
  MutexLock lock(mu_);
  return snapshot_;
}

// The null callback becomes an empty function, which `publish` tests before calling.
bool TranscriptState::replace_if_newer(OrderedJson next) { return publish(std::move(next), nullptr); }

bool TranscriptState::publish(OrderedJson next, const std::function<void(const OrderedJson&)>& announce) {
  const std::uint64_t incoming = revision_of(next);
  MutexLock lock(mu_);
  // Equal revisions are refused too: with 5 stored, another 5 changes nothing and 6 replaces it.
  if (incoming <= revision_of(snapshot_)) return false;
  snapshot_ = std::move(next);
  // `announce` runs under `mu_` with a reference to the stored record, so it must not call back
  // into this state, which would take the same lock again, nor keep the reference.
  if (announce) announce(snapshot_);
  return true;
}

std::uint64_t TranscriptState::revision() const {
  MutexLock lock(mu_);
  return revision_of(snapshot_);
}

// Takes the lock itself, through `snapshot()`; the caller does not need to hold it.
OrderedJson meeting_snapshot_locked(const TranscriptState& state) { return state.snapshot(); }

}  // namespace qv::meetings
