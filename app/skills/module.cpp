/*
 * Wires the skill library into the chat, the channels, the companion turns and the command table.
 * Install creates one library and hands it to small adapters, each of which fits it to an
 * interface another module expects. Turn lessons go through learn, which repacks the chat's data
 * for the learning task; "@skill:" references are read both for the chat's check and for a turn's
 * context block. The adapters hold plain pointers or references, so the library and settings must
 * outlive them.
 */
#include "app/skills/module.h"

#include <memory>

#include "app/async/blocking.h"
#include "app/channels/ports.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/learning_capture.h"
#include "app/chat/ports.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/companions/store.h"
#include "app/core/clock.h"
#include "app/decision/engine.h"
#include "app/decision/turn_advice.h"
#include "app/extension/modules.h"
#include "app/extension/turn_observer.h"
#include "app/ipc/commands.h"
#include "app/providers/chat.h"
#include "app/settings/settings.h"
#include "app/skills/channel_skills.h"
#include "app/skills/learning_task.h"
#include "app/skills/store.h"
#include "app/skills/tool_family.h"
#include "app/skills/workshop.h"

namespace qv::skills {

namespace {

// Companion and argument are taken by value so that they live in the coroutine frame. The lambda
// only borrows them, which holds because the frame is suspended until the blocking call returns.
// Library and events are dereferenced unchecked, so callers must pass non-null pointers.
Task<std::string> skills_reply(SkillLibrary* library, ipc::EventSink* events, AsyncRuntime* runtime,
                               companions::Companion companion, std::string argument) {
  auto reply = [library, events, &companion, &argument] {
    return skills_chat_command(*library, *events, companion.id, companion.name, argument);
  };
  co_return co_await run_blocking_on(runtime, std::move(reply));
}

// The channels' /skills chat command, reading the library on the blocking pool; its replies'
// events reach the windows, which the start step names.
class ChannelSkills final : public channels::SkillsCommand {
 public:
  ChannelSkills(SkillLibrary& library, AsyncRuntime* runtime) : library_(library), runtime_(runtime) {}
  // Must run before commands can be answered; until then events_ is null and reply returns the
  // fixed failure text.
  void start(ipc::EventSink* events) { events_ = events; }
  // Not a coroutine itself: it picks one of two tasks and returns it, which is why the fixed text
  // has its own small coroutine.
  Task<std::string> reply(companions::Companion companion, std::string argument) override {
    if (events_ == nullptr) return failed_reply();
    return skills_reply(&library_, events_, runtime_, std::move(companion), std::move(argument));
  }

 private:
  static Task<std::string> failed_reply() { co_return std::string("Could not read the skills: Could not read skills."); }

  SkillLibrary& library_;
  AsyncRuntime* runtime_;
  ipc::EventSink* events_ = nullptr;
};

// Runs once per lesson and builds fresh services each time, so a changed learning mode takes
// effect with the next lesson. Strings are moved out of the lesson, which is the function's own
// copy.
void learn(SkillLibrary* library, const settings::Shared* shared, chat::TurnLesson lesson) {
  LearningServices services;
  services.library = library;
  services.runtime = lesson.runtime;
  services.events = lesson.events;
  services.auto_save = shared->load().skill_learning_mode == "auto";
  // Without io the generate function stays empty; the lesson is still recorded, but
  // start_background_review returns false.
  if (lesson.io != nullptr)
    services.generate = [io = lesson.io, engine = lesson.engine](std::string system,
                                                                 std::string user) -> Task<Result<GeneratedText>> {
      // The call is given 180 seconds; a failure is passed on as the review's error instead of an
      // empty reply.
      auto reply = co_await providers::model_generate(*io, std::chrono::seconds(180), engine, std::move(system),
                                                      std::move(user), "skill review", 4096);
      if (!reply) co_return std::move(reply).error();
      co_return GeneratedText{reply->reply_text, reply->input_token_count, reply->output_token_count};
    };
  LearningTurn turn;
  turn.companion_id = std::move(lesson.companion_id);
  turn.companion_name = std::move(lesson.companion_name);
  turn.conversation_id = std::move(lesson.conversation_id);
  turn.user_text = std::move(lesson.user_text);
  // Set only when the lesson has a reader, since the start step tests this function before calling
  // it and otherwise takes the turns vector. Wrapping it puts off both the read and the conversion
  // to ReviewTurn until a review has its slot.
  if (lesson.read_turns)
    turn.read_turns = [read = std::move(lesson.read_turns)] {
      std::vector<ReviewTurn> turns;
      for (auto& [role, text] : read()) turns.push_back({std::move(role), std::move(text)});
      return turns;
    };
  turn.fact_saved_in_turn = lesson.fact_saved_in_turn;
  learn_after_turn(services, std::move(turn));
}

// The companion's turn list of skills, for the skill half of a turn's decision advice.
decision::AdviceSkills advice_skills(SkillLibrary& library) {
  // The returned function outlives this call and keeps a pointer, so the library must live as long
  // as the observer that holds it.
  return [library = &library](std::string_view companion_id) {
    std::vector<decision::AdviceSkill> out;
    for (auto& s : skills_for_companion(*library, companion_id).skills)
      out.push_back({std::move(s.id), std::move(s.name), std::move(s.description)});
    return out;
  };
}

// The skills the chat's "@skill:" picker offers for one companion.
Result<OrderedJson> skills_mentions(SkillLibrary& library, const settings::Shared& shared,
                                    const companions::CompanionsStore& store, std::string_view window,
                                    std::string_view companion_id) {
  // Checked before anything is loaded, so other windows get the refusal whatever companion they
  // name.
  if (window != "island" && window != "workspace") return fail("Only chat can list skill references.");
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(shared.load()));
  if (!companion) return std::move(companion).error();
  // Uses the id of the loaded companion, so an id that cannot be loaded ends in its error above
  // and does not reach the catalog.
  return skill_catalog_json(library, companion->id);
}

// A companion turn's "@skill:" references, as the submit checks them, and what it teaches.
class LibrarySkillTurns final : public chat::SkillTurns {
 public:
  LibrarySkillTurns(SkillLibrary& library, const settings::Shared& shared) : library_(&library), shared_(&shared) {}
  Result<std::optional<std::string>> references(std::string_view text, std::string_view companion_id) const override {
    return skill_references_context(*library_, text, companion_id);
  }
  // The qualified name is needed: inside the class a plain learn would find this member instead of
  // the free function.
  void learn(chat::TurnLesson lesson) const override { skills::learn(library_, shared_, std::move(lesson)); }

 private:
  SkillLibrary* library_;
  const settings::Shared* shared_;
};

// The skills a message names with "@skill:", as a block of the companion's part; a message
// about the meetings brings their notes, not skills, and a private one (a shared vault item,
// a reply to a private message) none either. A channel chat has them when its abilities
// give it skills. The library reads its store.
class SkillReferences final : public extension::TurnObserver {
 public:
  SkillReferences(SkillLibrary& library, AsyncRuntime* runtime) : library_(&library), runtime_(runtime) {}
  std::string_view name() const override { return "skill references"; }
  extension::CompanionPlace place() const override { return extension::CompanionPlace::skill_references; }

  Task<Result<extension::ContextBlock>> companion_block(const extension::TurnStart& turn) const override {
    // An empty block, not an error, so a turn without references goes on normally. A channel turn
    // passes only when channel_skills is set; a turn outside the channels does not need that flag.
    if (turn.meetings_request || turn.private_turn || (turn.channel && !turn.channel_skills))
      co_return extension::ContextBlock{};
    // Text and id are copied into owned strings, so the closure on the blocking pool does not
    // depend on the turn's own storage.
    auto read = [library = library_, text = std::string(turn.text), companion_id = std::string(turn.companion_id)] {
      return skill_references_context(*library, text, companion_id);
    };
    Result<std::optional<std::string>> references = co_await run_blocking_on(runtime_, std::move(read));
    if (!references) co_return std::move(references).error();
    // No references found and an empty context both end as an empty block; only a failed read is
    // an error.
    co_return extension::ContextBlock{references->value_or(std::string()), std::nullopt};
  }

 private:
  SkillLibrary* library_;
  AsyncRuntime* runtime_;
};

}  // namespace

// The required modules are fetched first and the library is created before everything that takes
// it. The order matters to a maintainer adding a user of the library: it has to come after the
// manage call.
void install(extension::Modules& m) {
  auto& chat = m.require<chat::Chat>();
  const auto& shared = m.require<settings::Shared>();
  const auto& companions = m.require<companions::CompanionsStore>();
  const auto& engine = m.require<decision::DecisionEngine>();
  auto& library = m.manage(std::make_shared<SkillLibrary>());
  auto& channel_skills = m.manage<channels::SkillsCommand>(std::make_shared<ChannelSkills>(library, m.runtime()));
  // The downcast is valid because the object was made as a ChannelSkills just above. The event
  // sink is known only at start, hence the late hand-over; the null shared pointer returned means
  // success with no object to hold.
  m.at_start([skills = static_cast<ChannelSkills*>(&channel_skills)](const extension::StartContext& start) {
    skills->start(start.events);
    return Result<std::shared_ptr<void>>(std::shared_ptr<void>());
  });

  m.manage<chat::SkillTurns>(std::make_shared<LibrarySkillTurns>(library, shared));
  // The chat is managed until exit; the family only borrows it.
  m.add_family(skill_tool_family(library, std::shared_ptr<chat::Chat>(std::shared_ptr<void>(), &chat), m.runtime()));
  m.add_observer(decision::turn_advice_observer(engine, &companions, advice_skills(library)));
  m.add_observer(std::make_unique<SkillReferences>(library, m.runtime()));
  // The window is taken from the caller's label, not from an argument, so the page cannot choose
  // which window it claims to be.
  m.commands().sync("skills_mentions", {"companionId"},
                    [library = &library, shared = &shared, companions = &companions](
                        const ipc::Caller& caller, std::string companion_id) { return skills_mentions(*library, *shared, *companions, caller.label(), companion_id); });
}

}  // namespace qv::skills
