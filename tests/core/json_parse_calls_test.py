#!/usr/bin/env python3
"""No file under app/ outside app/core calls the JSON library's own readers.

  json_parse_calls_test.py ROOT

Every text from outside goes through the depth-limited helpers of app/core/json.h; the
library's `parse`, `accept`, `sax_parse`, its binary readers (`from_cbor`, `from_msgpack`,
...) and the `_json` literal have no limit. The type names the library is reached by are
nlohmann's own, the program's `Json` and `OrderedJson`, and every alias of them declared
under app/. The few allowed calls are listed below, each with its reason; an allowed call
that is gone is named but does not fail.
"""
import os
import re
import sys

from app_sources import sources

READERS = r"(?:parse|accept|sax_parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)"
BASE_TYPES = ["json", "ordered_json", "Json", "OrderedJson", r"basic_json\s*<[^;{}]*?>"]
ALIAS = re.compile(
    r"\busing\s+(\w+)\s*=\s*(?:::)?(?:nlohmann::|qv::)?(?:json|ordered_json|Json|OrderedJson|basic_json\b[^;]*)\s*;")
TYPEDEF = re.compile(r"\btypedef\s+(?:nlohmann::|qv::)?(?:json|ordered_json|Json|OrderedJson)\s+(\w+)\s*;")
LITERAL = re.compile(r'"\s*_json\b(?!_pointer)')
LINE_COMMENT = re.compile(r"//.*$")

# path -> reason. Keep this short: a new entry needs a reason that the helpers cannot serve.
ALLOWED = {}


def in_core(rel):
    return rel.startswith("app/core/")


def aliases(root):
    names = set()
    for _, path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        names.update(m.group(1) for m in ALIAS.finditer(text))
        names.update(m.group(1) for m in TYPEDEF.finditer(text))
    return names


def reader_call(type_names):
    types = "|".join(BASE_TYPES + [re.escape(n) for n in sorted(type_names)])
    return re.compile(r"(?<![\w])(?:" + types + r")\s*::\s*" + READERS + r"\s*\(")


def calls(root):
    """[(rel, line number, text)] of every direct use of the library's readers outside app/core."""
    pattern = reader_call(aliases(root))
    found = []
    for rel, path in sources(root):
        if in_core(rel):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, raw in enumerate(f, 1):
                line = LINE_COMMENT.sub("", raw)
                if pattern.search(line) or LITERAL.search(line):
                    found.append((rel, n, raw.strip()))
    return found


def self_check():
    """The patterns catch the forms they name and leave the helpers alone."""
    pattern = reader_call({"StoredMessage"})
    caught = [
        "Json v = Json::parse(text, nullptr, false);",
        "auto v = nlohmann::json::parse(body);",
        "auto v = nlohmann::ordered_json::parse(body);",
        "OrderedJson::parse(a.begin(), a.end(), watch, true, false)",
        "if (Json::accept(text)) {",
        "Json::sax_parse(text, &sax);",
        "auto v = Json::from_cbor(bytes);",
        "auto v = nlohmann::basic_json<std::map>::parse(t);",
        "StoredMessage m = StoredMessage::parse(row);",
        "qv::Json::parse(x)",
    ]
    kept = [
        "auto v = parse_json(text, \"frame\");",
        "auto v = parse_ordered_json_or_discarded(body);",
        "auto v = toml::parse(text);",
        "auto v = simdjson_parser.parse(data);",
        "auto p = \"/a/b\"_json_pointer;",
        "bool ok = url::parse(text);",
    ]
    problems = [f"not caught: {t}" for t in caught if not pattern.search(t)]
    problems += [f"caught wrongly: {t}" for t in kept if pattern.search(t) or LITERAL.search(t)]
    if not LITERAL.search('auto v = R"({"a":1})"_json;'):
        problems.append("the _json literal is not caught")
    m = ALIAS.search("using StoredMessage = OrderedJson;")
    if not m or m.group(1) != "StoredMessage":
        problems.append("an alias is not seen")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    problems = self_check()
    for p in problems:
        print(f"self-check: {p}")
    found = calls(root)
    used = {rel for rel, _, _ in found}
    bad = [(rel, n, text) for rel, n, text in found if rel not in ALLOWED]
    for rel, n, text in bad:
        print(f"{rel}:{n}: reads JSON without the depth limit; use the helpers of app/core/json.h: {text}")
    for rel in sorted(set(ALLOWED) - used):
        print(f"note: {rel} is allowed but calls none of the library's readers any more")
    return 1 if problems or bad else 0


if __name__ == "__main__":
    sys.exit(main())
