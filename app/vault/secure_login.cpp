#include "app/vault/secure_login.h"

namespace qv::vault {

Result<void> require_secure_login_window(std::string_view window) {
  if (window != "secure-login") return fail(std::string(kSignInWindowOnly));
  return {};
}

std::optional<SecureLoginRequest> SecureLoginPending::current() const {
  qv::MutexLock lock(mu_);
  return request_;
}

void SecureLoginPending::set(std::optional<SecureLoginRequest> request) {
  qv::MutexLock lock(mu_);
  request_ = std::move(request);
}

OrderedJson secure_login_request_json(const SecureLoginRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["language"] = r.language;
  o["companion"] = r.companion;
  o["surface"] = r.surface;
  o["origin"] = r.origin;
  o["site"] = r.site;
  o["inside"] = r.inside;
  o["submitsTo"] = r.submits_to;
  o["cloud"] = r.cloud;
  o["provider"] = r.provider;
  o["preview"] = r.preview;
  o["locked"] = r.locked;
  OrderedJson saved = OrderedJson::array();
  for (const auto& s : r.saved) {
    OrderedJson item = OrderedJson::object();
    item["id"] = s.id;
    item["title"] = s.title;
    item["username"] = s.username;
    saved.push_back(std::move(item));
  }
  o["saved"] = std::move(saved);
  o["expiresAt"] = r.expires_at;
  return o;
}

}  // namespace qv::vault
