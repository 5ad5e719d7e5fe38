#pragma once
// Reading the settings record from an already parsed JSON value or from a request's text
// (the `settings` argument of the settings page's save), by the rules of settings.json.

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/settings.h"

namespace qv::settings {

// Same keys, types, required keys and values-when-missing as `settings_from_json`; a
// repeated key cannot be seen here, since the parsed object kept its last value.
Result<Settings> settings_from_value(const Json& value);

// The council record alone (the `moa` value) by the same rules.
Result<MoaSettings> moa_settings_from_value(const Json& value);

// The same two records read from the argument `argument` of a request's text
// ({"args":{argument: ...}}), so a key one record object gives twice is refused as in
// settings.json, at every depth, while the maps and review rules keep the later of a repeat
// as they do there. Empty text reads `value`, by the rules above.
Result<Settings> settings_from_request(std::string_view request, std::string_view argument, const Json& value);
Result<MoaSettings> moa_settings_from_request(std::string_view request, std::string_view argument,
                                              const Json& value);
// The council record, members in field order.
OrderedJson moa_settings_to_ordered_value(const MoaSettings& moa);

// The record as a JSON value (the members of `settings_to_json`).
Json settings_to_value(const Settings& s);
// The same, members in field order as `settings_to_json` writes them.
OrderedJson settings_to_ordered_value(const Settings& s);

}  // namespace qv::settings
