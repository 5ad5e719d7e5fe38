// file_write and file_patch: the read-before-write rule, approvals with their previews, the
// second reading after the answer, the replacement through a temporary file, and the
// tolerant text replacement.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/coding_tools/diagnostics.h"
#include "app/coding_tools/file_store.h"
#include "app/coding_tools/text_replace.h"
#include "tests/coding_tools/tool_fixture.h"

namespace qv::coding_tools {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Looks for the marker that replacement files carry in their names, as in
// ".a.txt.quonvelli-7.tmp". Only the folder itself is searched, not those below it.
bool temporaries_left(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".quonvelli-") != std::string::npos) return true;
  return false;
}

// The base class supplies the temporary folder, the tool calls, the recorded asks, and the two
// hooks refusal and during_approval, which decide what happens while a card waits.
class FileEdits : public ::testing::Test, public test::CodingCalls {
 protected:
  std::string at(std::string_view name) { return (dir.path() / std::string(name)).string(); }
  // The conversation can be chosen because reads are remembered for each conversation on its own.
  OrderedJson write(std::string_view name, std::string content, std::string conversation = "conv1") {
    return json("file_write", {{"path", at(name)}, {"content", std::move(content)}}, std::move(conversation));
  }
};

TEST_F(FileEdits, AFileIsWrittenOnlyAfterThisConversationReadIt) {
  // A new file needs no read; its card shows the path alone.
  OrderedJson created = write("notes/new.txt", "one\n");
  EXPECT_EQ(created["ok"], true) << created.dump();
  EXPECT_EQ(created["replaced"], false);
  EXPECT_EQ(created["bytes"], 4);
  // The notes folder did not exist before, so the write also made the missing parent.
  EXPECT_EQ(slurp(dir / "notes" / "new.txt"), "one\n");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].label, "Write");
  // With no earlier text there is nothing to compare, so the card has no diff.
  EXPECT_EQ(asks[0].detail, OrderedJson({{"file_path", at("notes/new.txt")}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ui  file_write: " + at("notes/new.txt")});

  spit(dir / "old.txt", "before\n");
  EXPECT_EQ(write("old.txt", "after\n")["error"], kNotRead);
  call("file_read", {{"path", at("old.txt")}});
  EXPECT_EQ(write("old.txt", "after\n", "conv2")["error"], kNotRead) << "another conversation's read does not count";
  spit(dir / "old.txt", "changed elsewhere\n");
  // The file was read, but its text is no longer the one that was read. This gets its own error,
  // distinct from that of a file never read.
  EXPECT_EQ(write("old.txt", "after\n")["error"], kChangedSinceRead);
  EXPECT_EQ(slurp(dir / "old.txt"), "changed elsewhere\n");

  call("file_read", {{"path", at("old.txt")}});
  OrderedJson replaced = write("old.txt", "after\n");
  EXPECT_EQ(replaced["ok"], true) << replaced.dump();
  EXPECT_EQ(replaced["replaced"], true);
  EXPECT_EQ(replaced["diff"], "- changed elsewhere\n+ after\n");
  // The person approved exactly the diff that the result reports.
  EXPECT_EQ(asks.back().detail["diff"], replaced["diff"]);
  EXPECT_EQ(slurp(dir / "old.txt"), "after\n");
  // What it wrote counts as read.
  EXPECT_EQ(write("old.txt", "again\n")["ok"], true);
  EXPECT_FALSE(temporaries_left(dir.path()));

  // A read through a link counts for the real path.
  spit(dir / "real.txt", "r\n");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  // The read is stored under the path the link leads to, so a write that names the real file finds
  // it.
  call("file_read", {{"path", at("link.txt")}});
  EXPECT_EQ(write("real.txt", "s\n")["ok"], true);
}

// A folder link on the way leads elsewhere than the name written: the card, the log and the
// result name the file the write lands in, and a link swapped after the card writes nothing.
TEST_F(FileEdits, AWriteShowsWhereItLands) {
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  OrderedJson made = write("via/new.txt", "one\n");
  EXPECT_EQ(made["ok"], true) << made.dump();
  // The result gives the resolved path, though the call was made with the name that runs through
  // the link.
  EXPECT_EQ(made["path"], at("real/new.txt"));
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].detail, OrderedJson({{"file_path", at("real/new.txt")}}));
  EXPECT_EQ(slurp(dir / "real" / "new.txt"), "one\n");

  fs::create_directories(dir / "elsewhere");
  // This runs while the card is open. fs::remove takes away the link itself and not the folder
  // behind it, and the same name then leads elsewhere.
  during_approval = [&] {
    fs::remove(dir / "via");
    fs::create_directory_symlink(dir / "elsewhere", dir / "via");
  };
  // The path is resolved again after the answer and compared with the one on the card. Using the
  // old name without that check would put the file in a folder the person never saw.
  EXPECT_EQ(write("via/late.txt", "late\n")["error"], "File changed during approval. Nothing was written.");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "late.txt"));
}

TEST_F(FileEdits, RefusalsWriteNothing) {
  spit(dir / "kept.txt", "kept\n");
  // kept.txt is read first so that the read rule cannot be what refuses the dangerous content
  // below.
  call("file_read", {{"path", at("kept.txt")}});
  fs::create_directories(dir / "folder");
  // The name lies inside the test's folder but leads to a system folder, so only a check of the
  // resolved path can refuse it.
  fs::create_symlink("/etc", dir / "sys");
  struct Case {
    std::string name;
    OrderedJson arguments;
    std::string error;
  };
  // The last case is refused for its content and not for its path; the error quotes the pattern
  // that matched.
  const std::vector<Case> cases = {
      {"folder", {{"path", at("folder")}, {"content", "x"}}, "This path is a directory."},
      {"secrets file", {{"path", at(".env.local")}, {"content", "x"}}, "path is not allowed"},
      {"through a link", {{"path", at("sys/new.conf")}, {"content", "x"}}, "path is not allowed"},
      {"dangerous content", {{"path", at("kept.txt")}, {"content", "sudo mkfs.ext4 /dev/sda"}}, R"(blocked: mkfs\.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json("file_write", c.arguments)["error"], c.error);
  }
  EXPECT_TRUE(asks.empty()) << "a refused call never asks";
  EXPECT_FALSE(fs::exists(dir / ".env.local"));
  EXPECT_FALSE(fs::exists("/etc/new.conf"));

  // The person says no.
  refusal = "The user denied this action. Nothing ran.";
  const std::string denied = json("file_write", {{"path", at("kept.txt")}, {"content", "new"}})["error"];
  EXPECT_EQ(denied, "The user denied this action. Nothing ran.");
  // Left in place, the refusal would hide the check that follows, which needs an approved card.
  refusal.reset();
  // Another program changes it while the card waits.
  during_approval = [this] { spit(dir / "kept.txt", "edited meanwhile\n"); };
  EXPECT_EQ(json("file_write", {{"path", at("kept.txt")}, {"content", "new"}})["error"],
            "File changed during approval. Nothing was written.");
  EXPECT_EQ(slurp(dir / "kept.txt"), "edited meanwhile\n");
}

// The program's own files are neither shown in a preview nor changed, by any name: a write,
// a patch and every section of apply_patch refuse them before anything is asked.
TEST_F(FileEdits, TheProgramsOwnFilesAreNeitherShownNorChanged) {
  // The program's own folder is found through this variable, so the test can place it inside its
  // temporary folder.
  qv::test::ScopedEnv local("LOCALAPPDATA", at("local"));
  const fs::path own = dir / "local" / "Quonvelli";
  fs::create_directories(own);
  spit(own / "shell.json", "{\"token\": \"PRIVATE\"}\n");
  fs::create_directories(dir / "proj");
  spit(dir / "proj" / "mine.txt", "mine\n");
  // A hard link is the same file under another name, and there is no link to resolve. Its path
  // shows nothing of the program's folder, so the file itself has to be recognized.
  fs::create_hard_link(own / "shell.json", dir / "proj" / "copy.json");
  // Through this link even names that do not exist yet lead into the program's folder, as
  // proj/state/run/new.txt does.
  fs::create_directory_symlink(own, dir / "proj" / "state");
  const std::string shell = (own / "shell.json").string();
  const std::string copy = at("proj/copy.json");
  const std::string refused = "path is not allowed";
  auto patch_text = [](std::string body) { return fmt::format("*** Begin Patch\n{}*** End Patch", body); };
  struct Case {
    std::string name;
    std::string tool;
    OrderedJson arguments;
    std::string error;
  };
  // A preview asks nobody and returns a diff, so it has to be refused as well: replacing the
  // quotes would put the line with the token into the answer. In the move, the source is an
  // ordinary file and only the target is refused, which is why the error names the target. Errors
  // from apply_patch start with the path of the section at fault; the other two tools give the
  // bare text.
  const std::vector<Case> cases = {
      {"a preview", "file_patch", {{"path", shell}, {"old_text", "\""}, {"new_text", "'"}, {"replace_all", true}, {"action", "preview"}}, refused},
      {"a preview of another name", "file_patch", {{"path", copy}, {"old_text", "\""}, {"new_text", "'"}, {"action", "preview"}}, refused},
      {"a new file", "file_write", {{"path", (own / "new.txt").string()}, {"content", "x"}}, refused},
      {"a new file through a link", "file_write", {{"path", at("proj/state/run/new.txt")}, {"content", "x"}}, refused},
      {"over another name", "file_write", {{"path", copy}, {"content", "x"}}, refused},
      {"an update", "apply_patch", {{"patch", patch_text(fmt::format("*** Update File: {}\n-{{\n+x\n", copy))}}, copy + ": " + refused},
      {"a removal", "apply_patch", {{"patch", patch_text(fmt::format("*** Delete File: {}\n", copy))}}, copy + ": " + refused},
      {"an addition", "apply_patch", {{"patch", patch_text(fmt::format("*** Add File: {}\n+x\n", at("proj/state/added.txt")))}},
       at("proj/state/added.txt") + ": " + refused},
      {"a move into them", "apply_patch",
       {{"patch", patch_text(fmt::format("*** Update File: {}\n*** Move to: {}\n-mine\n+moved\n", at("proj/mine.txt"),
                                         (own / "moved.txt").string()))}},
       (own / "moved.txt").string() + ": " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(c.tool, c.arguments)["error"], c.error);
  }
  EXPECT_TRUE(asks.empty()) << "a refused call never asks";
  EXPECT_EQ(slurp(own / "shell.json"), "{\"token\": \"PRIVATE\"}\n");
  EXPECT_EQ(slurp(dir / "proj" / "mine.txt"), "mine\n");
  // Listing the folder also catches what the text checks cannot see, such as a new file, a run
  // folder or a temporary file left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(own)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"shell.json"});
}

// The replacement goes through a new file put in the old one's place, which needs write access to
// the folder and not to the file. A mode of 0440 is therefore no obstacle, but it has to be
// carried over to the new file.
TEST_F(FileEdits, AReadOnlyFileIsReplacedByAReadOnlyFile) {
  spit(dir / "ro.txt", "ro\n");
  fs::permissions(dir / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
  call("file_read", {{"path", at("ro.txt")}});
  EXPECT_EQ(write("ro.txt", "still ro\n")["ok"], true);
  EXPECT_EQ(slurp(dir / "ro.txt"), "still ro\n");
  EXPECT_EQ(fs::status(dir / "ro.txt").permissions(), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(temporaries_left(dir.path()));
  // The function reports failure when there is no file to replace, and must not leave its
  // temporary file behind in that case either.
  EXPECT_FALSE(replace_file_atomically(program_fence(state.folders), dir / "absent.txt", "x"))
      << "only existing files are replaced";
  EXPECT_FALSE(temporaries_left(dir.path()));
  const std::string name = next_temporary_path(dir / "a.txt").filename().string();
  EXPECT_TRUE(name.starts_with(".a.txt.quonvelli-") && name.ends_with(".tmp")) << name;
  // The number counts this run's replacements and worktrees from 1.
  const auto number_of = [](const std::string& n) {
    // Takes the digits between the last dash and the four characters of ".tmp". In
    // ".a.txt.quonvelli-7.tmp" the dash is at 16, so the digits start at 17 and have a length of
    // 22 - 17 - 4 = 1.
    const auto from = n.rfind('-') + 1;
    return std::stoull(n.substr(from, n.size() - from - 4));
  };
  const std::string next = next_temporary_path(dir / "a.txt").filename().string();
  EXPECT_LT(number_of(name), 1'000'000u) << "counted from 1, not from the clock: " << name;
  // The counter goes up by one with each name, so two names from one run do not collide.
  EXPECT_EQ(number_of(next), number_of(name) + 1) << next;
}

// The memory has a fixed limit, and reaching past it drops everything instead of the oldest entry.
// A forgotten read costs only another read, since the check then answers as if the file had never
// been read.
TEST(ReadMemory, EmptiedWholeAtItsLimit) {
  qv::test::TempDir dir;
  FileReadMemory memory;
  memory.remember("first", dir / "kept.txt", "k");
  // Starting at 1 leaves room for the entry above, so the loop ends with exactly kReadMemoryLimit
  // entries.
  for (std::size_t i = 1; i < kReadMemoryLimit; ++i) memory.remember("c", dir / std::to_string(i), "t");
  EXPECT_EQ(memory.size(), kReadMemoryLimit);
  // An empty optional means the write may go on; at the limit the very first entry is still there.
  EXPECT_EQ(memory.check("first", dir / "kept.txt", "k"), std::nullopt);
  memory.remember("c", dir / "one-more", "t");
  // The new entry is stored after the emptying, so one remains and not none.
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.check("first", dir / "kept.txt", "k"), std::string(kNotRead));
}

TEST(DiffPreview, ExactUpTo1500LinesASide) {
  // Numbered lines with a different letter on each side have nothing in common, which leaves the
  // comparison no equal lines to skip.
  auto lines = [](std::size_t n, char c) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{}\n", c, i);
    return out;
  };
  EXPECT_EQ(diff_preview(lines(1500, 'a'), lines(1500, 'b')).find("exact diff skipped"), std::string::npos);
  // One side over the limit is enough: 1,501 lines against 3 already gives the summary in place of
  // the diff.
  EXPECT_EQ(diff_preview(lines(1501, 'a'), lines(3, 'b')),
            "1501 lines before, 3 lines after (exact diff skipped for a large file).");
  EXPECT_EQ(diff_preview("same\n", "same\n"), "No change.");
  EXPECT_LE(diff_preview(lines(1500, 'a'), lines(1500, 'b')).size(), 20000u * 3);
}

// The exact text is tried first, with its line breaks adapted to the file's, and that does not
// count as tolerant. Only when it fails are typographic characters and trailing spaces ignored,
// and the result then says so.
TEST(ReplaceInText, ExactThenTolerant) {
  struct Case {
    std::string name;
    std::string content, old_text, new_text;
    bool all;
    std::string expected;
    std::size_t count;
    bool tolerant;
  };
  // In "crlf adapted" the old text "x\ny" matches "x\r\ny", and the new text is given the same
  // line breaks, so the file does not end up with both kinds. In "trailing spaces" the new text
  // ends with a line break of its own, and the file still gets just one there. In "whole lines
  // only" the match is exact, so the spaces around it stay: "  value = 1  " becomes "  v  ".
  const std::vector<Case> cases = {
      {"exact", "a\nb\nc\n", "b", "B", false, "a\nB\nc\n", 1, false},
      {"crlf adapted", "x\r\ny\r\nz\r\n", "x\ny", "p\nq", false, "p\r\nq\r\nz\r\n", 1, false},
      {"curly quotes and dash", "say(\u201chi\u201d) \u2013 ok\nnext\n", "say(\"hi\") - ok", "done", false, "done\nnext\n", 1, true},
      {"trailing spaces", "keep\nline   \nend\n", "line\nend", "L\nE\n", false, "keep\nL\nE\n", 1, true},
      {"whole lines only", "  value = 1  \n", "value = 1", "v", false, "  v  \n", 1, false},
      {"replace all", "dup\nx\ndup\n", "dup", "one", true, "one\nx\none\n", 2, false},
      {"tolerant keeps crlf", "a\u00a0b\r\nc\r\n", "a b", "z", false, "z\r\nc\r\n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = replace_in_text(c.content, c.old_text, c.new_text, c.all);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, c.expected);
    EXPECT_EQ(out->replacements, c.count);
    EXPECT_EQ(out->tolerant, c.tolerant);
  }
  // Two matches without replace_all are an error and not a choice of the first, because the caller
  // may have meant the other one.
  auto twice = replace_in_text("dup\ndup\n", "dup", "x", false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message,
            "old_text matches 2 places. Add surrounding lines so it identifies one, or set replace_all to change every "
            "occurrence. Nothing was written.");
  const std::string missing_head =
      "old_text was not found in the file. It must match the file's text, including indentation, without the "
      "line-number prefix.";
  auto hinted = replace_in_text("fn main() {\n    let total = 1;\n}\n", "let total = 1;\nzzz", "x", false);
  ASSERT_FALSE(hinted);
  EXPECT_EQ(hinted.error().message,
            missing_head + " Line 2 reads:     let total = 1; Read the file again if unsure. Nothing was written.");
  // Old text made only of blank lines gives nothing to look for, so the message has no line hint.
  auto blank = replace_in_text("a\n", "\n\n  \n", "x", false);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, missing_head + " Read the file again if unsure. Nothing was written.");
}

// Follows one edit from preview to apply. The preview changes nothing and counts as a read, a
// wrong fingerprint stops the edit before the card, and the apply then finds the curly quotes
// although the call uses straight ones.
TEST_F(FileEdits, PatchPreviewFingerprintAndApply) {
  spit(dir / "code.py", "def f():\n    return \u201cx\u201d\n");
  const std::string path = at("code.py");
  OrderedJson preview = json("file_patch", {{"action", "preview"}, {"path", path}, {"old_text", "    return \"x\""}, {"new_text", "    return 'y'"}});
  ASSERT_TRUE(preview.contains("fingerprint")) << preview.dump();
  // The fingerprint is the hash of the file's text as it is now, before the edit, so that an apply
  // can tell whether the file has changed since.
  EXPECT_EQ(preview["fingerprint"], sha256_hex(slurp(dir / "code.py")));
  // The keys are read through the iterator because their order is part of what is checked.
  EXPECT_EQ(std::vector<std::string>({"path", "fingerprint", "diff"}),
            (std::vector<std::string>{preview.begin().key(), std::next(preview.begin()).key(), std::next(preview.begin(), 2).key()}));
  EXPECT_TRUE(asks.empty()) << "a preview asks nothing";
  EXPECT_EQ(slurp(dir / "code.py"), "def f():\n    return \u201cx\u201d\n");

  OrderedJson stale = json("file_patch", {{"path", path}, {"old_text", "    return \"x\""}, {"new_text", "z"}, {"fingerprint", std::string(64, '0')}});
  EXPECT_EQ(stale["error"], "File changed since preview. Read it again before editing.");
  // The fingerprint is compared before the approval, so an outdated edit does not reach the
  // person.
  EXPECT_TRUE(asks.empty());

  // The preview's read lets an apply without fingerprint pass; the tolerant match says so.
  OrderedJson applied = json("file_patch", {{"path", path}, {"old_text", "    return \"x\""}, {"new_text", "    return 'y'"}});
  EXPECT_EQ(applied["ok"], true) << applied.dump();
  EXPECT_EQ(applied["replacements"], 1);
  EXPECT_EQ(applied["note"], "Matched ignoring typographic characters or trailing whitespace.");
  EXPECT_EQ(slurp(dir / "code.py"), "def f():\n    return 'y'\n");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].label, "Edit");
  EXPECT_EQ(asks[0].detail["file_path"], path);
  // The card and the result carry the same diff.
  EXPECT_EQ(asks[0].detail["diff"], applied["diff"]);

  struct Case {
    std::string name;
    OrderedJson arguments;
    std::string error;
  };
  spit(dir / "unread.txt", "u\n");
  // code.py counts as read by now, so its cases fail for their own reasons; unread.txt was made
  // just above and is refused by the read rule alone.
  const std::vector<Case> cases = {
      {"same texts", {{"path", path}, {"old_text", "a"}, {"new_text", "a"}}, "Provide distinct old_text and new_text."},
      {"no old text", {{"path", path}, {"new_text", "a"}}, "Provide distinct old_text and new_text."},
      {"unknown action", {{"action", "delete"}, {"path", path}, {"old_text", "a"}, {"new_text", "b"}}, "Unknown file_patch action."},
      {"missing file", {{"path", at("nope.txt")}, {"old_text", "a"}, {"new_text", "b"}}, "File does not exist. Use file_write to create it."},
      {"secrets", {{"path", at(".env")}, {"old_text", "a"}, {"new_text", "b"}}, "path is not allowed"},
      {"blocked", {{"path", path}, {"old_text", "def"}, {"new_text", "rm -rf /"}}, R"(blocked: rm\s+-+[rf]+\s+/)"},
      {"never read", {{"path", at("unread.txt")}, {"old_text", "u"}, {"new_text", "v"}}, std::string(kNotRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json("file_patch", c.arguments)["error"], c.error);
  }
  // The single ask is still the one from the apply: none of these refusals came as far as a card.
  EXPECT_EQ(asks.size(), 1u);

  refusal = "The user denied this action. Nothing ran.";
  // The apply's own text counts as read, so this edit reaches the card, and the person's answer is
  // what stops it.
  EXPECT_EQ(json("file_patch", {{"path", path}, {"old_text", "'y'"}, {"new_text", "'w'"}})["error"],
            "The user denied this action. Nothing ran.");
  EXPECT_EQ(slurp(dir / "code.py"), "def f():\n    return 'y'\n");
}

// The parser is chosen by the file's extension. An empty optional means nothing to report, both
// for text that parses and for files that are not checked at all.
TEST(WriteDiagnostics, BrokenJsonYamlAndGraphql) {
  struct Case {
    std::string path;
    std::string text;
    std::optional<std::string> message_start;
  };
  const std::vector<Case> cases = {
      {"/w/a.JSON", "{\"a\": 1,}", "syntax error while parsing object key"},
      {"/w/a.json", "{\"a\": 1} stray", "syntax error while parsing value"},
      {"/w/a.json", "{\"a\": 1}\n  \n", std::nullopt},
      {"/w/a.yaml", "a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"/w/a.yml", "a: 1\nb: [2, 3\n", "yaml-cpp: error at line"},
      {"/w/a.yaml", "a: 1\n", std::nullopt},
      {"/w/a.txt", "{", std::nullopt},
      {"/w/schema.graphql", "type Query {\n  me: User\n}\n", "query parse error: Parse error at 1:1"},
      {"/w/q.gql", "query Me($id: ID! = 4) @live {\n  me: user(id: $id, tags: [\"a\"]) { ...F ... on User { name } }\n}\n"
                   "fragment F on User { id }\n", std::nullopt},
      {"/w/short.graphql", "{ a { b } }", std::nullopt},
      {"/w/broken.graphql", "query {\n  a(x: ) \n}", "query parse error: Parse error at 2:8"},
      {"/w/empty.graphql", "  # nothing\n", "query parse error: Parse error at 2:1"},
      {"/w/Makefile", "{", std::nullopt},
      {"/w/.env", "{", std::nullopt},
      {"/w/big.json", std::string(1000001, '{'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.text.substr(0, 20));
    auto found = write_diagnostics(c.path, c.text);
    ASSERT_EQ(found.has_value(), c.message_start.has_value()) << (found ? found->dump() : "none");
    // The ASSERT above has made sure that none was expected either, so there is nothing more to
    // compare.
    if (!found) continue;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0]["severity"], "error");
    const std::string message = (*found)[0]["message"];
    EXPECT_TRUE(message.starts_with(*c.message_start)) << message;
    // Parser messages can run over several lines and quote long input; the report keeps them to
    // one line of at most 300 bytes.
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_LE(message.size(), 300u);
  }
  auto positioned = write_diagnostics("/w/a.json", "{\n  \"a\": 1,\n}");
  ASSERT_TRUE(positioned);
  EXPECT_TRUE(std::string((*positioned)[0]["message"]).ends_with(" at line 3 column 1")) << positioned->dump();
  EXPECT_TRUE(write_diagnostics("/w/exact.json", std::string(1000000, '{')).has_value()) << "1,000,000 bytes are parsed";
}

}  // namespace
}  // namespace qv::coding_tools
