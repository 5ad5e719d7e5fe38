#include "app/shell/operations.h"

#include <fmt/format.h>

#include "app/platform/autostart.h"

namespace qv::shell {

namespace {

using ipc::Answer;

const Json* object_args(const ipc::Body& body) {
  const auto* json = std::get_if<Json>(&body);
  return json && json->is_object() ? json : nullptr;
}

std::optional<std::string> text_arg(const Json* args, const char* key) {
  if (!args) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Answer missing(std::string_view operation, std::string_view key) {
  return fail(fmt::format("Command \"{}\" is missing the argument \"{}\".", operation, key));
}

// Window queries answer from the window records, for the window named in the call or, by
// default, the calling window.
Answer window_query(const ShellOperationContext& ctx, std::string_view window, std::string_view name, const Json* args) {
  if (name == "get_all_windows") {
    OrderedJson out = OrderedJson::array();
    for (const auto& w : ctx.windows->all()) out.push_back(w.label);
    return out;
  }
  std::string label = text_arg(args, "label").value_or(std::string(window));
  auto record = ctx.windows->get(label);
  if (!record) return fail(fmt::format("The window \"{}\" does not exist.", label));
  if (name == "is_visible") return OrderedJson(record->visible);
  if (name == "is_focused") return OrderedJson(record->focused);
  if (name == "is_always_on_top") return OrderedJson(record->always_on_top);
  if (name == "outer_position" || name == "inner_position") return OrderedJson{{"x", record->x}, {"y", record->y}};
  if (name == "outer_size" || name == "inner_size")
    return OrderedJson{{"width", record->width}, {"height", record->height}};
  return fail(shell_operation_unavailable(fmt::format("plugin:window|{}", name)));
}

Answer event_operation(const ShellOperationContext& ctx, std::string_view operation, std::string_view name,
                       const Json* args) {
  // Every connection of a window already receives the events meant for it, so listening
  // only hands out the id the page later gives back to stop.
  if (name == "listen") {
    if (!text_arg(args, "event")) return missing(operation, "event");
    return OrderedJson(ctx.next_listener.fetch_add(1));
  }
  if (name == "unlisten") return OrderedJson(nullptr);
  auto event = text_arg(args, "event");
  if (!event) return missing(operation, "event");
  Json payload = nullptr;
  if (args && args->contains("payload")) payload = (*args)["payload"];
  if (name == "emit") {
    ctx.events->emit_all(*event, payload);
    return OrderedJson(nullptr);
  }
  auto target = text_arg(args, "target");
  if (!target) return missing(operation, "target");
  ctx.events->emit_to(*target, *event, payload);
  return OrderedJson(nullptr);
}

Answer app_operation(const ShellOperationContext& ctx, std::string_view operation, std::string_view name) {
  const auto& c = ctx.context->config;
  if (name == "version" || name == "shell_version") return OrderedJson(c.version);
  if (name == "name") return OrderedJson(c.product_name);
  if (name == "identifier") return OrderedJson(c.identifier);
  if (name == "supports_multiple_windows") return OrderedJson(true);
  return fail(shell_operation_unavailable(operation));
}

Answer autostart_operation(std::string_view operation, std::string_view name) {
  if (name == "is_enabled") {
    auto on = platform::launch_at_login_enabled();
    if (!on) return std::move(on).error();
    return OrderedJson(*on);
  }
  if (name == "disable") {
    if (auto r = platform::disable_launch_at_login(); !r) return r.error();
    return OrderedJson(nullptr);
  }
  if (name == "enable") {
    auto exe = platform::current_executable();
    if (!exe) return std::move(exe).error();
    if (auto r = platform::enable_launch_at_login(*exe); !r) return r.error();
    return OrderedJson(nullptr);
  }
  return fail(shell_operation_unavailable(operation));
}

}  // namespace

std::string shell_operation_unavailable(std::string_view operation) {
  return fmt::format("The shell operation \"{}\" is not available in this version.", operation);
}

Answer answer_shell_operation(const ShellOperationContext& ctx, std::string_view window, std::string_view operation,
                              const ipc::Body& body) {
  if (auto allowed = shell::config::check_shell_operation(ctx.context->access, operation, window); !allowed)
    return allowed.error();
  std::string_view rest = operation.substr(shell::config::kShellOperationPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view group = rest.substr(0, bar);
  const std::string_view name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  const Json* args = object_args(body);
  if (group == "event") return event_operation(ctx, operation, name, args);
  if (group == "app") return app_operation(ctx, operation, name);
  if (group == "window") return window_query(ctx, window, name, args);
  if (group == "autostart") return autostart_operation(operation, name);
  return fail(shell_operation_unavailable(operation));
}

}  // namespace qv::shell
