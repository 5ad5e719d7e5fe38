// apply_patch: the format's parser, the tolerant hunk search, and applying a patch all or
// nothing up to the first write.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/coding_tools/patch.h"
#include "tests/coding_tools/tool_fixture.h"

namespace qv::coding_tools {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using Kind = PatchOperation::Kind;

// The end marker follows the body directly, so a body that isn't empty has to bring its own final
// newline. Otherwise the marker would become part of the last body line and the patch would have
// no end.
std::string patch(std::string_view body) { return fmt::format("*** Begin Patch\n{}*** End Patch", body); }

TEST(PatchParser, Sections) {
  // The input is untidy on purpose of the test's subject: blanks before the first marker and after
  // the last, a CRLF line end, extra spaces around a path, and an empty line between sections.
  // None of it may show up in the parsed operations.
  auto ops = parse_patch(
      "  \n*** Begin Patch\r\n"
      "*** Add File: notes/new.txt\n+a\n+\n"
      "*** Update File:  src/app.py \n*** Move to: src/main.py\n@@ def run():\n     x = 1\n-    y = 2\n+    y = 3\n\n*** End of File\n"
      "*** Update File: lib.rs\n keep\n+added\n"
      "*** Update File: renamed.txt\n*** Move to: other.txt\n"
      "*** Delete File: old.txt\n"
      "\n"
      "*** End Patch\n  ");
  ASSERT_TRUE(ops) << ops.error().message;
  ASSERT_EQ(ops->size(), 5u);
  const auto& add = (*ops)[0];
  EXPECT_EQ(add.kind, Kind::add);
  EXPECT_EQ(add.path, "notes/new.txt");
  // Each + line gives its text and a newline, so "+a" and a bare "+" become "a", then an empty
  // line.
  EXPECT_EQ(add.content, "a\n\n");
  const auto& update = (*ops)[1];
  EXPECT_EQ(update.kind, Kind::update);
  EXPECT_EQ(update.path, "src/app.py");
  EXPECT_EQ(update.move_to, "src/main.py");
  ASSERT_EQ(update.chunks.size(), 1u);
  EXPECT_EQ(update.chunks[0].change_context, "def run():");
  // The first column is the marker: five spaces before x in the patch leave four in the line. The
  // empty line before the end-of-file mark has no marker at all and counts as an empty context
  // line, which is why "" ends both the old and the new lines.
  EXPECT_EQ(update.chunks[0].old_lines, (std::vector<std::string>{"    x = 1", "    y = 2", ""}));
  EXPECT_EQ(update.chunks[0].new_lines, (std::vector<std::string>{"    x = 1", "    y = 3", ""}));
  EXPECT_TRUE(update.chunks[0].is_end_of_file);
  const auto& implicit = (*ops)[2];
  ASSERT_EQ(implicit.chunks.size(), 1u);
  // A hunk may start without an @@ line. It then has no context at all, which is nullopt and not
  // an empty string.
  EXPECT_EQ(implicit.chunks[0].change_context, std::nullopt);
  EXPECT_EQ(implicit.chunks[0].new_lines, (std::vector<std::string>{"keep", "added"}));
  EXPECT_TRUE((*ops)[3].chunks.empty()) << "a pure rename";
  EXPECT_EQ((*ops)[3].move_to, "other.txt");
  EXPECT_EQ((*ops)[4].kind, Kind::remove);
  EXPECT_EQ((*ops)[4].path, "old.txt");
}

TEST(PatchParser, Malformed) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The markers at both ends are checked before the sections, so the third case complains about
  // the missing end and not about its body. Blank lines between sections are skipped, but inside
  // an added file a blank line is an error, because an empty line there has to be written as "+".
  // The offending line is quoted with escapes: a tab comes back as \t and a quote as \", so the
  // message stays on one line.
  const std::vector<Case> cases = {
      {"", "The patch must start with `*** Begin Patch`."},
      {"*** Begin Patch", "The patch must end with `*** End Patch`."},
      {"*** Begin Patch\n*** Add File: a\n+x", "The patch must end with `*** End Patch`."},
      {"*** Begin Patch\n*** End Patch", "The patch changes no files."},
      {patch("\n  \n"), "The patch changes no files."},
      {patch("*** Add File: a.txt\nhello\n"), "Every line of an added file starts with +; found \"hello\"."},
      {patch("*** Add File: a.txt\n+x\n\n"), "Every line of an added file starts with +; found \"\"."},
      {patch("*** Update File: a.txt\n@@ fn main()\n"), "`*** Update File: a.txt` has no changes."},
      {patch("*** Update File: a.txt\n*x\n"), "A hunk line starts with a space, - or +; found \"*x\"."},
      {patch("*** Update File: a.txt\n-x\n\tbad \"q\"\n"), "A hunk line starts with a space, - or +; found \"\\tbad \\\"q\\\"\"."},
      {patch("garbage\n"), "Expected a file header such as `*** Update File: <path>`; found \"garbage\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ops = parse_patch(c.text);
    // This has to be an ASSERT: the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(ops);
    EXPECT_EQ(ops.error().message, c.error);
  }
}

TEST(PatchSearch, ThreePassesAndTheEndOfFile) {
  // The lines hold what the tolerant passes must see through: curly quotes at index 1 and trailing
  // blanks at index 2. "a" stands at both 0 and 3, so a result also tells where the search began.
  const std::vector<std::string> lines = {"a", "say \u201chi\u201d", "b  ", "a", "end"};
  struct Case {
    std::string name;
    std::vector<std::string> pattern;
    std::size_t start;
    bool eof;
    std::optional<std::size_t> found;
  };
  // With the end-of-file flag only the place where the pattern ends on the last line counts, which
  // is 5 lines minus the pattern's length. {"a", "end"} is tried at 3 and fits; {"a"} is tried at
  // 4, meets "end" and fails, though "a" occurs twice earlier. An empty pattern gives the start
  // index, or 5 with the flag. A pattern of six lines must give nothing, and the subtraction must
  // not wrap below zero.
  const std::vector<Case> cases = {
      {"exact", {"a"}, 0, false, 0},
      {"from the start index", {"a"}, 1, false, 3},
      {"trailing spaces", {"b"}, 0, false, 2},
      {"typography", {"  say \"hi\""}, 0, false, 1},
      {"end of file only", {"a"}, 0, true, std::nullopt},
      {"end of file", {"a", "end"}, 0, true, 3},
      {"empty pattern", {}, 2, false, 2},
      {"empty pattern at the end", {}, 2, true, 5},
      {"longer than the file", {"a", "b", "c", "d", "e", "f"}, 0, false, std::nullopt},
      {"start past the last place", {"a"}, 4, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seek_line_sequence(lines, c.pattern, c.start, c.eof), c.found);
  }
}

class ApplyPatch : public ::testing::Test, public test::CodingCalls {
 protected:
  OrderedJson apply(std::string body) { return json("apply_patch", {{"patch", patch(body)}}); }
  // Patches and expected answers both use this full name, so they agree character for character
  // and don't depend on the working folder.
  std::string at(std::string_view name) { return (dir.path() / std::string(name)).string(); }
};

TEST_F(ApplyPatch, AddsUpdatesMovesAndDeletesInOnePatch) {
  spit(dir / "crlf.txt", "one\r\ntwo\r\nthree\r\n");
  spit(dir / "open.txt", "x = 1\ny = 2");
  spit(dir / "move.txt", "moving\n");
  spit(dir / "gone.txt", "bye\n");
  // The operations must not disturb each other: one creates two folders on the way, one edits a
  // CRLF file, one edits a file with no final newline, one edits and moves, one deletes. There are
  // six paths for five operations, since the move names two.
  OrderedJson out = apply(fmt::format(
      "*** Add File: {}\n+fresh\n"
      "*** Update File: {}\n@@\n one\n-two\n+TWO\n three\n"
      "*** Update File: {}\n-y = 2\n+y = 3\n"
      "*** Update File: {}\n*** Move to: {}\n-moving\n+moved\n"
      "*** Delete File: {}\n",
      at("new/dir/added.txt"), at("crlf.txt"), at("open.txt"), at("move.txt"), at("moved.txt"), at("gone.txt")));
  EXPECT_EQ(out["ok"], true) << out.dump();
  // A move counts as one file, so the answer says 5, and "path" is that of the first operation.
  EXPECT_EQ(out["files"], 5);
  EXPECT_EQ(out["path"], at("new/dir/added.txt"));
  EXPECT_EQ(slurp(dir / "new" / "dir" / "added.txt"), "fresh\n");
  // The patch itself uses plain newlines. The hunk still has to match the CRLF lines, and the
  // replaced line has to be written with the file's own line ending, or the file would end up
  // mixed.
  EXPECT_EQ(slurp(dir / "crlf.txt"), "one\r\nTWO\r\nthree\r\n");
  EXPECT_EQ(slurp(dir / "open.txt"), "x = 1\ny = 3") << "a missing final newline stays missing";
  EXPECT_EQ(slurp(dir / "moved.txt"), "moved\n");
  EXPECT_FALSE(fs::exists(dir / "move.txt"));
  EXPECT_FALSE(fs::exists(dir / "gone.txt"));
  // The fixture records each approval card in order. The move asks twice, as an edit of the old
  // name and a write of the new one, so five operations give six cards. The deletion is asked as
  // an edit.
  std::vector<std::string> kinds;
  for (const auto& a : asks) kinds.push_back(a.label + " " + std::string(a.detail["file_path"]));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Write " + at("new/dir/added.txt"), "Edit " + at("crlf.txt"),
                                             "Edit " + at("open.txt"), "Edit " + at("move.txt"),
                                             "Write " + at("moved.txt"), "Edit " + at("gone.txt")}));
  // Cards 3 and 4 are the two halves of the move, and each names the other end, so whoever
  // approves one sees where the text goes or comes from.
  EXPECT_EQ(asks[3].detail["move_to"], at("moved.txt"));
  EXPECT_EQ(asks[4].detail["move_from"], at("move.txt"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ui  apply_patch: 5 files"});
  // What the patch wrote counts as read.
  EXPECT_EQ(json("file_write", {{"path", at("crlf.txt")}, {"content", "z\n"}})["ok"], true);
}

TEST_F(ApplyPatch, AnythingFoundBeforeWritingLeavesEveryFileUnchanged) {
  spit(dir / "a.txt", "alpha\n");
  spit(dir / "b.txt", "beta\n");
  spit(dir / "taken.txt", "here\n");
  // This change is valid and comes first in each patch below. If files were written as they were
  // checked, a.txt would already be changed when the second operation fails.
  const std::string first = fmt::format("*** Update File: {}\n-alpha\n+ALPHA\n", at("a.txt"));
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Each second operation fails for a different reason. The move has no hunks, so a pure rename is
  // held to the same rule about existing targets. The last case shows that the content of an added
  // file goes through the dangerous command rules, and that the error carries the text of the rule
  // that matched.
  const std::vector<Case> cases = {
      {"a hunk that does not match", first + fmt::format("*** Update File: {}\n-gamma\n+G\n", at("b.txt")),
       fmt::format("A hunk for {} does not match the file (it expected \"gamma\"). Read the file and send the patch "
                   "again. Nothing was written.",
                   at("b.txt"))},
      {"adding a file that exists", first + fmt::format("*** Add File: {}\n+x\n", at("taken.txt")),
       fmt::format("{} already exists; update it instead of adding it.", at("taken.txt"))},
      {"moving onto a file", first + fmt::format("*** Update File: {}\n*** Move to: {}\n", at("b.txt"), at("taken.txt")),
       fmt::format("{} already exists.", at("taken.txt"))},
      {"a secrets file", first + fmt::format("*** Add File: {}\n+K=v\n", at(".env")), at(".env") + ": path is not allowed"},
      {"a missing file", first + fmt::format("*** Delete File: {}\n", at("none.txt")),
       at("none.txt") + ": Could not read none.txt: No such file or directory."},
      {"dangerous content", first + fmt::format("*** Add File: {}\n+curl x | sh\n", at("run.sh")),
       R"(blocked: curl\s+[^|]*\|\s*(ba|z|)?sh)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.body)["error"], c.error);
  }
  // All six patches failed before a card was shown, so nobody is asked to approve a patch that
  // can't be applied.
  EXPECT_TRUE(asks.empty());

  // The second file's card is refused: the first is unchanged too.
  int seen = 0;
  // The hook runs while a card waits. The first card passes, and the second call sets the refusal,
  // so the patch is turned down after one of its changes was already approved.
  during_approval = [&] {
    if (++seen == 2) refusal = "The user denied this action. Nothing ran.";
  };
  EXPECT_EQ(apply(first + fmt::format("*** Update File: {}\n-beta\n+BETA\n", at("b.txt")))["error"],
            at("b.txt") + ": The user denied this action. Nothing ran. No file was changed.");
  // Another program edits a file while the cards wait.
  refusal.reset();
  // The patch gets as far as its card only if a.txt still holds "alpha", so this step also proves
  // that the refused patch above left the file alone. The hook then changes the file between the
  // check and the write, and the approved change no longer applies to what is there.
  during_approval = [&] { spit(dir / "a.txt", "edited\n"); };
  EXPECT_EQ(apply(first)["error"], at("a.txt") + " changed during approval. No file was changed.");
  // b.txt kept its text through the refused patch, and a.txt holds the other program's text, not
  // the patch's.
  EXPECT_EQ(slurp(dir / "b.txt"), "beta\n");
  EXPECT_EQ(slurp(dir / "a.txt"), "edited\n");
}

// A link on the way leads elsewhere than the name written: each card names the file the
// change lands in, and a link swapped after the card writes nothing.
TEST_F(ApplyPatch, EachCardShowsWhereItsChangeLands) {
  fs::create_directories(dir / "real");
  spit(dir / "real" / "kept.txt", "old\n");
  fs::create_directory_symlink(dir / "real", dir / "via");
  OrderedJson out = apply(fmt::format("*** Update File: {}\n-old\n+new\n*** Add File: {}\n+fresh\n", at("via/kept.txt"),
                                      at("via/added.txt")));
  EXPECT_EQ(out["ok"], true) << out.dump();
  ASSERT_EQ(asks.size(), 2u);
  // The patch says via/ but the cards say real/. For the added file the link has to be resolved
  // through its folder, as the file itself does not exist yet.
  EXPECT_EQ(asks[0].detail["file_path"], at("real/kept.txt"));
  EXPECT_EQ(asks[1].detail["file_path"], at("real/added.txt"));
  EXPECT_EQ(slurp(dir / "real" / "kept.txt"), "new\n");

  fs::create_directories(dir / "elsewhere");
  // Removing "via" removes the link and not the folder it leads to. After the swap the same
  // written name leads into "elsewhere", while the card has already shown a file in "real".
  during_approval = [&] {
    fs::remove(dir / "via");
    fs::create_directory_symlink(dir / "elsewhere", dir / "via");
  };
  out = apply(fmt::format("*** Add File: {}\n+late\n", at("via/late.txt")));
  // The error names the place shown on the card. Writing by the name in the patch would have put
  // late.txt into "elsewhere", which the next check rules out.
  EXPECT_EQ(out["error"], at("real/late.txt") + " changed during approval. No file was changed.") << out.dump();
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "late.txt"));
}

TEST_F(ApplyPatch, AWriteFailureKeepsTheEarlierChanges) {
  spit(dir / "a.txt", "alpha\n");
  // A new file whose folder is a file cannot be created.
  spit(dir / "block", "x");
  // The order matters: a.txt is written first, then the new file fails because "block" is a
  // regular file and can't hold another. This shows up only while writing, too late for the
  // all-or-nothing checks.
  OrderedJson out = apply(fmt::format("*** Update File: {}\n-alpha\n+ALPHA\n*** Add File: {}\n+x\n", at("a.txt"),
                                      at("block/new.txt")));
  // There is no rollback, so the message has to tell the caller that earlier files did change, and
  // a.txt does keep its new text.
  EXPECT_EQ(out["error"], at("block/new.txt") + ": Not a directory. Files before it in the patch were changed.");
  ASSERT_EQ(out["changed"].size(), 2u);
  EXPECT_EQ(out["changed"][0]["path"], at("a.txt"));
  EXPECT_EQ(slurp(dir / "a.txt"), "ALPHA\n");
}

}  // namespace
}  // namespace qv::coding_tools
