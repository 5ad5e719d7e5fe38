/*
 * Gathers the steps and sources of a thread's history view, and one GIF, into a single window; a
 * view that cannot be read gives an empty window.
 */
#include "app/chat/messages_window.h"

#include "app/chat/history_view.h"

namespace qv::chat {

MessagesWindow recent_messages_window(Chat& chat, std::string_view thread_key) {
  MessagesWindow window;
  auto view = thread_history_json(chat, thread_key);
  if (!view || !view->is_array()) return window;
  for (const auto& entry : *view) {
    if (!entry.is_object()) continue;
    if (auto steps = entry.find("steps"); steps != entry.end() && steps->is_array())
      for (const auto& step : *steps) window.steps.push_back(step);
    if (auto sources = entry.find("sources"); sources != entry.end() && sources->is_array())
      for (const auto& source : *sources) window.sources.push_back(source);
    auto role = entry.find("role");
    auto gif = entry.find("gif");
    // Steps and sources add up, but each assistant GIF replaces the one before it, so the last in
    // the view's order remains.
    if (role != entry.end() && *role == "assistant" && gif != entry.end() && gif->is_object()) window.gif = *gif;
  }
  return window;
}

}  // namespace qv::chat
