#pragma once
// The meetings' summaries through the chat provider.

#include <memory>

namespace qv::ipc {
class StateRegistry;
}
namespace qv::meetings {
class SummaryModel;
}

namespace qv::chat {

// Asks the chat provider of the live settings; the providers' commands are managed after
// the meetings, so they are found at each ask, and an ask before they exist is refused.
std::shared_ptr<meetings::SummaryModel> provider_summary_model(ipc::StateRegistry& state);

}  // namespace qv::chat
