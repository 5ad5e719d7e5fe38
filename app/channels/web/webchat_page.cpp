/*
 * Holds the web chat page as one string with its markup, style and script, so nothing else has to
 * be loaded. The script keeps a random visitor id in the browser's storage and sends it with each
 * post. A message goes to /send, whose answer holds a reply or an error; every five seconds a
 * visible page asks /poll for texts that came later. Both addresses are built from the page's own
 * path, so the page works under whatever route serves it.
 */
#include "app/channels/web/web_channels.h"

namespace qv::channels::web {

// The view points at a string literal, which lives as long as the program. The text is a template:
// webchat_page puts the escaped title in both places before it is served. The script and the
// request handler share a contract, so change them together: the fields visitor, text, reply,
// error and messages, the id of 32 hex digits, and the limit of 4000 characters.
std::string_view webchat_page_template() {
  // The raw string ends at the first closing parenthesis followed by html and a quote, so the page
  // must not contain that sequence. Messages are shown through textContent, which keeps markup in
  // them as plain text. One send runs at a time, and the box is emptied before the answer is
  // known. When the browser refuses storage, the id lasts only until the page is reloaded, and the
  // next load starts a new chat.
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>{{TITLE}}</title>
<style>
:root{--bg:#ffffff;--fg:#000000;--muted:#6e6e6e;--line:#e4e4e4;--soft:#f3f3f3}
@media (prefers-color-scheme: dark){:root{--bg:#000000;--fg:#ffffff;--muted:#8e8e8e;--line:#262626;--soft:#141414}}
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:flex;flex-direction:column;background:var(--bg);color:var(--fg);font:15px system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
header{padding:14px 18px;border-bottom:1px solid var(--line);font-weight:600}
#log{flex:1;overflow-y:auto;padding:16px;display:flex;flex-direction:column;gap:8px}
.msg{max-width:min(640px,85%);padding:9px 13px;border-radius:16px;white-space:pre-wrap;word-wrap:break-word}
.me{align-self:flex-end;background:var(--fg);color:var(--bg)}
.them{align-self:flex-start;background:var(--soft);border:1px solid var(--line)}
.note{align-self:center;color:var(--muted);font-size:13px}
form{display:flex;gap:8px;padding:12px;border-top:1px solid var(--line)}
label{position:absolute;left:-9999px}
textarea{flex:1;resize:none;height:44px;padding:11px;border:1px solid var(--line);border-radius:12px;background:var(--bg);color:var(--fg);font:inherit}
button{padding:0 18px;border:0;border-radius:12px;background:var(--fg);color:var(--bg);font:inherit;cursor:pointer}
button:disabled{opacity:.5;cursor:default}
</style>
</head>
<body>
<header>{{TITLE}}</header>
<div id="log" aria-live="polite"></div>
<form id="form">
<label for="text">Message</label>
<textarea id="text" placeholder="Message" maxlength="4000"></textarea>
<button id="send" type="submit">Send</button>
</form>
<script>
(function(){
  var base = location.pathname.replace(/\/+$/, "");
  var log = document.getElementById("log");
  var form = document.getElementById("form");
  var input = document.getElementById("text");
  var button = document.getElementById("send");
  var sending = false;
  function newVisitor(){
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function(b){ return ("0" + b.toString(16)).slice(-2); }).join("");
  }
  var visitor = null;
  try { visitor = localStorage.getItem("quonvelli-visitor"); } catch (e) {}
  if (!visitor || !/^[0-9a-f]{32}$/.test(visitor)) {
    visitor = newVisitor();
    try { localStorage.setItem("quonvelli-visitor", visitor); } catch (e) {}
  }
  function show(text, kind){
    var el = document.createElement("div");
    el.className = kind === "note" ? "note" : "msg " + kind;
    el.textContent = text;
    log.appendChild(el);
    log.scrollTop = log.scrollHeight;
  }
  function post(path, body){
    return fetch(base + path, {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)})
      .then(function(r){ return r.json(); });
  }
  function send(){
    var text = input.value.trim();
    if (!text || sending) return;
    sending = true;
    show(text, "me");
    input.value = "";
    button.disabled = true;
    post("/send", {visitor: visitor, text: text}).then(function(answer){
      if (typeof answer.reply === "string") show(answer.reply, "them");
      else if (answer.error) show(answer.error, "note");
    }).catch(function(){
      show("The message could not be sent. Try again.", "note");
    }).then(function(){
      sending = false;
      button.disabled = false;
      input.focus();
    });
  }
  form.addEventListener("submit", function(e){ e.preventDefault(); send(); });
  input.addEventListener("keydown", function(e){
    if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); send(); }
  });
  setInterval(function(){
    if (document.visibilityState !== "visible") return;
    post("/poll", {visitor: visitor}).then(function(answer){
      (answer.messages || []).forEach(function(text){ show(text, "them"); });
    }).catch(function(){});
  }, 5000);
})();
</script>
</body>
</html>
)html";
}

}  // namespace qv::channels::web
