#pragma once
// Secret redaction for text that leaves a companion or lands in the log: private key
// blocks, e-mail addresses, signed tokens, vendor keys, database URLs with credentials and
// phone numbers.

#include <string>
#include <string_view>

namespace qv::providers {

std::string redact_secrets(std::string_view text);

// `redact_secrets`, after every occurrence of `key` (the key the request was sent with, when
// it is long enough to be one) is replaced: a provider's own text may echo a key of any form.
std::string redact_provider_text(std::string_view text, std::string_view key);

}  // namespace qv::providers
