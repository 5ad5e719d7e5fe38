/*
 * Parses GraphQL text in one pass from left to right: the Parser holds a single Token of
 * look-ahead, picks the grammar rule from it and asks the Lexer for the next one. Either class
 * reports bad input by throwing a Failure, which parse_executable_document turns into a failed
 * Result. Only syntax is checked; no name is looked up in a schema. Operation and fragment names,
 * variable definitions and the contents of directives must be well formed but are not kept in the
 * Document.
 */
#include "app/connectors/graphql_document.h"

#include <cstdint>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::connectors::graphql {

namespace {

// A default token is the end of the text. Both string forms keep their own kind here, though the
// Parser turns them into the same kind of value.
struct Token {
  enum class Kind { end, punctuator, name, integer, floating, string, block_string };
  Kind kind = Kind::end;
  std::string text;  // the punctuator, the name, the number as written, the string's value
};

// Plain ASCII ranges, independent of the locale; a byte of a multi-byte character is never part of
// a name.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Thrown by the Lexer and the Parser. The text is placed inside "Syntax Error: {}.", so it carries
// no final period.
struct Failure {
  std::string why;
};

// Views the text without copying it, so the text must outlive the Lexer. "at_" is the next unread
// byte and never passes the end, which keeps the substr calls in range.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  Token next() {
    skip_ignored();
    Token t;
    // Asking again after the end gives the end token again.
    if (at_ >= s_.size()) return t;
    const char c = s_[at_];
    if (std::string_view("!$&()=:@[]{}|").find(c) != std::string_view::npos) {
      ++at_;
      t.kind = Token::Kind::punctuator;
      t.text = std::string(1, c);
      return t;
    }
    if (c == '.') {
      // substr shortens at the end of the text instead of reading past it, so a final ".." fails
      // the comparison and is refused.
      if (s_.substr(at_, 3) != "...") throw Failure{"a lone period"};
      at_ += 3;
      t.kind = Token::Kind::punctuator;
      t.text = "...";
      return t;
    }
    if (is_name_start(c)) {
      const std::size_t from = at_;
      while (at_ < s_.size() && is_name_char(s_[at_])) ++at_;
      t.kind = Token::Kind::name;
      t.text = std::string(s_.substr(from, at_ - from));
      return t;
    }
    if (c == '-' || is_digit(c)) return number();
    // Three quotes must be looked for first. An empty string "" followed by anything but a third
    // quote goes to string().
    if (c == '"') return s_.substr(at_, 3) == "\"\"\"" ? block_string() : string();
    throw Failure{fmt::format("an unexpected character at {}", at_)};
  }

 private:
  // GraphQL treats commas as white space, so "a, b" and "a b" give the same tokens and the Parser
  // never sees a comma. A comment stops at its line break, which the next turn skips.
  void skip_ignored() {
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
        ++at_;
      } else if (s_.substr(at_, 3) == "\xEF\xBB\xBF") {
        at_ += 3;
      } else if (c == '#') {
        while (at_ < s_.size() && s_[at_] != '\n' && s_[at_] != '\r') ++at_;
      } else {
        return;
      }
    }
  }

  // Keeps the number as written, so its size cannot overflow anything. "-12.5e+3" passes the sign,
  // 12, the fraction and the exponent and is floating; "1e5" is floating without a period, "0" is
  // an integer and "007" is refused.
  Token number() {
    const std::size_t from = at_;
    bool floating = false;
    if (s_[at_] == '-') ++at_;
    if (at_ >= s_.size() || !is_digit(s_[at_])) throw Failure{"a sign without digits"};
    if (s_[at_] == '0') {
      ++at_;
      if (at_ < s_.size() && is_digit(s_[at_])) throw Failure{"a number with a leading zero"};
    } else {
      while (at_ < s_.size() && is_digit(s_[at_])) ++at_;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      floating = true;
      ++at_;
      if (at_ >= s_.size() || !is_digit(s_[at_])) throw Failure{"a fraction without digits"};
      while (at_ < s_.size() && is_digit(s_[at_])) ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      floating = true;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (at_ >= s_.size() || !is_digit(s_[at_])) throw Failure{"an exponent without digits"};
      while (at_ < s_.size() && is_digit(s_[at_])) ++at_;
    }
    // A number runs into no name and no further period.
    if (at_ < s_.size() && (is_name_start(s_[at_]) || s_[at_] == '.')) throw Failure{"a malformed number"};
    Token t;
    t.kind = floating ? Token::Kind::floating : Token::Kind::integer;
    t.text = std::string(s_.substr(from, at_ - from));
    return t;
  }


  // Reads exactly "count" digits: "00e9" gives 233. Callers ask for 1 or 4, so the value fits
  // easily.
  std::uint32_t hex_digits(std::size_t count) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_ >= s_.size()) throw Failure{"a short escape"};
      const char c = s_[at_++];
      int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) throw Failure{"a bad escape"};
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Entered just after the "u". It takes either a braced form with 1 to 8 digits or four digits,
  // and returns a code point that is never a surrogate, as append_utf8 needs.
  std::uint32_t unicode_escape() {
    if (at_ < s_.size() && s_[at_] == '{') {
      ++at_;
      std::uint32_t v = 0;
      std::size_t digits = 0;
      while (at_ < s_.size() && s_[at_] != '}') {
        v = v * 16 + hex_digits(1);
        // Tested after each digit, so the value is at most 0x10FFFF before the next multiplication
        // and cannot overflow 32 bits. Eight digits leave room for leading zeros.
        if (++digits > 8 || v > 0x10FFFF) throw Failure{"a bad escape"};
      }
      if (at_ >= s_.size() || digits == 0) throw Failure{"a bad escape"};
      ++at_;
      if (v >= 0xD800 && v <= 0xDFFF) throw Failure{"a lone surrogate"};
      return v;
    }
    std::uint32_t v = hex_digits(4);
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (s_.substr(at_, 2) != "\\u") throw Failure{"a lone surrogate"};
      at_ += 2;
      const std::uint32_t low = hex_digits(4);
      if (low < 0xDC00 || low > 0xDFFF) throw Failure{"a lone surrogate"};
      return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
    }
    if (v >= 0xDC00 && v <= 0xDFFF) throw Failure{"a lone surrogate"};
    return v;
  }

  Token string() {
    ++at_;
    Token t;
    t.kind = Token::Kind::string;
    for (;;) {
      if (at_ >= s_.size()) throw Failure{"an unterminated string"};
      const char c = s_[at_];
      if (c == '"') {
        ++at_;
        break;
      }
      if (c == '\n' || c == '\r') throw Failure{"a line break in a string"};
      if (c == '\\') {
        ++at_;
        if (at_ >= s_.size()) throw Failure{"an unterminated string"};
        // The letter is consumed here, so unicode_escape starts at its first digit or brace.
        const char e = s_[at_++];
        switch (e) {
          case '"': t.text += '"'; break;
          case '\\': t.text += '\\'; break;
          case '/': t.text += '/'; break;
          case 'b': t.text += '\b'; break;
          case 'f': t.text += '\f'; break;
          case 'n': t.text += '\n'; break;
          case 'r': t.text += '\r'; break;
          case 't': t.text += '\t'; break;
          case 'u': append_utf8(t.text, unicode_escape()); break;
          default: throw Failure{"a bad escape"};
        }
        continue;
      }
      // Compared as unsigned, because bytes of multi-byte characters may be negative as char and
      // would pass for control characters. A tab is allowed.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') throw Failure{"a control character in a string"};
      t.text += c;
      ++at_;
    }
    // Bytes are copied one by one, so only the finished value can be checked as a whole.
    if (!is_valid_utf8(t.text)) throw Failure{"a string that is not UTF-8"};
    return t;
  }

  // A block string's value: common indentation and blank first and last lines removed.
  Token block_string() {
    at_ += 3;
    std::string raw;
    for (;;) {
      if (at_ >= s_.size()) throw Failure{"an unterminated block string"};
      if (s_.substr(at_, 3) == "\"\"\"") {
        at_ += 3;
        break;
      }
      // The only escape in a block string; a backslash before anything else, as in \n, stays as
      // two characters.
      if (s_.substr(at_, 4) == "\\\"\"\"") {
        raw += "\"\"\"";
        at_ += 4;
        continue;
      }
      raw += s_[at_++];
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    // Runs one step past the last byte so that the final line is stored too; empty content gives
    // one empty line. "\r\n" counts as one break: the extra step skips the "\n" and "from" starts
    // after it.
    for (std::size_t i = 0; i <= raw.size(); ++i) {
      if (i == raw.size() || raw[i] == '\n' || raw[i] == '\r') {
        lines.push_back(raw.substr(from, i - from));
        if (i + 1 < raw.size() && raw[i] == '\r' && raw[i + 1] == '\n') ++i;
        from = i + 1;
      }
    }
    // The first line is not measured, as it follows the opening quotes directly, and blank lines
    // do not count. Lines indented by 4 and 6 have 4 in common and keep 0 and 2; a tab counts as
    // one character.
    std::optional<std::size_t> common;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::size_t indent = lines[i].find_first_not_of(" \t");
      if (indent == std::string::npos) continue;
      if (!common || indent < *common) common = indent;
    }
    if (common)
      for (std::size_t i = 1; i < lines.size(); ++i) lines[i].erase(0, std::min(*common, lines[i].size()));
    // Blank lines are dropped only after the indentation is removed. Dropping them earlier would
    // move the first text line to index 0, where the loops above leave it untouched.
    auto blank = [](const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; };
    while (!lines.empty() && blank(lines.front())) lines.erase(lines.begin());
    while (!lines.empty() && blank(lines.back())) lines.pop_back();
    Token t;
    t.kind = Token::Kind::block_string;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Lines are joined with "\n" whatever line breaks the source used.
      if (i > 0) t.text += '\n';
      t.text += lines[i];
    }
    if (!is_valid_utf8(t.text)) throw Failure{"a string that is not UTF-8"};
    return t;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

class Parser {
 public:
  // Loads the first token, so every rule starts with its own first token in "token_" and leaves
  // the token after it there. Reading that token can already throw.
  Parser(std::string_view text, int limit) : lexer_(text), limit_(limit) { advance(); }

  Document document() {
    Document d;
    // At least one definition is needed: an empty text fails in definition().
    do d.definitions.push_back(definition());
    while (token_.kind != Token::Kind::end);
    return d;
  }

 private:
  // Counts one level for as long as the rule using it runs, and gives it back on return. With a
  // limit of 2, {a{b}} passes and {a{b{c}}} is refused at the third brace. This also bounds the
  // recursion of the Parser.
  struct Nested {
    Parser& p;
    explicit Nested(Parser& parser) : p(parser) {
      if (++p.depth_ > p.limit_) throw Failure{"nested too deeply"};
    }
    ~Nested() { --p.depth_; }
  };

  void advance() { token_ = lexer_.next(); }
  bool at(std::string_view punctuator) const {
    return token_.kind == Token::Kind::punctuator && token_.text == punctuator;
  }
  bool at_name(std::string_view name) const { return token_.kind == Token::Kind::name && token_.text == name; }
  void expect(std::string_view punctuator) {
    if (!at(punctuator)) throw Failure{fmt::format("expected {}", punctuator)};
    advance();
  }
  std::string name() {
    if (token_.kind != Token::Kind::name) throw Failure{"expected a name"};
    // The text is taken out before advance() overwrites the token. Keywords are ordinary names
    // here, so a field may be called "query".
    std::string out = std::move(token_.text);
    advance();
    return out;
  }

  Definition definition() {
    Definition d;
    if (at("{")) {
      d.kind = Definition::Kind::shorthand;
      d.selection = selection_set();
      return d;
    }
    if (at_name("fragment")) {
      advance();
      d.kind = Definition::Kind::fragment;
      // "... on" opens an inline fragment in selection(), so a fragment of that name could never
      // be spread.
      if (at_name("on")) throw Failure{"a fragment named on"};
      name();
      if (!at_name("on")) throw Failure{"a fragment without its type condition"};
      advance();
      name();
      directives();
      d.selection = selection_set();
      return d;
    }
    if (at_name("query") || at_name("mutation") || at_name("subscription")) {
      advance();
      d.kind = Definition::Kind::operation;
      if (token_.kind == Token::Kind::name) name();
      if (at("(")) variable_definitions();
      directives();
      d.selection = selection_set();
      return d;
    }
    throw Failure{"expected a definition"};
  }

  void variable_definitions() {
    expect("(");
    // The test comes last, so empty parentheses are refused by expect("$").
    do {
      expect("$");
      name();
      expect(":");
      type();
      if (at("=")) {
        advance();
        // A default value is constant: it cannot refer to another variable.
        value(true);
      }
      directives();
    } while (!at(")"));
    advance();
  }

  // Each level takes its own "!". In [Int!]! the inner call takes the first one and the outer call
  // the second.
  void type() {
    Nested nested(*this);
    if (at("[")) {
      advance();
      type();
      expect("]");
    } else {
      name();
    }
    if (at("!")) advance();
  }

  // Only the number of directives is returned; their names and arguments are parsed and dropped.
  std::size_t directives() {
    std::size_t count = 0;
    while (at("@")) {
      advance();
      name();
      if (at("(")) arguments();
      ++count;
    }
    return count;
  }

  std::vector<Argument> arguments() {
    std::vector<Argument> out;
    expect("(");
    // Empty parentheses fail in name(). Arguments stay in written order, and a repeated name is
    // kept twice.
    do {
      Argument a;
      a.name = name();
      expect(":");
      a.value = value(false);
      out.push_back(std::move(a));
    } while (!at(")"));
    advance();
    return out;
  }

  SelectionSet selection_set() {
    Nested nested(*this);
    SelectionSet set;
    expect("{");
    // An empty {} is refused, since selection() finds no name at the closing brace.
    do set.items.push_back(selection());
    while (!at("}"));
    advance();
    return set;
  }

  Selection selection() {
    Selection s;
    if (at("...")) {
      advance();
      // A name other than "on" makes this a spread. Otherwise it is an inline fragment, whose type
      // condition is optional: "... @include(if: $x) { a }" has none.
      if (token_.kind == Token::Kind::name && token_.text != "on") {
        s.kind = Selection::Kind::fragment_spread;
        s.name = name();
        s.directives = directives();
        return s;
      }
      s.kind = Selection::Kind::inline_fragment;
      if (at_name("on")) {
        advance();
        s.type_condition = name();
      }
      s.directives = directives();
      s.selection = selection_set();
      return s;
    }
    s.kind = Selection::Kind::field;
    s.name = name();
    // One token does not show whether a name is an alias, so it is read as the field's name and
    // moved when a colon follows: "small: pic" gives alias "small" and name "pic".
    if (at(":")) {
      advance();
      s.alias = std::move(s.name);
      s.name = name();
    }
    if (at("(")) s.arguments = arguments();
    s.directives = directives();
    if (at("{")) s.selection = selection_set();
    return s;
  }

  Value value(bool constant) {
    Value v;
    switch (token_.kind) {
      case Token::Kind::integer:
        v.kind = Value::Kind::integer;
        v.text = std::move(token_.text);
        advance();
        return v;
      case Token::Kind::floating:
        v.kind = Value::Kind::floating;
        v.text = std::move(token_.text);
        advance();
        return v;
      case Token::Kind::string:
      case Token::Kind::block_string:
        v.kind = Value::Kind::string;
        v.text = std::move(token_.text);
        advance();
        return v;
      case Token::Kind::name:
        // These words have a meaning of their own only as values; any other bare name is taken as
        // an enum value.
        if (token_.text == "true" || token_.text == "false") {
          v.kind = Value::Kind::boolean;
          v.boolean = token_.text == "true";
        } else if (token_.text == "null") {
          v.kind = Value::Kind::null;
        } else {
          v.kind = Value::Kind::enumeration;
          v.text = token_.text;
        }
        advance();
        return v;
      case Token::Kind::punctuator:
        break;
      case Token::Kind::end:
        throw Failure{"expected a value"};
    }
    if (at("$")) {
      // The flag is handed down to list items and object members, so a default of [$x] is refused
      // as well as a bare $x.
      if (constant) throw Failure{"a variable in a constant value"};
      advance();
      v.kind = Value::Kind::variable;
      v.text = name();
      return v;
    }
    // Placed after the scalars and variables, which cost no depth. Lists and objects share the
    // counter with the selection sets around them.
    Nested nested(*this);
    if (at("[")) {
      advance();
      v.kind = Value::Kind::list;
      while (!at("]")) v.items.push_back(value(constant));
      advance();
      return v;
    }
    if (at("{")) {
      advance();
      v.kind = Value::Kind::object;
      // Unlike selection sets and arguments, an object or a list may be empty.
      while (!at("}")) {
        Member m;
        m.name = name();
        expect(":");
        m.value = value(constant);
        v.members.push_back(std::move(m));
      }
      advance();
      return v;
    }
    throw Failure{"expected a value"};
  }

  Lexer lexer_;
  Token token_;
  int limit_;
  int depth_ = 0;
};

}  // namespace

Result<Document> parse_executable_document(std::string_view text, int nesting_limit) {
  // The Parser is built inside the try because its constructor reads the first token. Only Failure
  // is caught; other exceptions, such as one for lack of memory, pass to the caller.
  try {
    Parser parser(text, nesting_limit);
    return parser.document();
  } catch (const Failure& f) {
    return fail(fmt::format("Syntax Error: {}.", f.why));
  }
}

}  // namespace qv::connectors::graphql
