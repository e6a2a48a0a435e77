#!/usr/bin/env python3
"""Writes lang/dovrelui.pot, the translators' template, from the built-in English catalog
(src/common/uitext_catalog.inc): msgctxt is the key, msgid the English text. Entry 0, the
catalog identifier, is carried too so that every .po file states it."""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINE = re.compile(r'^UITEXT\((\d+), (UI_\w+), "((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"\)$')


def unc(s):
    return re.sub(r'\\(.)', r'\1', s)


def catalog():
    rows = []
    with open(os.path.join(TOP, "src/common/uitext_catalog.inc"), encoding="utf-8") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if m:
                if m.group(2) != "UI_" + re.sub(r"[^A-Za-z0-9]", "_", m.group(3)).upper():
                    sys.exit(f"make_pot: {m.group(2)} is not the name of {m.group(3)}")
                rows.append((int(m.group(1)), unc(m.group(3)), unc(m.group(4))))
    if [r[0] for r in rows] != list(range(len(rows))):
        sys.exit("make_pot: catalog numbers are not in order")
    return rows


def version():
    """The product's version from its one definition, the project line of CMakeLists.txt."""
    with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(dovrel VERSION ([0-9.]+)", f.read(), re.M).group(1)


def po_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    out = [
        'msgid ""',
        'msgstr ""',
        '"Content-Type: text/plain; charset=UTF-8\\n"',
        '"Project-Id-Version: Dovrel %s\\n"' % version(),
        "",
    ]
    for num, key, text in catalog():
        out.append(f"#. {num}")
        out.append(f"msgctxt {po_quote(key)}")
        out.append(f"msgid {po_quote(text)}")
        out.append('msgstr ""')
        out.append("")
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "lang/dovrelui.pot")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
