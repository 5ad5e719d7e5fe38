#pragma once
// The shell's window-facing commands: shortcuts, the about documents, opening windows,
// links, system pages and the code editor; the embedding answer, the system-audio reset and
// the decision statistics; the inbox of ingested files; and the file pickers.
//
// Every handler reads its arguments first (the dispatcher does), then checks the calling
// window, then works. Outside programs (xdg-open, code, the dialog program) start from an
// argument list, never through a shell.
//
// Managed state these commands look up, registered by start-up; a command whose state is
// missing answers the shell's missing-state error and does nothing:
// - settings::Shared (shortcut_set);
// - shell::desktop::Desktop (shortcut_set, the window-opening commands), with its shortcut bindings;
// - platform::FileDialogs (pickers, save_inbox_file; optional: without one the zenity or
//   kdialog provider is used), and MainLoop to show them on (optional);
// - shared_memory::Runtime (shared_memory_embedding_result; optional: without it no request
//   waits, and every answer is accepted silently).
//
// Thread safety: every handler may run on any thread, concurrently with itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/platform/global_shortcuts.h"
#include "app/ipc/commands.h"

namespace qv::shell::window_commands {

void register_commands(ipc::CommandRegistry& registry);

// ---- key combinations -------------------------------------------------------------------

// A key combination: its modifiers and one key, the key named by its W3C UI Events `code`
// ("KeyN", "Digit5", "Space", "F5", "ArrowUp", "AltLeft", ...).
struct KeyCombo {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;  // the Windows key
  std::string code;
  bool operator==(const KeyCombo&) const = default;
};

// The parser of the global-shortcut service: "+"-separated parts, case-insensitive; the
// modifiers Ctrl/Control, Alt/Option, Shift, Super/Meta/Cmd (never "Win"), then one key:
// a letter, a digit, Space, F1-F24, an arrow, a named key or a W3C code name.
Result<KeyCombo> parse_key_combo(std::string_view text);

// "Ctrl+Alt+Shift+Win+" and the key's code without a leading "Key" or "Digit".
std::string combo_display_text(const KeyCombo& combo);

// A stored text: every "Win" becomes "Super" before parsing; blank or unparsable gives none.
std::optional<KeyCombo> parse_stored_shortcut(std::string_view text);

// Whether the key itself is a modifier key (left/right Alt, Control, Meta/OS, Shift).
bool is_modifier_key(std::string_view code);

// The combination as the platform's global-shortcut service names it.
platform::KeyChord to_key_chord(const KeyCombo& combo);


// ---- outside programs ---------------------------------------------------------------------

// Opens a link or a file with the desktop's default handler (`xdg-open`), in a session of
// its own so that it outlives this program. A failure to start is ignored.
void open_url_in_browser(std::string_view target);

// The folder that holds the program file, or none.
std::optional<std::string> program_folder();

}  // namespace qv::shell::window_commands
