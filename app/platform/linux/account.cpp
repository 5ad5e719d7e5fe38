/*
 * Checks the password of the account running the process through PAM, and asks a person for a
 * password with a zenity dialog. check_account_password looks up the user name, loads libpam on
 * first use and runs one PAM transaction, in which converse answers the modules' prompts from a
 * Conversation on the stack. The dialog checks nothing itself: ask returns the typed text and
 * takes an earlier result code, so that a retry can say the password was wrong.
 */
#include "app/platform/account.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "app/core/log.h"
#include "app/platform/crypto.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

std::optional<std::string> current_user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // pw_name points into the local buffer, so the name is copied out before the buffer goes.
  return std::string(found->pw_name);
}

// Holds views only: both strings must outlive the PAM handle whose prompts converse answers.
struct Conversation {
  std::string_view user;
  std::string_view password;
};

// Answers a hidden prompt with the password and a shown one with the user name, so the
// password never lands where a module echoes or logs it; messages get no answer.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // calloc leaves resp null for messages that get no answer, which the cleanup below relies on.
  // The receiver releases the array and its strings with free, so they must come from calloc and
  // malloc, not new.
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  const auto* conversation = static_cast<const Conversation*>(data);
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF && messages[i]->msg_style != PAM_PROMPT_ECHO_ON) continue;
    const std::string_view answer =
        messages[i]->msg_style == PAM_PROMPT_ECHO_OFF ? conversation->password : conversation->user;
    auto* copy = static_cast<char*>(std::malloc(answer.size() + 1));
    if (copy == nullptr) {
      // On failure nothing is handed over, so the answers copied so far are wiped and freed here.
      // Entry i itself is still null.
      for (int j = 0; j < i; ++j)
        if (out[j].resp != nullptr) {
          OPENSSL_cleanse(out[j].resp, std::strlen(out[j].resp));
          std::free(out[j].resp);
        }
      std::free(out);
      return PAM_BUF_ERR;
    }
    std::memcpy(copy, answer.data(), answer.size());
    copy[answer.size()] = '\0';
    out[i].resp = copy;
  }
  *responses = out;
  return PAM_SUCCESS;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

class ZenityPrompt final : public CredentialPrompt {
 public:
  std::optional<std::string> unavailable() const override {
    if (!find_trusted_program("zenity"))
      return "The Linux credential prompt needs zenity, and none was found on PATH where only root or this account "
             "can change it: install the zenity package.";
    if (!has_display())
      return "The Linux credential prompt needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.";
    return std::nullopt;
  }

  // The first field of the answer is 0 with a password, kPromptCancelled when the person declined,
  // and -1 when the dialog could not run or ended in another way.
  PromptAnswer ask(std::string_view message, std::string_view caption, int previous_error) override {
    auto zenity = find_trusted_program("zenity");
    if (!zenity || !has_display()) return {-1, {}};
    std::string text(message);
    if (previous_error == kLogonWrongPassword) text += "\n\nThat password was not right. Try again.";
    SpawnOptions spawn;
    spawn.argv = {zenity->string(), "--entry", "--hide-text", "--title=" + std::string(caption), "--text=" + text};
    spawn.in = Stdio::null;
    spawn.err = Stdio::null;
    // The person answers when they like; a day is only a bound.
    auto out = run_process(std::move(spawn), "", std::chrono::hours(24), 64 * 1024);
    if (!out || out->timed_out || out->status.signal != 0) return {-1, {}};
    // zenity exits with 1 when its dialog is cancelled or closed.
    if (out->status.code == 1) {
      cleanse(out->out);
      return {kPromptCancelled, {}};
    }
    if (out->status.code != 0) {
      cleanse(out->out);
      return {-1, {}};
    }
    PromptAnswer answer{0, std::move(out->out)};
    // zenity ends the entry with a newline. Just that one is removed, so spaces typed at the end
    // stay: "abc \n" becomes "abc ".
    if (!answer.password.empty() && answer.password.back() == '\n') answer.password.pop_back();
    return answer;
  }
};

// PAM is loaded with the first check: linked, it and the libraries it brings (libaudit,
// libcap-ng) were loaded and relocated at every start. Null when it cannot be loaded.
struct PamApi {
  decltype(&::pam_start) start = nullptr;
  decltype(&::pam_authenticate) authenticate = nullptr;
  decltype(&::pam_acct_mgmt) acct_mgmt = nullptr;
  decltype(&::pam_get_item) get_item = nullptr;
  decltype(&::pam_end) end = nullptr;
};

// The static runs the load once, even with several threads arriving together. A failure is kept
// too, so a later check gets null without another try.
const PamApi* pam_api() {
  static const std::optional<PamApi> api = []() -> std::optional<PamApi> {
    auto library = SharedLibrary::open("libpam.so.0");
    if (!library) {
      log_line("ui  account check: PAM (libpam.so.0) could not be loaded: {}", library.error().message);
      return std::nullopt;
    }
    // A wrapper loaded ahead of everything (pam_wrapper's LD_PRELOAD) answers first, as it
    // would for a linked PAM.
    Symbols need(*library, /*loaded_first=*/true);
    PamApi api;
    need("pam_start", api.start);
    need("pam_authenticate", api.authenticate);
    need("pam_acct_mgmt", api.acct_mgmt);
    need("pam_get_item", api.get_item);
    need("pam_end", api.end);
    if (need.absent() != nullptr) {
      log_line("ui  account check: PAM (libpam.so.0) has no {}", need.absent());
      return std::nullopt;
    }
    return api;
  }();
  return api ? &*api : nullptr;
}

}  // namespace

std::optional<std::string> current_user_sid() { return std::to_string(::getuid()); }

AccountCheck check_account_password(std::string_view password, std::string_view service) {
  AccountCheck check;
  auto user = current_user_name();
  if (!user) {
    check.code = PAM_USER_UNKNOWN;
    return check;
  }
  check.user = *user;
  const PamApi* pam = pam_api();
  if (pam == nullptr) {
    // Codes that come from PAM are shifted by 2000: PAM_ACCT_EXPIRED, 13 in Linux-PAM, is reported
    // as 2013.
    check.code = 2000 + PAM_SYSTEM_ERR;
    return check;
  }
  Conversation conversation{*user, password};
  // PAM keeps the pointer to conversation, which must therefore stay in scope until pam_end.
  pam_conv conv{converse, &conversation};
  pam_handle_t* handle = nullptr;
  const std::string service_name(service);
  int rc = pam->start(service_name.c_str(), user->c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    check.code = 2000 + rc;
    return check;
  }
  rc = pam->authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  // The right password is not enough: an expired or barred account fails here, and its code
  // replaces the success above.
  if (rc == PAM_SUCCESS) rc = pam->acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) {
    // A module may map the name; the proof counts only for the account that runs us.
    const void* item = nullptr;
    if (pam->get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
      const std::string proved(static_cast<const char*>(item));
      // When the names differ the code still says accepted, but proved_sid is not set; a caller
      // that needs proof of this account must look at both.
      if (proved == *user) check.proved_sid = current_user_sid();
    }
    check.code = kLogonAccepted;
  } else if (rc == PAM_AUTH_ERR) {
    check.code = kLogonWrongPassword;
  } else {
    check.code = 2000 + rc;
  }
  // The last result is passed on because modules see it when they clean up. The name read through
  // get_item belongs to the handle and is gone after this.
  pam->end(handle, rc);
  return check;
}

std::unique_ptr<CredentialPrompt> open_credential_prompt() { return std::make_unique<ZenityPrompt>(); }

}  // namespace qv::platform
