/*
 * Answers questions about the provider list that channel_providers() supplies: lookup by id,
 * labels, secret keys and the JSON form. Each function walks the list afresh and keeps no state.
 */
#include "app/channels/catalog.h"

namespace qv::channels {

using K = ChannelFieldKind;

std::string_view field_kind_word(ChannelFieldKind kind) {
  switch (kind) {
    case K::text: return "text";
    case K::secret: return "secret";
    case K::number: return "number";
    case K::toggle: return "toggle";
  }
  // Reached only by a value outside the enum, for instance one cast from a number.
  return "text";
}

// The pointer leads into the static provider array, so it stays valid for the rest of the program.
const ChannelProvider* find_channel_provider(std::string_view id) {
  for (const auto& p : channel_providers())
    if (p.id == id) return &p;
  return nullptr;
}

std::string channel_provider_label(std::string_view id) {
  const auto* p = find_channel_provider(id);
  return std::string(p ? p->label : "Channel");
}

std::vector<std::string> collect_secret_field_keys(const ChannelProvider& provider) {
  std::vector<std::string> keys;
  for (const auto& f : provider.fields)
    if (f.kind == K::secret) keys.emplace_back(f.key);
  return keys;
}

OrderedJson channel_catalog_json() {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : channel_providers()) {
    OrderedJson fields = OrderedJson::array();
    for (const auto& f : p.fields)
      fields.push_back(OrderedJson{{"key", f.key},
                                   {"label", f.label},
                                   {"kind", field_kind_word(f.kind)},
                                   {"required", f.required},
                                   {"placeholder", f.placeholder},
                                   {"help", f.help}});
    // The JSON names differ from the members: label becomes "name", available "ready" and blurb
    // "setup".
    out.push_back(OrderedJson{
        {"id", p.id}, {"name", p.label}, {"ready", p.available}, {"setup", p.blurb}, {"fields", std::move(fields)}});
  }
  return out;
}

}  // namespace qv::channels
