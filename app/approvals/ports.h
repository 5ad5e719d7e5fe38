#pragma once
// What the approval gate needs to know about the turn that asks, served by the area that runs
// turns. Every gate path (the tools', the connectors', 1Password's) takes the same port, so a
// turn's origin counts whichever path asks.
//
// Thread safety: every method may be called from any thread, by several gates at once.

#include <optional>
#include <string>
#include <string_view>

namespace qv::approvals {

class RunOrigins {
 public:
  virtual ~RunOrigins() = default;
  // True when the run or one of its parents read content from outside.
  virtual bool outside_content_seen(std::string_view run_id) const = 0;
  // "Asked from {} by {}." while a channel message's turn runs in the conversation.
  virtual std::optional<std::string> channel_origin(std::string_view conversation_id) const = 0;
};

}  // namespace qv::approvals
