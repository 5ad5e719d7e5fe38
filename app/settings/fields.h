#pragma once
// Internal to the settings area: each record is described once, by a list of field
// descriptors (key, member, codec, required). That one list drives reading (object and
// array forms), writing and comparison, so no field is ever listed twice by hand.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/core/result.h"
#include "app/settings/json_value.h"
#include "app/settings/records.h"

namespace qv::settings::detail {

template <class Rec>
struct FieldDesc {
  std::string_view key;
  bool required;
  Result<void> (*read)(const JValue&, Rec&);
  JValue (*write)(const Rec&);
  bool (*equal)(const Rec&, const Rec&);
};

// Specialised per record: `static std::span<const FieldDesc<Rec>> list()`.
template <class Rec>
struct RecordFields;

template <class E>
struct EnumNames;  // `static constexpr std::array<std::string_view, N> names`

template <class T, class = void>
struct Codec;

// ---- scalars ----

template <>
struct Codec<std::string> {
  static Result<void> read(const JValue& v, std::string& out) {
    if (!v.is_string()) return fail("invalid type: expected a string");
    out = v.s;
    return ok();
  }
  static JValue write(const std::string& v) { return JValue::string(v); }
};

template <>
struct Codec<bool> {
  static Result<void> read(const JValue& v, bool& out) {
    if (v.kind != JValue::Kind::boolean) return fail("invalid type: expected a boolean");
    out = v.b;
    return ok();
  }
  static JValue write(bool v) { return JValue::boolean(v); }
};

template <class U>
struct Codec<U, std::enable_if_t<std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>>> {
  static Result<void> read(const JValue& v, U& out) {
    std::uint64_t value = 0;
    if (v.kind == JValue::Kind::unsigned_integer)
      value = v.u;
    else if (v.kind == JValue::Kind::integer && v.i >= 0)
      value = static_cast<std::uint64_t>(v.i);
    else
      return fail("invalid value: expected a non-negative integer");
    if (value > std::numeric_limits<U>::max()) return fail("invalid value: integer out of range");
    out = static_cast<U>(value);
    return ok();
  }
  static JValue write(U v) { return JValue::unsigned_integer(v); }
};

template <>
struct Codec<double> {
  static Result<void> read(const JValue& v, double& out) {
    switch (v.kind) {
      case JValue::Kind::integer: out = static_cast<double>(v.i); return ok();
      case JValue::Kind::unsigned_integer: out = static_cast<double>(v.u); return ok();
      case JValue::Kind::floating: out = v.f; return ok();
      default: return fail("invalid type: expected a number");
    }
  }
  static JValue write(double v) { return JValue::floating(v); }
};

// ---- value sets: a name, or an object whose single key is a name with a null value ----

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<void> read(const JValue& v, E& out) {
    const std::string* name = nullptr;
    if (v.is_string())
      name = &v.s;
    else if (v.is_object() && v.members.size() == 1 && v.members[0].second.is_null())
      name = &v.members[0].first;
    if (name != nullptr) {
      const auto& names = EnumNames<E>::names;
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (names[n] == *name) {
          out = static_cast<E>(n);
          return ok();
        }
      }
      return fail(fmt::format("unknown variant `{}`", *name));
    }
    return fail("invalid type: expected one of the value names");
  }
  static JValue write(E v) { return JValue::string(std::string(EnumNames<E>::names[static_cast<std::size_t>(v)])); }
};

// ---- optional: null is absent ----

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(const JValue& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    T inner{};
    auto r = Codec<T>::read(v, inner);
    if (!r) return r;
    out = std::move(inner);
    return ok();
  }
  static JValue write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : JValue::null(); }
};

// ---- lists and maps ----

template <class T>
struct Codec<std::vector<T>> {
  static Result<void> read(const JValue& v, std::vector<T>& out) {
    if (!v.is_array()) return fail("invalid type: expected a list");
    out.clear();
    for (const auto& item : v.items) {
      T element{};
      auto r = Codec<T>::read(item, element);
      if (!r) return r;
      out.push_back(std::move(element));
    }
    return ok();
  }
  static JValue write(const std::vector<T>& v) {
    JValue out = JValue::array();
    for (const auto& item : v) out.items.push_back(Codec<T>::write(item));
    return out;
  }
};

// Repeated keys in a map: the later entry replaces the earlier one.
template <class M>
struct MapCodec {
  using T = typename M::mapped_type;
  static Result<void> read(const JValue& v, M& out) {
    if (!v.is_object()) return fail("invalid type: expected a map");
    out.clear();
    for (const auto& [key, member] : v.members) {
      T value{};
      auto r = Codec<T>::read(member, value);
      if (!r) return r;
      out.insert_or_assign(key, std::move(value));
    }
    return ok();
  }
  static JValue write(const M& v) {
    JValue out = JValue::object();
    for (const auto& [key, value] : v) out.members.emplace_back(key, Codec<T>::write(value));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

// ---- records ----

template <class Rec>
Result<void> read_record(const JValue& v, Rec& out) {
  const auto fields = RecordFields<Rec>::list();
  out = Rec{};
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : v.members) {
      std::size_t n = 0;
      while (n < fields.size() && fields[n].key != key) ++n;
      if (n == fields.size()) continue;  // not ours: ignored
      if (seen[n]) return fail(fmt::format("duplicate field `{}`", key));
      seen[n] = true;
      auto r = fields[n].read(member, out);
      if (!r) return r;
    }
    for (std::size_t n = 0; n < fields.size(); ++n)
      if (!seen[n] && fields[n].required) return fail(fmt::format("missing field `{}`", fields[n].key));
    return ok();
  }
  if (v.is_array()) {
    if (v.items.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected at most {} elements", v.items.size(), fields.size()));
    for (std::size_t n = 0; n < fields.size(); ++n) {
      if (n < v.items.size()) {
        auto r = fields[n].read(v.items[n], out);
        if (!r) return r;
      } else if (fields[n].required) {
        return fail(fmt::format("missing field `{}`", fields[n].key));
      }
    }
    return ok();
  }
  return fail("invalid type: expected a record");
}

template <class Rec>
JValue write_record(const Rec& r) {
  JValue out = JValue::object();
  for (const auto& f : RecordFields<Rec>::list()) out.members.emplace_back(std::string(f.key), f.write(r));
  return out;
}

template <class Rec>
bool records_equal(const Rec& a, const Rec& b) {
  for (const auto& f : RecordFields<Rec>::list())
    if (!f.equal(a, b)) return false;
  return true;
}

template <class Rec>
struct Codec<Rec, std::void_t<decltype(RecordFields<Rec>::list())>> {
  static Result<void> read(const JValue& v, Rec& out) { return read_record(v, out); }
  static JValue write(const Rec& r) { return write_record(r); }
};

// ---- building descriptors ----

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using record = C;
  using type = T;
};

template <auto Member, class C>
Result<void> read_field(const JValue& v, typename member_of<decltype(Member)>::record& r) {
  return C::read(v, r.*Member);
}
template <auto Member, class C>
JValue write_field(const typename member_of<decltype(Member)>::record& r) {
  return C::write(r.*Member);
}
template <auto Member>
bool equal_field(const typename member_of<decltype(Member)>::record& a,
                 const typename member_of<decltype(Member)>::record& b) {
  return a.*Member == b.*Member;
}

template <auto Member, class C = Codec<typename member_of<decltype(Member)>::type>>
constexpr FieldDesc<typename member_of<decltype(Member)>::record> field(std::string_view key, bool required = false) {
  return {key, required, &read_field<Member, C>, &write_field<Member, C>, &equal_field<Member>};
}

inline constexpr bool kRequired = true;

}  // namespace qv::settings::detail
