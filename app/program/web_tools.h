#pragma once
// The web tools as the program wires them: their definitions in every turn's list and the
// executors of web_search, web_fetch and its authenticated form.

#include "app/async/runtime.h"
#include "app/ipc/state.h"
#include "app/settings/credentials.h"
#include "app/tools/tools.h"
#include "app/tools/web/web.h"

namespace qv::program {

// `credentials` gives the engines' keys to the hosted searches and readers; the sign-ins'
// tokens come from the accounts that `registry` keeps once the providers' state is managed.
// The vault's items are read on `runtime`'s blocking pool (in place without one).
void add_web_tools(tools::ToolsState& state, settings::Credentials credentials, const ipc::StateRegistry& registry,
                   AsyncRuntime* runtime = nullptr);

// What the web tools reach: the engines' keys, the sign-ins' tokens (through the accounts
// of the providers' managed state in `registry`, looked up at each search), the log.
std::shared_ptr<const tools::web::WebServices> make_web_services(settings::Credentials credentials,
                                                                 const ipc::StateRegistry* registry,
                                                                 AsyncRuntime* runtime = nullptr);
// A sign-in's fresh token with where its account's API is, or the sentence why there is none.
Task<Result<tools::web::AccountToken>> signed_in_token(const ipc::StateRegistry* registry, std::string provider);

}  // namespace qv::program
