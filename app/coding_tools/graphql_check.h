#pragma once
// Whether a text is a GraphQL query document: operations and fragments only, so a schema
// definition such as a `type` declaration is an error. Pure.

#include <optional>
#include <string>
#include <string_view>

namespace qv::coding_tools {

// None when the text parses, else "Parse error at {line}:{column}" and, on the next line,
// what was found there.
std::optional<std::string> graphql_query_error(std::string_view text);

}  // namespace qv::coding_tools
