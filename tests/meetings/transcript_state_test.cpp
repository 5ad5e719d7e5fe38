// The live meeting state: its first snapshot from the settings and the revision rule.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/meetings/transcript_state.h"
#include "app/settings/settings.h"

namespace qv::meetings {
namespace {

// Sets by hand the settings that the first snapshot takes over, so the test can follow each value
// into the record.
settings::Settings seeded() {
  auto s = settings::default_settings();
  s.speech_model = "whisper-small";
  s.speech_language = "de-DE";
  s.translation_language = "English";
  s.meeting_mode = "assist";
  s.speaker_diarization_enabled = true;
  s.auto_answer_enabled = true;
  return s;
}

TEST(TranscriptState, StartsIdleWithTheSpeechAndMeetingSettingsInWriterOrder) {
  TranscriptState state(seeded());
  const OrderedJson snap = state.snapshot();
  // The order matters as much as the names: a writer that moved a member would fail here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : snap.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "revision", "meetingId", "note", "startedAt", "status", "sources", "segments", "answers", "error",
      "speechProgress", "speechModel", "speechModelPreference", "speechLanguage", "speakerDiarizationEnabled",
      "diarizationError", "diarizationPreparing", "translationLanguage", "translating", "mode", "backlogSeconds",
      "autoAnswerEnabled", "recoveredDraft", "meetCapture", "paused", "elapsedMs"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(snap["revision"], 0);
  EXPECT_TRUE(snap["meetingId"].is_null());
  EXPECT_EQ(snap["status"], "idle");
  EXPECT_EQ(snap["sources"].dump(), R"({"system":"idle","mic":"idle"})");
  EXPECT_EQ(snap["speechModel"], "whisper-small");
  // One setting, `speech_model`, fills both `speechModel` and `speechModelPreference`.
  EXPECT_EQ(snap["speechModelPreference"], "whisper-small");
  EXPECT_EQ(snap["speechLanguage"], "de-DE");
  EXPECT_EQ(snap["translationLanguage"], "English");
  EXPECT_EQ(snap["mode"], "assist");
  EXPECT_EQ(snap["speakerDiarizationEnabled"], true);
  EXPECT_EQ(snap["autoAnswerEnabled"], true);
  EXPECT_TRUE(snap["segments"].empty());
  EXPECT_EQ(snap["paused"], false);
}

TEST(TranscriptState, OnlyAStrictlyNewerRevisionReplacesTheSnapshot) {
  TranscriptState state(settings::default_settings());
  // Starts from the full record and changes only what each step is about, so a refusal can come
  // only from the revision.
  OrderedJson next = state.snapshot();
  // The state is at 0 too, and equal is not newer: the status must stay `idle`.
  next["revision"] = 0;
  next["status"] = "listening";
  EXPECT_FALSE(state.replace_if_newer(next));
  EXPECT_EQ(state.snapshot()["status"], "idle");

  next["revision"] = 7;
  EXPECT_TRUE(state.replace_if_newer(next));
  EXPECT_EQ(meeting_snapshot_locked(state)["status"], "listening");

  OrderedJson older = next;
  older["revision"] = 6;
  older["status"] = "stopped";
  EXPECT_FALSE(state.replace_if_newer(older));
  // The same revision as the stored one, with another status, is refused like the older one.
  older["revision"] = 7;
  EXPECT_FALSE(state.replace_if_newer(older));
  EXPECT_EQ(state.revision(), 7u);

  // Revisions compare as unsigned 64-bit numbers.
  OrderedJson big = next;
  // This is 2^64 - 1. Read as a signed number it would be -1 and lose to 7, so the comparison has
  // to stay unsigned.
  big["revision"] = std::uint64_t{18446744073709551615u};
  EXPECT_TRUE(state.replace_if_newer(big));
  EXPECT_EQ(state.revision(), 18446744073709551615u);
}

// Comparing and replacing must be one step. Otherwise a thread that passed the check with a lower
// revision could overwrite a higher one stored in between.
TEST(TranscriptState, ConcurrentPublishersKeepTheHighestRevision) {
  TranscriptState state(settings::default_settings());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread t publishes t, t + 4, t + 8 and so on, so the four threads never share a
        // revision. The highest is 499 * 4 + 3 = 1999, whichever thread finishes last.
        OrderedJson s = {{"revision", i * 4 + t}};
        state.replace_if_newer(std::move(s));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(state.revision(), 1999u);
}

}  // namespace
}  // namespace qv::meetings
