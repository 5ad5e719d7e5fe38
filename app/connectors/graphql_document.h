#pragma once
// A parser of GraphQL executable documents (operations and fragments with their selection
// sets, arguments, directives and values), as the GraphQL specification writes them: what a
// companion's selection is checked against before a query is sent.
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::connectors::graphql {

struct Member;

struct Value {
  enum class Kind { variable, integer, floating, string, boolean, null, enumeration, list, object };
  Kind kind = Kind::null;
  std::string text;  // the variable's or enum's name, the number as written, the string's value
  bool boolean = false;
  std::vector<Value> items;
  std::vector<Member> members;  // as written
};

struct Member {
  std::string name;
  Value value;
};

struct Argument {
  std::string name;
  Value value;
};

struct Selection;

struct SelectionSet {
  std::vector<Selection> items;
};

struct Selection {
  enum class Kind { field, fragment_spread, inline_fragment };
  Kind kind = Kind::field;
  std::string alias;  // empty when none
  std::string name;   // the field's or the spread fragment's name
  std::optional<std::string> type_condition;  // inline fragments
  std::vector<Argument> arguments;
  std::size_t directives = 0;
  std::optional<SelectionSet> selection;
};

struct Definition {
  enum class Kind { shorthand, operation, fragment };
  Kind kind = Kind::shorthand;
  SelectionSet selection;
};

struct Document {
  std::vector<Definition> definitions;
};

// The document, or why it is not one; selection sets, lists and objects nested deeper than
// `nesting_limit` are refused.
Result<Document> parse_executable_document(std::string_view text, int nesting_limit);

}  // namespace qv::connectors::graphql
