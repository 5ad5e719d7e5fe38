#pragma once
// JSON as the hook program reads and writes it: every object it writes is compact with its
// keys in ascending byte order (nlohmann's default object type keeps them so), one line.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::hook {

using Json = nlohmann::json;

// Texts nested deeper than this are not read: writing them out again would recurse that deep.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The parsed value, or nothing for text that is not one JSON document or nests too deeply.
std::optional<Json> parse_json(std::string_view text);
// Compact, keys sorted, text outside ASCII written as UTF-8.
std::string dump_json(const Json& value);

inline constexpr std::size_t kClipBytes = 2000;
// Cuts every string value longer than 2000 bytes, at any depth, to its longest prefix of at
// most 2000 bytes that ends on a character boundary and appends "…". Keys stay whole. True
// when anything was cut.
bool clip_long_strings(Json& value);

}  // namespace qv::hook
