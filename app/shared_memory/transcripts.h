#pragma once
// The coding agents' transcript files: which may be read (a no-follow, bounded walk of the
// folders the person authorized), reading one so that a file changed or swapped meanwhile
// fails, cutting it into JSON records, and the transcript record the readers fill in.
// Everything here runs without the store lock; the consent check takes it for one look.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

// Fails once the consent revision noted at the start has moved.
using ConsentCheck = std::function<Result<void>()>;

struct TranscriptSource {
  std::string path;      // canonical
  std::string root;      // canonical grant folder it was found under
  std::string revision;  // "{size}:{modified ns}:{created ns}"
  std::uint64_t size = 0;
};

inline constexpr std::uint64_t kSourceByteLimit = 16'777'216;
inline constexpr std::uint64_t kMarkerByteLimit = 16'384;

// Absolute, without "..", and no part from the root down to it is missing or a link.
Result<void> check_plain_transcript_path(const std::string& path);
// Whether the file name counts as a transcript of the harness.
bool is_transcript_file(std::string_view harness_id, const std::string& path);
// The harness's transcript files below its granted folders, sorted by path components.
Result<std::vector<TranscriptSource>> enumerate_transcripts(std::string_view harness_id,
                                                            const HarnessPermission& grants,
                                                            const ConsentCheck& consent);
// The source's revision, extended for Gemini by the nearest ".project_root" marker.
Result<std::string> gemini_project_owner(std::string_view harness_id, const TranscriptSource& source,
                                         const ConsentCheck& consent);
// `enumerate_transcripts`, then each source's effective revision.
Result<std::vector<std::pair<std::string, std::string>>> enumerate_harness_sources(std::string_view harness_id,
                                                                                   const HarnessPermission& grants,
                                                                                   const ConsentCheck& consent);

// The file's bytes, read without following links, at most `limit`, failing when it is not
// the file that was enumerated or changes while it is read.
Result<std::string> read_transcript_source(const TranscriptSource& source, std::uint64_t limit,
                                           const ConsentCheck& consent);

struct TranscriptRecords {
  std::vector<OrderedJson> records;
  bool complete = false;
};
// One record per line for ".jsonl", one for any other file.
Result<TranscriptRecords> parse_transcript_records(const std::string& path, std::string_view bytes);

struct TranscriptTurn {
  std::string id;
  std::string role;  // "user" or "assistant"
  std::string text;
  std::int64_t time = 0;  // Unix seconds; 0 without a usable time
};

struct ParsedTranscript {
  std::string harness_id;
  std::string session_id;
  std::optional<std::string> project_dir;
  std::string source_path;
  std::string revision;
  bool complete = false;
  std::vector<TranscriptTurn> turns;
};

Result<void> set_session_context(ParsedTranscript& transcript, std::string_view session_id,
                                 std::string_view project_dir);
Result<void> add_transcript_turn(ParsedTranscript& transcript, std::string_view id, std::string_view role,
                                 const OrderedJson& content, const OrderedJson& time);
// The key's text when the value is an object holding a string there, else "".
std::string json_str_or_empty(const OrderedJson& value, std::string_view key);
// Unix seconds of a transcript time (integer seconds or ms, or a date text); 0 otherwise.
std::int64_t transcript_time_seconds(const OrderedJson& time);

// Fills in the transcript from its records with the harness's reader. `projects` is the
// grants snapshot that Gemini sessions without a marker are matched against.
Result<void> read_harness_transcript(const std::vector<OrderedJson>& records, const TranscriptSource& source,
                                     const std::vector<ProjectPermission>& projects, ParsedTranscript& transcript,
                                     const ConsentCheck& consent);

}  // namespace qv::shared_memory
