#pragma once
// HTTP calls to a Synology NAS. A NAS with its own self-signed certificate cannot be checked
// against the system's trust, so its certificate is pinned instead: the SHA-256 of the
// certificate it showed when the connection was saved, compared on every later call. Without
// the toggle (or over plain http) the program's ordinary client checks the certificate.
//
// Thread safety: nothing is shared; each call opens and closes its own connection.

#include <chrono>
#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::channels::synology {

inline constexpr std::string_view kNasCertificateChanged =
    "The Synology NAS showed another certificate than the one accepted when this connection was saved. If the NAS "
    "has a new certificate, turn Accept the NAS certificate off, save, then turn it on and save again.";

struct NasRequest {
  std::string method = "POST";
  std::string url;
  std::string content_type;  // empty: no body header
  std::string body;
  bool self_signed = false;
  // With `self_signed` over https: the certificate's lower-case hex SHA-256 the NAS must show;
  // none accepts any certificate (the check on save, before anything is pinned).
  std::optional<std::string> pinned_sha256;
  std::chrono::seconds limit{20};
};

struct NasAnswer {
  int status = 0;
  std::string body;
};

// The answer; a failure says why (the caller words it), or is `kNasCertificateChanged`.
struct NasOutcome {
  std::optional<NasAnswer> answer;
  std::string why;
  bool certificate_changed = false;
};

Task<NasOutcome> nas_call(NasRequest request);

// The lower-case hex SHA-256 of the certificate the NAS at this https address shows.
Task<Result<std::string>> nas_certificate_sha256(std::string url, std::chrono::seconds limit);

}  // namespace qv::channels::synology
