#include "app/settings/json_value.h"

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace qv::settings::detail {

namespace {

// The program's one nesting limit; refusing deeper text keeps the recursive readers and
// destructors off a deep stack.
constexpr std::size_t kMaxDepth = kJsonMaxDepth;

class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return put(JValue::null()); }
  bool boolean(bool v) override { return put(JValue::boolean(v)); }
  bool number_integer(number_integer_t v) override {
    JValue j;
    j.kind = JValue::Kind::integer;
    j.i = v;
    return put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override { return put(JValue::unsigned_integer(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    // 1e400 is no number a record can hold, and it could not be written back.
    if (!std::isfinite(v)) {
      error_ = "the settings text holds a number out of range";
      return false;
    }
    return put(JValue::floating(v));
  }
  bool string(string_t& v) override { return put(JValue::string(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JValue::object()); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JValue::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_ = fmt::format("the settings text is not valid JSON (at byte {})", position);
    return false;
  }

  bool done() const { return have_root_ && stack_.empty(); }
  JValue take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool open(JValue v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "the settings text is nested too deeply";
      return false;
    }
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    JValue v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
  bool put(JValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return true;
    }
    JValue& top = stack_.back();
    if (top.is_object())
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
    else
      top.items.push_back(std::move(v));
    return true;
  }

  std::vector<JValue> stack_;
  std::vector<std::string> keys_;
  JValue root_;
  bool have_root_ = false;
  std::string error_;
};

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write_value(std::string& out, const JValue& v, bool pretty, int depth) {
  switch (v.kind) {
    case JValue::Kind::null: out += "null"; break;
    case JValue::Kind::boolean: out += v.b ? "true" : "false"; break;
    case JValue::Kind::integer: out += std::to_string(v.i); break;
    case JValue::Kind::unsigned_integer: out += std::to_string(v.u); break;
    case JValue::Kind::floating: out += format_double(v.f); break;
    case JValue::Kind::string: write_string(out, v.s); break;
    case JValue::Kind::array:
      if (v.items.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (std::size_t n = 0; n < v.items.size(); ++n) {
        if (n > 0) out.push_back(',');
        if (pretty) {
          out.push_back('\n');
          indent(out, depth + 1);
        }
        write_value(out, v.items[n], pretty, depth + 1);
      }
      if (pretty) {
        out.push_back('\n');
        indent(out, depth);
      }
      out.push_back(']');
      break;
    case JValue::Kind::object:
      if (v.members.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      for (std::size_t n = 0; n < v.members.size(); ++n) {
        if (n > 0) out.push_back(',');
        if (pretty) {
          out.push_back('\n');
          indent(out, depth + 1);
        }
        write_string(out, v.members[n].first);
        out += pretty ? ": " : ":";
        write_value(out, v.members[n].second, pretty, depth + 1);
      }
      if (pretty) {
        out.push_back('\n');
        indent(out, depth);
      }
      out.push_back('}');
      break;
  }
}

}  // namespace

Result<JValue> parse_jvalue(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("the settings text begins with a byte order mark");
  TreeBuilder builder;
  const SaxOutcome outcome = sax_parse_limited<Json>(text, builder);
  if (outcome == SaxOutcome::too_deep) return fail("the settings text is nested too deeply");
  if (outcome != SaxOutcome::parsed || !builder.done())
    return fail(builder.error().empty() ? std::string("the settings text is not valid JSON") : builder.error());
  return builder.take();
}

JValue jvalue_from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return JValue::boolean(value.get<bool>());
    case Json::value_t::number_integer: {
      JValue j;
      j.kind = JValue::Kind::integer;
      j.i = value.get<std::int64_t>();
      return j;
    }
    case Json::value_t::number_unsigned: return JValue::unsigned_integer(value.get<std::uint64_t>());
    case Json::value_t::number_float: return JValue::floating(value.get<double>());
    case Json::value_t::string: return JValue::string(value.get<std::string>());
    case Json::value_t::array: {
      JValue j = JValue::array();
      for (const auto& item : value) j.items.push_back(jvalue_from_json(item));
      return j;
    }
    case Json::value_t::object: {
      JValue j = JValue::object();
      for (auto it = value.begin(); it != value.end(); ++it) j.members.emplace_back(it.key(), jvalue_from_json(*it));
      return j;
    }
    default: return JValue::null();
  }
}

JValue collapse_repeated_keys(const JValue& value) {
  if (value.is_array()) {
    JValue out = JValue::array();
    for (const auto& item : value.items) out.items.push_back(collapse_repeated_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  JValue out = JValue::object();
  std::map<std::string_view, std::size_t> position;
  for (const auto& [key, member] : value.members) {
    auto [it, fresh] = position.emplace(key, out.members.size());
    if (fresh)
      out.members.emplace_back(key, collapse_repeated_keys(member));
    else
      out.members[it->second].second = collapse_repeated_keys(member);
  }
  return out;
}

std::string write_jvalue(const JValue& value, bool pretty) {
  std::string out;
  out.reserve(4096);
  write_value(out, value, pretty, 0);
  return out;
}

std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  if (digits == "0") return out + "0.0";
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.digits * 10^kk, laid out as the common shortest-float writers do.
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace qv::settings::detail
