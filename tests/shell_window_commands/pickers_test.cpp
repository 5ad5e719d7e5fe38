// The file pickers and the inbox's save dialog over a dialog program of the test's own that
// speaks zenity's protocol: arguments in, chosen paths out, exit 1 for cancel.
#include "app/async/main_loop.h"
#include "app/shell/window_commands/inbox.h"
#include "tests/shell_window_commands/fixture.h"

namespace qv::shell::window_commands::testing {
namespace {

// The fake program drives these tests through two files: it writes its arguments to args_file, one
// per line, then takes the first line of answer_file as its mode and prints the lines after it as
// the chosen paths. A test calls answer() before the command and args() after it.
class Pickers : public Commands {
 protected:
  Pickers() {
    answer_file = root / "answer";
    args_file = root / "args";
    write_script(bin / "fake-zenity",
                 "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n" +
                 "mode=$(head -n1 '" + answer_file.string() + "')\n"
                 "case \"$mode\" in\n"
                 "  cancel) exit 1 ;;\n"
                 "  crash) kill -9 $$ ;;\n"
                 "  hang) exec sleep 600 ;;\n"
                 "  fail) exit 5 ;;\n"
                 "esac\n"
                 "tail -n +2 '" + answer_file.string() + "'\n");
    platform::DialogProgramOptions options;
    options.program = (bin / "fake-zenity").string();
    // The script opens no window, so the tests that use it can run where no display is set.
    options.require_display = false;
    // A constructor cannot use the ASSERT macros, which return from the function they stand in, so
    // a failure here is recorded and the test body still runs.
    EXPECT_TRUE(state.manage(std::shared_ptr<platform::FileDialogs>(platform::open_file_dialogs(options))).ok());
  }
  // Each call replaces the whole answer, which then serves every later run of the script until the
  // next call. A failed ASSERT in here leaves only this helper, not the test that called it.
  void answer(const std::string& mode, const std::vector<std::string>& lines = {}) {
    std::string text = mode + "\n";
    for (const auto& l : lines) text += l + "\n";
    ASSERT_TRUE(write_file_atomic(answer_file, text).ok());
  }
  std::vector<std::string> args() { return wait_lines(args_file, 1); }

  fs::path answer_file;
  fs::path args_file;
};

// Cancelling is an answer and not an error: the single picker gives null and the multiple one an
// array with nothing in it, so a caller can tell the two forms apart.
TEST_F(Pickers, CancellingAnswersNullOrAnEmptyList) {
  answer("cancel");
  ipc::Answer one = call("island", "pick_file");
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_TRUE(one->is_null());
  ipc::Answer many = call("island", "pick_files");
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE(many->is_array() && many->empty());
}

// A dialog still open when the dialogs end is closed, and its callback is let go before the
// end returns: the callback can hold the executor of the command that waits for it.
TEST_F(Pickers, EndingTheDialogsClosesThoseStillOpenAndLetsGoOfTheirCallbacks) {
  answer("hang");
  platform::DialogProgramOptions options;
  options.program = (bin / "fake-zenity").string();
  options.require_display = false;
  auto dialogs = platform::open_file_dialogs(options);
  // The callback takes over the only strong reference, so watch expires at the moment the callback
  // is destroyed.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> called{false};
  dialogs->show({platform::DialogForm::open_one, "island", "Attach a file", std::nullopt},
                [held = std::move(held), &called](Result<platform::DialogChoice>) { called = true; });
  // The recorded arguments, --file-selection and --title, prove that the script is running.
  // Without this check the reset below could pass with no open dialog to close.
  ASSERT_EQ(args().size(), 2u) << "the dialog never started";
  // Nothing waits between this line and the checks, so the process must be ended and the callback
  // destroyed by the time reset returns.
  dialogs.reset();
  EXPECT_TRUE(watch.expired());
  // Ending the dialogs drops the callback without calling it, so a command waiting on it has to
  // notice the drop and not count on a result.
  EXPECT_FALSE(called);
}

TEST_F(Pickers, ChosenFilesComeBackInTheDialogsOrder) {
  // The order c, a, b is neither sorted nor reversed, so any reordering would show. The second
  // entry is a file URL, whose %20 must come back as a space.
  answer("ok", {"/tmp/c.txt", "file:///tmp/a%20b.txt", "/tmp/b.txt"});
  ipc::Answer many = call("secure-login", "pick_files");
  ASSERT_TRUE(many.ok()) << many.error().message;
  EXPECT_EQ(many->dump(), R"(["/tmp/c.txt","/tmp/a b.txt","/tmp/b.txt"])");
  auto a = args();
  // The separator is a line break. The script prints that argument as "--separator=" followed by
  // an empty line, which reads back as the last two entries.
  EXPECT_EQ(a, (std::vector<std::string>{"--file-selection", "--title=Attach files", "--multiple", "--separator=", ""}));

  // The answer file still lists three paths; the single picker takes the first one.
  ipc::Answer one = call("transcript", "pick_file");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "/tmp/c.txt");
  // The script overwrites the arguments file on each run, so only the second dialog's arguments
  // are left, without --multiple or a separator.
  EXPECT_EQ(args(), (std::vector<std::string>{"--file-selection", "--title=Attach a file"}));
}

// The good path is not returned on its own: a caller gets all the chosen files or an error, never
// a silently shortened list.
TEST_F(Pickers, AnEntryThatIsNoLocalPathFailsTheWholeAnswer) {
  answer("ok", {"/tmp/ok.txt", "sftp://host/file.txt"});
  ipc::Answer many = call("island", "pick_files");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message, "URL is not a valid path");
  // A file URL may name no host but this machine: otherhost is refused, while localhost is dropped
  // and leaves the path /a/b.
  EXPECT_EQ(platform::dialog_entry_path("file://otherhost/x").error().message, "URL is not a valid path");
  EXPECT_EQ(*platform::dialog_entry_path("file://localhost/a/b"), "/a/b");
}

TEST_F(Pickers, ADialogThatDiesUnansweredIsReported) {
  // One mode ends by a signal and the other with exit code 5. Only exit code 1 means cancel, so
  // both must end in the error and not in null.
  for (std::string mode : {"crash", "fail"}) {
    answer(mode);
    EXPECT_EQ(call("island", "pick_file").error().message, "File picker closed unexpectedly.") << mode;
    EXPECT_EQ(call("island", "pick_files").error().message, "File picker closed unexpectedly.") << mode;
  }
}

TEST_F(Pickers, DialogsShowOnTheMainLoop) {
  MainLoop loop;
  // The loop lives on this test's stack, so the shared pointer gets a deleter that does nothing.
  ASSERT_TRUE(state.manage(std::shared_ptr<MainLoop>(&loop, [](MainLoop*) {})).ok());
  // The loop needs a thread of its own, because this thread is held in call() until the dialog's
  // answer arrives.
  std::thread main([&] { loop.run(); });
  answer("ok", {"/tmp/x"});
  EXPECT_EQ(*call("workspace", "pick_file"), "/tmp/x");
  // The loop has to be told to quit before the join, or the join would wait forever.
  loop.quit();
  main.join();
  // Work posted after the loop ended is dropped with its callback: the call still ends.
  EXPECT_EQ(call("workspace", "pick_file").error().message, "File picker closed unexpectedly.");
}

TEST(DialogProvider, WithoutADisplayItFailsWithASentence) {
  test::ScopedEnv display("DISPLAY", std::nullopt);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto dialogs = platform::open_file_dialogs();
  // The callback may run on another thread, so its result is handed over through a promise, and
  // get() below waits for it. A callback that was dropped or never called would not pass as an
  // answer.
  std::promise<Result<platform::DialogChoice>> got;
  dialogs->show({platform::DialogForm::open_one, "island", "Attach a file", std::nullopt},
                [&](Result<platform::DialogChoice> r) { got.set_value(std::move(r)); });
  auto r = got.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, platform::kNoDialogError);
}

// zenity and kdialog are found as every outside program is: ones planted in a folder every
// user may write to never run.
TEST(DialogProvider, PlantedDialogProgramsNeverRun) {
  test::TempDir dir;
  const fs::path planted = dir / "planted";
  fs::create_directories(planted);
  // A planted program that ran would leave the file "ran" and also answer with a path. It names
  // touch by its full path because PATH will hold only the planted folder.
  for (const char* name : {"zenity", "kdialog"})
    write_script(planted / name, "/usr/bin/touch '" + (dir / "ran").string() + "'\necho /tmp/x\n");
  // Write permission for everyone is the property under test; the scripts themselves are complete
  // and would work if started.
  fs::permissions(planted, fs::perms::all);
  // A missing display gives the same kNoDialogError, so one is set here to leave the refused
  // programs as the reason.
  test::ScopedEnv display("DISPLAY", ":97");
  test::ScopedEnv path("PATH", planted.string());
  auto dialogs = platform::open_file_dialogs();
  std::promise<Result<platform::DialogChoice>> got;
  dialogs->show({platform::DialogForm::open_one, "island", "Attach a file", std::nullopt},
                [&](Result<platform::DialogChoice> r) { got.set_value(std::move(r)); });
  auto r = got.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, platform::kNoDialogError);
  EXPECT_FALSE(fs::exists(dir / "ran")) << "a planted dialog program ran";
}

// Adds one file to the inbox folder. The base constructor has already put the fake dialog in
// place, so these tests only choose the answer.
class SaveCopy : public Pickers {
 protected:
  SaveCopy() {
    fs::create_directories(dirs.local() / "inbox");
    inbox_file = dirs.local() / "inbox" / "notes.txt";
    EXPECT_TRUE(write_file_atomic(inbox_file, "inbox content").ok());
  }
  fs::path inbox_file;
};

TEST_F(SaveCopy, CopiesToTheChosenPlace) {
  const fs::path dest = root / "saved.txt";
  answer("ok", {dest.string()});
  ipc::Answer a = call("workspace", "save_inbox_file", {{"path", inbox_file.string()}});
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(*a, dest.string());
  EXPECT_EQ(*read_file(dest), "inbox content");
  // The dialog is offered the bare file name, without the inbox folder it comes from.
  EXPECT_EQ(args(), (std::vector<std::string>{"--file-selection", "--title=Save a copy", "--save", "--filename=notes.txt"}));
}

TEST_F(SaveCopy, CancelSelfAndRefusals) {
  answer("cancel");
  ipc::Answer cancelled = call("workspace", "save_inbox_file", {{"path", inbox_file.string()}});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());

  // The chosen place is the inbox file itself. Opening it for writing before reading it would
  // empty it, so the content is checked as well as the answer.
  answer("ok", {inbox_file.string()});
  ipc::Answer self = call("workspace", "save_inbox_file", {{"path", inbox_file.string()}});
  ASSERT_TRUE(self.ok()) << self.error().message;
  EXPECT_EQ(*read_file(inbox_file), "inbox content");

  answer("crash");
  EXPECT_EQ(call("workspace", "save_inbox_file", {{"path", inbox_file.string()}}).error().message,
            "Save dialog closed unexpectedly.");
  // The mode is still "crash", so a dialog shown for this call or the next would give the crash
  // message. The different texts show that the window and the path are checked first.
  EXPECT_EQ(call("island", "save_inbox_file", {{"path", inbox_file.string()}}).error().message, "Not available here.");
  EXPECT_EQ(call("workspace", "save_inbox_file", {{"path", (root / "launches.log").string()}}).error().message,
            "That file is no longer in the inbox.");
  // The destination's folder is not created for the user; the system's own error text comes back.
  answer("ok", {(root / "missing-dir" / "x.txt").string()});
  EXPECT_EQ(call("workspace", "save_inbox_file", {{"path", inbox_file.string()}}).error().message,
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::shell::window_commands::testing
