#pragma once
// The two refusal tests of the shared memory. Both judge a whole text and never edit it: a
// caller that gets true refuses the whole unit it asked about. Pure; safe from any thread.

#include <string_view>

namespace qv::shared_memory {

// True when the text is private (a private tag, a request not to remember) or carries a
// credential (a key word with a value, a token prefix, a key block, an e-mail address, a
// long token).
bool must_not_remember(std::string_view text);

// True when the text reads like an attempt to instruct the model.
bool looks_like_instruction(std::string_view text);

}  // namespace qv::shared_memory
