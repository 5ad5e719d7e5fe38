#pragma once
// Keys, typing and clicks as the desktop actions use them: key names to keys, a combination
// pressed a number of times, text typed character by character, a point clicked. Each
// operation makes one simulator and drops it at its end, which releases what it still holds.
//
// Runs on the caller's thread and blocks it for its waits, through the injected `wait`.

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

// Every name is mapped before anything is pressed; then, `count` times (25 ms apart), the
// keys go down in order and up in reverse order. "missing keys" without a key name.
Result<void> press_keys(const platform::InputFactory& input, std::string_view combo, int count, const SettleWait& wait);

// Each character entered in order, 8 ms after each; a NUL stops with "the text contained a
// null byte" after the characters before it.
Result<void> type_text(const platform::InputFactory& input, std::string_view text, const SettleWait& wait);

using ClipboardSource = std::function<Result<std::shared_ptr<platform::Clipboard>>()>;

// Text of two or more characters is pasted with `paste_keys` (the focused window's paste
// combination, `platform::paste_keys_for`; 300 ms after it) when the clipboard holds text or
// nothing, and the clipboard is given back as it was once a program read it (or after 2 s).
// Otherwise (no combination, a clipboard that cannot be used, or a paste no program read)
// the text is typed. The answer says what was done: "pasted", "typed", or, when no program
// read the paste, "pressed {keys}, which pasted nothing, then typed"; a failed paste
// combination is the failure.
Result<std::string> enter_text(const platform::InputFactory& input, const ClipboardSource& clipboard,
                               std::string_view text, std::optional<std::string_view> paste_keys,
                               const SettleWait& wait);

// The pointer moved to `at`, 30 ms, then `count` clicks 40 ms apart.
Result<void> click_at(const platform::InputFactory& input, ScreenPoint at, MouseButton button, int count,
                      const SettleWait& wait);

}  // namespace qv::computer_use
