/*
 * Walks the granted folders for transcript files, reads one of them under repeated checks, cuts
 * its bytes into JSON records and turns message fields into turns. The walk stamps each source
 * with an origin key and its grant root, and the read accepts the file only while both still fit,
 * so a source has to be enumerated before it is read. Consent is asked for again between file
 * system steps, and its refusal ends the call at once. Going over a limit fails the call and never
 * returns a shortened list.
 */
#include "app/shared_memory/transcripts.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/core/json_faults.h"
#include "app/core/utf8.h"
#include "app/platform/files.h"
#include "app/platform/wording.h"
#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/transcript_parts.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxGrants = 32;
constexpr std::size_t kMaxEntries = 20'000;
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxSources = 1'000;
// Summed over the collected files of all grants in one enumeration: four files at the 16 MiB
// source limit reach it exactly, and one more byte fails.
constexpr std::uint64_t kMaxTotalBytes = 67'108'864;
constexpr std::size_t kChunk = 65'536;
constexpr std::size_t kMaxLineBytes = 1'048'576;
constexpr std::size_t kMaxRecords = 80'000;
constexpr std::size_t kMaxTurns = 20'000;
constexpr std::size_t kMaxTurnBytes = 1'048'576;

constexpr std::string_view kChangedWhileReading = "Transcript changed while reading; retry sync";

std::string links_refused() {
  return fmt::format("{} are not authorized transcript sources", platform::platform_wording().links);
}

// `path` equals `root` or lies below it, whole components compared.
bool within(const fs::path& root, const fs::path& path) {
  // Working on components keeps /data/ab from counting as below /data/a, which a prefix test on
  // the text would allow. The comparison is purely lexical, so callers pass canonical paths where
  // links matter.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return within(a, b) && within(b, a); }

// The text after the last dot, without the dot. Unlike std::filesystem, a leading dot counts too,
// so ".jsonl" has the extension "jsonl".
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Tells text that merely stops too soon, which a later read may find finished, from text that is
// wrong as it stands.
struct ParseFailure {
  bool ended_early = false;
};

// One JSON value of the whole text, keys in file order, nesting bounded.
std::optional<OrderedJson> parse_one(std::string_view text, ParseFailure& why) {
  auto value = parse_ordered_json(text, "transcript");
  if (value) return std::move(value).value();
  const auto fault = json_fault(text, "transcript");
  // A cut-off text shows in one of two ways: the fault lies past the last byte, or the message
  // names the end of input. Excess nesting is excluded, because more input would not cure it.
  why.ended_early = fault && !fault->too_deep &&
                    (fault->byte > text.size() ||
                     std::string_view(fault->message).find("unexpected end of input") != std::string_view::npos);
  return std::nullopt;
}

// An empty line is blank as well, since all_of holds for no characters. The '\r' covers the empty
// lines of a file with CRLF line ends.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

}  // namespace

Result<void> check_plain_transcript_path(const std::string& path) {
  const fs::path p(path);
  if (!p.is_absolute()) return fail("An absolute directory grant without parent traversal is required.");
  // Refused before the file system is touched, since /grant/../other would name a folder outside
  // the grant.
  for (const auto& part : p)
    if (part == "..") return fail("An absolute directory grant without parent traversal is required.");
  // Every prefix is looked at in turn, for example /, /home and /home/x, so that a link anywhere
  // in the path is found and not only one at its end.
  fs::path partial = p.root_path();
  auto check = [](const fs::path& at) -> Result<void> {
    auto meta = platform::read_meta_nofollow(at.string());
    if (!meta) return fail("Source path is unavailable");
    if (meta->link) return fail(links_refused());
    return ok();
  };
  RETURN_IF_ERROR(check(partial));
  const fs::path relative = p.relative_path();
  for (const auto& part : relative) {
    // Neither part names a further directory, so there is nothing new to look at.
    if (part.empty() || part == ".") continue;
    partial /= part;
    RETURN_IF_ERROR(check(partial));
  }
  return ok();
}

bool is_transcript_file(std::string_view harness_id, const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // Such a file is passed over like any other non-transcript and does not fail the walk.
  if (!is_valid_utf8(name)) return false;
  const std::string ext = extension_of(name);
  if (harness_id == "claude" || harness_id == "codex" || harness_id == "pi" || harness_id == "vavedava")
    return ext == "jsonl";
  if (harness_id == "gemini") return name.starts_with("session-") && (ext == "jsonl" || ext == "json");
  if (harness_id == "copilot") return name == "events.jsonl";
  if (harness_id == "continue") {
    const std::string stem = stem_of(name);
    // Only the length and the kind of characters are tested, not where the hyphens stand.
    return ext == "json" && stem.size() == 36 && std::all_of(stem.begin(), stem.end(), [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
           });
  }
  if (harness_id == "opencode") {
    // Every other .json name counts as an export here, so these exact, case-sensitive names have
    // to be listed.
    static const std::set<std::string> kNotExports = {"auth.json", "config.json", "package.json", "opencode.json",
                                                      "settings.json"};
    return ext == "json" && !kNotExports.count(name);
  }
  return false;
}

// A depth-first walk with an explicit stack. An error discards everything collected so far, so the
// caller gets the full list or none.
Result<std::vector<TranscriptSource>> enumerate_transcripts(std::string_view harness_id,
                                                            const HarnessPermission& grants,
                                                            const ConsentCheck& consent) {
  const CatalogEntry* entry = find_catalog_entry(harness_id);
  if (entry == nullptr) return fail("Unknown harness");
  // The catalog description doubles as the error text for a harness that cannot be imported.
  if (!entry->supported || harness_id == kOwnHarness) return fail(std::string(entry->description));
  RETURN_IF_ERROR(consent());
  if (!grants.enabled || !grants.read_sessions || !grants.import_history)
    return fail("Harness, session reading and history import consent are required");
  if (grants.roots.empty()) return fail("Select an authorized transcript directory first");
  if (grants.roots.size() > kMaxGrants) return fail("Too many transcript directory grants");

  // Canonical paths in a set, so a folder granted twice under different spellings is walked once.
  std::set<fs::path> roots;
  for (const auto& grant : grants.roots) {
    RETURN_IF_ERROR(consent());
    RETURN_IF_ERROR(check_plain_transcript_path(grant));
    auto canonical = platform::canonical_path(grant);
    if (!canonical) return fail("Transcript directory is unavailable");
    auto meta = platform::read_meta_nofollow(*canonical);
    if (!meta || !meta->directory) return fail("Transcript grants must be directories");
    roots.insert(fs::path(*canonical));
  }

  struct Pending {
    fs::path dir, root;
    std::size_t depth = 0;
  };
  std::vector<Pending> stack;
  // The set is in ascending order and the stack is taken from the back, so with grants /a and /a/b
  // the deeper one is walked first and its files get /a/b as their root.
  for (const auto& root : roots) stack.push_back({root, root, 0});
  std::set<fs::path> collected;
  std::size_t entries = 0;
  std::uint64_t total = 0;
  std::vector<TranscriptSource> sources;
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    RETURN_IF_ERROR(consent());
    // Checked again when taken off the stack, because the directory may have been replaced by a
    // link since it was pushed.
    RETURN_IF_ERROR(check_plain_transcript_path(at.dir.string()));
    auto canonical = platform::canonical_path(at.dir.string());
    if (!canonical) return fail("Source directory changed");
    if (!within(at.root, fs::path(*canonical))) return fail("Source directory escaped its grant");
    RETURN_IF_ERROR(consent());
    auto names = platform::list_directory(*canonical);
    if (!names) return fail("Cannot enumerate authorized transcript directory");
    RETURN_IF_ERROR(consent());
    for (const auto& name : *names) {
      // Counts every name in every listed directory, links and other files included, so it bounds
      // the work of the walk and not the size of the result.
      if (++entries > kMaxEntries) return fail("Transcript enumeration limit reached; select a narrower directory");
      const fs::path item = fs::path(*canonical) / name;
      auto meta = platform::read_meta_nofollow(item.string());
      if (!meta) return fail("Transcript entry changed during enumeration");
      // A link met below a grant is skipped, while a link in the path of the grant itself fails
      // the call.
      if (meta->link) {
        RETURN_IF_ERROR(consent());
        continue;
      }
      if (meta->directory) {
        // Grant folders have depth 0. A directory at depth 8 is still listed, but a directory
        // found inside it fails the walk.
        if (at.depth > kMaxDepth - 1)
          return fail("Transcript directory depth limit reached; select a narrower directory");
        stack.push_back({item, at.root, at.depth + 1});
      } else if (is_transcript_file(harness_id, item.string())) {
        auto file = platform::canonical_path(item.string());
        if (!file) return fail("Transcript source changed");
        const fs::path resolved(*file);
        if (!within(at.root, resolved) || same_path(at.root, resolved)) return fail("Transcript source escaped its grant");
        // With nested grants the same file turns up twice. Only the first sighting is kept and
        // counted against the size limits.
        if (collected.insert(resolved).second) {
          if (meta->size > kSourceByteLimit) return fail("Transcript exceeds the 16 MiB per-source limit");
          total += meta->size;
          if (total > kMaxTotalBytes || sources.size() >= kMaxSources)
            return fail("Transcript scan limit reached; select a narrower directory");
          // The revision comes from this look at the file, and read_transcript_source later
          // compares the opened file with it.
          sources.push_back({*file, at.root.string(), origin_key(*meta), meta->size});
        }
      }
      RETURN_IF_ERROR(consent());
    }
  }
  // Makes the result independent of the order in which the stack and the directory listings
  // delivered the files.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const TranscriptSource& a, const TranscriptSource& b) { return fs::path(a.path) < fs::path(b.path); });
  return sources;
}

// Climbs from the file's folder up to its grant root and stops at the first marker. Taking the
// marker's own origin key into the result means that a changed marker changes the revision even
// when the transcript stays the same.
Result<std::string> gemini_project_owner(std::string_view harness_id, const TranscriptSource& source,
                                         const ConsentCheck& consent) {
  RETURN_IF_ERROR(consent());
  if (harness_id != "gemini") return source.revision;
  const fs::path root(source.root);
  for (fs::path dir = fs::path(source.path).parent_path(); within(root, dir); dir = dir.parent_path()) {
    RETURN_IF_ERROR(consent());
    const fs::path marker = dir / ".project_root";
    platform::MetaFailure why{};
    auto meta = platform::read_meta_nofollow(marker.string(), &why);
    if (!meta) {
      // Only a marker that does not exist lets the climb go on. Any other failure is reported, so
      // that an unreadable marker is not mistaken for none.
      if (why == platform::MetaFailure::missing) {
        // The file system root is its own parent, so with "/" as the grant the loop would not end
        // without this.
        if (dir == dir.parent_path()) break;
        continue;
      }
      return fail("Cannot inspect Gemini project ownership marker");
    }
    RETURN_IF_ERROR(check_plain_transcript_path(marker.string()));
    if (meta->directory || meta->link) return fail("Invalid Gemini project ownership marker");
    // A source at 10:5:3 with a marker at 4:7:2 gives 10:5:3:owner:4:7:2.
    return fmt::format("{}:owner:{}", source.revision, origin_key(*meta));
  }
  return source.revision;
}

Result<std::vector<std::pair<std::string, std::string>>> enumerate_harness_sources(std::string_view harness_id,
                                                                                   const HarnessPermission& grants,
                                                                                   const ConsentCheck& consent) {
  ASSIGN_OR_RETURN(auto sources, enumerate_transcripts(harness_id, grants, consent));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& source : sources) {
    // The extended revision goes into the returned pair only. The source keeps its plain one, the
    // form that read_transcript_source can match.
    ASSIGN_OR_RETURN(auto revision, gemini_project_owner(harness_id, source, consent));
    out.emplace_back(source.path, std::move(revision));
  }
  return out;
}

Result<std::string> read_transcript_source(const TranscriptSource& source, std::uint64_t limit,
                                           const ConsentCheck& consent) {
  RETURN_IF_ERROR(consent());
  RETURN_IF_ERROR(check_plain_transcript_path(source.path));
  RETURN_IF_ERROR(consent());
  platform::UniqueFd fd = platform::open_read_nofollow(source.path);
  if (!fd) return fail("Cannot open authorized transcript source");
  // Asked of the open descriptor and not of the path, so the checks concern the very file that is
  // read, whatever the path names by now.
  auto meta = platform::read_meta(fd.get());
  if (!meta) return fail("Cannot inspect opened source");
  if (meta->directory || meta->link || !meta->regular || meta->size > limit || origin_key(*meta) != source.revision)
    return fail("Transcript changed before reading; retry sync");
  auto final_path = platform::open_file_path(fd.get());
  if (!final_path) return fail("Cannot validate opened transcript location");
  // Compares where the opened file really lies with where it was found, which catches a parent
  // folder swapped between the path check and the opening.
  if (!same_path(fs::path(*final_path), fs::path(source.path)) || !within(fs::path(source.root), fs::path(*final_path)))
    return fail("Opened transcript escaped its authorized source");

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(limit, source.size)));
  std::string chunk(kChunk, '\0');
  for (;;) {
    RETURN_IF_ERROR(consent());
    // Leaves room for one byte beyond the limit. With a limit of 16,384 a file that has grown
    // yields 16,385 bytes and fails below, where stopping at the limit would pass off a cut text
    // as the whole.
    const std::uint64_t room = limit + 1 - bytes.size();
    if (room == 0) break;
    const long n = platform::read_some(fd.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, room)));
    if (n < 0) return fail("Cannot read authorized transcript source");
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  RETURN_IF_ERROR(consent());
  if (bytes.size() > limit) return fail(std::string(kChangedWhileReading));
  auto after = platform::read_meta(fd.get());
  if (!after) return fail("Source became unavailable");
  // The second look at size and times catches a write during the read, which could have mixed old
  // and new content.
  if (origin_key(*after) != source.revision) return fail(std::string(kChangedWhileReading));
  return bytes;
}

Result<TranscriptRecords> parse_transcript_records(const std::string& path, std::string_view bytes) {
  TranscriptRecords out;
  const std::string name = fs::path(path).filename().string();
  if (extension_of(name) != "jsonl") {
    ParseFailure why;
    auto value = parse_one(bytes, why);
    if (!value) {
      if (why.ended_early) return fail("Session JSON is partially written; retry sync");
      return fail("Malformed session JSON; source was not checkpointed");
    }
    out.records.push_back(std::move(*value));
    out.complete = true;
    return out;
  }
  // A final newline shows that the last line was finished. Without one the last record is still
  // kept if it parses, but the result is marked incomplete, as it is for an empty file.
  out.complete = !bytes.empty() && bytes.back() == '\n';
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const bool last = end == std::string_view::npos;
    // For "a\nb" the first line ends at 1 and the next starts at 2. The second finds no newline,
    // ends at 3 and sets the start to 4, which ends the loop.
    if (last) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (blank(line)) continue;
    if (line.size() > kMaxLineBytes || out.records.size() >= kMaxRecords) return fail("Transcript record limit exceeded");
    ParseFailure why;
    auto value = parse_one(line, why);
    if (!value) {
      // Tolerated only in a last line without a newline, and the records before it are kept. The
      // same fault in a line closed by a newline fails the file.
      if (last && why.ended_early) break;  // an agent still writing its last line
      return fail("Malformed transcript record; source was not checkpointed");
    }
    out.records.push_back(std::move(*value));
  }
  return out;
}

// Can be called for record after record: an empty argument changes nothing, the first session ID
// is kept and later ones must equal it. The ID is stored before the directory is checked, so a
// failure there leaves it set.
Result<void> set_session_context(ParsedTranscript& transcript, std::string_view session_id,
                                 std::string_view project_dir) {
  if (!session_id.empty()) {
    if (transcript.session_id.empty())
      transcript.session_id = std::string(session_id);
    else if (transcript.session_id != session_id)
      return fail("Conflicting transcript session IDs");
  }
  if (!project_dir.empty()) {
    const fs::path dir{std::string(project_dir)};
    if (!dir.is_absolute()) return fail("Transcript project directory must be absolute");
    // Compared by components, so /x//y and /x/y agree, and the later spelling is then stored.
    if (transcript.project_dir && !same_path(fs::path(*transcript.project_dir), dir))
      return fail("Transcript changes project directory; refusing ambiguous project attribution");
    transcript.project_dir = std::string(project_dir);
  }
  return ok();
}

std::string json_str_or_empty(const OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

namespace {

// Reads exactly `n` decimal digits and gives none if one is missing. The bound is tested before
// each access, so `at` may lie past the end.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March as 0 to February as 11. For 1970-01-01 the year is 1969, the era 4 and
  // the day of the year 306, so the day of the era is 135,080, and 4 * 146,097 + 135,080 - 719,468
  // gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t date_text_seconds(std::string_view s) {
  if (s.size() < 19) return 0;
  // Fields are taken by position and the separators are not looked at, so a "T" and a space
  // between date and time both work.
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2), hour = digits(s, 11, 2),
       minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return 0;
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return 0;
  std::int64_t t = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86'400 +
                   *hour * 3'600 + *minute * 60 + *second;
  // Without a zone the text is taken as UTC. A fraction before the "Z" is dropped.
  if (s.size() == 19 || s.back() == 'Z') return t;
  // Starting at 19 skips the hyphens of the date and passes over a fraction.
  const auto sign = s.find_first_of("+-", 19);
  if (sign == std::string_view::npos) return 0;
  // The minutes are expected after a colon, as in +02:00. For +0200 the second minute digit is
  // missing at that position and the result is 0.
  auto oh = digits(s, sign + 1, 2), om = digits(s, sign + 4, 2);
  if (!oh || !om) return 0;
  const std::int64_t offset = *oh * 3'600 + *om * 60;
  // A positive offset is ahead of UTC, so 12:00+02:00 becomes 10:00.
  return s[sign] == '+' ? t - offset : t + offset;
}

std::string content_text(const OrderedJson& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    std::string piece;
    if (part.is_string()) {
      piece = part.get<std::string>();
    } else if (part.is_object()) {
      auto type = part.find("type");
      // A part without a type counts as text as long as it holds a string under "text".
      const bool texty = type == part.end() || (type->is_string() && (*type == "text" || *type == "input_text" ||
                                                                       *type == "output_text"));
      auto text = part.find("text");
      if (!texty || text == part.end() || !text->is_string()) continue;
      piece = text->get<std::string>();
    } else {
      continue;
    }
    // Tracked by a flag and not by whether `out` is empty, so an empty first piece still gets its
    // separator: "" and "a" give "\na". Skipped parts add no blank line.
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return out;
}

}  // namespace

std::int64_t transcript_time_seconds(const OrderedJson& time) {
  if (time.is_number_integer()) {
    std::int64_t v = 0;
    if (time.is_number_unsigned()) {
      const auto u = time.get<std::uint64_t>();
      // A larger value would turn negative in the cast, so it counts as no usable time.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return 0;
      v = static_cast<std::int64_t>(u);
    } else {
      v = time.get<std::int64_t>();
    }
    // Anything above this bound is read as milliseconds: 1,700,000,000,000 becomes 1,700,000,000,
    // while 1,700,000,000 is kept as seconds.
    if (v > 100'000'000'000) {
      return v / 1'000;
    }
    return v;
  }
  if (time.is_string()) return date_text_seconds(time.get_ref<const std::string&>());
  return 0;
}

Result<void> add_transcript_turn(ParsedTranscript& transcript, std::string_view id, std::string_view role,
                                 const OrderedJson& content, const OrderedJson& time) {
  // Other roles and blank texts are dropped before the ID is checked, so a record that would not
  // become a turn cannot fail the transcript for lacking one.
  if (role != "user" && role != "assistant") return ok();
  std::string text = content_text(content);
  // Trimming serves this test only; the turn keeps its text with the outer whitespace.
  if (trim(text).empty()) return ok();
  if (id.empty()) return fail("Transcript message is missing a stable turn ID");
  if (transcript.turns.size() >= kMaxTurns || text.size() > kMaxTurnBytes) return fail("Transcript turn limit exceeded");
  transcript.turns.push_back({std::string(id), std::string(role), std::move(text), transcript_time_seconds(time)});
  return ok();
}

}  // namespace qv::shared_memory
