#pragma once
// Keys, typing and clicks as the desktop actions use them: key names to keys, a combination
// pressed a number of times, text typed character by character, a point clicked. Each
// operation makes one simulator and drops it at its end, which releases what it still holds.
//
// Runs on the caller's thread and blocks it for its waits, through the injected `wait`. Typing
// and repeated presses look at `stopped` before each character or repetition: a stopped turn
// or a program on its way out sends nothing more.

#include <functional>
#include <optional>
#include <string_view>

#include "app/computer_use/action.h"
#include "app/computer_use/capture_plan.h"
#include "app/core/result.h"
#include "app/platform/clipboard.h"
#include "app/platform/desktop_input.h"

namespace qv::computer_use {

// The key a name of `parse_key_combo` stands for; "unknown key: {}" otherwise.
Result<platform::Key> key_from_name(std::string_view name);

// Whether the work is to end now; empty: never.
using StopCheck = std::function<bool()>;

// Every name is mapped before anything is pressed; then, `count` times (25 ms apart), the
// keys go down in order and up in reverse order. "missing keys" without a key name; a stop
// before a repetition ends it with "stopped after pressing {keys} {n} of {count} times".
Result<void> press_keys(const platform::InputFactory& input, std::string_view combo, int count, const SettleWait& wait,
                        const StopCheck& stopped = {});

// Each character entered in order, 8 ms after each; a NUL stops with "the text contained a
// null byte" after the characters before it, and a stop before a character with "stopped
// after typing {n} of {total} characters".
Result<void> type_text(const platform::InputFactory& input, std::string_view text, const SettleWait& wait,
                       const StopCheck& stopped = {});

using ClipboardSource = std::function<Result<std::shared_ptr<platform::Clipboard>>()>;

// Text of two or more characters is pasted with `paste_keys` (the focused window's paste
// combination, `platform::paste_keys_for`; 300 ms after it) when the clipboard holds text or
// nothing, and the clipboard is given back as it was once a program read it (or after 2 s).
// Otherwise (no combination, a clipboard that cannot be used, or a paste no program read)
// the text is typed. The answer says what was done: "pasted", "typed", or, when no program
// read the paste, "pressed {keys}, which pasted nothing, then typed"; a failed paste
// combination is the failure. Typing looks at `stopped` as `type_text` does.
Result<std::string> enter_text(const platform::InputFactory& input, const ClipboardSource& clipboard,
                               std::string_view text, std::optional<std::string_view> paste_keys,
                               const SettleWait& wait, const StopCheck& stopped = {});

// The pointer moved to `at`, 30 ms, then `count` clicks 40 ms apart.
Result<void> click_at(const platform::InputFactory& input, ScreenPoint at, MouseButton button, int count,
                      const SettleWait& wait);

}  // namespace qv::computer_use
