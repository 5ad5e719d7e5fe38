#!/usr/bin/env python3
"""Packs a test program's files into unity batches that share no file-local name.

Reads the names each file declares at namespace scope (functions, constants, types,
aliases, macros), then fills batches of at most N files in order, putting each
file in the first batch whose files declare none of its names. Prints one batch number per
file, in the order given. A name it misses shows as a compile error of the batch.

usage: unity_groups.py N source-root file...
"""
import re
import sys

WORD = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {"const", "constexpr", "static", "inline", "auto", "void", "bool", "int", "unsigned", "long",
            "char", "double", "float", "operator", "return", "typename", "template", "std", "qv",
            "noexcept", "override", "final", "explicit", "extern", "thread_local", "mutable", "volatile",
            "signed", "short", "friend", "virtual", "TEST", "TEST_F", "TEST_P", "INSTANTIATE_TEST_SUITE_P"}


def strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r'R"([^(\s]*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])'", "''", text)
    return text


def names_of(path):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return set()
    names = set(re.findall(r"^\s*#\s*define\s+(\w+)", text, flags=re.M))
    text = re.sub(r"^\s*#[^\n]*", " ", strip(text), flags=re.M)
    scopes = []   # True for a namespace's braces
    statement = []
    i = 0
    while i < len(text):
        c = text[i]
        at_namespace_scope = all(scopes)
        if c == "{":
            head = "".join(statement)
            is_namespace = bool(re.search(r"\bnamespace\b[\w\s:]*$", head))
            if at_namespace_scope:
                declare(head, names)
            scopes.append(is_namespace)
            statement = []
        elif c == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif c == ";":
            if at_namespace_scope:
                declare("".join(statement), names)
            statement = []
        elif at_namespace_scope:
            statement.append(c)
        i += 1
    return names


def declare(head, names):
    head = " ".join(head.split())
    # A reopened namespace declares nothing of the file's own.
    if not head or re.match(r"(inline\s+)?namespace\b", head):
        return
    head = re.sub(r"^template\s*<.*?>\s*", "", head)
    for keyword in ("class", "struct", "enum", "union"):
        m = re.search(r"\b" + keyword + r"\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", head)
        if m and m.group(1) not in KEYWORDS:
            names.add(m.group(1))
            return
    m = re.match(r"using\s+([A-Za-z_]\w*)\s*=", head)
    if m:
        names.add(m.group(1))
        return
    m = re.match(r"using\s+(?!namespace\b)[\w:]*::(\w+)$", head)
    if m:
        names.add(m.group(1))
        return
    if re.match(r"using\s", head):
        return
    # The declared name comes before the first '=', parameter list or array bound.
    cut = re.split(r"=|\(|\[", head, maxsplit=1)[0]
    words = [w for w in WORD.findall(cut) if w not in KEYWORDS]
    if words and not re.match(r"^(TEST|TEST_F|TEST_P|INSTANTIATE_TEST_SUITE_P|TYPED_TEST)\b", head):
        names.add(words[-1])


NESTED = re.compile(r"namespace\s+\w+(?:::\w+)*::(test|testing)\s*\{|namespace\s+(test|testing)\s*\{")
INCLUDE = re.compile(r'^\s*#\s*include\s+"(tests/[^"]+)"', re.M)


def hidden_namespaces(path, root, seen=None):
    """The namespaces named like the tests' own (`test`, `testing`) that the file or a tests/
    header it includes declares inside another namespace: a later file of the batch that
    means qv::test by `test::` finds these first."""
    seen = set() if seen is None else seen
    if path in seen:
        return set()
    seen.add(path)
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return set()
    found = {a or b for a, b in NESTED.findall(text)}
    found.discard("")
    for header in INCLUDE.findall(text):
        found |= hidden_namespaces(f"{root}/{header}", root, seen)
    return found


def used_namespaces(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    return {ns for ns in ("test", "testing") if re.search(r"(?<![\w:])" + ns + r"::", text)}


def main():
    size = int(sys.argv[1])
    root = sys.argv[2]
    batches = []  # [names, hidden namespaces, used namespaces, count]
    out = []
    for path in sys.argv[3:]:
        names, hides, uses = names_of(path), hidden_namespaces(path, root), used_namespaces(path)
        for index, batch in enumerate(batches):
            taken, hidden, used, count = batch
            if count < size and not (taken & names) and not (hidden & uses) and not (hides & used):
                taken |= names
                hidden |= hides
                used |= uses
                batch[3] += 1
                out.append(index)
                break
        else:
            batches.append([set(names), set(hides), set(uses), 1])
            out.append(len(batches) - 1)
    print(";".join(str(n) for n in out))


if __name__ == "__main__":
    main()
