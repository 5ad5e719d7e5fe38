// The MCP Apps host of the chat views: each MCP App card of a message becomes a sandboxed
// frame, and towards the interface inside it the page speaks JSON-RPC 2.0 over postMessage.
// It answers the interface's requests, hands it the tool's input and result, relays its tool
// calls and links to the core, and sizes the frame to what the document reports.
//
// Everything runs on the page's one script thread. The core is reached only through the
// `invoke(command, args)` the page gives (a promise of the answer, rejected with the core's
// sentence), and time only through the given clock, so a test can drive both.

export const MAX_CARDS = 4;
export const HEIGHTS = Object.freeze({ min: 48, max: 1600, initial: 160, fold: 440, foldAbove: 536, failed: 72 });
export const REMEMBERED_HEIGHTS = 200;
export const READY_AFTER_MS = 5000;
export const CORE_HEIGHT_AFTER_MS = 1500;
export const NUDGES_MS = Object.freeze([150, 450, 1000, 2000, 4000]);
export const CALL_LIMITS = Object.freeze({ running: 2, started: 30, windowMs: 60_000, pollMs: 150, waitMs: 20_000, waiting: 6 });
export const LINK_LIMITS = Object.freeze({ opened: 5, windowMs: 60_000, length: 4096 });

const PROTOCOL_VERSION = "2026-01-26";
const NO_LONGER_AVAILABLE = "This interface is no longer available.";
const TOO_MANY_CALLS = "Too many calls. Try again shortly.";
const TOO_MANY_LINKS = "Too many links. Try again shortly.";
const SEPARATOR = " \u00b7 ";

// Interface variable and the page variable that feeds it.
const STYLE_VARIABLES = [
  ["--color-background-primary", "--surface-1"],
  ["--color-text-primary", "--ink"],
  ["--color-text-secondary", "--dim"],
  ["--color-border-primary", "--hairline"],
  ["--font-sans", "--font"],
];

// Cuts by Unicode scalar values, never inside a surrogate pair.
const cut = (text, limit) => Array.from(text).slice(0, limit).join("");
const length = (text) => Array.from(text).length;
const clampHeight = (h) => Math.min(HEIGHTS.max, Math.max(HEIGHTS.min, Math.ceil(h)));
const messageOf = (e) => (typeof e === "string" ? e : typeof e?.message === "string" ? e.message : "");
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// The cards a message shows: one per connection and interface address, the last of them in
// the place of the first, and of those the last four.
export function cardsToShow(cards) {
  const order = [];
  const byKey = new Map();
  for (const card of Array.isArray(cards) ? cards : []) {
    if (!isObject(card)) continue;
    const key = JSON.stringify([String(card.connector ?? ""), String(card.resourceUri ?? "")]);
    if (!byKey.has(key)) order.push(key);
    byKey.set(key, card);
  }
  return order.map((key) => byKey.get(key)).slice(-MAX_CARDS);
}

// A tool name as words: "getHTMLPage" and "get_html-page" read "Get HTML Page" and "Get html page".
export function toolTitle(toolName) {
  const name = String(toolName ?? "");
  const words = name
    .trim()
    .replace(/([\p{Ll}\p{Nd}])(\p{Lu})/gu, "$1 $2")
    .replace(/(\p{Lu})(\p{Lu}\p{Ll})/gu, "$1 $2")
    .split(/[\s_\-.:/]+/u)
    .filter(Boolean);
  if (words.length === 0) return cut(name, 80);
  const [first, ...rest] = Array.from(words[0]);
  words[0] = first.toUpperCase() + rest.join("");
  return cut(words.join(" "), 80);
}

// The header of a card: the app's name, the account after " · " when there is one, and the
// tool's title.
export function cardHeader(card) {
  let name = String(card?.serverName ?? "").trim();
  if (!name) name = String(card?.connector ?? "").replace(/^(api|mcp):/, "");
  const at = name.indexOf(SEPARATOR);
  const app = at < 0 ? name : name.slice(0, at);
  const account = at < 0 ? "" : name.slice(at + SEPARATOR.length);
  return { app: cut(app, 60), account: cut(account, 60), title: toolTitle(card?.toolName) };
}

// The frame address for a frame answer: the web engine's address of the frame id under
// `quonmcpapp:` with its "localhost" host moved below the partition. Null when the partition
// is not 24 lower-case hexadecimal digits or the address is not one of the scheme's forms.
export function frameAddress(engineAddress, partition) {
  if (typeof partition !== "string" || !/^[0-9a-f]{24}$/.test(partition)) return null;
  const found = /^(quonmcpapp:\/\/|https?:\/\/quonmcpapp\.)localhost(?=[:/?#]|$)/i.exec(String(engineAddress));
  if (!found) return null;
  return found[1] + partition + ".localhost" + String(engineAddress).slice(found[0].length);
}

// The engine's address of a frame id: the translated form beside the page when the page is
// itself served over http(s), else the custom scheme's own form.
export function engineFrameAddress(location) {
  return (id) => {
    const encoded = encodeURIComponent(id);
    if (location && /^https?:$/.test(location.protocol))
      return `${location.protocol}//quonmcpapp.localhost${location.port ? ":" + location.port : ""}/${encoded}`;
    return `quonmcpapp://localhost/${encoded}`;
  };
}

// Known heights by card id. Past the limit, the card whose height came first is forgotten;
// a newer height of a known card keeps its place.
export class HeightMemory {
  constructor(limit = REMEMBERED_HEIGHTS) {
    this.limit = limit;
    this.heights = new Map();
  }
  get(id) {
    return this.heights.get(id);
  }
  set(id, height) {
    this.heights.set(id, height);
    while (this.heights.size > this.limit) this.heights.delete(this.heights.keys().next().value);
  }
  get size() {
    return this.heights.size;
  }
}

// Start times within a sliding window.
class Starts {
  constructor(limit, windowMs) {
    this.limit = limit;
    this.windowMs = windowMs;
    this.times = [];
  }
  full(now) {
    while (this.times.length && this.times[0] <= now - this.windowMs) this.times.shift();
    return this.times.length >= this.limit;
  }
  add(now) {
    this.times.push(now);
  }
}

const realClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};

// Tool calls of one card: a few at once, a bounded number a minute, a few waiting for room.
class CallLimiter {
  constructor(clock, alive) {
    this.clock = clock;
    this.alive = alive;
    this.running = 0;
    this.waiting = 0;
    this.starts = new Starts(CALL_LIMITS.started, CALL_LIMITS.windowMs);
  }
  tryStart() {
    const now = this.clock.now();
    if (this.running >= CALL_LIMITS.running || this.starts.full(now)) return false;
    this.running += 1;
    this.starts.add(now);
    return true;
  }
  // True once the call may run (release it after), false when it never may.
  async acquire() {
    if (this.tryStart()) return true;
    if (this.waiting >= CALL_LIMITS.waiting) return false;
    this.waiting += 1;
    const deadline = this.clock.now() + CALL_LIMITS.waitMs;
    try {
      for (;;) {
        await new Promise((resolve) => this.clock.setTimeout(resolve, CALL_LIMITS.pollMs));
        if (!this.alive() || this.clock.now() > deadline) return false;
        if (this.tryStart()) return true;
      }
    } finally {
      this.waiting -= 1;
    }
  }
  release() {
    this.running -= 1;
  }
}

// Creates the host of one page. `options`:
//   invoke(command, args): required, the page's call of a core command;
//   window: the page's window (default the global one);
//   clock: { now, setTimeout, clearTimeout } (default the real ones);
//   engineFrameAddress(id): the web engine's address of a frame id;
//   observeVisible(element, callback): calls back once the element is first in view;
//   nextFrame(callback): the page's next rendering step;
//   heights: a HeightMemory shared by the page's views.
export function createMcpAppHost(options) {
  if (typeof options?.invoke !== "function") throw new TypeError("The MCP App host needs a command caller.");
  const invoke = options.invoke;
  const win = options.window ?? globalThis.window;
  const doc = win.document;
  const clock = options.clock ?? realClock;
  const addressOf = options.engineFrameAddress ?? engineFrameAddress(win.location);
  const nextFrame = options.nextFrame ?? ((fn) => win.requestAnimationFrame(fn));
  const observeVisible = options.observeVisible ?? defaultObserveVisible(win);
  const heights = options.heights ?? new HeightMemory();
  const links = new Starts(LINK_LIMITS.opened, LINK_LIMITS.windowMs);
  const live = new Map();  // a frame's window -> its card

  // The card a message comes from; frames that left the page are forgotten on the way.
  const cardOf = (source) => {
    let found = null;
    for (const [frameWindow, card] of live) {
      if (!card.element.isConnected || card.frameWindow !== frameWindow) live.delete(frameWindow);
      else if (frameWindow === source) found = card;
    }
    return found;
  };

  const onMessage = (event) => {
    const data = event.data;
    if (!isObject(data) || data.jsonrpc !== "2.0" || typeof data.method !== "string") return;
    const card = cardOf(event.source);
    if (!card || (card.origin !== "*" && event.origin !== card.origin)) return;
    if ("id" in data) card.request(data);
    else card.notification(data.method, isObject(data.params) ? data.params : {});
  };
  win.addEventListener("message", onMessage);

  const hostContext = (card) => {
    const computed = win.getComputedStyle(doc.documentElement);
    const variables = {};
    for (const [name, page] of STYLE_VARIABLES) {
      const value = computed.getPropertyValue(page).trim();
      if (value) variables[name] = value;
    }
    const containerDimensions = { maxHeight: HEIGHTS.max };
    const width = card.frame ? card.frame.getBoundingClientRect().width : 0;
    if (width > 0) containerDimensions.width = width;
    return {
      theme: "dark",
      styles: { variables },
      displayMode: "inline",
      availableDisplayModes: ["inline"],
      containerDimensions,
      locale: win.navigator.language,
      timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      platform: "desktop",
      deviceCapabilities: { touch: false, hover: true },
    };
  };

  const openLink = async (params) => {
    const url = params.url;
    if (typeof url !== "string" || !/^https?:\/\//i.test(url) || length(url) > LINK_LIMITS.length)
      throw new RpcError(-32602, "Only http and https links can open.");
    const now = clock.now();
    if (links.full(now)) throw new RpcError(-32000, TOO_MANY_LINKS);
    links.add(now);
    await invoke("open_url", { url });
    return {};
  };

  class Card {
    constructor(card) {
      this.card = card;
      this.header = cardHeader(card);
      this.generation = 0;
      this.timers = [];
      this.frame = null;
      this.frameWindow = null;
      this.origin = "*";
      this.expanded = false;
      this.calls = new CallLimiter(clock, () => this.element.isConnected && this.frameWindow !== null);
      this.build();
      this.height = heights.get(this.id) ?? HEIGHTS.initial;
      this.setState("idle");
      this.layout();
    }

    get id() {
      return String(this.card.id ?? "");
    }

    build() {
      const el = (tag, className, text) => {
        const node = doc.createElement(tag);
        node.className = className;
        if (text !== undefined) node.textContent = text;
        return node;
      };
      this.element = el("section", "mcp-app-card");
      this.element.dataset.cardId = this.id;
      const head = el("header", "mcp-app-head");
      head.append(el("span", "mcp-app-name", this.header.app));
      if (this.header.account) head.append(el("span", "mcp-app-account", this.header.account));
      head.append(el("span", "mcp-app-tool", this.header.title));
      const refresh = el("button", "mcp-app-refresh", "Refresh");
      refresh.type = "button";
      refresh.addEventListener("click", () => this.load());
      head.append(refresh);
      this.body = el("div", "mcp-app-body");
      this.body.style.overflow = "hidden";
      this.fold = el("button", "mcp-app-fold", "Show more");
      this.fold.type = "button";
      this.fold.hidden = true;
      this.fold.addEventListener("click", () => {
        this.expanded = !this.expanded;
        this.layout();
      });
      this.failure = el("div", "mcp-app-failure");
      this.failure.hidden = true;
      this.failureText = el("p", "mcp-app-failure-text");
      const again = el("button", "mcp-app-retry", "Try again");
      again.type = "button";
      again.addEventListener("click", () => this.load());
      this.failure.append(this.failureText, again);
      this.element.append(head, this.body, this.fold, this.failure);
    }

    setState(state) {
      this.state = state;
      this.element.dataset.state = state;
    }

    later(ms, fn) {
      const generation = this.generation;
      const id = clock.setTimeout(() => {
        if (generation === this.generation && this.element.isConnected) fn();
      }, ms);
      this.timers.push(id);
    }

    dropFrame() {
      for (const id of this.timers) clock.clearTimeout(id);
      this.timers = [];
      if (this.frameWindow) live.delete(this.frameWindow);
      this.frame?.remove();
      this.frame = null;
      this.frameWindow = null;
    }

    // A new frame with a new address from the core; the interface starts over.
    async load() {
      this.dropFrame();
      this.generation += 1;
      const generation = this.generation;
      this.initialized = false;
      this.askedToInitialize = false;
      this.measured = false;
      this.coreHeight = null;
      this.coreHeightDue = false;
      this.coreTimerSet = false;
      this.height = heights.get(this.id) ?? HEIGHTS.initial;
      this.setState("loading");
      this.failure.hidden = true;
      const frame = doc.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts allow-same-origin");
      frame.setAttribute("referrerpolicy", "no-referrer");
      frame.setAttribute("allow", "");
      frame.title = this.header.app + SEPARATOR + this.header.title;
      frame.style.border = "0";
      frame.style.width = "100%";
      frame.style.display = "block";
      this.layout();
      let answer;
      try {
        const request = {
          connector: this.card.connector,
          documentSha256: this.card.documentSha256,
          csp: this.card.csp,
          companionId: this.card.companionId,
        };
        answer = await invoke("mcp_app_frame", { request });
      } catch (e) {
        if (generation === this.generation) this.fail(messageOf(e) || NO_LONGER_AVAILABLE);
        return;
      }
      // A card that left the page meanwhile has no frame to give a window to.
      if (generation !== this.generation || !this.element.isConnected) return;
      const address = isObject(answer) && typeof answer.id === "string" ? frameAddress(addressOf(answer.id), answer.partition) : null;
      if (!address) return this.fail(NO_LONGER_AVAILABLE);
      // An http(s) frame talks only with its own origin, also if it ever left its address.
      this.origin = /^https?:/i.test(address) ? new URL(address).origin : "*";
      this.frame = frame;
      this.body.replaceChildren(frame);
      this.frameWindow = frame.contentWindow;
      live.set(this.frameWindow, this);
      this.layout();
      frame.src = address;
      this.later(READY_AFTER_MS, () => {
        if (this.state !== "loading") return;
        if (!this.measured && this.coreHeight !== null) this.apply(this.coreHeight);
        else this.ready();
      });
    }

    fail(sentence) {
      this.dropFrame();
      this.setState("failed");
      this.failureText.textContent = sentence;
      this.failure.hidden = false;
      this.layout();
    }

    ready() {
      this.setState("ready");
      this.layout();
    }

    apply(height) {
      this.height = height;
      heights.set(this.id, height);
      this.ready();
    }

    layout() {
      const failed = this.state === "failed";
      const foldable = !failed && this.height > HEIGHTS.foldAbove;
      const shown = failed ? HEIGHTS.failed : foldable && !this.expanded ? HEIGHTS.fold : this.height;
      this.body.style.height = `${shown}px`;
      this.element.dataset.height = String(shown);
      if (this.frame) this.frame.style.height = `${this.height}px`;
      this.fold.hidden = !foldable;
      this.fold.textContent = this.expanded ? "Show less" : "Show more";
    }

    post(message) {
      this.frameWindow?.postMessage(message, this.origin);
    }

    async request(data) {
      const generation = this.generation;
      let reply;
      try {
        const params = isObject(data.params) ? data.params : {};
        reply = { result: (await this.answer(data.method, params)) ?? {} };
      } catch (e) {
        reply = e instanceof RpcError ? { error: { code: e.code, message: e.message } }
                                      : { error: { code: -32603, message: messageOf(e) || "The request failed." } };
      }
      if (generation !== this.generation || !this.frameWindow) return;
      this.post({ jsonrpc: "2.0", id: data.id, ...reply });
    }

    answer(method, params) {
      switch (method) {
        case "ui/initialize":
          this.askedToInitialize = true;
          return {
            protocolVersion: PROTOCOL_VERSION,
            hostInfo: { name: "Quonvelli", version: "1" },
            hostCapabilities: { openLinks: {}, serverTools: {}, logging: {} },
            hostContext: hostContext(this),
          };
        case "ping":
          return {};
        case "tools/call":
          return this.callTool(params);
        case "ui/open-link":
          return openLink(params);
        case "ui/request-display-mode":
          return { mode: "inline" };
        default:
          throw new RpcError(-32601, "This host does not offer that method.");
      }
    }

    async callTool(params) {
      const name = params.name;
      if (typeof name !== "string" || name.length === 0 || length(name) > 128)
        throw new RpcError(-32602, "A tool name is required.");
      if (!(await this.calls.acquire())) throw new RpcError(-32000, TOO_MANY_CALLS);
      try {
        const request = {
          companionId: this.card.companionId,
          connector: this.card.connector,
          tool: name,
          arguments: params.arguments ?? {},
        };
        return await invoke("mcp_app_call_tool", { request });
      } catch (e) {
        throw new RpcError(-32000, cut(messageOf(e), 500));
      } finally {
        this.calls.release();
      }
    }

    notification(method, params) {
      if (method === "ui/notifications/initialized") {
        if (this.initialized) return;
        this.initialized = true;
        this.post({ jsonrpc: "2.0", method: "ui/notifications/tool-input", params: { arguments: this.card.toolInput ?? {} } });
        this.post({ jsonrpc: "2.0", method: "ui/notifications/tool-result", params: this.card.toolResult ?? {} });
        for (const at of NUDGES_MS) this.later(at, () => this.nudge());
      } else if (method === "ui/notifications/size-changed") {
        const height = params.height;
        if (typeof height !== "number" || !Number.isFinite(height) || height <= 0) return;
        if (params.quonvelli === true) this.coreReport(clampHeight(height));
        else {
          this.measured = true;
          this.apply(clampHeight(height));
        }
      }
    }

    // The core's own script measures every document, also one whose interface never starts:
    // its report counts only when the interface has not begun talking in time.
    coreReport(height) {
      this.coreHeight = height;
      const apply = () => {
        if (!this.askedToInitialize && !this.measured && this.coreHeight !== null) this.apply(this.coreHeight);
      };
      if (this.coreHeightDue) return apply();
      if (this.coreTimerSet) return;
      this.coreTimerSet = true;
      this.later(CORE_HEIGHT_AFTER_MS, () => {
        this.coreHeightDue = true;
        apply();
      });
    }

    // One pixel taller for a rendering step and back, so the document reports its size.
    nudge() {
      if (this.state !== "loading" || !this.frame) return;
      const frame = this.frame;
      frame.style.height = `${this.height + 1}px`;
      nextFrame(() => nextFrame(() => {
        if (this.frame === frame) frame.style.height = `${this.height}px`;
      }));
    }
  }

  // A card's element; its frame is made the first time it comes into view.
  const renderCard = (card) => {
    const view = new Card(card);
    observeVisible(view.element, () => view.load());
    return view.element;
  };

  return {
    renderCard,
    // Shows a message's cards in `container`, replacing what it held.
    renderCards(container, cards) {
      const elements = cardsToShow(cards).map(renderCard);
      container.replaceChildren(...elements);
      return elements;
    },
    heights,
    dispose() {
      win.removeEventListener("message", onMessage);
      live.clear();
    },
  };
}

function defaultObserveVisible(win) {
  return (element, callback) => {
    if (typeof win.IntersectionObserver !== "function") return callback();
    const observer = new win.IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      observer.disconnect();
      callback();
    });
    observer.observe(element);
  };
}
