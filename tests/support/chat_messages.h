#pragma once
// Stored chat messages for tests that build a thread by hand.

#include <string_view>

#include "app/core/json.h"

namespace qv::test {

// {"role": role, "content": text}
inline OrderedJson chat_message(std::string_view role, std::string_view text) {
  OrderedJson m = OrderedJson::object();
  m["role"] = role;
  m["content"] = text;
  return m;
}

}  // namespace qv::test
