// The live meeting records as the core reads and writes them: each of the snapshot's 25 keys
// left out and given null, repeated keys at any depth of the text, values beyond their range,
// and the 17 timeline actions with their refusals and their written key order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/meetings/listening_snapshot.h"
#include "app/meetings/timeline_action.h"

namespace qv::meetings {
namespace {

// The values are matched as text by later tests, such as "text":"hi", which must differ from the
// answer's "t" so that the replacement hits the segment.
Json segment() {
  return Json{{"id", "s1"},   {"source", "mic"},   {"startedAt", 1},         {"endedAt", 2},
              {"text", "hi"}, {"final", true},     {"translation", ""},      {"translatedSource", ""},
              {"translatedLanguage", ""}, {"speakerIds", Json::array({3})}, {"speakerName", "Ana"}};
}

// Every key given, none at its default, so a default that replaced a given value shows.
Json full_snapshot() {
  // 1.25 and 50.5 have exact binary forms, so they can be compared after a round trip through
  // text. Tests also search the dumped text for pieces such as "revision":9 and "mic":"stopping";
  // if one is changed here, find returns npos and replace throws std::out_of_range.
  return Json{{"revision", 9},
              {"meetingId", "m1"},
              {"note", "n"},
              {"startedAt", 100},
              {"status", "listening"},
              {"sources", {{"system", "listening"}, {"mic", "stopping"}}},
              {"segments", Json::array({segment()})},
              {"answers", Json::array({Json{{"id", "a"}, {"meetingId", "m1"}, {"segmentId", "s1"}, {"question", "q"},
                                            {"companionName", "Quon"}, {"text", "t"}, {"status", "complete"},
                                            {"error", ""}}})},
              {"error", "e"},
              {"speechProgress", {{"stage", "ready"}, {"message", "ok"}, {"percent", 50.5}}},
              {"speechModel", "base"},
              {"speechModelPreference", "small"},
              {"speechLanguage", "de"},
              {"speakerDiarizationEnabled", true},
              {"diarizationError", "d"},
              {"diarizationPreparing", true},
              {"translationLanguage", "en"},
              {"translating", true},
              {"mode", "assist"},
              {"backlogSeconds", 1.25},
              {"autoAnswerEnabled", true},
              {"recoveredDraft", true},
              {"meetCapture", true},
              {"paused", true},
              {"elapsedMs", 42}};
}

// This is the order in which the record is written, and it is compared as a sequence, so a key
// that moves fails just like one that is missing.
const std::vector<std::string> kSnapshotKeys = {
    "revision", "meetingId", "note", "startedAt", "status", "sources", "segments", "answers", "error",
    "speechProgress", "speechModel", "speechModelPreference", "speechLanguage", "speakerDiarizationEnabled",
    "diarizationError", "diarizationPreparing", "translationLanguage", "translating", "mode", "backlogSeconds",
    "autoAnswerEnabled", "recoveredDraft", "meetCapture", "paused", "elapsedMs"};

// OrderedJson iterates in insertion order, so the result shows the order the reader produced. Keys
// of nested objects are not included.
std::vector<std::string> keys_of(const OrderedJson& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// Absent and null are separate rules. A note left out reads as "", yet a note given as null is
// refused: a default does not stand in for null. Null is accepted for meetingId, startedAt and
// speechProgress, the same three that read as null when left out.
TEST(ListeningRecords, EachKeyLeftOutOrNullReadsByItsRule) {
  struct Case {
    std::string key;
    std::string missing;  // JSON text of the value read, or "refused"
    bool null_is_none;
  };
  const std::vector<Case> cases = {
      {"revision", "refused", false},
      {"meetingId", "null", true},
      {"note", R"("")", false},
      {"startedAt", "null", true},
      {"status", "refused", false},
      {"sources", "refused", false},
      {"segments", "refused", false},
      {"answers", "[]", false},
      {"error", "refused", false},
      {"speechProgress", "null", true},
      {"speechModel", "refused", false},
      {"speechModelPreference", R"("auto")", false},
      {"speechLanguage", R"("")", false},
      {"speakerDiarizationEnabled", "false", false},
      {"diarizationError", R"("")", false},
      {"diarizationPreparing", "false", false},
      {"translationLanguage", "refused", false},
      {"translating", "refused", false},
      {"mode", R"("takenote")", false},
      {"backlogSeconds", "0.0", false},
      {"autoAnswerEnabled", "false", false},
      {"recoveredDraft", "false", false},
      {"meetCapture", "false", false},
      {"paused", "false", false},
      {"elapsedMs", "0", false},
  };
  // A new snapshot key needs a row in this table, an entry in kSnapshotKeys and a value in
  // full_snapshot, as the tests compare all three.
  ASSERT_EQ(cases.size(), 25u);
  std::size_t required = 0;
  for (const auto& c : cases) {
    Json without = full_snapshot();
    // erase returns how many keys it removed, so a misspelt key in the table stops here instead of
    // testing an unchanged record.
    ASSERT_EQ(without.erase(c.key), 1u) << c.key;
    auto read = read_listening_snapshot(without);
    if (c.missing == "refused") {
      ++required;
      ASSERT_FALSE(read) << c.key;
      EXPECT_EQ(read.error().message, "missing field `" + c.key + "`");
    } else {
      ASSERT_TRUE(read) << c.key << ": " << read.error().message;
      // An optional key that was left out is still present in the record read, at its usual place.
      EXPECT_EQ(keys_of(*read), kSnapshotKeys) << c.key;
      // Comparing as JSON text also checks the kind of number: backlogSeconds must give 0.0 and
      // elapsedMs 0, which would be equal as plain values.
      EXPECT_EQ(dump_json((*read)[c.key]), c.missing) << c.key;
    }

    Json nulled = full_snapshot();
    // A fresh snapshot is used, so the null is tested with the other 24 keys in place.
    nulled[c.key] = nullptr;
    auto with_null = read_listening_snapshot(nulled);
    EXPECT_EQ(with_null.ok(), c.null_is_none) << c.key << " given null";
    if (with_null) { EXPECT_TRUE((*with_null)[c.key].is_null()) << c.key; }
  }
  // The required ones are revision, status, sources, segments, error, speechModel,
  // translationLanguage and translating. Making another key required would refuse records written
  // without it.
  EXPECT_EQ(required, 8u);

  // Given whole, every value comes back as it was given, in the written order.
  auto whole = read_listening_snapshot(full_snapshot());
  ASSERT_TRUE(whole);
  EXPECT_EQ(keys_of(*whole), kSnapshotKeys);
  // This compares the values after writing and parsing again; the order is covered by the line
  // above it.
  EXPECT_EQ(Json::parse(listening_snapshot_json(*whole)), full_snapshot());
}

// The pieces are searched for in the written text because a comparison of parsed objects need not
// notice a changed order.
TEST(ListeningRecords, NestedWritersKeepTheirFieldOrder) {
  auto read = read_listening_snapshot(full_snapshot());
  ASSERT_TRUE(read);
  const std::string text = listening_snapshot_json(*read);
  // The writer has its own order for a segment: speakerIds and speakerName come before final and
  // the translation fields, unlike the order in which segment() lists them.
  EXPECT_NE(text.find(R"({"id":"s1","source":"mic","startedAt":1,"endedAt":2,"text":"hi","speakerIds":[3],)"
                      R"("speakerName":"Ana","final":true,"translation":"","translatedSource":"","translatedLanguage":""})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("answers":[{"id":"a","meetingId":"m1","segmentId":"s1","question":"q","companionName":"Quon",)"
                      R"("text":"t","status":"complete","error":""}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("sources":{"system":"listening","mic":"stopping"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("speechProgress":{"stage":"ready","message":"ok","percent":50.5})"), std::string::npos) << text;
}

// The numbers are put in as text, since 18446744073709551616 does not fit a 64-bit integer and
// could not be set as one. The JSON parser turns it into a floating point number, hence the
// complaint about its type, while -1 stays an integer and is refused for its value. 1e3 is refused
// too, although it is a whole number.
TEST(ListeningRecords, NumbersOutsideTheirRangeAreRefused) {
  struct Case {
    const char* name;
    std::string text;  // replaces `"revision":9`
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {"largest u64", R"("revision":18446744073709551615)", ""},
      {"past u64", R"("revision":18446744073709551616)", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"negative", R"("revision":-1)", "invalid value: integer `-1`, expected u64"},
      {"exponent", R"("revision":1e3)", "invalid type: floating point `1000.0`, expected u64"},
  };
  for (const auto& c : cases) {
    std::string text = dump_json(full_snapshot());
    // The 12 is the length of "revision":9 with its quotes: 10 for the quoted key, 1 for the colon
    // and 1 for the digit.
    text.replace(text.find(R"("revision":9)"), 12, c.text);
    auto read = read_listening_snapshot_text(text);
    if (c.complaint.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      // 18446744073709551615 is the largest 64-bit unsigned value. It must come back digit for
      // digit, which would fail if it passed through a double on the way.
      EXPECT_NE(listening_snapshot_json(*read).find(c.text), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.complaint) << c.name;
    }
  }
}

// A parsed object holds one value for a key, so a repeat can be seen only while the text is being
// read. That is why these cases go through the text reader and not through
// read_listening_snapshot.
TEST(ListeningRecords, AKeyRepeatedAtAnyDepthOfTheTextRefusesTheRecord) {
  const std::string base = dump_json(full_snapshot());
  struct Case {
    const char* name;
    std::string from, to;
    std::string key;
  };
  // Each from text has to occur in the dumped snapshot as written. The last case puts revision
  // between the two extra keys, so a repeat is found without the keys being neighbours, and also
  // for a key the record does not know.
  const std::vector<Case> cases = {
      {"top level", R"("revision":9)", R"("revision":9,"revision":10)", "revision"},
      {"sources", R"("mic":"stopping")", R"("mic":"stopping","mic":"idle")", "mic"},
      {"segment", R"("text":"hi")", R"("text":"hi","text":"ho")", "text"},
      {"answer", R"("question":"q")", R"("question":"q","question":"r")", "question"},
      {"unknown key", R"("revision":9)", R"("extra":1,"revision":9,"extra":2)", "extra"},
  };
  for (const auto& c : cases) {
    std::string text = base;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto read = read_listening_snapshot_text(text);
    ASSERT_FALSE(read) << c.name;
    // The complaint gives the bare key without its path, so a repeat inside a segment reads the
    // same as one at the top.
    EXPECT_EQ(read.error().message, "duplicate field `" + c.key + "`") << c.name;
  }
  // The same key in two different objects is no repeat.
  EXPECT_TRUE(read_listening_snapshot_text(base)) << base;
  // Without its closing brace the text is not valid JSON, and the reader returns a failure for it.
  EXPECT_FALSE(read_listening_snapshot_text(base.substr(0, base.size() - 1)));
}

// Names are matched exactly, including case. The lists differ by field: stopping is a valid state
// for a single source, as full_snapshot uses for mic, but not for the whole capture. Two choices
// are worded with "or", longer lists with "one of".
TEST(ListeningRecords, EnumerationsNameTheirValuesWhenRefused) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {"segment source", [](Json& s) { s["segments"][0]["source"] = "Mic"; },
       "unknown variant `Mic`, expected `system` or `mic`"},
      {"capture status", [](Json& s) { s["status"] = "stopping"; },
       "unknown variant `stopping`, expected one of `idle`, `starting`, `listening`, `finishing`"},
      {"progress stage", [](Json& s) { s["speechProgress"]["stage"] = "Ready"; },
       "unknown variant `Ready`, expected one of `downloading`, `loading`, `ready`"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new snapshot, so the one wrong value is the one complained about.
    Json s = full_snapshot();
    c.change(s);
    auto read = read_listening_snapshot(s);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.complaint) << c.name;
  }
}

// Some actions are sent with type in the middle or at the end, so the type has to be found by name
// before the fields are read, and the written order cannot come from the input.
TEST(TimelineActions, EachVariantIsWrittenWithTypeFirstThenItsFields) {
  struct Case {
    Json action;         // as sent, with an extra key the writer drops
    std::string written;
  };
  const std::vector<Case> cases = {
      {{{"note", "n"}, {"type", "set-note"}, {"meetingId", "m"}}, R"({"type":"set-note","meetingId":"m","note":"n"})"},
      {{{"type", "start"}}, R"({"type":"start"})"},
      {{{"type", "stop"}}, R"({"type":"stop"})"},
      {{{"type", "clear"}}, R"({"type":"clear"})"},
      {{{"type", "pause"}}, R"({"type":"pause"})"},
      {{{"type", "resume"}}, R"({"type":"resume"})"},
      {{{"type", "start-source"}, {"source", "mic"}}, R"({"type":"start-source","source":"mic"})"},
      {{{"type", "stop-source"}, {"source", "system"}}, R"({"type":"stop-source","source":"system"})"},
      {{{"type", "set-language"}, {"language", "fr"}}, R"({"type":"set-language","language":"fr"})"},
      {{{"type", "set-model"}, {"modelId", "base"}}, R"({"type":"set-model","modelId":"base"})"},
      {{{"type", "set-speech-language"}, {"language", ""}}, R"({"type":"set-speech-language","language":""})"},
      {{{"type", "set-diarization"}, {"enabled", true}}, R"({"type":"set-diarization","enabled":true})"},
      {{{"type", "set-mode"}, {"mode", "assist"}}, R"({"type":"set-mode","mode":"assist"})"},
      {{{"type", "set-auto-answer"}, {"enabled", false}}, R"({"type":"set-auto-answer","enabled":false})"},
      {{{"instruction", "recap"}, {"meetingId", "m"}, {"type", "meeting-assist"}},
       R"({"type":"meeting-assist","meetingId":"m","instruction":"recap"})"},
      {{{"type", "draft-saved"}}, R"({"type":"draft-saved"})"},
      {{{"type", "translate"}, {"language", "pt"}}, R"({"type":"translate","language":"pt"})"},
  };
  // The count guards the table: a new action needs a row here and a place in the list of names in
  // the next test.
  ASSERT_EQ(cases.size(), 17u);
  for (const auto& c : cases) {
    // The cases are const, so the extra key goes into a copy. It must neither cause a refusal nor
    // appear in the written text.
    Json sent = c.action;
    sent["zz-extra"] = {1, 2};
    auto read = read_timeline_action(sent);
    ASSERT_TRUE(read) << sent.dump() << ": " << read.error().message;
    // Comparing the whole text covers both the order of the fields and the absence of others. An
    // empty language is kept as "" and not left out.
    EXPECT_EQ(dump_json(*read), c.written);
  }
}

// The type is settled first, then the fields it needs. Pause and set_note are unknown because case
// and hyphens count, and the string "true" is not accepted for a boolean. A modelId given as null
// is a wrong type, which is a different complaint from a missing field.
TEST(TimelineActions, MalformedActionsAreRefusedByName) {
  const std::string tags =
      "expected one of `set-note`, `start`, `stop`, `clear`, `pause`, `resume`, `start-source`, `stop-source`, "
      "`set-language`, `set-model`, `set-speech-language`, `set-diarization`, `set-mode`, `set-auto-answer`, "
      "`meeting-assist`, `draft-saved`, `translate`";
  struct Case {
    Json action;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{{"note", "n"}}, "missing field `type`"},
      {{{"type", "Pause"}}, "unknown variant `Pause`, " + tags},
      {{{"type", "set_note"}, {"meetingId", "m"}, {"note", ""}}, "unknown variant `set_note`, " + tags},
      {{{"type", "set-note"}, {"note", "n"}}, "missing field `meetingId`"},
      {{{"type", "meeting-assist"}, {"meetingId", "m"}}, "missing field `instruction`"},
      {{{"type", "set-diarization"}, {"enabled", "true"}}, R"(invalid type: string "true", expected a boolean)"},
      {{{"type", "start-source"}, {"source", "Mic"}}, "unknown variant `Mic`, expected `system` or `mic`"},
      {{{"type", "set-model"}, {"modelId", nullptr}}, "invalid type: null, expected a string"},
      {{{"type", 4}}, "invalid type: integer `4`, expected variant identifier"},
  };
  // The messages are compared whole, so the order of the names in tags matters as much as the
  // names.
  for (const auto& c : cases) {
    auto read = read_timeline_action(c.action);
    ASSERT_FALSE(read) << c.action.dump();
    EXPECT_EQ(read.error().message, c.complaint) << c.action.dump();
  }
}

}  // namespace
}  // namespace qv::meetings
