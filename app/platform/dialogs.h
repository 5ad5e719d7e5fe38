#pragma once
// File dialogs: open one file, open several, or choose where to save. Here each dialog is a
// child program (zenity, else kdialog) started from an argument list when a display is
// there; without a display or either program, showing fails with a sentence. Tests point
// the provider at a script of their own that speaks the same protocol.
//
// Thread safety: `show` may be called from any thread; each dialog has its own child and
// its own waiting thread, and `done` runs on that thread. Ending the provider closes the
// dialogs still open and waits for their threads, so no callback outlives it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::platform {

enum class DialogForm { open_one, open_many, save };

struct FileDialogRequest {
  DialogForm form = DialogForm::open_one;
  std::string parent_window;                // label of the window that owns the dialog
  std::string title;
  std::optional<std::string> proposed_name;  // save form only
};

// What the user chose: none when cancelled, else the entries (local paths or URLs) in the
// dialog's order.
using DialogChoice = std::optional<std::vector<std::string>>;

// Receives the answer at most once. A dialog that ends without an answer (the program
// crashed or was killed) drops its callback uncalled.
using DialogDone = std::function<void(Result<DialogChoice>)>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual void show(const FileDialogRequest& request, DialogDone done) = 0;
};

struct DialogProgramOptions {
  // The dialog program and its flavour; empty: zenity or kdialog, whichever the trusted
  // program search finds first.
  std::string program;
  enum class Flavour { zenity, kdialog } flavour = Flavour::zenity;
  // A display must be there ($DISPLAY or $WAYLAND_DISPLAY) unless this is false.
  bool require_display = true;
};

std::unique_ptr<FileDialogs> open_file_dialogs(DialogProgramOptions options = {});

// The sentence when no dialog can be shown.
inline constexpr std::string_view kNoDialogError =
    "No file dialog is available here: Quonvelli needs a desktop session with zenity or kdialog installed.";

// A chosen entry as a local path: a path as it is, a file:// URL decoded; any other URL
// fails with "URL is not a valid path".
Result<std::filesystem::path> dialog_entry_path(std::string_view entry);

}  // namespace qv::platform
