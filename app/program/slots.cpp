/*
 * Holds each slot as a function-local static, built on the first call of its accessor, so code in
 * any area can reach it whatever the order of static initialisation; the one reader here is the
 * private-address approval.
 */
#include "app/program/slots.h"

#include <fmt/format.h>

namespace qv::program {

SetOnce<PrivateAddressApprover>& private_address_approver_slot() {
  static SetOnce<PrivateAddressApprover> slot;
  return slot;
}
SetOnce<std::filesystem::path>& browser_resource_dir_slot() {
  static SetOnce<std::filesystem::path> slot;
  return slot;
}
SetOnce<AppHandle>& goal_app_handle_slot() {
  static SetOnce<AppHandle> slot;
  return slot;
}
SetOnce<AppHandle>& global_app_handle_slot() {
  static SetOnce<AppHandle> slot;
  return slot;
}
SetOnce<TextEmbedder>& decision_embedder_slot() {
  static SetOnce<TextEmbedder> slot;
  return slot;
}
SetOnce<PauseAllMenuItem>& pause_all_menu_item_slot() {
  static SetOnce<PauseAllMenuItem> slot;
  return slot;
}

std::string private_address_unapproved(std::string_view origin) {
  return fmt::format("The bot may not open {}: local addresses need your approval, which is not available yet.",
                     origin);
}

Task<Result<void>> approve_private_address_through_slot(std::string origin) {
  const auto* approver = private_address_approver_slot().get();
  // A stored but empty function counts as no approver too, as calling it would throw.
  if (!approver || !*approver) co_return fail(private_address_unapproved(origin));
  // The pointer stays valid across the wait because a filled slot is never replaced.
  co_return co_await (*approver)(std::move(origin));
}

}  // namespace qv::program
