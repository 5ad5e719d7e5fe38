#!/usr/bin/env python3
"""No ordered value under app/ is turned into a plain `Json` on its way out.

  plain_json_conversions_test.py ROOT

`Json` keeps its members in name order; `OrderedJson` in the order they were set. An answer,
an event, a definition or a stored record built in order and then converted with `Json(...)`
reaches its reader sorted, and the order the formats give is lost. The check finds each
explicit `Json(x)` whose `x` is known to be ordered: a name the same file declares with an
ordered type, a member that a header under app/ declares with one, or a call of a function
declared to give one (`auto x = f(...)` counts as its result). A conversion made only to read
the value (a check, a walk of its fields) keeps nothing in the wrong order; those are listed
below with their reason. A listed conversion that is gone is named but does not fail.
"""
import os
import re
import sys

from app_sources import sources, without_comments

ORDERED = r"(?:OrderedJson|StoredMessage|SharedJson)"
ORDERED_TYPE = (r"(?:(?:std::)?optional\s*<\s*" + ORDERED + r"\s*>|Result\s*<\s*" + ORDERED + r"\s*>|Task\s*<\s*(?:Result\s*<\s*)?"
                + ORDERED + r"\s*>?\s*>|(?:std::)?vector\s*<\s*" + ORDERED + r"\s*>|" + ORDERED + r")")
# A declared name: a variable, a parameter or a member of an ordered type.
DECLARED = re.compile(r"(?<![\w:<])(?:const\s+)?" + ORDERED_TYPE + r"\s*[&*]*\s*(\w+)\s*(?=[=;,){\[])")
# A function that gives an ordered value.
FUNCTION = re.compile(r"(?<![\w:<])" + ORDERED_TYPE + r"\s+(?:[\w:]+::)?(\w+)\s*\(")
# `auto x = f(` and `auto x = co_await f(`.
AUTO_CALL = re.compile(r"\bauto\s*[&*]?\s+(\w+)\s*=\s*(?:co_await\s+)?(?:[\w:]+::)?(\w+)\s*\(")
# `for (const auto& x : list)`: `x` is ordered when the list is.
RANGE_FOR = re.compile(r"\bfor\s*\(\s*(?:const\s+)?auto\s*&{0,2}\s*(\w+)\s*:\s*\*?(\w+)((?:\s*(?:\.|->)\s*\w+)*)\s*\)")
CONVERSION = re.compile(r"(?<![\w:])Json\s*\(")

# (path, text of the conversion) -> why it keeps no order that anyone reads.
ARGUMENTS = "read field by field: the tool's arguments, none of them written back from here"
ALLOWED = {
    ("app/coding/harnesses.cpp", "Json(file->settings)"): "read field by field: the hook status writes nothing back",
    ("app/vault/commands.cpp", "Json(item.value)"): "read field by field into an item, whose fields are kept in name order",
    ("app/channels/save.cpp", "Json(stored->config)"): "compared: two configurations are equal in any order",
    ("app/channels/save.cpp", "Json(draft.config)"): "compared: two configurations are equal in any order",
    ("app/connectors/connectors.cpp", "Json(connection.document)"): "compared: documents are equal in any order",
    ("app/connectors/connectors.cpp", "Json(onepassword_api_document())"):
        "compared: documents are equal in any order",
    ("app/chat/commands.cpp", "Json(chat_context_to_json(**record))"): "the context record is read into the message",
    ("app/chat/turn_queue.cpp", "Json(*turn.context)"): "the context record is read into the message",
    ("app/chat/turn_queue.cpp", "Json(chat_context_to_json(*record))"): "the context record is read into the message",
    ("app/chat/history_steps.cpp", "Json(v)"): "the history's readers take plain values",
    ("app/chat/history_view.cpp", "Json(*gif)"): "the GIF record is read back field by field",
    ("app/rooms/room_run.cpp", "Json(*activity.gif)"): "the GIF record is read back field by field",
    ("app/chat/loop_parts.cpp", "Json(element)"): "a content part's kind is read",
    ("app/chat/turn/answer.cpp", "Json(*hosted)"): "the provider's search progress is read from it",
    ("app/chat/tool_chain.cpp", "Json(call.arguments)"): ARGUMENTS,
    ("app/chat/tool_chain.cpp", "Json(arguments)"): ARGUMENTS,
    ("app/chat/tool_dispatch.cpp", "Json(call.arguments)"): ARGUMENTS,
    ("app/chat/turn/handoff.cpp", "Json(call.arguments)"): ARGUMENTS,
    ("app/chat/turn/tool_stage.cpp", "Json(call.arguments)"): ARGUMENTS,
    ("app/companion_runs/tool_families.cpp", "Json(call.arguments)"): ARGUMENTS,
    ("app/shell/guide/guide_tool.cpp", "Json(call.arguments)"): ARGUMENTS,
    ("app/tools/shared_memory_tool.cpp", "Json(call.arguments)"): ARGUMENTS,
    ("app/meetings/transcript.cpp", "Json(argument.value)"): "a command argument read by its reader",
    ("app/cli_chat/cli_turn.cpp", "Json(*event.rate_limits)"): "the usage windows are read out of it",
    ("app/relay/connection.cpp", "Json(message)"): "shared memory reads the hook event's fields",
    ("app/translation/translation.cpp", "Json(*answered)"): "the provider's answer is read for its text",
}


def argument(text, at):
    """The text between the parenthesis at `at` and its partner."""
    depth = 0
    for i in range(at, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[at + 1:i]
    return ""


def root(expression):
    """(the first name, the last member named before any call or index, or None) of an expression."""
    e = expression.strip()
    while True:
        m = re.match(r"^(?:std::move\s*\(|\*|&|\()\s*", e)
        if not m:
            break
        e = e[m.end():]
    m = re.match(r"^(\w+)((?:\s*(?:\.|->)\s*\w+)*)\s*(\()?", e)
    if not m:
        return None, None, False
    members = re.findall(r"(?:\.|->)\s*(\w+)", m.group(2))
    return m.group(1), (members[-1] if members else None), bool(m.group(3)) and not members


def loop_names(text, local, members):
    """The names of range-for loops over an ordered list."""
    names = set()
    for m in RANGE_FOR.finditer(text):
        chain = re.findall(r"(?:\.|->)\s*(\w+)", m.group(3))
        if (chain and chain[-1] in members) or (not chain and m.group(2) in local):
            names.add(m.group(1))
    return names


def ordered_names(root_dir):
    functions, members = set(), set()
    for rel, path in sources(root_dir):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = without_comments(f.read())
        functions.update(m.group(1) for m in FUNCTION.finditer(text))
        if rel.endswith(".h"):
            members.update(m.group(1) for m in DECLARED.finditer(text))
    return functions, members


def conversions(root_dir):
    """[(rel, line, conversion text)] of every `Json(x)` of an ordered `x` under app/."""
    functions, members = ordered_names(root_dir)
    found = []
    for rel, path in sources(root_dir):
        if rel.startswith("app/core/"):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = without_comments(f.read())
        local = {m.group(1) for m in DECLARED.finditer(text)}
        local.update(m.group(1) for m in AUTO_CALL.finditer(text) if m.group(2) in functions)
        local.update(loop_names(text, local, members))
        for m in CONVERSION.finditer(text):
            arg = argument(text, m.end() - 1)
            name, member, called = root(arg)
            if name is None:
                continue
            ordered = (member in members) if member else (name in functions if called else name in local)
            if ordered:
                line = text.count("\n", 0, m.start()) + 1
                found.append((rel, line, "Json(" + " ".join(arg.split()) + ")"))
    return found


def self_check():
    problems = []
    text = """
    Task<Result<OrderedJson>> review(int x);
    struct Card { OrderedJson tool_input; };
    OrderedJson answer_of();
    void f(const OrderedJson& body, const Json& plain, std::optional<OrderedJson> maybe) {
      auto answer = co_await review(1);
      co_return Json(*answer);
      x = Json(body);
      y = Json(std::move(*maybe));
      z = Json(card.tool_input);
      w = Json(answer_of());
      kept = Json(plain);
      kept = Json(std::string(text));
      kept = Json(false);
      for (const auto& definition : gathered.tools) out.push_back(Json(definition));
    }
    struct Gathered { std::vector<OrderedJson> tools; };
    """
    functions = {m.group(1) for m in FUNCTION.finditer(text)}
    members = {m.group(1) for m in DECLARED.finditer(text)}
    local = {m.group(1) for m in DECLARED.finditer(text)}
    local.update(m.group(1) for m in AUTO_CALL.finditer(text) if m.group(2) in functions)
    local.update(loop_names(text, local, members))
    caught = []
    for m in CONVERSION.finditer(text):
        name, member, called = root(argument(text, m.end() - 1))
        if name is None:
            continue
        if (member in members) if member else (name in functions if called else name in local):
            caught.append(argument(text, m.end() - 1))
    expected = ["*answer", "body", "std::move(*maybe)", "card.tool_input", "answer_of()", "definition"]
    if caught != expected:
        problems.append(f"caught {caught}, expected {expected}")
    return problems


def main():
    root_dir = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    problems = self_check()
    for p in problems:
        print(f"self-check: {p}")
    found = conversions(root_dir)
    seen = {(rel, text) for rel, _, text in found}
    bad = [(rel, n, text) for rel, n, text in found if (rel, text) not in ALLOWED]
    for rel, n, text in bad:
        print(f"{rel}:{n}: {text} turns an ordered value into name order; keep OrderedJson, "
              "or list a read-only conversion with its reason")
    for key in sorted(set(ALLOWED) - seen):
        print(f"note: {key[0]}: {key[1]} is listed but no longer converts")
    print(f"{len(found)} conversions of ordered values, {len(bad)} not listed")
    return 1 if problems or bad else 0


if __name__ == "__main__":
    sys.exit(main())
