#pragma once
// The /skills chat command of a channel: the chat's companion's skills as a numbered list,
// and switching one on or off by number or name.
//
// Thread safety: no state; the change reads the skill again and saves it against its
// revision, so a change made meanwhile in the desktop wins.

#include <optional>
#include <string>
#include <string_view>

namespace qv::ipc {
class EventSink;
}

namespace qv::skills {

class SkillLibrary;

// The reply text of "/skills {argument}" for the companion.
std::string skills_chat_command(SkillLibrary& library, ipc::EventSink& events, std::string_view companion_id,
                                std::string_view companion_name, std::string_view argument);

}  // namespace qv::skills
