/*
 * Connects the page builder, the page commands and the page tools to the program's stores, model
 * providers and connectors. Installing fills one shared set of borrowed pointers, which the
 * builder callback, the commands and the edit starter then hold. A build or change wraps its
 * engine as a model that answers one question, and leaves loading, asking and saving the page to
 * the build functions. Store reads and file writes are sent to the runtime's blocking pool, so a
 * slow disk does not hold up the coroutines. The commands defined here first check that the caller
 * is the workspace and that the page exists.
 */
#include "app/page_builder/module.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/companions/commands.h"
#include "app/companions/settings_view.h"
#include "app/connector_calls/app_tool_calls.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/page_builder/page_fetch.h"
#include "app/pages/build.h"
#include "app/pages/commands.h"
#include "app/pages/downloads.h"
#include "app/pages/page_tool.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/settings/credentials.h"
#include "app/settings/settings.h"
#include "app/shell/interface/page_commands.h"
#include "app/tools/shown_tools.h"
#include "app/tools/tools.h"
#include "app/web_tools/web_services.h"

namespace qv::pages {

namespace {

// Builds and changes write a whole document, so they get ten minutes and 32,000 tokens; a page's
// own question gets two minutes and 4,096.
constexpr std::chrono::seconds kBuildLimit{600};
constexpr std::chrono::seconds kAskLimit{120};
constexpr std::uint32_t kBuildTokens = 32'000;
constexpr std::uint32_t kAskTokens = 4'096;

// What the page services reach, all managed for the life of the program.
struct PageServices {
  // Kept for lookups at call time: the providers' and connector calls' state may be absent, and
  // the functions that need them check for null.
  ipc::StateRegistry* state = nullptr;
  PagesStore* store = nullptr;
  settings::Shared* shared = nullptr;
  const companions::CompanionsStore* companions = nullptr;
  AsyncRuntime* runtime = nullptr;
  // Stays null when the connector calls' state is absent during install; page_connector_call then
  // refuses.
  std::shared_ptr<const connectors::TurnConnectorServices> connector_turns;
};

// A missing member and one that is not a string both read as empty, so callers need no separate
// check for an incomplete page.
std::string text_of(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One-shot questions to `engine`, on the providers' state as it is when asked.
PageModel engine_model(const PageServices& s, ipc::EventSink& events, providers::ResolvedEngine engine,
                       std::chrono::milliseconds limit, std::uint32_t tokens, std::string purpose) {
  // Without providers the caller still gets a model, one that answers with an error. The failure
  // then takes the same path as a failed reply, and a build can record it on the page.
  auto* providers = s.state->find<providers::commands::ProvidersCommandsState>();
  if (providers == nullptr || !providers->transport)
    return [](std::string, std::string) -> Task<Result<std::string>> {
      co_return fail("The model providers are not available yet.");
    };
  auto io = std::make_shared<providers::ProviderIo>(providers::commands::provider_io(*providers, events, s.runtime));
  // The coroutine reads its captures from this function object, not from its own frame, so the
  // PageModel must stay alive until the task it returned has finished. The callers here keep it in
  // a local across the await.
  return [io, engine = std::move(engine), limit, tokens, purpose = std::move(purpose)](
             std::string system, std::string user) -> Task<Result<std::string>> {
    auto reply = co_await providers::model_generate(*io, limit, engine, std::move(system), std::move(user), purpose,
                                                    tokens);
    if (!reply) co_return std::move(reply).error();
    co_return std::move(reply->reply_text);
  };
}

Result<providers::ResolvedEngine> companion_engine(const PageServices& s, std::string_view companion_id) {
  // One copy of the settings serves both steps, so the companion and its provider cannot come from
  // two different states.
  const settings::Settings current = s.shared->settings();
  auto companion = companions::load_companion(*s.companions, companion_id, companions::companion_settings(current));
  if (!companion) return std::move(companion).error();
  return providers::resolve_companion_engine({companion->provider, companion->model, companion->effort},
                                             providers::commands::provider_settings(current));
}

// An empty function is a valid result: the build functions take it to mean that store work runs
// inline.
PageBlocking blocking_of(AsyncRuntime* runtime) {
  if (runtime == nullptr) return {};
  return [runtime](std::function<void()> work) -> Task<void> { co_await runtime->run_blocking(std::move(work)); };
}

// The page and its companion's engine, read on the blocking pool.
Task<Result<Page>> page_off_io(const PageServices& s, std::string id) {
  // The result needs some value before the job runs, so it starts as the error for a missing page
  // and is then replaced.
  Result<Page> page = fail(std::string("That page no longer exists."));
  // The job borrows locals of this coroutine. That holds because the await below resumes only once
  // the job has run.
  std::function<void()> job = [&] { page = s.store->page(id); };
  co_await blocking_of(s.runtime)(std::move(job));
  co_return page;
}
Task<Result<providers::ResolvedEngine>> engine_off_io(const PageServices& s, std::string companion_id) {
  Result<providers::ResolvedEngine> engine = fail(std::string("That companion no longer exists."));
  std::function<void()> job = [&] { engine = companion_engine(s, companion_id); };
  co_await blocking_of(s.runtime)(std::move(job));
  co_return engine;
}

PageModel failing_model(std::string sentence) {
  return [sentence = std::move(sentence)](std::string, std::string) -> Task<Result<std::string>> {
    co_return fail(sentence);
  };
}

// The services come by value and the request is moved in, so the task owns them. `builds` and
// `events` are plain pointers and must outlive the build.
Task<void> run_build(PageServices s, shell::interface::PageBuilds* builds, shell::interface::PageBuildRequest request,
                     ipc::EventSink* events) {
  const PageModel model = engine_model(s, *events, request.engine, kBuildLimit, kBuildTokens, "page build");
  // A failed build is recorded on the page and a stopped one just returns, so in both cases
  // control comes back here and the build's entry is cleared.
  co_await build_page(*s.store, model, request.page_id, events, blocking_of(s.runtime), request.stop);
  // Only this build's entry goes: a later "create" may have put its own there.
  if (auto stop = builds->take(request.page_id); stop && stop != request.stop) builds->add(request.page_id, stop);
}

Task<void> run_change(PageServices s, std::string id, ipc::EventSink* events) {
  auto page = co_await page_off_io(s, id);
  // With the page gone there is nowhere to record an outcome, so the change ends silently.
  if (!page) co_return;
  auto engine = co_await engine_off_io(s, text_of(*page, "companionId"));
  // An engine that cannot be resolved becomes a model that fails with that sentence. The change
  // still runs, so the edit ends as "failed" with the reason instead of staying at "building".
  const PageModel model = engine ? engine_model(s, *events, *engine, kBuildLimit, kBuildTokens, "page build")
                                 : failing_model(engine.error().message);
  co_await build_page_change(*s.store, model, std::move(id), events, blocking_of(s.runtime));
}

// The caller's label is checked before the id and the store, so another window gets the same
// refusal whether or not the page exists.
Task<Result<Page>> workspace_page(const ipc::Caller& caller, const PageServices& s, std::string id) {
  if (caller.label() != "workspace") co_return fail(std::string("Only the workspace can act for a page."));
  if (auto r = check_page_id(id); !r) co_return std::move(r).error();
  co_return co_await page_off_io(s, std::move(id));
}

Task<Result<Json>> page_ask(const PageServices& s, const ipc::Caller& caller, std::string id, std::string prompt) {
  auto page = co_await workspace_page(caller, s, id);
  if (!page) co_return std::move(page).error();
  // A prompt of nothing but blanks is refused before an engine is resolved or a model is asked.
  if (prompt.find_first_not_of(" \t\r\n") == std::string::npos) co_return fail("Say what the page asks.");
  auto engine = co_await engine_off_io(s, text_of(*page, "companionId"));
  if (!engine) co_return std::move(engine).error();
  const PageModel model = engine_model(s, caller.events(), std::move(*engine), kAskLimit, kAskTokens, "page ask");
  // Only the page's title enters the system text; the prompt travels separately as the user's
  // message.
  const std::string system = fmt::format(
      "You answer a request that the page \"{}\" makes while the person uses it. The page says what it needs; "
      "answer with exactly that and nothing else.",
      text_of(*page, "title"));
  auto answer = co_await model(system, std::move(prompt));
  if (!answer) co_return std::move(answer).error();
  co_return Json(std::move(*answer));
}

// The tool's arguments and its answer keep the order of their members both ways.
Task<Result<OrderedJson>> page_connector_call(const PageServices& s, const ipc::Caller& caller, std::string id,
                                              std::string connector, std::string tool, OrderedJson arguments) {
  auto page = co_await workspace_page(caller, s, id);
  if (!page) co_return std::move(page).error();
  auto* calls = s.state->find<connector_calls::ConnectorCallServices>();
  // Both parts are needed: the call services, looked up now, and the turn services made at
  // install.
  if (calls == nullptr || !s.connector_turns) co_return fail("The connector is not connected. Check it in Settings, Apps.");
  connector_calls::AppToolCallServices services;
  services.calls = calls;
  services.cache = &connector_calls::interface_session_cache();
  // `services` keeps a plain pointer to this opener, so the call has to be awaited within this
  // coroutine, while the opener still exists.
  const connector_calls::TurnSessionOpener opener(*s.connector_turns, calls->runtime);
  services.sessions = &opener;
  // The page acts for its own companion, through the same checks and approvals as its chats.
  connector_calls::ToolCallRequest request{text_of(*page, "companionId"), std::move(connector), std::move(tool),
                                           std::move(arguments)};
  auto result = co_await connector_calls::mcp_app_call_tool(services, "workspace", std::move(request));
  co_return result;
}

Task<Result<Json>> page_download(const PageServices& s, const ipc::Caller& caller, std::string id, std::string name,
                                 std::string content, bool base64) {
  auto page = co_await workspace_page(caller, s, id);
  if (!page) co_return std::move(page).error();
  Result<std::filesystem::path> saved = fail("The file could not be saved.");
  // The downloads folder is looked up inside the job too, so that work also happens on the
  // blocking pool. The name and content are borrowed from the suspended coroutine.
  auto job = [&] { saved = save_download(downloads_folder(), name, content, base64); };
  co_await caller.runtime().run_blocking(std::move(job));
  if (!saved) co_return std::move(saved).error();
  // The page is told the path that was really saved, as save_download returned it.
  co_return Json(saved->string());
}

// Each handler holds its own share of the services, so they last as long as the registered
// commands. The names in braces line up with the handler's parameters after `caller`; change both
// together.
void register_page_calls(ipc::CommandRegistry& r, std::shared_ptr<const PageServices> s) {
  r.async("page_ask", {"id", "prompt"}, [s](const ipc::Caller& caller, std::string id, std::string prompt) {
    return page_ask(*s, caller, std::move(id), std::move(prompt));
  });
  r.async("page_connector_call", {"id", "connector", "tool", "arguments"},
          [s](const ipc::Caller& caller, std::string id, std::string connector, std::string tool,
              OrderedJson arguments) {
            return page_connector_call(*s, caller, std::move(id), std::move(connector), std::move(tool),
                                       std::move(arguments));
          });
  r.async("page_download", {"id", "name", "content", "base64"},
          [s](const ipc::Caller& caller, std::string id, std::string name, std::string content, bool base64) {
            return page_download(*s, caller, std::move(id), std::move(name), std::move(content), base64);
          });
}

// `propose_page` and `propose_page_edit`, shown in the desktop chat and the rooms; a call
// writes the pages store and tells the windows, and never waits for a build.
std::unique_ptr<extension::ToolFamily> page_tool_family(std::shared_ptr<PagesStore> store, AsyncRuntime* runtime) {
  auto define = [](tools::ToolList& list, const extension::ToolFamily* family) {
    extension::ToolTraits traits = extension::own_turn_traits();
    traits.visible_to_person = true;
    for (const SharedJson& definition : {propose_page_definition(), propose_page_edit_definition()}) {
      // Removing the name before adding keeps a single definition of each tool when the list
      // already has one.
      list.remove_named(definition->at("name").get_ref<const std::string&>());
      list.add(definition, traits, family);
    }
  };
  auto run = [store, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The call record stays in this coroutine's frame while the work on the blocking pool refers
    // to it.
    PageToolCall page_call{call.name, call.context->companion_id, call.conversation_id, call.arguments, now};
    auto work = [&store, &page_call] { return run_page_tool(*store, page_call); };
    auto answer = co_await run_blocking_on(runtime, std::move(work));
    // A failed call returns before the event, so the windows reload only after the tool has
    // succeeded.
    if (!answer) co_return tools::error_result(answer.error().message);
    // A turn can run without an event sink, so the pointer is tested first.
    if (call.context->events) call.context->events->emit_all("pages-changed", nullptr);
    co_return tools::ToolResult{dump_json(*answer), std::nullopt};
  };
  return tools::shown_tool_family("page", std::move(define), std::move(run));
}

// Starts a page's change on the runtime, as a task of its own.
class PageChanges final : public PageEdits {
 public:
  explicit PageChanges(std::shared_ptr<PageServices> services) : services_(std::move(services)) {}
  void start(const ipc::Caller& caller, std::string page_id) const override {
    // The spawned task outlives this call. It therefore gets its own copy of the services, and a
    // pointer to the event sink rather than to `caller`, which is only borrowed here.
    caller.runtime().spawn(run_change(*services_, std::move(page_id), &caller.events()), "page change");
  }

 private:
  std::shared_ptr<PageServices> services_;
};

}  // namespace

void install(extension::Modules& m) {
  auto services = std::make_shared<PageServices>();
  services->state = &m.state();
  services->store = &m.require<PagesStore>();
  services->shared = &m.require<settings::Shared>();
  services->companions = &m.require<companions::CompanionsState>().store;
  services->runtime = m.runtime();
  // This lookup happens once. Connector state managed after this point leaves `connector_turns`
  // null, so it has to be in place before the pages are installed.
  if (auto* calls = m.find<connector_calls::ConnectorCallServices>())
    services->connector_turns = std::make_shared<const connectors::TurnConnectorServices>(
        connector_calls::program_turn_connector_services(*calls));
  auto& builds = m.require<shell::interface::PageBuilds>();
  // `builds` is captured as a plain pointer because the builder is set on that same object.
  builds.set_builder([services, builds = &builds](shell::interface::PageBuildRequest request, ipc::EventSink& events) {
    return run_build(*services, builds, std::move(request), &events);
  });
  // Managed under the interface's type, so code that starts a change can look up PageEdits without
  // knowing this class.
  m.manage<PageEdits>(std::make_shared<PageChanges>(services));
  // The fields are all filled by now; the commands receive the services as const and do not change
  // them.
  register_page_calls(m.commands(), services);
  // The pages read the web through services of their own, made as the web tools' are.
  auto fetch = std::make_shared<PageFetchServices>();
  fetch->web = web_tools::make_web_services(m.require<settings::Credentials>(), &m.state(), m.runtime());
  m.manage(std::move(fetch));
  register_page_fetch(m.commands());
  // The store is managed until exit; the family only borrows it.
  m.add_family(page_tool_family(std::shared_ptr<PagesStore>(std::shared_ptr<void>(), services->store), m.runtime()));
}

}  // namespace qv::pages
