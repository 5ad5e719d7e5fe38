#pragma once
// Secret redaction for text that leaves a companion or lands in the log: private key
// blocks, e-mail addresses, signed tokens, vendor keys, database URLs with credentials and
// phone numbers.

#include <string>
#include <string_view>

namespace qv::providers {

std::string redact_secrets(std::string_view text);

}  // namespace qv::providers
