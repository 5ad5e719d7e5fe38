#include "app/channels/commands.h"

#include "app/channels/catalog.h"

namespace qv::channels {

bool is_settings_or_workspace_window(std::string_view window) {
  return window == "settings" || window == "workspace";
}

OrderedJson channel_catalog() { return channel_catalog_json(); }

}  // namespace qv::channels
