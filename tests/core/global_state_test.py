#!/usr/bin/env python3
"""No file under app/ keeps mutable state at namespace scope.

  global_state_test.py ROOT

State lives in the object that owns it (an adapter's state, a service, the process launcher)
and is reached by reference. This check reads every source under app/ with comments, strings
and preprocessor lines blanked, follows the braces (namespace, class, function, initialiser)
and names each variable declared at namespace scope (named or anonymous namespace, file
`static`, `extern`, `thread_local`, a class's `static` data member) that is not `const` or
`constexpr`; `std::atomic` and `thread_local` are state too. Function-local statics are not
this check's business. What must stay process-wide because a C API or a signal handler
gives no user pointer is listed below, each with its reason; an allowed name that is gone
is noted but does not fail.
"""
import os
import re
import sys

from app_sources import sources

# (path, name) -> reason. A new entry needs a C API or a signal handler that takes no user pointer.
ALLOWED = {
    ("app/platform/linux/environment.cpp", "environ"): "the C library's own environment block, declared as POSIX asks",
    ("app/platform/linux/process.cpp", "environ"): "the C library's own environment block, declared as POSIX asks",
    ("app/platform/linux/x11_connection.cpp", "trap_mu"): "guards the two below",
    ("app/platform/linux/x11_connection.cpp", "trapped_errors"):
        "Xlib's error handler (XSetErrorHandler) is one per process and gets no user pointer",
    ("app/platform/linux/x11_connection.cpp", "lost_connections"):
        "written from Xlib's I/O error exit and read when any connection closes, which has no owner at hand",
    ("app/platform/linux/x11_input.cpp", "spare_mu"): "guards the two below",
    ("app/platform/linux/x11_input.cpp", "spare_pools"):
        "mirrors the X server's keymap, one per display for every simulator the process opens on it",
    ("app/platform/linux/x11_input.cpp", "lent"):
        "the file record of what spare_pools lends, rewritten with it, also from its std::atexit handler",
    ("app/program/panic.cpp", "previous_handler"): "std::set_terminate's handler takes no user pointer",
    ("app/core/io_thread.cpp", "t_io_thread"): "marks the runtime's own threads; asked from code that has no runtime",
    ("app/shared_memory/search.cpp", "search_scope"):
        "SQLite's id test is made once per pooled connection; the scope is the running query's, on its thread",
}

TOKEN = re.compile(
    r'R"([^()\s\\]{0,16})\(.*?\)\1"'      # raw string
    r'|"(?:[^"\\\n]|\\.)*"'               # string
    r"|'(?:[^'\\\n]|\\.)*'"               # character
    r'|//[^\n]*|/\*.*?\*/'                # comments
    r'|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*',    # preprocessor line with its continuations
    re.S | re.M)
SKIP_HEADS = ("using", "typedef", "friend", "static_assert", "namespace", "template", "extern template",
              "concept", "asm", "export")
CLASS_KEY = re.compile(r"\b(?:class|struct|union|enum)\b")
IDENT = re.compile(r"[A-Za-z_]\w*")
ANNOTATION = re.compile(r"\b(?:PT_)?GUARDED_BY\s*\([^()]*\)|\bACQUIRED_(?:BEFORE|AFTER)\s*\([^()]*\)")


def blank(text):
    """The text with comments, literals and preprocessor lines blanked; a string stays as ""."""
    def repl(m):
        token = m.group(0)
        keep = "\n" * token.count("\n")
        if token.startswith('"') or token.startswith('R"'):
            return '""' + keep
        if token.startswith("'"):
            return "' '"
        return keep
    return TOKEN.sub(repl, text)


def drop_templates(text):
    """The text without its leading template<...> heads and attributes."""
    text = text.strip()
    while True:
        m = re.match(r"template\s*<", text)
        if m:
            depth, i = 1, m.end()
            while i < len(text) and depth:
                depth += {"<": 1, ">": -1}.get(text[i], 0)
                i += 1
            text = text[i:].strip()
            continue
        m = re.match(r"\[\[.*?\]\]", text, re.S)
        if m:
            text = text[m.end():].strip()
            continue
        return text


def flatten(text):
    """The text with operator names neutralised and <...> contents removed (outside parens)."""
    text = re.sub(r"\boperator\s*(?:\(\)|\[\]|[^\s(\w]+|\w+)", "operator_x", text)
    out, angle, paren = [], 0, 0
    i = 0
    while i < len(text):
        c = text[i]
        if c == "-" and text[i + 1:i + 2] == ">":
            if angle == 0:
                out.append("->")
            i += 2
            continue
        if paren == 0 and c == "<":
            angle += 1
        elif paren == 0 and c == ">" and angle:
            angle -= 1
        elif angle == 0:
            if c == "(":
                paren += 1
            elif c == ")":
                paren = max(0, paren - 1)
            out.append(c)
        i += 1
    return "".join(out)


def top_level(text, char):
    """Index of char outside parens in a flattened text, or -1."""
    depth = 0
    for i, c in enumerate(text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == char and depth == 0:
            if char == "=" and (text[i + 1:i + 2] == "=" or text[i - 1:i] in "!<>="):
                continue
            return i
    return -1


def is_const(decl):
    """Whether the declared object itself cannot change."""
    if re.search(r"\bconstexpr\b", decl):
        return True
    if "*" in decl:
        return bool(re.search(r"\bconst\b", decl[decl.rfind("*"):]))
    return bool(re.search(r"\bconst\b", decl))


def variable(statement, in_class):
    """The name of the mutable variable a statement declares, or None."""
    text = ANNOTATION.sub(" ", drop_templates(statement))
    if not text or text.startswith(SKIP_HEADS) or re.match(r'extern\s*""\s*$', text):
        return None
    if in_class and not re.search(r"\bstatic\b", text):
        return None
    flat = flatten(text)
    if "{}" in flat and CLASS_KEY.search(flat[:flat.find("{}")]):
        rest = flat[flat.rfind("{}") + 2:].strip()
        if not IDENT.match(rest):
            return None
        decl = flat
    elif CLASS_KEY.match(flat) and "(" not in flat and "=" not in flat and len(IDENT.findall(flat)) <= 3:
        return None                                   # class X; enum class X : int;
    else:
        eq = top_level(flat, "=")
        brace = flat.find("{}")
        cut = min(x for x in (eq, brace, len(flat)) if x >= 0)
        decl = flat[:cut]
        paren = decl.find("(")
        if paren >= 0 and not re.match(r"\(\s*[*&]", decl[paren:]):
            if eq < 0 or "(" in decl:
                # a function declaration (or one with a default argument list)
                if not re.match(r"\(\s*[*&]", decl[paren:]):
                    return None
    if is_const(decl):
        return None
    names = [n for n in IDENT.findall(re.sub(r"\(\s*[*&]+\s*(\w+)\s*\)", r" \1 ", decl.split("=")[0]))
             if n not in ("static", "inline", "extern", "thread_local", "constinit", "volatile", "mutable",
                          "const", "unsigned", "signed", "long", "short", "int", "char", "bool", "float",
                          "double", "void", "auto", "struct", "class", "union", "enum", "operator_x")]
    if not names:
        return None
    return names[-1] if "{}" not in flat or not CLASS_KEY.search(flat) else IDENT.match(
        flat[flat.rfind("{}") + 2:].strip()).group(0)


def opens(head):
    """What a '{' after this head opens: "ns", "class", "body" (a function) or "init"."""
    flat = flatten(drop_templates(head))
    if flat.count("(") > flat.count(")"):
        return "init"                                  # a braced value inside an argument list
    if re.search(r"\)[^():]*:(?!:)", flat) and not CLASS_KEY.match(flat):
        # a constructor's member initialisers: `n_{0}` opens a value, the body follows the last one
        return "init" if re.search(r"[\w>]\s*$", flat) else "body"
    if re.match(r"\s*(?:inline\s+)?namespace\b", flat) or re.match(r'\s*extern\s*""\s*$', flat):
        return "ns"
    eq = top_level(flat, "=")
    if eq >= 0:
        return "init"
    paren = flat.find("(")
    key = CLASS_KEY.search(flat)
    if key and (paren < 0 or key.start() < paren) and not re.search(r"\)[^()]*$", flat):
        return "class"
    return "body" if paren >= 0 else "init"


def scan(text):
    """[(line, name)] of the mutable variables at namespace scope (or static in a class)."""
    code = blank(text)
    found = []
    # each open scope: (kind, the statement that was open before it)
    stack = [("ns", "")]
    statement, start_line, line, skipped = "", 1, 1, 0
    for c in code:
        if c == "\n":
            line += 1
        if skipped:                                    # inside a function body or an initialiser
            skipped += {"{": 1, "}": -1}.get(c, 0)
            if not skipped and stack.pop()[0] == "init":
                statement += "{}"
            continue
        kind = stack[-1][0]
        if c == ":" and kind == "class" and re.search(r"\b(?:public|private|protected)\s*$", statement):
            statement = ""
        elif c == ";":
            name = variable(statement, kind == "class")
            if name:
                found.append((start_line, name))
            statement = ""
        elif c == "{":
            what = opens(statement)
            if what in ("ns", "class"):
                stack.append((what, statement))
                statement = ""
            else:
                stack.append((what, statement))
                skipped = 1
                if what == "body":
                    statement = ""
        elif c == "}":
            if len(stack) > 1:
                what, head = stack.pop()
                # a class's head and body go on as one statement until its ';'
                statement = head + "{}" if what == "class" else ""
        else:
            if not statement.strip():
                start_line = line
            statement += c
    return found


def findings(root):
    """[(path, line, name)] of every mutable variable at namespace scope under app/."""
    found = []
    for rel, path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found += [(rel, line, name) for line, name in scan(text)]
    return found


def self_check():
    caught = {
        "int g_next = 0;": "g_next",
        "static std::atomic<int> g_id{0};": "g_id",
        "namespace { std::mutex g_mu; }": "g_mu",
        "namespace a::b { thread_local Foo* t_io = nullptr; }": "t_io",
        "extern char** environ;": "environ",
        "std::map<Display*, int> trapped GUARDED_BY(trap_mu);": "trapped",
        'extern "C" { int g_c; }': "g_c",
        "static void (*previous_handler)(int) = nullptr;": "previous_handler",
        "std::map<std::string, std::vector<int>> g_map;": "g_map",
        "const char* g_name = \"x\";": "g_name",
        "struct Pool { int n; } g_pool;": "g_pool",
        "std::function<void(int)> g_hook;": "g_hook",
        "int Counter::next = 1;": "next",
        "struct A { static inline int count = 0; };": "count",
        "namespace { Registry g_reg{[] { return 1; }()}; }": "g_reg",
    }
    kept = [
        "const int k = 1;", "constexpr std::array<int, 2> k{1, 2};", "static const std::string k = \"a\";",
        "const char* const k = \"x\";", "void f(int a = 3);", "int f();", "auto f() -> std::vector<int>;",
        "int f() { static int calls = 0; return ++calls; }", "struct A { int n = 0; static int f(); };",
        "class A;", "enum class E : int { a, b };", "using X = std::map<int, int>;", "template <class T> T id(T);",
        "struct A { static constexpr int k = 1; static const int j; };", "namespace x = y::z;",
        "bool operator<(const A& a, const A& b);", "std::ostream& operator<<(std::ostream& o, const A& a);",
        "A::A() : n_(0) {}", "template <class T> struct B { T v; };", "extern \"C\" void f(int);",
        "struct A { A() = default; void g() const; int operator()(int x) const { return x; } };",
        "struct A {\n public:\n  int n;\n private:\n  static Foo make();\n};",
        'const std::map<std::string, int> k = {{"a", 1}};',
        "auto f(int x) -> int { return x; }",
        "A::A(int x) : n_{x}, m_(Opts{.a = 1}, 2), k_{} { run(); }\nint f();",
        "Task<int> check(Settings s, Options o = {}, int wait = 1);",
        "A::A() : B(), v_{[] { return 1; }()} {}",
        "void f() noexcept { }",
        "struct A : B<int> { static A& instance(); };",
    ]
    problems = []
    for text, name in caught.items():
        got = [n for _, n in scan(text)]
        if got != [name]:
            problems.append(f"not caught as {name}: {text!r} (saw {got})")
    for text in kept:
        got = scan(text)
        if got:
            problems.append(f"caught wrongly: {text!r} (saw {got})")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    problems = self_check()
    for p in problems:
        print(f"self-check: {p}")
    found = findings(root)
    bad = [(rel, line, name) for rel, line, name in found if (rel, name) not in ALLOWED]
    for rel, line, name in bad:
        print(f"{rel}:{line}: `{name}` is mutable state at namespace scope; move it into the object that owns it")
    for key in sorted(set(ALLOWED) - {(rel, name) for rel, _, name in found}):
        print(f"note: {key[0]} `{key[1]}` is allowed but no longer declared")
    return 1 if problems or bad else 0


if __name__ == "__main__":
    sys.exit(main())
