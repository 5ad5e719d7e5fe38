#pragma once
// What the web tools reach in the running program: the engines' keys for the hosted searches
// and readers, the sign-ins' tokens, the vault's items for an authenticated request, the log.

#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"
#include "app/tools/web/web.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class StateRegistry;
}

namespace qv::web_tools {

// `credentials` gives the engines' keys; the sign-ins' tokens come from the accounts of the
// providers' managed state in `registry`, looked up at each search, and the vault is found
// there per call. The vault's items are read on `runtime`'s blocking pool (in place without
// one).
std::shared_ptr<const tools::web::WebServices> make_web_services(settings::Credentials credentials,
                                                                 const ipc::StateRegistry* registry,
                                                                 AsyncRuntime* runtime = nullptr);
// A sign-in's fresh token with where its account's API is, or the sentence why there is none.
Task<Result<tools::web::AccountToken>> signed_in_token(const ipc::StateRegistry* registry, std::string provider);

}  // namespace qv::web_tools
