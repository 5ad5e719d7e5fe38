#pragma once
// The provider catalogue: the 47 messaging platforms a connection can use, each with the
// setting fields of its connections. Provider ids and field keys are the exact,
// case-sensitive names under which settings are stored and adapters read them.
//
// Thread safety: the catalogue is constant data.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::channels {

enum class ChannelFieldKind { text = 0, secret = 1, number = 2, toggle = 3 };

// "text", "secret", "number" or "toggle".
std::string_view field_kind_word(ChannelFieldKind kind);

struct ChannelField {
  std::string_view key;
  std::string_view label;
  std::string_view placeholder;
  std::string_view help;
  ChannelFieldKind kind = ChannelFieldKind::text;
  bool required = false;
};

struct ChannelProvider {
  std::string_view id;
  std::string_view label;
  std::string_view blurb;  // how the platform connects; the front end's "setup"
  std::span<const ChannelField> fields;
  bool available = true;
  // Its chats can be written to outside a reply (from the Studio, by outreach); false for a
  // channel that only answers inside its own chat.
  bool written_outside_reply = true;
  // Its ordinary messages go through the follow-up router while a run is busy.
  bool busy_routing = false;
};

// Every provider, in catalogue order: the adapters' rows as `catalogue_rows.cpp` lists them.
std::span<const ChannelProvider> channel_providers();

// The entry whose id is byte for byte `id`, or null.
const ChannelProvider* find_channel_provider(std::string_view id);

// The provider's label, or "Channel" for an unknown id.
std::string channel_provider_label(std::string_view id);

// The keys of the provider's secret fields, in catalogue order.
std::vector<std::string> collect_secret_field_keys(const ChannelProvider& provider);

// The catalogue as the `channel_catalog` command answers it.
OrderedJson channel_catalog_json();

}  // namespace qv::channels
