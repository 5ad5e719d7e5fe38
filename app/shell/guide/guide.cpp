#include "app/shell/guide/guide.h"

#include <string>

#include "app/core/built_once.h"
#include "app/core/utf8.h"
#include "app/platform/os_name.h"

namespace qv::shell::guide {

std::string_view guide_platform() { return platform::os_key(); }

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

static OrderedJson build_guide_tool_definition() {
  std::string topics;
  OrderedJson keys = OrderedJson::array();
  for (const auto& topic : guide_topics()) {
    if (!topics.empty()) topics += "; ";
    topics += std::string(topic.key) + ": " + std::string(topic.summary);
    keys.push_back(std::string(topic.key));
  }
  OrderedJson topic_schema = OrderedJson::object();
  topic_schema["type"] = "string";
  topic_schema["enum"] = keys;
  topic_schema["description"] = "Guide topic to read";
  OrderedJson properties = OrderedJson::object();
  properties["topic"] = topic_schema;
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = properties;
  schema["required"] = OrderedJson::array({"topic"});
  OrderedJson tool = OrderedJson::object();
  tool["name"] = "quonvelli_guide";
  tool["description"] =
      "Read the built-in guide to Quonvelli, the app you run in: its features, where they are, how to set them up "
      "and how to fix them. Read the matching topic before answering a question about Quonvelli itself, so the "
      "answer names real screens and steps. Topics \u2014 " + topics + ".";
  tool["input_schema"] = schema;
  return tool;
}

SharedJson guide_tool_definition() { return built_once<build_guide_tool_definition>(); }

}  // namespace qv::shell::guide
