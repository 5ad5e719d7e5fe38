/*
 * Connects the skill library to the places of the program that use it. Two functions store hooks
 * in the chat's command state; the other two return callables for their callers to install. All
 * these closures hold plain pointers to the library, so it must outlive whatever keeps them. The
 * learning hook does the most: it turns a turn's lesson into the services and the turn record that
 * learn_after_turn takes, with a text generator only when the lesson brings an io.
 */
#include "app/program/skills_wiring.h"

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/core/clock.h"
#include "app/companions/companions.h"
#include "app/core/log.h"
#include "app/providers/chat.h"
#include "app/settings/settings.h"
#include "app/skills/channel_skills.h"
#include "app/skills/learning_task.h"
#include "app/skills/store.h"
#include "app/skills/workshop.h"
#include "app/tools/tools.h"

namespace qv::program {

namespace {

// A free coroutine that takes the companion and the argument by value, so its frame owns them
// until the reply is made. The library and the sink are only pointed to, and neither may be null,
// as both are dereferenced.
Task<std::string> skills_reply(skills::SkillLibrary* library, ipc::EventSink* events,
                               companions::Companion companion, std::string argument) {
  co_return skills::skills_chat_command(*library, *events, companion.id, companion.name, argument);
}

}  // namespace

void wire_skill_references(chat::ChatCommandsState& chat_commands, skills::SkillLibrary& library) {
  chat_commands.skill_references = [library = &library](std::string_view text, std::string_view companion_id) {
    return skills::skill_references_context(*library, text, companion_id);
  };
}

void wire_skill_learning(chat::ChatCommandsState& chat_commands, skills::SkillLibrary& library,
                         const settings::Shared& shared) {
  chat_commands.learn_skills = [library = &library, shared = &shared](chat::TurnLesson lesson) {
    skills::LearningServices services;
    services.library = library;
    services.runtime = lesson.runtime;
    services.events = lesson.events;
    // Read anew for each lesson, so a changed mode counts from the next one. Any value but "auto"
    // leaves auto_save false.
    services.auto_save = shared->load().skill_learning_mode == "auto";
    services.now = [] { return now_unix_ms(); };
    // Without an io, generate stays an empty function.
    if (lesson.io != nullptr)
      services.generate = [io = lesson.io, engine = lesson.engine](std::string system,
                                                                   std::string user) -> Task<Result<skills::GeneratedText>> {
        auto reply = co_await providers::model_generate(*io, std::chrono::seconds(180), engine, std::move(system),
                                                        std::move(user), "skill review", 4096);
        if (!reply) co_return std::move(reply).error();
        co_return skills::GeneratedText{reply->reply_text, reply->input_token_count, reply->output_token_count};
      };
    skills::LearningTurn turn;
    turn.companion_id = std::move(lesson.companion_id);
    turn.companion_name = std::move(lesson.companion_name);
    turn.conversation_id = std::move(lesson.conversation_id);
    turn.user_text = std::move(lesson.user_text);
    // The turns are not read here: the reader moves into a closure that fetches them only when
    // read_turns is called.
    if (lesson.read_turns)
      turn.read_turns = [read = std::move(lesson.read_turns)] {
        std::vector<skills::ReviewTurn> turns;
        for (auto& [role, text] : read()) turns.push_back({std::move(role), std::move(text)});
        return turns;
      };
    turn.fact_saved_in_turn = lesson.fact_saved_in_turn;
    turn.outside_content = lesson.outside_content;
    skills::learn_after_turn(services, std::move(turn));
  };
}

decltype(channels::ChatCommandServices::skills) channel_skills_command(skills::SkillLibrary& library,
                                                                       ipc::EventSink* events) {
  // Not a coroutine itself: it hands everything to skills_reply, so the returned task needs
  // nothing from this closure.
  return [library = &library, events](channels::ChannelConnection, channels::InboundMessage, bool,
                           companions::Companion companion, std::string argument) {
    return skills_reply(library, events, std::move(companion), std::move(argument));
  };
}

decision::AdviceSkills advice_skills(skills::SkillLibrary& library) {
  return [library = &library](std::string_view companion_id) {
    std::vector<decision::AdviceSkill> out;
    for (auto& s : skills::skills_for_companion(*library, companion_id).skills)
      out.push_back({std::move(s.id), std::move(s.name), std::move(s.description)});
    return out;
  };
}

}  // namespace qv::program
