/*
 * Takes one sign-in from the tool call to a JSON outcome. run_tool describes the page's form or
 * the desktop as a request, opens it in the pending slot and leaves the waiting to
 * wait_for_answer, which polls the answer, the chat approval, the stop signal and the deadline.
 * submit claims the slot, gets the values from the vault or the submission, has the browser or
 * desktop enter them, and then finishes the request or releases it for another try. An approved
 * chat login goes through submit too, so it competes for the same claim as an answer from the
 * window.
 */
#include "app/vault/sign_in.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/stop_signal.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/platform/wording.h"
#include "app/vault/service.h"
#include "app/vault/sign_in_sites.h"

namespace qv::vault {

namespace {

using namespace std::chrono_literals;

// Anything but a string counts as absent: {"tabId": 7} gives an empty string, as does a missing
// key or arguments that are not an object.
std::string text_arg(const OrderedJson& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last text is the fallback for "failed" and for every state not named above it.
std::string note_of(std::string_view state) {
  if (state == "done")
    return "The sign-in form was submitted and the page left it. The values were never shown to you. Verify the page "
           "with view. If it asks for a code, ask the user to take control.";
  if (state == "typed")
    return "The values were typed into the focused window and Return was pressed. They were never shown to you. "
           "Capture the desktop to see the result.";
  if (state == "changed")
    return "The page changed before the values were filled, so nothing was typed. Check the page and call sign_in "
           "again.";
  if (state == "next-site")
    return "The username was accepted and the sign-in moved to another step or site. The password was not typed. "
           "Check the page and call sign_in again there.";
  return "The sign-in could not be completed and the password was cleared from the page. Tell the user and let them "
         "take control.";
}

// For failures whose reason the caller knows better than note_of; there is no "saved" key.
std::string fill_failure_json(std::string_view state, std::string_view note) {
  OrderedJson o = OrderedJson::object();
  o["fill"] = false;
  o["state"] = state;
  o["note"] = note;
  return o.dump();
}

// "@@ann" becomes "ann", while "ann@mail" stays as it is. The result is a copy because callers may
// pass a temporary.
std::string strip_ats(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

std::string field_of(const Item& item, const std::string& name) {
  auto it = item.fields.find(name);
  return it == item.fields.end() ? std::string() : it->second;
}

// How many password fields the form has: a count, or the list of its field kinds.
long long password_fields(const OrderedJson& form) {
  if (!form.contains("fields")) return 0;
  const OrderedJson& fields = form["fields"];
  if (fields.is_number_integer()) return fields.get<long long>();
  if (!fields.is_array()) return 0;
  // ["text", "password", "password"] counts 2, which run_tool refuses as not a plain sign-in.
  return std::count(fields.begin(), fields.end(), OrderedJson("password"));
}

// Why nothing was typed when the deadline passed, by where the person asked from.
std::string unanswered_text(std::string_view mode, std::string_view site) {
  // The modes are set in run_tool. An empty mode (the turn did not come from a chat) and "chosen"
  // get the general sentence at the end.
  if (mode == "vault-locked")
    return fmt::format(
        "The user asked from a chat, and the vault is locked: it opens only at the computer, with {}, so the "
        "saved login for {} could not be approved from the chat. Nothing was typed. Tell them that now: unlock the "
        "vault in Quonvelli on the computer, or answer the sign-in form there, then ask again.",
        platform::platform_wording().vault_opener, site);
  if (mode == "no-login")
    return fmt::format(
        "The user asked from a chat, and no login for {} is saved in the vault, so it could not be approved from the "
        "chat. Nothing was typed. Tell them that now: the sign-in form opens on the computer, so they can answer it "
        "there or save the login in the vault first.",
        site);
  if (mode == "desktop-only")
    return "The user asked from a chat, and a desktop sign-in can only be answered at the computer. Nothing was typed. "
           "Tell them that now and ask them to answer the sign-in form there.";
  return "The user did not answer the sign-in form. Nothing was typed.";
}

// The chat approval's progress, shared with the detached task that waits on the gate.
struct ApprovalRun {
  // Held by shared_ptr on both sides, because wait_for_answer can return while the approval is
  // still being asked.
  Mutex mu;
  // Says whether `refusal` means anything yet: no refusal with `done` false is still waiting, with
  // `done` true it is an approval.
  bool done GUARDED_BY(mu) = false;
  std::optional<std::string> refusal GUARDED_BY(mu);
};

}  // namespace

std::string sign_in_outcome_json(std::string_view state, bool saved, const std::optional<std::string>& url) {
  OrderedJson o = OrderedJson::object();
  // Only these two states mean the values went in: "changed" or "failed" gives "fill": false.
  o["fill"] = state == "done" || state == "typed";
  o["state"] = state;
  o["saved"] = saved;
  o["note"] = note_of(state);
  if (url) o["url"] = *url;
  return o.dump();
}

std::string sign_in_error_json(std::string_view text) {
  OrderedJson o = OrderedJson::object();
  o["error"] = text;
  o["fill"] = false;
  return o.dump();
}

// Absent required fields are reported apart from fields of the wrong type. An optional field of
// the wrong type is treated as absent, so "password": 5 leaves `password` unset.
Result<Submission> submission_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: expected a submission record");
  if (!v.contains("id")) return fail("missing field `id`");
  if (!v.contains("save")) return fail("missing field `save`");
  if (!v["id"].is_string() || !v["save"].is_boolean()) return fail("invalid type in the submission");
  Submission s;
  s.id = v["id"].get<std::string>();
  s.save = v["save"].get<bool>();
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    // `v` is const, and a const lookup by [] needs an existing key, so contains() has to come
    // first.
    if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
    return v[key].get<std::string>();
  };
  s.item_id = optional_text("itemId");
  s.username = optional_text("username");
  s.password = optional_text("password");
  s.site = optional_text("site");
  return s;
}

SecureSignIn::SecureSignIn(SignInParts parts) : parts_(std::move(parts)) {}

// The steps capture the caller's locals by reference. That holds because the caller awaits this
// task, which keeps its frame alive until the step has run.
Task<void> SecureSignIn::off_io(std::function<void()> step) { co_await run_blocking_on(parts_.runtime, std::move(step)); }

// Every refusal comes back as JSON text for the model. The request is opened only after all
// checks, so a refused call leaves nothing in the slot.
Task<std::string> SecureSignIn::run_tool(SignInCall call) {
  Vault& vault = *parts_.vault;
  SecureLoginRequest request;
  request.companion_id = call.companion_id;
  // Every other tool name takes the desktop branch.
  if (call.tool == "computer_browser") {
    request.surface = "browser";
    if (ports_.browser == nullptr) co_return sign_in_error_json("The browser refused the request.");
    // submit asks this again, because the person can take control while the form is waiting.
    if (ports_.browser->human_control(call.companion_id))
      co_return sign_in_error_json("The user has control of this browser. Wait for them to hand it back.");
    OrderedJson payload = OrderedJson::object();
    const std::string tab = text_arg(call.arguments, "tabId");
    // An id over 200 bytes is left out of the payload, not refused.
    if (!tab.empty() && tab.size() <= 200) payload["tabId"] = tab;
    std::string operation = "login_form";
    Result<OrderedJson> form = co_await ports_.browser->request(call.companion_id, std::move(operation), std::move(payload));
    if (!form) co_return sign_in_error_json(form.error().message);
    const OrderedJson& f = *form;
    // A missing or non-boolean "found" counts as no form; "secure" below is read just as strictly.
    if (!f.is_object() || !f.contains("found") || f["found"] != true)
      co_return sign_in_error_json(
          "This page has no sign-in form. Open the page with the username or password field, then call sign_in.");
    // A form asking for a current and a new password counts 2 and stops here. Zero is allowed, for
    // sign-ins that ask for the username first.
    if (password_fields(f) >= 2)
      co_return sign_in_error_json(
          "This page has several password fields, so it is not a plain sign-in. Ask the user to take control.");
    if (!f.contains("secure") || f["secure"] != true)
      co_return sign_in_error_json(
          "This page would send the password without encryption, so the form was not opened. Tell the user.");
    request.origin = text_arg(f, "origin");
    const std::string top = text_arg(f, "topOrigin");
    const std::string submits = text_arg(f, "submitsTo");
    request.site = site_host(request.origin);
    // Set only when the form's origin differs from the page around it, as with a sign-in frame
    // embedded in another site.
    if (!top.empty() && top != request.origin) request.inside = site_host(top);
    request.submits_to = site_host(submits);
    // Having a fill target is what makes submit choose the browser. The tab and the submit address
    // are sent back with the fill.
    request.fill_target = std::make_pair(text_arg(f, "tabId"), submits);
  } else {
    request.surface = "desktop";
    if (ports_.desktop == nullptr) co_return sign_in_error_json("No computer was admitted for this bot.");
    Result<DesktopCapture> captured = co_await ports_.desktop->capture(call.companion_id);
    if (!captured) co_return sign_in_error_json(captured.error().message);
    request.preview = captured->png;
    request.provider = captured->provider;
    request.cloud = captured->provider.has_value();
    // A missing or unusable site leaves the origin empty. submit then answers "site" for a saved
    // login or a save, unless the submission names a site.
    request.origin = sign_in_origin(text_arg(call.arguments, "site")).value_or("");
    request.site = site_host(request.origin);
  }
  bool from_chat = false;
  std::function<void()> read = [&] {
    from_chat = secure_login_background_run(ports_.routes, call.conversation_id, call.run_id).has_value();
    auto [locked, saved] = saved_logins_for_site(vault, request.origin);
    request.locked = locked;
    request.saved = std::move(saved);
    request.language = parts_.names ? parts_.names->language() : std::string("en");
    request.companion = parts_.names ? parts_.names->companion_name(call.companion_id) : std::string();
  };
  co_await off_io(std::move(read));
  if (!parts_.pending->window_exists())
    co_return sign_in_error_json("The sign-in window is unavailable. Ask the user to take control.");

  // Stays empty when the turn is not from a chat. "chosen" means one login can be put up for
  // approval, "several" ends the call, and the other modes only shorten the wait and pick the text
  // for an unanswered form.
  std::string mode;
  std::optional<SavedLogin> chosen;
  auto timeout = kSignInTimeout;
  if (from_chat) {
    // "@Ann" finds a login stored as "ann": leading @ signs are dropped on both sides and ASCII
    // case is ignored.
    const std::string account = strip_ats(trim(text_arg(call.arguments, "account")));
    if (request.surface == "desktop") {
      mode = "desktop-only";
    } else if (request.locked) {
      mode = "vault-locked";
    } else if (!account.empty()) {
      for (const auto& s : request.saved)
        if (ascii_iequals(strip_ats(s.username), account)) {
          chosen = s;
          break;
        }
      // An account that matches nothing is never replaced by another login. With only "ann" saved,
      // asking for "carl" gives "several" and a question to the user.
      mode = chosen ? "chosen" : (request.saved.empty() ? "no-login" : "several");
    } else if (request.saved.size() == 1) {
      mode = "chosen";
      chosen = request.saved.front();
    } else {
      mode = request.saved.empty() ? "no-login" : "several";
    }
    if (mode == "several")
      co_return sign_in_error_json(fmt::format(
          "Several logins for {} are saved in the vault. Ask the user which account (its username) to use, then call "
          "sign_in again with account set to it. Nothing was typed.",
          request.site));
    // The form gets 60 seconds instead of 300 when no approval can be asked in the chat.
    if (mode != "chosen") timeout = kChatSignInTimeout;
  }
  auto answer = parts_.pending->open(request, timeout, call.events);
  if (!answer) co_return sign_in_error_json(answer.error().message);
  auto opened = parts_.pending->current();
  // The copy from the slot replaces the local one because wait_for_answer and submit work by
  // request.id, which is not set here.
  if (opened) request = *opened;
  std::string outcome = co_await wait_for_answer(call, request, std::move(*answer), mode, chosen);
  co_return outcome;
}

// Returns once the answer has a value or is closed, or once the request is abandoned. `call` and
// `request` are references into run_tool's frame, which stays alive while it awaits this task.
Task<std::string> SecureSignIn::wait_for_answer(SignInCall& call, const SecureLoginRequest& request,
                                                std::shared_ptr<SignInAnswer> answer, std::string mode,
                                                std::optional<SavedLogin> chosen) {
  SecureLoginPending& pending = *parts_.pending;
  std::shared_ptr<ApprovalRun> approval;
  // Without all of these no approval is asked, and the loop waits for the form alone.
  if (mode == "chosen" && chosen && call.approve && parts_.runtime != nullptr) {
    approval = std::make_shared<ApprovalRun>();
    const std::string who = chosen->username.empty() ? chosen->title : chosen->username;
    std::string text = fmt::format(
        "Sign in to {} as {} with the login saved in your vault. The password goes from the vault straight into the "
        "page and never passes through the chat.",
        request.site, who);
    // The approval sees the site and the login's id; the password is not read until submit.
    OrderedJson args = OrderedJson::object();
    args["site"] = request.site;
    args["login"] = chosen->id;
    // The lambda captures nothing and takes everything by value. A coroutine keeps its parameters
    // in its own frame, whereas captures would belong to the lambda object, which is gone while
    // the spawned task still runs.
    auto ask = [](SignInApproval approve, std::shared_ptr<ApprovalRun> run, std::string title, std::string text,
                  std::string site, OrderedJson args) -> Task<void> {
      std::optional<std::string> refusal = co_await approve(std::move(title), std::move(text), std::move(site), std::move(args));
      // Locked only after the await, so the mutex is not held while the person decides. Both
      // fields change under one lock, so the poll cannot see `done` without its refusal.
      MutexLock lock(run->mu);
      run->refusal = std::move(refusal);
      run->done = true;
    };
    std::string title = "Sign in with a saved login";
    Task<void> asking = ask(call.approve, approval, std::move(title), std::move(text), request.site, std::move(args));
    parts_.runtime->spawn(std::move(asking), "sign-in approval from a chat");
  }
  for (;;) {
    // The answer is read first in each round, so a form already answered wins over an approval
    // that arrives at the same time.
    switch (answer->state()) {
      case SignInAnswer::State::value:
        co_return answer->value();
      case SignInAnswer::State::closed:
        co_return sign_in_error_json("The sign-in form closed without an answer.");
      case SignInAnswer::State::waiting:
        break;
    }
    if (approval) {
      bool done = false;
      std::optional<std::string> refusal;
      {
        MutexLock lock(approval->mu);
        done = approval->done;
        refusal = approval->refusal;
      }
      if (done) {
        // The approval is handled once; later rounds watch only the answer and the deadline.
        approval.reset();
        if (!refusal) {
          // With an item id and no typed values, submit takes its vault path and ignores saving.
          Submission s;
          s.id = request.id;
          s.item_id = chosen->id;
          auto [state, reason] = co_await submit(std::move(s), call.events);
          // "retry" leaves the request open for another try at the form, but this approval is used
          // up, so the request is finished with a failure here. "busy" is left alone: another
          // submission holds the claim, and its outcome arrives through `answer`.
          if (reason == "retry" && state != "busy") {
            std::string outcome;
            if (state == "rejected")
              outcome = fill_failure_json("rejected",
                                          "The site did not accept the saved login, and the password was cleared from "
                                          "the page. Tell the user: the saved password may be out of date.");
            else if (state == "vault")
              outcome = fill_failure_json("failed",
                                          "The vault locked before the saved login could be read. Nothing was typed. "
                                          "Tell the user to unlock it on the computer and ask again.");
            else
              outcome = fill_failure_json("failed", "The saved login could not be used. Nothing was typed. Tell the user.");
            // The outcome goes into the slot and is not returned here; the next round picks it up
            // from `answer`.
            pending.finish(request.id, std::move(outcome), call.events);
          }
          continue;
        }
        // An expired approval is no refusal, so the form stays open until its own deadline. A real
        // refusal ends the call only if the request could still be withdrawn; otherwise the loop
        // waits for its outcome.
        if (!refusal->starts_with("The approval expired") && pending.abandon(request.id, call.events))
          co_return sign_in_error_json(*refusal);
        continue;
      }
    }
    const bool stopped = call.stop != nullptr && call.stop->requested();
    if (pending.before_deadline(request.id) && !stopped) {
      co_await parts_.time->sleep(200ms);
      continue;
    }
    // If the request cannot be withdrawn, polling goes on even past the deadline or a stop, so the
    // call does not claim that nothing was typed.
    if (!pending.abandon(request.id, call.events)) {
      co_await parts_.time->sleep(200ms);
      continue;
    }
    // An answer may have arrived since the check at the top of the round, so it is looked at again
    // before reporting none.
    if (answer->state() == SignInAnswer::State::value) co_return answer->value();
    if (stopped) co_return sign_in_error_json("The turn was stopped. Nothing was typed.");
    co_return sign_in_error_json(unanswered_text(mode, request.site));
  }
  co_return sign_in_error_json("The user did not answer the sign-in form. Nothing was typed.");
}

// The second value tells whether the request is over ("closed") or can be answered again
// ("retry"); the first says why. A wrong password on a page gives {"rejected", "retry"}.
Task<std::pair<std::string, std::string>> SecureSignIn::submit(Submission s, ipc::EventSink* events) {
  SecureLoginPending& pending = *parts_.pending;
  Vault& vault = *parts_.vault;
  SecureLoginRequest request;
  auto began = pending.begin_submission(s.id, &request);
  // An error means the request can no longer be answered, false that another submission has the
  // claim. Neither path holds the claim, so neither may release it.
  if (!began) co_return std::pair<std::string, std::string>{"expired", "closed"};
  if (!*began) co_return std::pair<std::string, std::string>{"busy", "retry"};
  // Gives the claim back. Past this point each return goes through this lambda or pending.finish;
  // one that did neither would leave the request busy.
  auto retry = [&](std::string state) {
    pending.release_busy(s.id);
    return std::pair<std::string, std::string>{std::move(state), "retry"};
  };
  std::string origin = request.origin;
  // Only a desktop request takes its site from the person. For a page the origin read from the
  // form stands, whatever the submission says.
  if (request.surface == "desktop" && s.site)
    if (auto typed = sign_in_origin(*s.site)) origin = *typed;
  // A login that came from the vault is not saved again.
  const bool save = s.save && !s.item_id;
  if (save) {
    if (origin.empty()) co_return retry("site");
    // The vault is opened before anything is typed, so a save that cannot be unlocked stops with
    // "locked" while the form is still open. Without an account check a locked vault stays locked.
    if (!vault.unlock().is_unlocked()) {
      bool opened = false;
      if (parts_.account) {
        std::string prompt = "Save this sign-in to your Quonvelli vault";
        Result<bool> checked = co_await parts_.account->unlock(std::move(prompt));
        opened = checked.ok();
      }
      if (!opened || !vault.unlock().is_unlocked()) co_return retry("locked");
    }
  }
  std::string username;
  std::string password;
  if (s.item_id) {
    if (origin.empty()) co_return retry("site");
    // vault.file() is reached directly here, without the gate that Vault's own operations pass
    // first, so the gate is asked explicitly.
    if (!vault.unlock().require_unlocked()) co_return retry("vault");
    // Starts as a failure because the step assigns the real result.
    Result<Item> item = fail("");
    std::function<void()> find = [&] { item = vault.file().find(*s.item_id); };
    co_await off_io(std::move(find));
    if (!item || item->kind != "login") co_return retry("vault");
    auto website = item->fields.find("website");
    // The stored website must fit the request's origin. An item id belonging to another site ends
    // as "vault", and its password is not entered.
    if (website == item->fields.end() || !login_site_key(website->second, origin)) co_return retry("vault");
    password = field_of(*item, "password");
    if (password.empty()) co_return retry("vault");
    username = field_of(*item, "username");
  } else {
    if (!s.password || s.password->empty()) co_return retry("empty");
    password = *s.password;
    username = s.username.value_or("");
    // Applies to typed values only: a utf8_length of 1024 passes, 1025 gives "long".
    if (utf8_length(password) > 1024 || utf8_length(username) > 1024) co_return retry("long");
  }
  // Must come before the values are sent, because hide_secret_values below cleans the page address
  // and error texts that come back.
  program_hidden_secrets().record(request.companion_id, password);

  std::string status;
  std::optional<std::string> url;
  if (request.fill_target) {
    // The person may have taken control since the form was read; "changed" then closes the request
    // with nothing typed.
    if (ports_.browser != nullptr && ports_.browser->human_control(request.companion_id)) {
      status = "changed";
    } else if (ports_.browser == nullptr) {
      status = "failed";
    } else {
      // origin and submitsTo are the values seen when the form was read, which lets the browser
      // compare them with the page as it is now.
      OrderedJson payload = OrderedJson::object();
      payload["tabId"] = request.fill_target->first;
      payload["origin"] = request.origin;
      payload["submitsTo"] = request.fill_target->second;
      payload["password"] = password;
      if (!username.empty()) payload["username"] = username;
      std::string operation = "login_fill";
      Result<OrderedJson> filled = co_await ports_.browser->request(request.companion_id, std::move(operation), std::move(payload));
      if (!filled) {
        status = "failed";
      } else {
        status = text_arg(*filled, "status");
        // A reply without a usable status counts as failed.
        if (status.empty()) status = "failed";
        // The address reaches the model in the outcome, and a page may put submitted values into
        // it.
        if (filled->contains("url") && (*filled)["url"].is_string())
          url = hide_secret_values(request.companion_id, (*filled)["url"].get<std::string>());
      }
    }
  } else {
    // This error stands if there is no desktop, so one check covers both cases.
    Result<void> typed = fail("No computer was admitted for this bot.");
    if (ports_.desktop != nullptr) typed = co_await ports_.desktop->type(request.companion_id, username, password);
    if (!typed) {
      OrderedJson o = OrderedJson::object();
      o["fill"] = false;
      o["state"] = "failed";
      o["error"] = hide_secret_values(request.companion_id, typed.error().message);
      pending.finish(s.id, o.dump(), events);
      co_return std::pair<std::string, std::string>{"failed", "closed"};
    }
    // Says only that the keys were sent; unlike a page, the desktop reports nothing about whether
    // the site accepted them.
    status = "typed";
  }
  // Saving waits for a successful fill, so a password that the page rejected is not stored.
  if (status == "done" || status == "typed") {
    bool saved = false;
    std::function<void()> store = [&] { saved = save && save_sign_in(vault, origin, username, password).ok(); };
    if (save) co_await off_io(std::move(store));
    pending.finish(s.id, sign_in_outcome_json(status, saved, url), events);
    // "unsaved" means the values went in but storing them failed. Without a save request the state
    // is "done", for the desktop too.
    co_return std::pair<std::string, std::string>{!save || saved ? "done" : "unsaved", "closed"};
  }
  // The only fill status that keeps the request open, so another password can be tried.
  if (status == "rejected") co_return retry("rejected");
  if (status == "changed" || status == "next-site") {
    pending.finish(s.id, sign_in_outcome_json(status, false, url), events);
    co_return std::pair<std::string, std::string>{status, "closed"};
  }
  // Unknown statuses end here as well, reported as "failed" and without the address.
  pending.finish(s.id, sign_in_outcome_json("failed", false, std::nullopt), events);
  co_return std::pair<std::string, std::string>{"failed", "closed"};
}

// Runs the account check, then reads the logins for the request again now that the vault may be
// open. A failed check returns its error and leaves the request as it was.
Task<Result<OrderedJson>> SecureSignIn::unlock(std::optional<std::string> site) {
  if (parts_.account) {
    std::string prompt = "Use your Quonvelli vault to sign in";
    Result<bool> checked = co_await parts_.account->unlock(std::move(prompt));
    if (!checked) co_return std::move(checked).error();
  }
  auto request = parts_.pending->current();
  // JSON null means there is no request to show; the same answer is given below if the request
  // went away during the read.
  if (!request) co_return OrderedJson(nullptr);
  std::string origin = request->origin;
  // The typed site only steers this lookup; the request keeps its own origin, so submit needs the
  // site again.
  if (request->surface == "desktop" && site)
    if (auto typed = sign_in_origin(*site)) origin = *typed;
  std::pair<bool, std::vector<SavedLogin>> offered;
  std::function<void()> read = [&] { offered = saved_logins_for_site(*parts_.vault, origin); };
  co_await off_io(std::move(read));
  // `first` is the locked flag and `second` the logins, as returned by saved_logins_for_site.
  auto refreshed = parts_.pending->refresh_saved(offered.first, std::move(offered.second));
  if (!refreshed) co_return OrderedJson(nullptr);
  co_return secure_login_request_json(*refreshed);
}

}  // namespace qv::vault
