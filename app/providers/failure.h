#pragma once
// A failed provider call as a value: what kind of failure it was, the HTTP status and the
// retry-after hint when the provider gave them, and the sentence the person reads. Retries,
// fall-backs and compaction switch on the kind; the sentence is only ever shown or logged.
//
// A `ProviderFailure` is an `Error`, so a caller that only shows the text takes it as one.
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/core/result.h"

namespace qv::providers {

enum class FailureKind : std::uint8_t {
  kNetwork,        // no connection could be made, or it broke before the reply was read
  kTimeout,        // the call ran past its limit
  kCancelled,      // the person stopped it
  kTooLarge,       // the reply passed the body cap
  kStatus,         // an HTTP failure status with no more specific kind
  kAuth,           // 401 or 403: the key was not accepted
  kBusy,           // rate-limited or overloaded: worth a wait and another try
  kQuota,          // out of quota or credit: a fall-back model may take over
  kOverflow,       // the request does not fit the model's context window
  kOutputLimit,    // the requested max_tokens was refused
  kToolsRefused,   // the model takes no tool definitions
  kImagesRefused,  // the model takes no image input
  kSearchRefused,  // the provider refused its own hosted web search
  kBadReply,       // an answer that is not JSON or holds no message
  kReplyError,     // the provider answered with an error in place of a reply
  kUnavailable,    // the request could not be made here (no key, no request path)
};

std::string_view failure_kind_name(FailureKind kind);

struct ProviderFailure : Error {
  FailureKind kind = FailureKind::kReplyError;
  int status = 0;                     // the HTTP status; 0 when none was read
  std::optional<double> retry_after;  // seconds the provider asked to wait
  bool transient = false;             // a passing fault: a quick second try may pass

  ProviderFailure() = default;
  ProviderFailure(FailureKind k, std::string sentence, int http_status = 0)
      : Error(std::move(sentence)), kind(k), status(http_status) {}
  // A failure that reached this area only as a sentence (another area's request path).
  static ProviderFailure from_error(Error error);
};

// A provider reply or its failure. Converts to `Result<T>` for callers that only show text.
template <class T>
using ProviderResult = Result<T, ProviderFailure>;

}  // namespace qv::providers

namespace qv {

template <>
struct NoResult<providers::ProviderFailure> {
  static providers::ProviderFailure error() {
    return providers::ProviderFailure(providers::FailureKind::kUnavailable, "The operation produced no result.");
  }
};

}  // namespace qv
