/*
 * Checks a text in two stages: the lexer turns all of it into tokens with their positions, then a
 * recursive descent parser walks that list once. Nothing is built from the text; the only result
 * is success or the first failure met. Each grammar method returns false on failure after the
 * offending token has been recorded, and its callers pass the false straight up.
 */
#include "app/coding_tools/graphql_check.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace qv::coding_tools {

namespace {

enum class Kind { punct, name, number, string, end };

// The line and column are where the token begins, counted from 1, with the column counted in
// bytes. A string's text keeps its quotes, and the `end` token carries words fit for the error
// message.
struct Token {
  Kind kind;
  std::string text;
  std::size_t line;
  std::size_t column;
};

struct Failure {
  std::size_t line;
  std::size_t column;
  std::string found;
};

// The cast matters because `std::isalpha` is undefined for negative values, which a plain `char`
// of a non-ASCII byte may have.
bool name_start(char c) { return c == '_' || std::isalpha(static_cast<unsigned char>(c)); }
bool name_char(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); }

// Reads the text from front to back; `run` is meant to be called once, since the position is not
// reset.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) advance(3);
  }

  // The tokens, or where the text cannot be read as tokens.
  bool run(std::vector<Token>& out, Failure& failure) {
    for (;;) {
      skip_ignored();
      // Noted after blanks are skipped and before the token is consumed, so a string left open
      // over several lines is reported at its opening quote.
      const std::size_t line = line_, column = column_;
      if (at_ >= text_.size()) {
        out.push_back({Kind::end, "end of file", line, column});
        return true;
      }
      const char c = text_[at_];
      if (std::string_view("!$&()[]{}:=@|").find(c) != std::string_view::npos) {
        out.push_back({Kind::punct, std::string(1, c), line, column});
        advance(1);
      } else if (text_.substr(at_).starts_with("...")) {
        out.push_back({Kind::punct, "...", line, column});
        advance(3);
      } else if (name_start(c)) {
        std::size_t end = at_;
        while (end < text_.size() && name_char(text_[end])) ++end;
        out.push_back({Kind::name, std::string(text_.substr(at_, end - at_)), line, column});
        advance(end - at_);
      } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
        // A sign belongs to the number only right after an `e` or `E`: `1e-3` is one token, while
        // `1-3` gives `1` and `-3`.
        std::size_t end = at_ + 1;
        while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '.' ||
                                      ((text_[end] == '+' || text_[end] == '-') &&
                                       (text_[end - 1] == 'e' || text_[end - 1] == 'E'))))
          ++end;
        out.push_back({Kind::number, std::string(text_.substr(at_, end - at_)), line, column});
        advance(end - at_);
      } else if (c == '"') {
        // Must be decided before looking for the end: otherwise the first two of three quotes
        // would read as an empty string.
        const bool block = text_.substr(at_).starts_with("\"\"\"");
        std::size_t end = at_ + (block ? 3 : 1);
        bool closed = false;
        while (end < text_.size()) {
          if (block && text_.substr(end).starts_with("\"\"\"")) {
            end += 3;
            closed = true;
            break;
          }
          // A plain string may not cross a line; a block string may.
          if (!block && text_[end] == '\n') break;
          // Together with the increment below, this steps over the escaped character, so `\"` does
          // not close a plain string. A backslash at the very end moves `end` past the text, but
          // the string is then unclosed and `end` is not used.
          if (text_[end] == '\\') ++end;
          else if (!block && text_[end] == '"') {
            ++end;
            closed = true;
            break;
          }
          ++end;
        }
        if (!closed) {
          failure = {line, column, "unterminated string"};
          return false;
        }
        out.push_back({Kind::string, std::string(text_.substr(at_, end - at_)), line, column});
        advance(end - at_);
      } else {
        failure = {line, column, std::string(1, c)};
        return false;
      }
    }
  }

 private:
  // The only place that moves `at_`, which keeps the line and column in step with it.
  void advance(std::size_t n) {
    for (std::size_t i = 0; i < n && at_ < text_.size(); ++i, ++at_) {
      if (text_[at_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }
  void skip_ignored() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // Commas count as blanks in GraphQL, so `a, b` and `a b` give the same tokens.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
        advance(1);
      } else if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') advance(1);
      } else {
        break;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

// Needs a token list that ends with `end`, as `Lexer::run` leaves it on success. That token is
// never consumed, because `at_` moves only past a token already matched as another kind, so `peek`
// needs no bounds check.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  bool document() {
    // A text with only blanks and comments is an error, since a document needs at least one
    // definition.
    if (peek().kind == Kind::end) return fail();
    while (peek().kind != Kind::end)
      if (!definition()) return false;
    return true;
  }
  Failure failure() const { return failure_; }

 private:
  const Token& peek() const { return tokens_[at_]; }
  bool is(std::string_view text) const { return peek().kind == Kind::punct && peek().text == text; }
  bool is_name(std::string_view text) const { return peek().kind == Kind::name && peek().text == text; }
  // Records the current token without consuming it. Calling it twice in a row, as the fragment
  // branch may, therefore records the same place.
  bool fail() {
    const Token& t = peek();
    failure_ = {t.line, t.column, t.kind == Kind::end ? "end of file" : t.text};
    return false;
  }
  bool take(std::string_view punct) {
    if (!is(punct)) return fail();
    ++at_;
    return true;
  }
  bool name() {
    if (peek().kind != Kind::name) return fail();
    ++at_;
    return true;
  }

  bool definition() {
    if (is("{")) return selection_set();
    if (is_name("query") || is_name("mutation") || is_name("subscription")) {
      ++at_;
      if (peek().kind == Kind::name) ++at_;
      if (is("(") && !variable_definitions()) return false;
      if (!directives()) return false;
      return selection_set();
    }
    if (is_name("fragment")) {
      ++at_;
      // `on` cannot name a fragment, so `fragment on on User` fails at the first `on`.
      if (is_name("on") || !name()) return fail();
      if (!is_name("on")) return fail();
      ++at_;
      if (!name() || !directives()) return false;
      return selection_set();
    }
    return fail();
  }
  bool variable_definitions() {
    if (!take("(")) return false;
    // The body runs before the test, so empty parentheses fail at `)`. Arguments and selection
    // sets follow the same pattern.
    do {
      if (!take("$") || !name() || !take(":") || !type()) return false;
      if (is("=")) {
        ++at_;
        // A default value must be constant: `$a: Int = $b` fails at the second `$`.
        if (!value(true)) return false;
      }
      if (!directives()) return false;
    } while (!is(")"));
    return take(")");
  }
  // Recurses for lists, with an optional `!` at each level: `[Int!]!` takes the inner `!` with
  // `Int` and the outer one after `]`.
  bool type() {
    if (is("[")) {
      ++at_;
      if (!type() || !take("]")) return false;
    } else if (!name()) {
      return false;
    }
    if (is("!")) ++at_;
    return true;
  }
  bool directives() {
    while (is("@")) {
      ++at_;
      if (!name()) return false;
      if (is("(") && !arguments()) return false;
    }
    return true;
  }
  bool arguments() {
    if (!take("(")) return false;
    do {
      if (!name() || !take(":") || !value(false)) return false;
    } while (!is(")"));
    return take(")");
  }
  // `constant` is handed down to list items and object fields, so a variable nested in a default
  // value is refused too. Any name is accepted, which covers `true`, `null` and enum values.
  // Unlike arguments, `[]` and `{}` may be empty.
  bool value(bool constant) {
    const Token& t = peek();
    if (is("$")) {
      if (constant) return fail();
      ++at_;
      return name();
    }
    if (t.kind == Kind::number || t.kind == Kind::string || t.kind == Kind::name) {
      ++at_;
      return true;
    }
    if (is("[")) {
      ++at_;
      while (!is("]"))
        if (!value(constant)) return false;
      return take("]");
    }
    if (is("{")) {
      ++at_;
      while (!is("}"))
        if (!name() || !take(":") || !value(constant)) return false;
      return take("}");
    }
    return fail();
  }
  bool selection_set() {
    if (!take("{")) return false;
    do {
      if (!selection()) return false;
    } while (!is("}"));
    return take("}");
  }
  bool selection() {
    if (is("...")) {
      ++at_;
      // Tested before the general name case, where `on` would pass for the name of a fragment.
      // What remains after both is an inline fragment without a type, such as `... @include(if:
      // $x) { id }`.
      if (is_name("on")) {
        ++at_;
        if (!name()) return false;
      } else if (peek().kind == Kind::name) {
        ++at_;
        return directives();
      }
      if (!directives()) return false;
      return selection_set();
    }
    if (!name()) return false;
    // A colon shows that the name just read was an alias, so the field's own name must follow.
    if (is(":")) {
      ++at_;
      if (!name()) return false;
    }
    if (is("(") && !arguments()) return false;
    if (!directives()) return false;
    if (is("{")) return selection_set();
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
  Failure failure_{1, 1, ""};
};

}  // namespace

std::optional<std::string> graphql_query_error(std::string_view text) {
  std::vector<Token> tokens;
  Failure failure{1, 1, ""};
  Lexer lexer(text);
  if (lexer.run(tokens, failure)) {
    Parser parser(std::move(tokens));
    if (parser.document()) return std::nullopt;
    failure = parser.failure();
  }
  return fmt::format("Parse error at {}:{}\nUnexpected `{}`", failure.line, failure.column, failure.found);
}

}  // namespace qv::coding_tools
