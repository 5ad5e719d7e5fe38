#pragma once
// HTTP calls to a Synology NAS. A NAS with its own self-signed certificate cannot be checked
// against the system's trust: with the "Accept the NAS certificate" toggle on, the person has
// said to take whatever certificate it shows, so a renewed one is taken too. Without the toggle
// the program's ordinary client checks the certificate. Either way the call goes through the
// system proxy, as every other call of the program does.
//
// Thread safety: nothing is shared; each call makes its own client.

#include <chrono>
#include <string>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::channels::synology {

struct NasRequest {
  std::string method = "POST";
  std::string url;
  std::string content_type;  // empty: no body header
  std::string body;
  bool self_signed = false;  // over https: any certificate is accepted
  std::chrono::seconds limit{20};
};

struct NasAnswer {
  int status = 0;
  std::string body;
};

// The answer; a failure says why (the caller words it).
struct NasOutcome {
  std::optional<NasAnswer> answer;
  std::string why;
};

Task<NasOutcome> nas_call(NasRequest request);

}  // namespace qv::channels::synology
