/*
 * Checks and stores scheme handlers by name, looks them up for the server's requests, and builds
 * plain-text answers.
 */
#include "app/ipc/scheme.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::ipc {

namespace {

bool valid_scheme_name(std::string_view name) {
  // The empty check is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

SchemeResponse text_response(int status, std::string body) {
  SchemeResponse out;
  out.status = status;
  out.content_type = "text/plain; charset=utf-8";
  out.body = std::move(body);
  return out;
}

Result<void> SchemeRegistry::add(std::string name, SchemeHandler handler) {
  if (!valid_scheme_name(name)) return fail(fmt::format("\"{}\" is not a valid scheme name.", name));
  // Tested first because emplace would silently keep the old handler and report nothing.
  if (handlers_.count(name)) return fail(fmt::format("The scheme \"{}\" is registered twice.", name));
  handlers_.emplace(std::move(name), std::move(handler));
  return ok();
}

// The pointer leads into the map's own node, so later additions leave it valid; null means no such
// scheme.
const SchemeHandler* SchemeRegistry::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace qv::ipc
