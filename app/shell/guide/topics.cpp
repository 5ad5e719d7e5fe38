// The seven texts of the app guide. Each is written for a companion answering the user:
// real screen names, real steps, and the platform a line applies to when it applies to one.
#include <array>

#include "app/shell/guide/guide.h"

namespace qv::shell::guide {
namespace {

constexpr std::string_view kOverview = R"md(
# Quonvelli at a glance

Quonvelli is a desktop companion app. Its character, Quon, slides out of the top edge of the screen (out of the notch on macOS) when something needs the user, and tucks itself away again when nothing does. You, the reader, are one of the companions the user created in Quonvelli: you have your own name, look, memory and permissions, and you answer inside the app.

The `platform` field of every answer of this guide tells which platform is running right now. Prefer the steps for that platform when lines differ.

## The four surfaces

- **The island**: the small panel at the top of the screen. Its tabs are **Chat** (talk to a companion), **Meetings** (capture and live help), **Vault** (saved logins and secrets) and **Agents** (coding-agent sessions and their permission cards). Click Quon or press the island shortcut (Ctrl+Shift+N by default) to open it.
- **The workspace**, also called **the Studio**: the large window for long chats, groups, rooms, the library of attached files and the details pane. Open it from the tray menu or with Ctrl+Alt+Shift+S.
- **The settings window**, with its tabs in this order: General, AI providers, Companions, Apps, Coding agents, Channels, Meetings, Routines, Resources, About.
- **The tray menu** (the menu-bar icon on macOS): open the island, the Studio or Settings, snooze Quon, quit.

## What people use it for

- Everyday questions and writing in a chat with a companion: see `chat`.
- Letting Claude Code, Codex, Cursor or Gemini CLI ask for approval from the island: see `coding-agents`.
- Connecting apps, skills, memory and the Vault: see `apps`.
- Messaging channels, meetings, routines, the bot's own computer and browser, groups and councils, generated pages: see `reach`.
- First steps, keys and companions: see `setup`. Something broken: see `troubleshooting`.

## Quon's small behaviours

- Quon peeks out for check-ins and finished background work, and hides when the pointer leaves.
- Double-clicking Quon hides the island for a while (snooze); the tray brings it back at once.
- A file dropped on the island is offered to the chat and kept in the inbox for a week; the Studio's Library lists the inbox.
- Quon can stay out of screen captures and screen sharing when stealth mode is on (General tab).

## Platform differences

| Feature | Windows | macOS | Linux |
|---|---|---|---|
| Where the island sits | top edge | below the notch | top edge |
| Launch at login | Startup entry | Login item | XDG autostart entry |
| Keys and secrets | Credential Manager | Keychain | Secret Service (keyring) |
| Stealth from captures | yes | yes | depends on the compositor |
| Opening links and folders | default browser, Explorer | default browser, Finder | xdg-open |

## When the guide names nothing

If the user asks about a feature this guide does not name, say so plainly instead of guessing, and point to the settings tab where such a feature would live (General for behaviour, AI providers for models, Apps for connections). Never invent buttons or menus.
)md";

constexpr std::string_view kSetup = R"md(
# Setting Quonvelli up

## Installing

- **Windows**: run the installer; Quonvelli starts at once and appears at the top of the screen and in the tray.
- **macOS**: open the disk image, drag Quonvelli to Applications and allow it under Privacy & Security when asked (microphone, screen recording for meetings, accessibility for shortcuts).
- **Linux**: install the package for your distribution. The tray icon needs a desktop with a status-notifier tray; global shortcuts need an X11 session or a compositor that allows them.

## Connecting a model (AI providers tab)

- **API keys**: pick a provider (Anthropic, OpenAI, Google, OpenRouter and many more), paste the key and press Test. Keys are kept in the system credential store, never in the settings file.
- **Sign-in with an existing subscription**: some providers let the user sign in instead of pasting a key; the sign-in opens in the browser and comes back to the app.
- **Local models**: point Quonvelli at a local server (such as Ollama or LM Studio); no key is needed.
- **Custom gateways**: any OpenAI-compatible endpoint, with its base URL (http:// or https://), its model name and its dialect.
- **Quick-decision models**: small, fast models used for short yes/no style choices (which tool, whether to reply). Choose them in the same tab; each may be chosen once.

## Creating and editing a companion (Companions tab)

- **Appearance**: a name of up to 40 characters, a colour, an expression and a theme; an optional picture.
- **Memory notes**: facts the companion should always know about the user.
- **Intelligence**: the provider and model that answer, and the effort level where the model offers one.
- **Permissions**: computer use, coding tools and app (MCP) tools, each off until ticked.

Quon is the first companion and cannot be deleted; every other companion can be.

## The General tab

- **Language**: the interface language (20 supported); the interface is translated by the user's own model the first time and cached.
- **Island**: which display it appears on (primary, the one under the pointer, or a named display), sounds and their volume, how long it stays open, random emotes.
- **System**: launch at login, update check, the three global shortcuts (toggle island, open Studio, talk). A shortcut needs Ctrl, Alt or Win (Super) with a key, so normal typing is never taken over.
- **Appearance and privacy**: theme, glass look, animations, stealth mode.
- **Agents**: how many background tasks may run at once (1 to 8) and how far companions may act on their own.

## First run

On first start Quon greets the user and opens Settings on the AI providers tab. Once one model works, the chat is ready. Suggest connecting a key first, then adjusting Quon, then trying a chat.
)md";

constexpr std::string_view kChat = R"md(
# Chatting with companions

## The composer

- **Enter** sends; **Shift+Enter** starts a new line.
- **Stop** ends the running answer; what was written so far stays in the chat.
- **Attach** (the paper clip) picks one or more files; dropped files and pasted screenshots are attached too. Attachments are copies kept in the inbox for a week.
- **GIF** searches and sends an animated picture.
- **Dictation** (the microphone) turns speech into text in the composer.
- **Call** starts a voice call with the companion.
- Pasting a screenshot from the clipboard attaches it as an image.

While a turn runs the user can keep typing: a message sent then **steers** the running turn when the companion can take it in, or waits as a **queued message** that runs next. Queued messages can be cancelled or retried from the queue list above the composer.

## Slash commands

- `/goal <text>` gives the companion a goal that it keeps working on across turns. Forms: `/goal verify` (check whether it is met), `/goal pause`, `/goal resume`, `/goal complete` (mark it done) and `/goal clear` (drop it).
- `/learn <text>` asks the companion to learn a skill from the text or from what just happened; the skill is proposed for approval unless learning is set to automatic.

## Mentions with @

Typing `@` lists what can be brought into the message: other **companions** (they answer in turn), **groups**, **meetings** (their transcript and notes), **apps** (a connected integration for this one message), **Vault** items (shared for one answer only) and **skills**.

## The workspace (Studio)

The Studio shows the conversation list with folders and archive on the left, the chat in the middle and the **details pane** on the right, with its tabs:
- **Details**: the companion, its model and the conversation's facts;
- **Library**: the inbox of attached files, with text previews and "save a copy";
- **Browser**: the bot's own browser, when it is set up;
- **Computer**: the bot's own computer, when it is set up;
- **Pages**: small pages a companion built for the user.

## Voice calls

A call opens from the island or the composer. The companion listens, answers aloud and can be interrupted. Push-to-talk can be switched on in Settings, Meetings tab. The talk shortcut (Ctrl+Alt+Shift+Space by default) starts talking from anywhere.

## Attachments

Files are kept as copies in the inbox for a week; the Library tab of the details pane lists them, shows a text preview and saves a copy elsewhere. Images go to models that can read them; for other models only the file's name and text reach the model.

## Which model answers

Each companion has its own provider and model (Companions tab). When a council is chosen instead, several models answer and one combines them. If the companion's provider has no working key, the chat says so and points to the AI providers tab.
)md";

constexpr std::string_view kCodingAgents = R"md(
# Coding agents in the island

## What appears where

Coding-agent sessions (Claude Code, Codex, Cursor, Gemini CLI and others) show up in the island's **Agents** tab, apart from companion chat. Each running session gets a pill with its agent, its folder and what it is doing. When an agent asks for permission (to run a command, edit a file, use a tool), a **permission card** appears with Allow, Deny and, where offered, an answer field. Questions the agent asks the user appear as cards too.

## Installing the hooks (Settings, Coding agents tab)

Quonvelli reaches the agents through small hooks placed in each agent's own settings file:
- **Claude Code**: `.claude/settings.json`; approvals from the island are supported.
- **Codex**: `.codex/hooks.json`; approvals are supported. Codex reviews hooks before running them: trust the hook once with `/hooks`, or it stays skipped.
- **Cursor**: `.cursor/hooks.json`; sessions appear in the island but cannot be approved from it, since Cursor has no permission-request event.

For each agent the tab shows a card with its state: not installed, installed, ready (all required events present) or ready for approvals. **Install** and **Update** first show the **diff** of the settings file, then write it, keeping a **dated backup** of the old file beside it. **Remove** takes the hooks out again and keeps the user's other settings untouched.

## When nobody answers

A permission card waits for the user. If nobody answers before the agent's own time limit, the agent falls back to asking in its terminal. If Quonvelli is not running, the hook lets the agent continue with its normal behaviour: nothing is approved behind the user's back. An approval given once applies to that request only, unless the card offers "always" for the rule.

## Other agents

Any other agent can get its own pill by calling the hook program and adding a `quonvelli_agent` field to the hook payload: lowercase letters, digits and dashes, at most 24 characters. The name `claude` is reserved for Claude Code itself.

## Not the same as the companion's coding tools

A companion can also write and run code itself, with its **coding tools** permission (Companions tab). Those runs belong to the chat and follow the chat's approval policy; they do not appear as agent sessions. The Agents tab is for outside agents that the user runs in a terminal or editor.

## When a card does not appear

Check the agent's card in the Coding agents tab first: "installed" without "ready" means an event is missing or the hook program cannot be found; update the hooks. A session that started before the hooks were installed appears only after it is restarted.

## Status line

For Claude Code the tab can also install a status line that shows the companion's view of the session; it is previewed before it is applied, like the hooks.
)md";

constexpr std::string_view kApps = R"md(
# Apps, skills, memory and the Vault

## The Apps tab (Integrations Hub)

- **Catalogue**: ready-made connections to common services (mail, calendars, documents, code hosting, chat tools). Connect one by signing in or pasting its key; keys stay in the system credential store.
- **Custom MCP servers**: add any MCP server by its command or its URL. Tools it offers are listed with their permissions.
- **Editing `mcp.json`**: power users can edit the MCP configuration as text; imports from other apps are previewed before they apply.

A connection grants nothing by itself. It is used only once it is **ticked for a companion** in that companion's permissions, and only for the tools the user allowed.

## The approval policy

How a companion asks before acting is set through chat, by telling the companion, and shown in the island:
- **Ask**: every action that changes something waits for the user's approval;
- **Auto-review**: a second model reviews the action and asks the user only when in doubt;
- **Always**: actions run without asking, within the companion's permissions.

Review rules ("always allow reading this folder", "always ask before sending mail") refine the policy and can be removed again.

## Skills

Skills are short, reusable instructions a companion learned (`/learn`, or by itself when learning is on). New skills arrive as proposals to approve or decline unless learning is automatic. Skills from other tools can be imported. Mention a skill with `@` to use it for one message.

## Memory

- **Companion memory**: facts a companion keeps about the user and its conversations. The user can review, correct and remove them; learning can be automatic, approved one by one, or off.
- **Shared memory**: a private store on this computer that companions and permitted coding agents can share, with per-agent consent. Semantic search uses a small local model and only with consent; nothing is sent out for it.

## What to tell the user

When a user asks a companion to use a service that is not connected, point them to the Apps tab and to the companion's permissions; never ask them to paste a password into the chat. Suggest the Vault for logins the companion should be able to use.

## The Vault

The Vault keeps logins and secrets for the user. Opening it asks for the system unlock prompt (Windows Hello, Touch ID, or the desktop keyring on Linux) or the Vault password. It **locks again after five minutes** without use. A Vault item can be **shared for one answer**: mention it with `@` and the companion sees it for that single reply, never stored in the chat. Companions can also fill a login page through the secure login window, where the user confirms.
)md";

constexpr std::string_view kReach = R"md(
# Reaching out: channels, meetings, routines and more

## Messaging channels (Settings, Channels tab)

- Working transports include Telegram, Slack, Discord, WhatsApp and e-mail; each needs its own token or sign-in, entered in the tab.
- A new sender is paired with an **8-character code valid for one hour**, which the user approves in the tab; unknown senders get no answers.
- Channel chats have **fewer tools** than the desktop chat: no computer use and no file access by default.
- The companion that answers a channel is chosen per connection; the primary companion answers when none is set.
- The tab shows a status text for each connection (connected, waiting, failing with its reason).

## Meetings (island, Meetings tab)

- **Capture**: the microphone and, where the platform allows, the system audio of a call.
- **Panes**: the live transcript, notes, and insights that update during the meeting.
- **Live help**: ask the companion a question about what was just said, or let it suggest answers.
- **Local speech models** transcribe on this computer; they are downloaded once from the Meetings tab. Cloud transcription can be chosen instead.

Meeting audio is kept in the local folder's `meeting-audio` folder until the meeting is saved or discarded; saved meetings can be organised into folders, exported and searched with `@` in chat.

## Routines (Settings, Routines tab)

Routines run a prompt on a schedule (daily, weekly, at set times). They run **only while the app is open**; when it was closed at the scheduled time, **at most one missed run** is caught up at the next start. Quiet hours keep them from interrupting.

## The bot's own computer and browser

A companion can get a sandboxed computer and browser of its own, set up in Settings. The Studio's Computer and Browser tabs show what it does, and the user can take over at any time.

## Groups and councils

- **Groups** gather **2 to 8 companions** in one conversation. By default **3 replies in 1 round**; the **"Deep"** setting gives **6 replies in 2 rounds**.
- The **council** asks several models the same question and lets one combine their answers; presets are edited in Settings.

## Pages

A companion can build a small self-contained page for the user (a tracker, a calculator, a dashboard). It is proposed first; the user accepts, rebuilds or discards it. Installed pages open in the Studio's Pages tab and keep their own small data.

## Which topic to read next

For the chat itself, read `chat`; for connecting the services a channel or a routine uses, read `apps`; for a channel or a routine that stopped working, read `troubleshooting`.

## Check-ins

Companions may check in on their own (a reminder, a follow-up), **at most twice a day**. They can be snoozed, dismissed or muted from the card.
)md";

constexpr std::string_view kTroubleshooting = R"md(
# Troubleshooting

## Where things are

- **The log**: `quonvelli.log` in the local folder (Windows `%LOCALAPPDATA%\Quonvelli`, macOS `~/Library/Application Support/Quonvelli`, Linux `~/.local/state/Quonvelli`). It restarts once it passes about one megabyte.
- **Preferences and databases**: `settings.json`, the chat and memory stores and the daily backups in the data folder (Windows `%APPDATA%\Quonvelli`, macOS `~/Library/Application Support/Quonvelli`, Linux `~/.local/share/Quonvelli`).
- **Hook relay**: the hook program in the local folder's `bin` folder, which the coding agents call.
- **Inbox and meeting audio**: the `inbox` and `meeting-audio` folders in the local folder. Inbox files are deleted after a week.
- **Secrets** live only in the system credential store (Credential Manager, Keychain, or the Secret Service keyring on Linux), never in these files.

## Common problems, one next step each

- **Agent sessions missing in the island**: open Settings, Coding agents, and check that the agent's card says ready; install or update the hooks.
- **Relay missing**: the card reports that the hook program is missing; reinstall or repair Quonvelli.
- **Approval asked again in the terminal**: the card timed out or Quonvelli was not running; answer sooner, or check the card's note (Codex needs `/hooks` trust once).
- **No answer in chat**: check the companion's provider in AI providers and press Test on its key.
- **Island missing**: use the tray menu or the island shortcut; check the chosen display in General; it may be snoozed.
- **No sound**: check the sound switch and volume in General and the system's output device.
- **Stealth unavailable**: some systems and compositors do not let an app hide from captures; the switch says so.
- **Microphone blocked**: allow Quonvelli in the system's microphone privacy settings (the Meetings tab has a button that opens them).
- **Silent meeting audio**: pick the right input device and, for system audio, make sure the platform allows capturing it.
- **Failing channel**: read its status text in the Channels tab and reconnect its token.
- **Bot computer not starting**: check its setup in Settings and the log's last lines.

## Privacy in brief

Quonvelli sends **no telemetry**. What leaves the computer: the messages the user sends to the model providers they chose, requests to connected apps when a companion uses them, channel messages, and the optional update check. Meetings transcribed with local models stay on the computer.

## Uninstalling

Remove the app the usual way for the platform. The data and local folders stay behind on purpose; delete them too for a clean slate, and remove Quonvelli's entries from the credential store.
)md";

constexpr std::array<GuideTopic, 7> kTopics = {{
    {"overview", "What Quonvelli is, its surfaces and where each feature lives; start here", kOverview},
    {"setup", "Provider keys, Settings tabs, companions and first run", kSetup},
    {"chat", "Studio, the composer, /goal, @mentions, attachments, queue, calls", kChat},
    {"coding-agents", "Claude Code, Gemini CLI and other agents in the island; hooks and approvals", kCodingAgents},
    {"apps", "Apps / Integrations Hub, skills, memory, Vault", kApps},
    {"reach", "Messaging channels, meetings, routines, the bot's computer and browser, groups, councils, pages",
     kReach},
    {"troubleshooting", "Logs, privacy, where data lives, and fixes for common problems", kTroubleshooting},
}};

}  // namespace

std::span<const GuideTopic> guide_topics() { return kTopics; }

}  // namespace qv::shell::guide
