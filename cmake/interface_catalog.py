#!/usr/bin/env python3
"""The packaged interface catalogue: every English text the delivered pages show.

  interface_catalog.py OUT.cpp PAGE...

From each HTML page: the text of its elements (scripts and styles aside) and the attributes a
person reads (title, alt, placeholder, aria-label). From each script: the string literals that
start with a capital letter, which is how the pages write what they show ("Show more", "Try
again"); identifiers, class names, methods and paths start in lower case. Whitespace runs
become one space. The catalogue is sorted, each text once, and written as a C++ source holding
the JSON array.
"""
import html.parser
import json
import re
import sys

READ_ATTRIBUTES = {"title", "alt", "placeholder", "aria-label"}


class PageTexts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.texts = []
        self.skipping = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skipping += 1
        for name, value in attrs:
            if name in READ_ATTRIBUTES and value:
                self.texts.append(value)

    def handle_endtag(self, tag):
        if tag in ("script", "style") and self.skipping:
            self.skipping -= 1

    def handle_data(self, data):
        if not self.skipping:
            self.texts.append(data)


def page_texts(text):
    parser = PageTexts()
    parser.feed(text)
    parser.close()
    return parser.texts


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'|`((?:[^`\\]|\\.)*)`')


def script_texts(text):
    # Comments go first, outside strings: a literal may hold "//" (a link) but never starts one.
    out = []
    i, n = 0, len(text)
    code = []
    while i < n:
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif text[i] in "\"'`":
            m = LITERAL.match(text, i)
            if not m:
                code.append(text[i])
                i += 1
                continue
            code.append(m.group(0))
            i = m.end()
        else:
            code.append(text[i])
            i += 1
    for m in LITERAL.finditer("".join(code)):
        literal = next(g for g in m.groups() if g is not None)
        if m.group(3) is not None and "${" in literal:
            continue
        if literal[:1].isupper():
            out.append(json.loads('"' + literal + '"') if m.group(1) is not None else literal)
    return out


def main():
    out_path, pages = sys.argv[1], sys.argv[2:]
    texts = set()
    for page in pages:
        with open(page, encoding="utf-8") as f:
            body = f.read()
        found = script_texts(body) if page.endswith(".js") else page_texts(body)
        for text in found:
            text = " ".join(text.split())
            if text:
                texts.add(text)
    catalog = json.dumps(sorted(texts), ensure_ascii=False, separators=(",", ":"))
    source = (
        "// Generated at build time from the delivered pages (cmake/interface_catalog.py).\n"
        "#include <string_view>\n"
        "namespace qv::providers::detail {\n"
        "extern const std::string_view kInterfaceCatalogJson;\n"
        f'const std::string_view kInterfaceCatalogJson = R"QVCATALOG({catalog})QVCATALOG";\n'
        "}  // namespace qv::providers::detail\n"
    )
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == source:
                return
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(source)


if __name__ == "__main__":
    main()
