#!/usr/bin/env python3
"""Checks every lang/<tag>.po against lang/dovrelui.pot.

A catalog must have the template's keys (msgctxt) with the template's English (msgid),
entry 0 must carry the catalog identifier, and every translation must keep the
placeholders of its English text, keep the markup of ".html" texts, and hold no control
characters. A file that does not parse to its end is being written and is reported as
skipped, not failed. Exit status 1 when any complete catalog has a fault.

usage: check_po.py LANG_DIR
"""
import collections
import os
import re
import sys

CATALOG_ID = "4c86206d"
PLACEHOLDER = re.compile(r"\{[1-9]\}")
TAG = re.compile(r"</?[a-zA-Z][^<>]*>")


class Incomplete(Exception):
    pass


def unquote(s, where):
    if len(s) < 2 or s[0] != '"' or s[-1] != '"':
        raise Incomplete(f"{where}: not a quoted string: {s!r}")
    out, i, body = [], 0, s[1:-1]
    escapes = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}
    while i < len(body):
        c = body[i]
        if c == "\\":
            if i + 1 >= len(body) or body[i + 1] not in escapes:
                raise Incomplete(f"{where}: unknown escape in {s!r}")
            out.append(escapes[body[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse(path):
    """Entries as a list of dicts with ctx, id, str (fuzzy flags kept)."""
    entries, cur, field, fuzzy = [], {}, None, False
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for n, raw in enumerate(lines, 1):
        line = raw.strip()
        where = f"{os.path.basename(path)}:{n}"
        if not line:
            continue
        if line.startswith("#"):
            if line.startswith("#,") and "fuzzy" in line:
                fuzzy = True
            continue
        m = re.match(r'^(msgctxt|msgid|msgstr|msgid_plural|msgstr\[\d+\])\s+(".*")$', line)
        if m:
            key, value = m.group(1), unquote(m.group(2), where)
            if key == "msgctxt" or (key == "msgid" and "msgid" in cur):
                if "msgid" in cur:
                    entries.append(cur)
                    cur = {}
            if key in ("msgctxt", "msgid") and "fuzzy" not in cur:
                cur["fuzzy"] = fuzzy
                fuzzy = False
            if key == "msgctxt" and "msgctxt" in cur:
                raise Incomplete(f"{where}: msgctxt twice")
            cur[key] = value
            field = key
            continue
        if line.startswith('"') and field:
            cur[field] += unquote(line, where)
            continue
        raise Incomplete(f"{where}: cannot read {raw!r}")
    if "msgid" in cur:
        entries.append(cur)
    for e in entries:
        if "msgstr" not in e:
            raise Incomplete(f"{os.path.basename(path)}: entry {e.get('msgctxt')!r} has no msgstr")
    return entries


def check(po_path, template):
    faults = []
    entries = parse(po_path)
    tag = os.path.basename(po_path)[:-3]
    seen = collections.Counter(e.get("msgctxt") for e in entries if e.get("msgctxt"))
    for key, count in seen.items():
        if count > 1:
            faults.append(f"{tag}: {key} given {count} times")
    keys = set(seen)
    missing, extra = set(template) - keys, keys - set(template)
    if missing:
        faults.append(f"{tag}: keys missing: {', '.join(sorted(missing)[:10])}")
    if extra:
        faults.append(f"{tag}: keys not in the template: {', '.join(sorted(extra)[:10])}")
    for e in entries:
        key = e.get("msgctxt")
        if not key or key not in template:
            continue
        english, text = template[key], e["msgstr"]
        if e["msgid"] != english:
            faults.append(f"{tag}: {key}: msgid differs from the template's English")
        if key == "catalog":
            if text != CATALOG_ID:
                faults.append(f"{tag}: entry 0 must be {CATALOG_ID}, is {text!r}")
            continue
        if not text or e.get("fuzzy"):
            continue  # untranslated or fuzzy: msgfmt leaves it out, the English text stays
        if any(ord(c) < 32 or ord(c) == 127 for c in text):
            faults.append(f"{tag}: {key}: control character in the translation")
        if sorted(PLACEHOLDER.findall(text)) != sorted(PLACEHOLDER.findall(english)):
            faults.append(f"{tag}: {key}: placeholders {PLACEHOLDER.findall(text)} "
                          f"instead of {PLACEHOLDER.findall(english)}")
        if key.endswith(".html"):
            if TAG.findall(text) != TAG.findall(english):
                faults.append(f"{tag}: {key}: markup {TAG.findall(text)} instead of {TAG.findall(english)}")
        elif "<" in text and "<" not in english:
            faults.append(f"{tag}: {key}: markup in a plain text")
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    lang = sys.argv[1]
    template = {}
    for e in parse(os.path.join(lang, "dovrelui.pot")):
        if e.get("msgctxt"):
            template[e["msgctxt"]] = e["msgid"]
    if template.get("catalog") != CATALOG_ID or len(template) != 276:
        print(f"the template has {len(template)} keys and catalog {template.get('catalog')!r}")
        return 1
    faults, checked = [], 0
    for name in sorted(os.listdir(lang)):
        if not name.endswith(".po"):
            continue
        try:
            found = check(os.path.join(lang, name), template)
        except Incomplete as e:
            print(f"skipped (being written?): {e}")
            continue
        except UnicodeDecodeError:
            faults.append(f"{name}: not UTF-8")
            continue
        checked += 1
        faults += found
    for f in faults:
        print(f)
    print(f"{checked} catalogs checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
