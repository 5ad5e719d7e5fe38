/*
 * Connects two origins of check-ins to the running program: the end of a background task, passed
 * on through a `chat::TaskEnds` adapter, and a turn observer for finished replies. Both work on
 * the same services, settings and chat, which `install` takes from the module registry and which
 * must outlive what it hands over.
 */
#include "app/checkins/module.h"

#include "app/background/tasks.h"
#include "app/chat/chat.h"
#include "app/chat/ports.h"
#include "app/checkins/island.h"
#include "app/checkins/reply_ready.h"
#include "app/checkins/task_checkins.h"
#include "app/extension/modules.h"
#include "app/settings/settings.h"

namespace qv::checkins {

namespace {

// A background task's end delivered into its conversation raises its check-in.
class CheckinTaskEnds final : public chat::TaskEnds {
 public:
  CheckinTaskEnds(CheckinServices& services, settings::Shared& shared, chat::Chat& chat)
      : services_(&services), shared_(&shared), chat_(&chat) {}
  void ended(const background::BackgroundTask& task, std::string_view status) const override {
    raise_checkin_event(*services_, *shared_, *chat_, task, status);
  }

 private:
  CheckinServices* services_;
  settings::Shared* shared_;
  chat::Chat* chat_;
};

}  // namespace

void install(extension::Modules& m) {
  auto& services = m.require<CheckinServices>();
  auto& shared = m.require<settings::Shared>();
  auto& chat = m.require<chat::Chat>();
  // Managed under the interface type, so the adapter class can stay private to these lines.
  m.manage<chat::TaskEnds>(std::make_shared<CheckinTaskEnds>(services, shared, chat));
  m.add_observer(reply_ready_observer(services, shared, chat));
}

}  // namespace qv::checkins
