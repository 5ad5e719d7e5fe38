#include "app/shell/guide/guide.h"

#include <string>

#include "app/core/utf8.h"

namespace qv::shell::guide {

std::string_view guide_platform() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#else
  return "windows";
#endif
}

OrderedJson app_guide_topic(const Json& input) {
  std::string wanted;
  if (input.is_object()) {
    auto it = input.find("topic");
    if (it != input.end() && it->is_string()) wanted = trim(it->get<std::string>());
  }
  for (const auto& topic : guide_topics()) {
    if (topic.key == wanted) {
      OrderedJson out = OrderedJson::object();
      out["topic"] = std::string(topic.key);
      out["platform"] = std::string(guide_platform());
      out["content"] = trim(topic.content);
      return out;
    }
  }
  std::string keys;
  for (const auto& topic : guide_topics()) {
    if (!keys.empty()) keys += ", ";
    keys += topic.key;
  }
  OrderedJson out = OrderedJson::object();
  out["error"] = "Unknown topic. Use one of: " + keys + ".";
  return out;
}

}  // namespace qv::shell::guide
