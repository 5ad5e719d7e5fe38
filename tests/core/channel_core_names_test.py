#!/usr/bin/env python3
"""The channel core names none of its adapters in a comparison.

  channel_core_names_test.py ROOT

What one channel provider does differently (its checks before a send, whether it can be
written to later, its outreach templates) is a trait its adapter enters from its own folder
(app/channels/<name>/) into the channel registries. The files at the top of app/channels/ are
the core every adapter shares: this check fails on a provider id compared with a string
literal there (`provider == "telegram"`, `"x" != c.provider`), and on a core file that lists
provider ids (two or more of the ids the adapters' catalogue rows give, as string literals),
comments left out. The adapters' own folders may name themselves, each in the namespace of
its folder (`qv::channels::telegram`): an adapter's file opens no other namespace under
qv::channels but for a block that only declares core types. The folders every adapter shares
(SHARED) are the core's own and stay in qv::channels.
"""
import os
import re
import sys

from app_sources import sources, without_comments

CORE = "app/channels/"
OPERAND = r'(?:\w+(?:\.|->))*\w*provider\w*'
LITERAL = r'"(?:[^"\\\n]|\\.)*"'
COMPARISONS = [
    re.compile(rf'(?<![\w.>])({OPERAND})\s*[!=]=\s*({LITERAL})'),
    re.compile(rf'({LITERAL})\s*[!=]=\s*({OPERAND})'),
]


def comparisons(text):
    """[(line number, the comparison)] of each provider compared with a literal."""
    code = without_comments(text)
    found = []
    for pattern in COMPARISONS:
        for m in pattern.finditer(code):
            found.append((code.count("\n", 0, m.start()) + 1, m.group(0)))
    return sorted(found)


ROW_ID = re.compile(r'ChannelProvider\s+\w+\s*\(\)\s*\{\s*(?:return\s*|ChannelProvider\s+\w+\s*)\{\s*"([^"\\\n]+)"')
STRING = re.compile(LITERAL)
LISTED = 2


def provider_ids(root):
    """The provider ids of the adapters' catalogue rows (app/channels/<folder>/catalogue_row.cpp)."""
    ids = set()
    for rel, path in sources(root):
        if rel.startswith(CORE) and rel.endswith("/catalogue_row.cpp") and not in_core(rel):
            with open(path, encoding="utf-8", errors="replace") as f:
                ids.update(ROW_ID.findall(f.read()))
    return ids


def listed_ids(text, ids):
    """[(line number, id)] of each provider id written as a string literal, when the text holds
    at least LISTED different ones; else nothing."""
    code = without_comments(text)
    found = [(code.count("\n", 0, m.start()) + 1, m.group(0)[1:-1]) for m in STRING.finditer(code)
             if m.group(0)[1:-1] in ids]
    return found if len({name for _, name in found}) >= LISTED else []


SHARED = {"common", "ingress", "net", "probes", "runner"}
OPENED = re.compile(r'^namespace\s+qv::channels((?:::\w+)*)\s*\{', re.M)
DECLARES_ONLY = re.compile(r'\{\s*(?:(?:class|struct)\s+\w+\s*;\s*)+\}')


def adapter_folder(rel):
    """The adapter folder of a file under app/channels/, or None for the core and SHARED."""
    parts = rel[len(CORE):].split("/") if rel.startswith(CORE) else []
    return parts[0] if len(parts) > 1 and parts[0] not in SHARED else None


def foreign_namespaces(text, folder):
    """[(line number, the opening)] of each namespace an adapter's file opens under qv::channels
    other than its folder's, a block that only declares core types left out."""
    code = without_comments(text)
    found = []
    for m in OPENED.finditer(code):
        inner = m.group(1)
        if inner == "::" + folder or inner.startswith(f"::{folder}::"):
            continue
        if not inner and DECLARES_ONLY.match(code, m.end() - 1):
            continue
        found.append((code.count("\n", 0, m.start()) + 1, m.group(0).rstrip("{ ").strip()))
    return found


def in_core(rel):
    return rel.startswith(CORE) and "/" not in rel[len(CORE):]


def findings(root):
    found = []
    ids = provider_ids(root)
    for rel, path in sources(root):
        folder = adapter_folder(rel)
        if folder:
            with open(path, encoding="utf-8", errors="replace") as f:
                found.extend((rel, line, f"{what}, not qv::channels::{folder}")
                             for line, what in foreign_namespaces(f.read(), folder))
        if not in_core(rel):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found.extend((rel, line, what) for line, what in comparisons(text))
        found.extend((rel, line, f'the id "{name}" in a list of providers') for line, name in listed_ids(text, ids))
    return found


def self_check():
    problems = []
    caught = [
        'if (provider == "telegram") {',
        'return provider != "irc";',
        'if (connection.provider == "email") co_return x;',
        'if (form && entry->provider != "whatsapp-cloud") {',
        '[](const Planned& p) { return p.contact.provider == "email"; }',
        'if ("ntfy" == c.provider) continue;',
        'if (settings.provider_id=="x") {}',
    ]
    kept = [
        '// provider == "telegram" in a comment',
        '/* if (provider == "irc") */',
        'auto t = state.traits.find(provider);',
        'if (w.provider != provider) continue;',
        'fail("provider == \\"x\\" is quoted text");',
        'if (mode == "ask") return;',
    ]
    for t in caught:
        if not comparisons(t):
            problems.append(f"not caught: {t!r}")
    for t in kept:
        if comparisons(t):
            problems.append(f"caught wrongly: {t!r}")
    ids = {"telegram", "irc", "whatsapp-cloud"}
    listed = [
        'constexpr std::array kProviders = {"telegram", "irc"};',
        'for (std::string_view p : {"irc",\n "whatsapp-cloud"}) {}',
    ]
    unlisted = [
        'const char* kDefault = "telegram";',
        '// "telegram", "irc" in a comment',
        'const auto pair = {"telegram", "telegram"};',
        'const auto words = {"ask", "on", "off"};',
    ]
    for t in listed:
        if not listed_ids(t, ids):
            problems.append(f"list not caught: {t!r}")
    for t in unlisted:
        if listed_ids(t, ids):
            problems.append(f"list caught wrongly: {t!r}")
    row = 'ChannelProvider irc_catalogue_row() {\n  ChannelProvider row{"irc", "IRC", "x", kIrcFields};'
    if ROW_ID.findall(row) != ["irc"] or ROW_ID.findall('ChannelProvider a_row() {\n  return {"a2a", "A"};') != ["a2a"]:
        problems.append("a catalogue row's id is read wrongly")
    spaces = [
        ('namespace qv::channels {\nint x;\n}', 1),
        ('namespace qv::channels::slack {\n}', 1),
        ('namespace qv::channels {\nclass ChannelsState;\nstruct ChannelConnection;\n}  // namespace qv::channels\n'
         'namespace qv::channels::telegram {\n}', 0),
        ('namespace qv {\nclass AsyncRuntime;\n}\n// namespace qv::channels {\nnamespace {\n}', 0),
    ]
    for t, count in spaces:
        if len(foreign_namespaces(t, "telegram")) != count:
            problems.append(f"namespaces read wrongly: {t!r}")
    if adapter_folder("app/channels/telegram/runner.cpp") != "telegram" or adapter_folder("app/channels/common/x.h") \
            or adapter_folder("app/channels/dispatcher.cpp"):
        problems.append("the adapters' folders are read wrongly")
    if not in_core("app/channels/dispatcher.cpp") or in_core("app/channels/telegram/runner.cpp"):
        problems.append("the core's folder is read wrongly")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    problems = self_check()
    for p in problems:
        print(f"self-check: {p}")
    found = findings(root)
    for rel, line, what in found:
        print(f"{rel}:{line}: {what}: the channel core names no provider, and an adapter's "
              "code sits in its folder's namespace; let the adapter enter it from its own folder")
    return 1 if problems or found else 0


if __name__ == "__main__":
    sys.exit(main())
