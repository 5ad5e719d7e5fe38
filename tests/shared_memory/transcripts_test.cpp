/*
 * Checks the path from an agent's session files on disk to a list of conversation turns.
 * Enumeration turns a harness name and its grants into sources, each with a path, size and
 * revision; reading takes such a source and refuses it if the file has changed since; parsing
 * splits the bytes into records; and the reader for the harness turns records into turns, a
 * session id and a project directory. The later tests run all four steps through read_through,
 * since each step needs the result of the one before. Files are created in a fresh temporary tree,
 * and a consent callback goes along so that work can be stopped midway.
 */
#include "app/shared_memory/transcripts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shared_memory/shared_memory.h"
#include "tests/support/temp_dir.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

// A consent check that always agrees, for tests in which something else decides the outcome.
Result<void> consent_ok() { return ok(); }

// Reads in binary mode so that line endings arrive unchanged. A fixture that cannot be opened
// gives an empty string, which shows up later as missing turns rather than as a failure here.
std::string fixture(const std::string& name) {
  std::ifstream in(test::source_path("tests/shared_memory/fixtures/" + name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content if the file exists, which lets a test rewrite a marker or a session in
// place. The stream is closed when the statement ends, so a listing right after sees the full
// size.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Switches on every consent used here, so a test about a refusal takes away just the one it is
// about.
HarnessPermission granted(std::vector<std::string> roots) {
  HarnessPermission g;
  g.enabled = g.read_sessions = g.import_history = g.extract_memories = g.contribute = true;
  g.roots = std::move(roots);
  return g;
}

// Keeps the order of the listing, so comparing the result also checks the order in which sources
// are returned.
std::vector<std::string> names_of(const std::vector<TranscriptSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(fs::path(s.path).filename().string());
  return out;
}

// A directory of session files for one test, which also serves as the granted root.
class Tree {
 public:
  // Canonical because a grant that is or passes through a symbolic link is refused; a temporary
  // directory reached through a link would otherwise fail every listing.
  fs::path root() const { return fs::canonical(dir_.path()); }
  fs::path add(const std::string& rel, std::string_view content = "{}\n") const {
    write_file(root() / rel, content);
    return root() / rel;
  }
  Result<std::vector<TranscriptSource>> list(std::string_view harness) const {
    return enumerate_transcripts(harness, granted({root().string()}), consent_ok);
  }

 private:
  test::TempDir dir_;
};

// ---- which files count ----

TEST(TranscriptEnumeration, EachHarnessListsOnlyItsOwnFileNames) {
  struct Case {
    std::string harness;
    std::vector<std::string> files;
    std::vector<std::string> listed;
  };
  // Continue sessions are recognised by a full UUID as the file name: the shortened 3f2a9c1e.json
  // in the table below is left out, and so is sessions.json.
  const std::string uuid = "3f2a9c1e-7b4d-4e8a-9f0b-1c2d3e4f5a6b";
  // Each row mixes files that count with near misses. The file name decides and the directory
  // alone does not: for gemini, chats/logs.json is ignored although it lies beside the sessions.
  const Case cases[] = {
      {"claude", {"a.jsonl", "b.json", "c.txt"}, {"a.jsonl"}},
      {"copilot", {"s/events.jsonl", "s/other.jsonl"}, {"events.jsonl"}},
      {"opencode", {"opencode.json", "auth.json", "export-1.json", "notes.jsonl"}, {"export-1.json"}},
      {"continue", {uuid + ".json", "sessions.json", "3f2a9c1e.json"}, {uuid + ".json"}},
      {"gemini", {"chats/session-1.json", "chats/session-2.jsonl", "chats/logs.json", "chats/session-3.txt"},
       {"session-1.json", "session-2.jsonl"}},
      {"pi", {"x.jsonl", "x.json"}, {"x.jsonl"}},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so files of one harness cannot show up in the listing of the next.
    Tree tree;
    for (const auto& f : c.files) tree.add(f);
    auto listed = tree.list(c.harness);
    ASSERT_TRUE(listed.ok()) << c.harness << ": " << listed.error().message;
    EXPECT_EQ(names_of(*listed), c.listed) << c.harness;
  }
}

TEST(TranscriptEnumeration, RefusesWhatTheGrantsDoNotAllow) {
  Tree tree;
  tree.add("a.jsonl");
  auto no_history = granted({tree.root().string()});
  // Only the history import is withdrawn; being enabled and allowed to read sessions is not enough
  // to list old transcripts.
  no_history.import_history = false;
  struct Case {
    std::string harness;
    HarnessPermission grants;
    std::string error;
  };
  // The same root 33 times: grants are counted as given, so repeats of one directory still exceed
  // the limit.
  std::vector<std::string> many(33, tree.root().string());
  // Every row has one fault, so the sentence shows which check refused it. A path with a parent
  // step is refused by its text, with the same sentence as a relative one, and a grant that names
  // a file is refused even though that file is a valid transcript.
  const Case cases[] = {
      {"nobody", granted({tree.root().string()}), "Unknown harness"},
      {"cursor", granted({tree.root().string()}),
       "Detected only. Cursor's IDE database is not a verified portable transcript schema; no direct history import or "
       "automatic recall."},
      {"claude", no_history, "Harness, session reading and history import consent are required"},
      {"claude", granted({}), "Select an authorized transcript directory first"},
      {"claude", granted(many), "Too many transcript directory grants"},
      {"claude", granted({"relative/dir"}), "An absolute directory grant without parent traversal is required."},
      {"claude", granted({tree.root().string() + "/../x"}),
       "An absolute directory grant without parent traversal is required."},
      {"claude", granted({(tree.root() / "missing").string()}), "Source path is unavailable"},
      {"claude", granted({(tree.root() / "a.jsonl").string()}), "Transcript grants must be directories"},
  };
  for (const auto& c : cases) {
    auto listed = enumerate_transcripts(c.harness, c.grants, consent_ok);
    // Stops before error() is read from a listing that succeeded against expectation.
    ASSERT_FALSE(listed.ok()) << c.harness << " " << c.error;
    EXPECT_EQ(listed.error().message, c.error);
  }
  EXPECT_TRUE(enumerate_transcripts("quonvelli", granted({tree.root().string()}), consent_ok).error().message.starts_with(
      "Own companion turns"));
}

TEST(TranscriptEnumeration, LinksInsideAreSkippedAndLinksAsOrAboveTheGrantRefused) {
  Tree tree;
  tree.add("real/a.jsonl");
  tree.add("elsewhere/b.jsonl");
  // Both links lead out of the granted directory. Only real is granted below, so b.jsonl could
  // appear in the listing only if a link were followed.
  fs::create_directory_symlink(tree.root() / "elsewhere", tree.root() / "real" / "linked-dir");
  fs::create_symlink(tree.root() / "elsewhere" / "b.jsonl", tree.root() / "real" / "linked.jsonl");
  auto listed = enumerate_transcripts("claude", granted({(tree.root() / "real").string()}), consent_ok);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"a.jsonl"});

  fs::create_directory_symlink(tree.root() / "real", tree.root() / "grant-link");
  const std::string links = "Symbolic links are not authorized transcript sources";
  // The second grant is an ordinary directory whose parent is a link, so looking at the last path
  // component alone would let it through.
  for (const std::string& grant : {(tree.root() / "grant-link").string(), (tree.root() / "grant-link" / "x").string()}) {
    // The directory has to exist, or the refusal could come from an unavailable path instead of
    // from the link above it.
    if (grant.ends_with("x")) fs::create_directories(tree.root() / "real" / "x");
    auto refused = enumerate_transcripts("claude", granted({grant}), consent_ok);
    ASSERT_FALSE(refused.ok()) << grant;
    EXPECT_EQ(refused.error().message, links);
  }
}

TEST(TranscriptEnumeration, OverlappingGrantsListEachFileOnce) {
  Tree tree;
  tree.add("a/one.jsonl");
  tree.add("a/b/two.jsonl");
  auto listed = enumerate_transcripts(
      "claude", granted({tree.root().string(), (tree.root() / "a").string(), tree.root().string() + "/"}), consent_ok);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // The three grants reach a/b/two.jsonl and a/one.jsonl several times, once through the same root
  // with a trailing slash, yet each is listed once.
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"two.jsonl", "one.jsonl"}));
  // A find result of 0 means the revision begins with the size and a colon.
  for (const auto& s : *listed) EXPECT_EQ(s.revision.find(std::to_string(s.size) + ":"), 0u) << s.revision;
}

TEST(TranscriptEnumeration, LimitsEndTheWalkWithTheirSentence) {
  {
    Tree tree;
    std::string deep;
    // Builds d0/ to d7/, eight levels below the grant, the deepest that is still accepted.
    for (int i = 0; i < 8; ++i) deep += "d" + std::to_string(i) + "/";
    tree.add(deep + "ok.jsonl");
    ASSERT_TRUE(tree.list("claude").ok()) << tree.list("claude").error().message;
    // A ninth level fails the listing even though the directory is empty: depth is counted for
    // directories, whether or not they hold transcripts. The whole listing fails, so the file
    // found above is not returned as a partial result.
    fs::create_directories(tree.root() / deep / "too-deep");
    EXPECT_EQ(tree.list("claude").error().message,
              "Transcript directory depth limit reached; select a narrower directory");
  }
  {
    Tree tree;
    // Exactly 1000 transcripts are still listed. The files are empty, so it is their number and
    // not their size that makes the next one too many.
    for (int i = 0; i < 1000; ++i) tree.add("s/" + std::to_string(i) + ".jsonl", "");
    auto listed = tree.list("claude");
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(listed->size(), 1000u);
    tree.add("s/1000.jsonl", "");
    EXPECT_EQ(tree.list("claude").error().message, "Transcript scan limit reached; select a narrower directory");
  }
  {
    Tree tree;
    const fs::path big = tree.add("big.jsonl", "");
    // 16 times 1024 times 1024 bytes, the largest size accepted. Resizing sets the length without
    // writing the content.
    fs::resize_file(big, 16'777'216);
    auto listed = tree.list("claude");
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(listed->at(0).size, 16'777'216u);
    // One byte over the limit fails the listing instead of leaving the file out.
    fs::resize_file(big, 16'777'217);
    EXPECT_EQ(tree.list("claude").error().message, "Transcript exceeds the 16 MiB per-source limit");
  }
  {
    Tree tree;
    // None of these names is a transcript, but entries looked at are limited too, apart from the
    // limit on transcripts found. Otherwise a huge directory of other files could be walked
    // without end.
    for (int i = 0; i < 20'001; ++i) tree.add("e/" + std::to_string(i) + ".txt", "");
    EXPECT_EQ(tree.list("claude").error().message,
              "Transcript enumeration limit reached; select a narrower directory");
  }
}

TEST(TranscriptEnumeration, ConsentMovingStopsTheWalk) {
  Tree tree;
  tree.add("a.jsonl");
  tree.add("b.jsonl");
  int checks = 0;
  auto consent = [&checks]() -> Result<void> {
    // The first four checks agree and every later one fails, so consent is lost with the walk
    // under way. This relies on more than four checks being made for a tree of two files.
    if (++checks > 4) return fail("Shared memory consent changed; pending work was cancelled.");
    return ok();
  };
  auto listed = enumerate_transcripts("claude", granted({tree.root().string()}), consent);
  // Files found before the consent moved are not handed out: the result is the error alone.
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message, "Shared memory consent changed; pending work was cancelled.");
}

TEST(TranscriptEnumeration, GeminiMarkerExtendsTheRevision) {
  Tree tree;
  tree.add("tmp/h1/chats/session-1.jsonl");
  auto listed = tree.list("gemini");
  ASSERT_TRUE(listed.ok());
  // A copy, so the same listed revision is used while the marker changes around it.
  const TranscriptSource source = listed->at(0);
  auto plain = gemini_project_owner("gemini", source, consent_ok);
  ASSERT_TRUE(plain.ok());
  // With no marker the revision comes back as it was, so such sessions are known by file state
  // alone.
  EXPECT_EQ(*plain, source.revision);
  // The marker lies beside the chats directory, not inside it, so it is found from the session
  // file upwards.
  tree.add("tmp/h1/.project_root", "/work/project\n");
  auto marked = gemini_project_owner("gemini", source, consent_ok);
  ASSERT_TRUE(marked.ok()) << marked.error().message;
  // The session file itself has not changed. Without the added part, a session whose project
  // changed would look the same as before and not be read again.
  EXPECT_TRUE(marked->starts_with(source.revision + ":owner:")) << *marked;
  tree.add("tmp/h1/.project_root", "/work/other-project\n");
  EXPECT_NE(*gemini_project_owner("gemini", source, consent_ok), *marked);
  // The marker means nothing for other harnesses, even with the same source.
  EXPECT_EQ(*gemini_project_owner("claude", source, consent_ok), source.revision);
  fs::remove(tree.root() / "tmp/h1/.project_root");
  // A marker that exists but is no regular file is an error; treating it as absent would hide that
  // the owner is unknown.
  fs::create_directory(tree.root() / "tmp/h1/.project_root");
  EXPECT_EQ(gemini_project_owner("gemini", source, consent_ok).error().message,
            "Invalid Gemini project ownership marker");
}

// ---- reading ----

TEST(TranscriptReading, ReadsTheEnumeratedFileAndRefusesOneThatChanged) {
  Tree tree;
  const fs::path file = tree.add("a.jsonl", "{\"a\":1}\n");
  auto listed = tree.list("claude");
  ASSERT_TRUE(listed.ok());
  auto bytes = read_transcript_source(listed->at(0), kSourceByteLimit, consent_ok);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(*bytes, "{\"a\":1}\n");

  // The file grows from 8 to 16 bytes, so it no longer matches the size and revision of the
  // listing. Reading fails before any content is returned.
  std::ofstream(file, std::ios::app) << "{\"b\":2}\n";
  EXPECT_EQ(read_transcript_source(listed->at(0), kSourceByteLimit, consent_ok).error().message,
            "Transcript changed before reading; retry sync");

  // The listing is taken again because the old one would fail as changed, which would hide the
  // link check tested next.
  auto again = tree.list("claude");
  ASSERT_TRUE(again.ok());
  const fs::path moved = tree.root() / "moved.jsonl";
  fs::rename(file, moved);
  // The link points to the very file that was listed, with the same size and modification time.
  // Following it would look unchanged, so the refusal has to come from the path being a link.
  fs::create_symlink(moved, file);
  EXPECT_EQ(read_transcript_source(again->at(0), kSourceByteLimit, consent_ok).error().message,
            "Symbolic links are not authorized transcript sources");
}

TEST(TranscriptReading, AFileGrowingDuringTheReadFails) {
  Tree tree;
  // Large enough that the read passes several consent checks, which gives the callback below a
  // moment in the middle of it.
  const fs::path file = tree.add("a.jsonl", std::string(200'000, 'x'));
  auto listed = tree.list("claude");
  ASSERT_TRUE(listed.ok());
  int checks = 0;
  auto grow = [&]() -> Result<void> {
    // The fifth check has to fall after the file was compared with its listing and before the read
    // ends; an earlier append would give the "before reading" sentence. Changing the number of
    // checks in the reader may mean changing this number. The equality makes the append happen
    // once.
    if (++checks == 5) std::ofstream(file, std::ios::app) << "more";
    return ok();
  };
  EXPECT_EQ(read_transcript_source(listed->at(0), kSourceByteLimit, grow).error().message,
            "Transcript changed while reading; retry sync");
}

TEST(TranscriptRecords, LinesAndDocumentsParseWithTheirCompleteFlag) {
  struct Case {
    std::string name, bytes;
    std::size_t records;
    bool complete;
    std::string error;
  };
  // The letters alone fill 1 MiB, and the eight bytes of JSON around them push the line over the
  // limit. The next line holds 1,048,008 bytes without its newline and passes.
  const std::string huge_line = "{\"t\":\"" + std::string(1'048'576, 'a') + "\"}\n";
  const std::string long_ok = "{\"t\":\"" + std::string(1'048'000, 'a') + "\"}\n";
  // For .jsonl, complete means that the last line was ended. A last line without a newline still
  // counts if it parses and is dropped if it does not, because an agent may be writing it; both
  // leave complete false. A bad line that was ended is an error for the whole source. A .json file
  // is one record, and text that merely stops early gets a retry sentence, distinct from the one
  // for broken syntax.
  const Case cases[] = {
      {"a.jsonl", "{\"a\":1}\n{\"b\":2}\n", 2, true, ""},
      {"a.jsonl", "{\"a\":1}\n\n  \t\r\n{\"b\":2}\n", 2, true, ""},
      {"a.jsonl", "{\"a\":1}\n{\"b\":2}", 2, false, ""},
      {"a.jsonl", "{\"a\":1}\n{\"b\":", 1, false, ""},
      {"a.jsonl", "", 0, false, ""},
      {"a.jsonl", "{\"a\":1} {\"b\":2}\n", 0, false, "Malformed transcript record; source was not checkpointed"},
      {"a.jsonl", "{\"a\":\n{\"b\":2}\n", 0, false, "Malformed transcript record; source was not checkpointed"},
      {"a.jsonl", huge_line, 0, false, "Transcript record limit exceeded"},
      {"a.jsonl", long_ok, 1, true, ""},
      {"a.json", "{\"a\":[1,2]}", 1, true, ""},
      {"a.json", "{\"a\":[1,", 0, false, "Session JSON is partially written; retry sync"},
      {"a.json", "{\"a\":]}", 0, false, "Malformed session JSON; source was not checkpointed"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_transcript_records(c.name, c.bytes);
    // A row with an error must fail with exactly that sentence; its record count and flag are not
    // looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.bytes.substr(0, 40);
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.bytes.substr(0, 40) << ": " << parsed.error().message;
    EXPECT_EQ(parsed->records.size(), c.records) << c.bytes.substr(0, 40);
    EXPECT_EQ(parsed->complete, c.complete) << c.bytes.substr(0, 40);
  }
  std::string many;
  // Each line is a bare number, which is valid JSON, so only the number of records is wrong. It
  // shares its sentence with the overlong line above.
  for (int i = 0; i < 80'001; ++i) many += "1\n";
  EXPECT_EQ(parse_transcript_records("a.jsonl", many).error().message, "Transcript record limit exceeded");
}

TEST(TranscriptTurns, TimesConvertToUnixSeconds) {
  struct Case {
    OrderedJson time;
    std::int64_t seconds;
  };
  // An offset is taken off to reach UTC: 10:00 at +02:00 is 08:00, 7200 seconds before 1714557600,
  // and 10:00 at -01:30 is 11:30, 5400 seconds after it. Fractions are cut, a time without a zone
  // counts as UTC, and a whole number may be in seconds or milliseconds. Anything else, such as
  // month 13, 1.5 or null, gives 0 rather than an error.
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", 1'714'550'400}, {"2024-05-01T10:00:00.123Z", 1'714'557'600},
      {1'714'557'600'000, 1'714'557'600},          {1'714'557'600, 1'714'557'600},
      {"2024-05-01 10:00:00", 1'714'557'600},       {"2024-05-01T10:00:00.5-01:30", 1'714'563'000},
      {"2024-13-01T10:00:00Z", 0},                   {"short", 0},
      {1.5, 0},                                      {OrderedJson(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_time_seconds(c.time), c.seconds) << c.time.dump();
}

TEST(TranscriptTurns, ContextAndTurnsFollowTheirRules) {
  ParsedTranscript t;
  ASSERT_TRUE(set_session_context(t, "s1", "/work/p").ok());
  // The calls share one transcript and build on each other. A trailing slash is the same
  // directory, and empty values leave the context as it is.
  ASSERT_TRUE(set_session_context(t, "s1", "/work/p/").ok());
  ASSERT_TRUE(set_session_context(t, "", "").ok());
  EXPECT_EQ(set_session_context(t, "s2", "").error().message, "Conflicting transcript session IDs");
  EXPECT_EQ(set_session_context(t, "", "rel").error().message, "Transcript project directory must be absolute");
  // The refused calls above changed nothing: the directory is still compared with /work/p.
  EXPECT_EQ(set_session_context(t, "", "/work/q").error().message,
            "Transcript changes project directory; refusing ambiguous project attribution");

  // Plain strings, objects without a type and the types text and output_text contribute text. The
  // tool_use part and the number are skipped even where a text field is present.
  const OrderedJson parts = OrderedJson::parse(
      R"([{"type":"text","text":"a"},"b",{"type":"tool_use","text":"no"},{"text":"c"},{"type":"output_text","text":"d"},7])");
  ASSERT_TRUE(add_transcript_turn(t, "1", "user", parts, 0).ok());
  // A system message, blank text and a message with only a tool result are all accepted without
  // adding a turn, so a reader can pass on whatever it meets.
  ASSERT_TRUE(add_transcript_turn(t, "2", "system", "ignored", 0).ok());
  ASSERT_TRUE(add_transcript_turn(t, "3", "user", "   ", 0).ok());
  ASSERT_TRUE(add_transcript_turn(t, "4", "assistant", OrderedJson::parse(R"([{"type":"tool_result","text":"x"}])"), 0).ok());
  // Unlike an empty message, a missing id is an error, because a turn could not be recognised when
  // the source is read again.
  EXPECT_EQ(add_transcript_turn(t, "", "user", "text", 0).error().message,
            "Transcript message is missing a stable turn ID");
  // One byte over 1 MiB for a single turn.
  EXPECT_EQ(add_transcript_turn(t, "5", "user", std::string(1'048'577, 'x'), 0).error().message,
            "Transcript turn limit exceeded");
  // Only the first message became a turn; its parts are joined by newlines in their order.
  ASSERT_EQ(t.turns.size(), 1u);
  EXPECT_EQ(t.turns[0].text, "a\nb\nc\nd");
}

// ---- each agent's reader on a transcript in its own format ----

struct Read {
  // The outcome of the first step that failed, or of the reader. The transcript is empty if an
  // earlier step failed and may be partly filled if the reader did.
  Result<void> status;
  ParsedTranscript transcript;
};

// Takes one file through listing, reading, parsing and the harness's reader, as a sync would meet
// it. Going through the listing means that the file name must suit the harness and the tree must
// be within its limits.
Read read_through(std::string_view harness, const Tree& tree, const fs::path& file,
                  const std::vector<ProjectPermission>& projects = {}) {
  Read out;
  auto listed = tree.list(harness);
  if (!listed) return {listed.error(), {}};
  for (const auto& source : *listed) {
    // Other sessions in the tree are passed over; the test asks about one file.
    if (source.path != file.string()) continue;
    auto bytes = read_transcript_source(source, kSourceByteLimit, consent_ok);
    if (!bytes) return {bytes.error(), {}};
    auto records = parse_transcript_records(source.path, *bytes);
    if (!records) return {records.error(), {}};
    out.transcript.harness_id = std::string(harness);
    // The flag comes from the parser, which alone sees whether the last line was ended, and is set
    // before the reader receives the transcript.
    out.transcript.complete = records->complete;
    out.status = read_harness_transcript(records->records, source, projects, out.transcript, consent_ok);
    return out;
  }
  // Reached when the harness does not list the file. Failing here keeps a badly named test file
  // from passing as an empty conversation.
  return {fail("not listed"), {}};
}

// Puts id, role and text on one line, so a single comparison covers all three and the order of the
// turns.
std::vector<std::string> turn_lines(const ParsedTranscript& t) {
  std::vector<std::string> out;
  for (const auto& turn : t.turns) out.push_back(turn.id + " " + turn.role + " " + turn.text);
  return out;
}

TEST(SessionReaders, EachAgentsTranscriptYieldsItsConversation) {
  struct Case {
    std::string harness, fixture, file, session;
    std::vector<std::string> turns;
    std::int64_t first_time;
  };
  // The expected turns hold only what the user and the assistant said. Where the format gives
  // messages no id of their own, as in the continue row, the id is built from the position, such
  // as history:0. That row also expects time 0, the value for a turn without a usable time. The pi
  // fixture is read under two harness names and must give the same turns under both.
  const Case cases[] = {
      {"claude", "claude.jsonl", "p/s.jsonl", "5f1c2a9e-0b7d-4f6e-9a51-2d3c4b5a6f70",
       {"c1 user Decision: we keep the queue in SQLite.", "c2 assistant Understood, SQLite it is."}, 1'714'557'600},
      {"codex", "codex.jsonl", "2024/05/01/rollout.jsonl", "0198a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
       {"rollout:2 user Add a retry to the uploader.", "rollout:7 assistant The uploader now retries three times."},
       1'714'557'602},
      {"copilot", "events.jsonl", "8c4e/events.jsonl", "8c4e5b2a-1f3d-4a6b-9c7e-0d1f2a3b4c5d",
       {"e2 user Explain the build script.", "e4 assistant It runs CMake and then the tests."}, 1'714'557'601},
      {"pi", "pi.jsonl", "--work-project--/s.jsonl", "4b1f2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
       {"p1 user Rename the config loader.", "p3 assistant Renamed to SettingsLoader."}, 1'714'557'601},
      {"vavedava", "pi.jsonl", "agents/a/s.jsonl", "4b1f2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
       {"p1 user Rename the config loader.", "p3 assistant Renamed to SettingsLoader."}, 1'714'557'601},
      {"continue", "3f2a9c1e-7b4d-4e8a-9f0b-1c2d3e4f5a6b.json", "3f2a9c1e-7b4d-4e8a-9f0b-1c2d3e4f5a6b.json",
       "3f2a9c1e-7b4d-4e8a-9f0b-1c2d3e4f5a6b",
       {"history:0 user Set up the linter.", "history:1 assistant Added an ESLint config."}, 0},
      {"opencode", "opencode-export.json", "exports/docs.json", "ses_5a1b2c3d4e",
       {"msg_1 user Write the README intro.", "msg_2 assistant Here is an intro.\nSecond paragraph."}, 1'714'557'600},
  };
  for (const auto& c : cases) {
    Tree tree;
    const fs::path file = tree.add(c.file, fixture(c.fixture));
    auto read = read_through(c.harness, tree, file);
    ASSERT_TRUE(read.status.ok()) << c.harness << ": " << read.status.error().message;
    EXPECT_EQ(read.transcript.session_id, c.session) << c.harness;
    // The directory is optional, so value_or turns a missing one into a failed comparison instead
    // of an invalid access.
    EXPECT_EQ(read.transcript.project_dir.value_or(""), "/work/project") << c.harness;
    EXPECT_EQ(turn_lines(read.transcript), c.turns) << c.harness;
    EXPECT_TRUE(read.transcript.complete) << c.harness;
    // The comparison of turns above does not stop the test, so the list may be empty here.
    if (!read.transcript.turns.empty()) {
      EXPECT_EQ(read.transcript.turns[0].time, c.first_time) << c.harness;
    }
  }
}

TEST(SessionReaders, TruncatedAndHugeLinesOfARunningAgent) {
  Tree tree;
  std::string text = fixture("claude.jsonl");
  // The cut keeps five characters of the match, up to the end of the word uuid, which leaves the
  // last line broken and without a newline.
  const std::string cut = text.substr(0, text.find("\"uuid\":\"c2\"") + 5);  // stops inside the assistant record
  const fs::path file = tree.add("p/s.jsonl", cut);
  auto read = read_through("claude", tree, file);
  ASSERT_TRUE(read.status.ok()) << read.status.error().message;
  // The first turn is usable already, and the false flag tells that more may follow.
  EXPECT_FALSE(read.transcript.complete);
  EXPECT_EQ(turn_lines(read.transcript), std::vector<std::string>{"c1 user Decision: we keep the queue in SQLite."});

  Tree big;
  // This record is well formed and ended by a newline, but its 1,100,000 letters exceed the 1 MiB
  // allowed for a line. The good records before it are not returned either.
  const std::string huge = "{\"type\":\"user\",\"uuid\":\"h\",\"sessionId\":\"s\",\"cwd\":\"/w\",\"message\":{\"role\":\"user\","
                           "\"content\":\"" + std::string(1'100'000, 'z') + "\"}}\n";
  const fs::path big_file = big.add("p/s.jsonl", fixture("claude.jsonl") + huge);
  EXPECT_EQ(read_through("claude", big, big_file).status.error().message, "Transcript record limit exceeded");
}

TEST(SessionReaders, ReaderRefusals) {
  struct Case {
    std::string harness, file, content, error;
  };
  // Continue rows need this name; under any other the file would not be listed and the reader
  // never reached.
  const std::string uuid_file = "3f2a9c1e-7b4d-4e8a-9f0b-1c2d3e4f5a6b.json";
  // Each content is valid JSON that breaks one rule of its reader, so the refusal comes from the
  // reader and not from parsing. A project directory that changes midway is refused because the
  // turns could then not be assigned to one project. In the two pi rows the parents form a chain:
  // m2 names a parent that does not exist, and then m1 and m2 name each other, which would be
  // followed forever without a check.
  const Case cases[] = {
      {"claude", "s.jsonl",
       R"({"type":"user","uuid":"1","sessionId":"s","cwd":"/a","message":{"role":"user","content":"x"}}
{"type":"user","uuid":"2","sessionId":"s","cwd":"/b","message":{"role":"user","content":"y"}}
)",
       "Transcript changes project directory; refusing ambiguous project attribution"},
      {"codex", "r.jsonl", R"({"type":"session_meta","payload":{"id":"s","cwd":"relative"}}
)",
       "Transcript project directory must be absolute"},
      {"copilot", "events.jsonl", R"({"type":"session.start","data":{"sessionId":"s","context":{"cwd":"/a"}}}
{"type":"session.context_changed","data":{"cwd":"/b"}}
)",
       "Transcript changes project directory; refusing ambiguous project attribution"},
      {"pi", "s.jsonl", R"({"type":"session","id":"s","cwd":"/a"}
{"type":"message","id":"m2","parentId":"m1","message":{"role":"user","content":"x"}}
)",
       "Pi transcript has a missing branch parent"},
      {"pi", "s.jsonl", R"({"type":"message","id":"m1","parentId":"m2","message":{"role":"user","content":"x"}}
{"type":"message","id":"m2","parentId":"m1","message":{"role":"user","content":"y"}}
)",
       "Cyclic Pi transcript branch"},
      {"continue", uuid_file, R"({"sessionId":"s","workspaceDirectory":"/a","history":{}})",
       "Invalid Continue history array"},
      {"opencode", "e.json", R"({"info":{"id":"s","directory":"/a"}})",
       "Expected an official OpenCode JSON export (info/messages)"},
      {"opencode", "e.json", R"({"info":{"id":"s","directory":"/a"},"messages":[{"info":{"id":"m"}}]})",
       "Invalid OpenCode export parts"},
  };
  for (const auto& c : cases) {
    Tree tree;
    const fs::path file = tree.add(c.file, c.content);
    auto read = read_through(c.harness, tree, file);
    ASSERT_FALSE(read.status.ok()) << c.harness << " " << c.error;
    EXPECT_EQ(read.status.error().message, c.error);
  }
}

TEST(SessionReaders, CodexEventsCountOnlyWithoutResponseItems) {
  Tree tree;
  // No response items are present, so the event messages supply the turns. Ids count all records
  // from zero: the user message is the fourth line and gets event:3, although the three lines
  // before it yield no turn.
  const fs::path file = tree.add("r.jsonl", R"({"type":"session_meta","payload":{"id":"s","cwd":"/a"}}
{"type":"turn_context","payload":{}}
{"type":"event_msg","payload":{"type":"token_count"}}
{"type":"event_msg","payload":{"type":"user_message","message":"hello there"}}
{"type":"event_msg","payload":{"type":"agent_message","message":"hi"}}
)");
  auto read = read_through("codex", tree, file);
  ASSERT_TRUE(read.status.ok()) << read.status.error().message;
  EXPECT_EQ(turn_lines(read.transcript), (std::vector<std::string>{"event:3 user hello there", "event:4 assistant hi"}));
}

TEST(GeminiReader, ReplaysEditsAndFindsItsProject) {
  Tree tree;
  // Used as text only: the directory is never created, because ownership is decided by comparing
  // paths and their hashes.
  const std::string project = tree.root().string() + "/project";
  const fs::path file = tree.add("tmp/h/chats/session-2024-05-01T10-00-gemini.jsonl",
                                 fixture("session-2024-05-01T10-00-gemini.jsonl"));
  // With neither a marker nor a granted project, the session is refused rather than stored without
  // an owner.
  EXPECT_TRUE(read_through("gemini", tree, file).status.error().message.starts_with("Gemini project ownership is unavailable"));

  // By the hash of a project granted to Gemini CLI only.
  std::string text = fixture("session-2024-05-01T10-00-gemini.jsonl");
  // The fixture holds the word HASH as its project hash. Replacing its four letters with the
  // digest of the path makes the session belong to this project.
  text.replace(text.find("HASH"), 4, sha256_hex(project));
  tree.add("tmp/h/chats/session-2024-05-01T10-00-gemini.jsonl", text);
  ProjectPermission other{"other", project, "local", {"claude"}, {}};
  // The hash matches, but the project is granted to claude only, so it may not claim a Gemini
  // session.
  EXPECT_FALSE(read_through("gemini", tree, file, {other}).status.ok());
  ProjectPermission gemini{"p", project, "local", {"gemini"}, {}};
  // Both projects have the same path; the one granted to gemini makes the match count, wherever it
  // stands in the list.
  auto by_hash = read_through("gemini", tree, file, {other, gemini});
  ASSERT_TRUE(by_hash.status.ok()) << by_hash.status.error().message;
  EXPECT_EQ(by_hash.transcript.project_dir.value_or(""), project);
  EXPECT_EQ(by_hash.transcript.session_id, "9d8c7b6a-5f4e-4d3c-2b1a-0f9e8d7c6b5a");
  EXPECT_EQ(turn_lines(by_hash.transcript),
            (std::vector<std::string>{"g1 user List the flaky tests.", "g2 assistant Two tests are flaky.",
                                      "g4 user Thanks."}));

  // A marker above the session wins; its content is trimmed and must be absolute.
  tree.add("tmp/h/.project_root", "/work/marked\n");
  // No projects are passed, so the directory can only come from the marker. The session still
  // carries a hash that would lead elsewhere.
  auto marked = read_through("gemini", tree, file);
  ASSERT_TRUE(marked.status.ok()) << marked.status.error().message;
  EXPECT_EQ(marked.transcript.project_dir.value_or(""), "/work/marked");
  tree.add("tmp/h/.project_root", "relative");
  // A bad marker is an error of its own and does not fall back to the hash.
  EXPECT_EQ(read_through("gemini", tree, file).status.error().message, "Invalid Gemini project ownership path");
}

TEST(GeminiReader, MessageEditsFollowTheRecording) {
  struct Case {
    std::string records;
    std::vector<std::string> ids;
    std::string error;
  };
  // Every recording starts with this metadata; a later record that names another session is
  // refused as conflicting.
  const std::string head = R"({"sessionId":"s","projectHash":"h"})" "\n";
  // One $set record that puts the messages a to e in place, the starting point for most edits
  // below.
  const std::string five = R"({"$set":{"messages":[{"id":"a","type":"user","content":"1"},{"id":"b","type":"gemini","content":"2"},{"id":"c","type":"user","content":"3"},{"id":"d","type":"gemini","content":"4"},{"id":"e","type":"user","content":"5"}]}})" "\n";
  // A $set replaces the whole list, so x disappears. Rewinding to c removes c and all after it,
  // and rewinding to an unknown id leaves nothing. Ordering by d, b moves those two to the front
  // and keeps a, c, e behind them in their old order. Removal ignores ids that are unknown or no
  // strings, while updates and orders are strict: an unknown, repeated or non-string id fails the
  // recording.
  const Case cases[] = {
      {head + five, {"a", "b", "c", "d", "e"}, ""},
      {head + R"({"messages":[{"id":"x","type":"user","content":"0"}]})" "\n" + five, {"a", "b", "c", "d", "e"}, ""},
      {head + five + R"({"$rewindTo":"c"})" "\n", {"a", "b"}, ""},
      {head + five + R"({"$rewindTo":"zz"})" "\n", {}, ""},
      {head + five + R"({"$patch":{"orderIds":["d","b"]}})" "\n", {"d", "b", "a", "c", "e"}, ""},
      {head + five + R"({"$patch":{"removeIds":["a","zz",3]}})" "\n", {"b", "c", "d", "e"}, ""},
      {head + five + R"({"$patch":{"updates":[{"id":"zz","content":"x"}]}})" "\n", {}, "Gemini patch target is missing"},
      {head + five + R"({"$patch":{"orderIds":["a","a"]}})" "\n", {}, "Duplicate Gemini ordered message"},
      {head + five + R"({"$patch":{"orderIds":["q"]}})" "\n", {}, "Gemini ordered message is missing"},
      {head + five + R"({"$patch":{"orderIds":[1]}})" "\n", {}, "Invalid Gemini message order"},
      {head + R"({"$set":{"sessionId":"other"}})" "\n", {}, "Conflicting Gemini session/project metadata"},
      {head + R"({"type":"user","id":"","content":"x"})" "\n", {}, "Gemini message is missing a stable ID"},
  };
  for (const auto& c : cases) {
    Tree tree;
    // A marker for every row settles the project, so a failure can only come from the message
    // records.
    tree.add("tmp/.project_root", "/work/p");
    const fs::path file = tree.add("tmp/session-1.jsonl", c.records);
    auto read = read_through("gemini", tree, file);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.status.ok()) << c.records;
      EXPECT_EQ(read.status.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(read.status.ok()) << c.records << read.status.error().message;
    std::vector<std::string> ids;
    // Ids are enough here, since the edits are judged by which messages remain and in what order.
    for (const auto& t : read.transcript.turns) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.records;
  }
}

}  // namespace
}  // namespace qv::shared_memory
