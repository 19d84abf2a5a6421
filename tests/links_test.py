#!/usr/bin/env python3
"""Fails on a relative link or #anchor in the given Markdown files that does not resolve.

usage: tests/links_test.py FILE.md...      checks the files, one line per broken link
       tests/links_test.py --self-test      checks the checker on pages of its own

Links are inline ones, [text](target) and ![alt](target), outside code and HTML
comments. A target with a scheme (https:, mailto:) is not followed. A path is taken from
the linking file's directory and must exist; an anchor must be one that GitHub makes from
a heading of the target page: lower case, punctuation but '-' and '_' dropped, spaces as
'-', and '-1', '-2' after repeats.
"""
import os
import re
import sys
import tempfile

FENCE = re.compile(r"^ {0,3}(```|~~~)")
COMMENT = re.compile(r"<!--.*?-->", re.S)
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1", re.S)
# The text may run over lines and hold brackets one deep; the target has no blanks.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)", re.S)
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def blocks(text):
    """The text with fenced and indented code blocks and HTML comments blanked."""
    lines, fenced, previous_blank = [], None, True
    for line in text.split("\n"):
        opener = FENCE.match(line)
        if fenced:
            if opener and opener.group(1) == fenced:
                fenced = None
            lines.append("")
        elif opener:
            fenced = opener.group(1)
            lines.append("")
        elif previous_blank and line.startswith("    ") and line.strip():
            lines.append("")  # an indented code block stays one until a blank line
            continue
        else:
            lines.append(line)
        previous_blank = not line.strip()
    return COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), "\n".join(lines))


def prose(text):
    """blocks(text) with code spans blanked too: where links are."""
    return CODE_SPAN.sub(lambda m: "\n" * m.group(0).count("\n"), blocks(text))


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link's text stays
    text = re.sub(r"<[^>]+>", "", text).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen, found = {}, set()
    for line in blocks(open(path, encoding="utf-8").read()).split("\n"):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def broken(path):
    """(line, target, why) for each link of path that does not resolve."""
    text = prose(open(path, encoding="utf-8").read())
    out = []
    for m in LINK.finditer(text):
        target = m.group(1)
        if not target or SCHEME.match(target):
            continue
        line = text.count("\n", 0, m.start()) + 1
        file, _, anchor = target.partition("#")
        goal = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(goal):
            out.append((line, target, "no such file"))
        elif anchor:
            if not goal.endswith(".md") or os.path.isdir(goal):
                out.append((line, target, "an anchor into a file that is not a Markdown page"))
            elif anchor not in anchors(goal):
                out.append((line, target, "no heading makes this anchor"))
    return out


def check(paths):
    failures = 0
    for path in paths:
        for line, target, why in broken(path):
            print(f"{path}:{line}: '{target}': {why}")
            failures += 1
    return failures


def self_test():
    with tempfile.TemporaryDirectory() as top:
        os.mkdir(os.path.join(top, "doc"))
        pages = {
            "README.md": "# Top\n\n## The two commands\n\n## Quick `start`: wire, install\n\n## Top\n\n"
            "[ok](doc/b.md) [ok](doc/b.md#settingstxt) [ok](#quick-start-wire-install) [ok](#top-1)\n"
            "[ok, text over\nlines](doc/b.md#exportconf) ![ok](doc/b.md) [ok](https://example.org/x#y)\n"
            "[gone](doc/c.md)\n[bad anchor](doc/b.md#no-such)\n[bad here](#top-2)\n"
            "`[code](doc/c.md)`\n\n    [indented](doc/c.md)\n\n<!-- [comment](doc/c.md) -->\n"
            "```\n[fenced](doc/c.md)\n```\n",
            "doc/b.md": "# B\n\n## settings.txt\n\n### export.conf\n\n[up](../README.md#the-two-commands) "
            "[up, bad](../README.md#the-three-commands) [file](../LICENSE) [file, anchor](../LICENSE#x)\n",
        }
        for name, text in pages.items():
            with open(os.path.join(top, name), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(top, "LICENSE"), "w") as f:
            f.write("MIT\n")
        found = {(os.path.relpath(p, top), line, target)
                 for p in (os.path.join(top, n) for n in pages) for line, target, _ in broken(p)}
        want = {("README.md", 12, "doc/c.md"), ("README.md", 13, "doc/b.md#no-such"),
                ("README.md", 14, "#top-2"), ("doc/b.md", 7, "../README.md#the-three-commands"),
                ("doc/b.md", 7, "../LICENSE#x")}
        if found != want:
            print(f"links_test self-test: found {sorted(found)}, want {sorted(want)}")
            return 1
    print("links_test self-test: the five broken links found, and no other")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if not sys.argv[1:]:
        sys.exit(__doc__)
    failed = check(sys.argv[1:])
    print(f"links_test: {len(sys.argv) - 1} pages, {failed} broken links")
    sys.exit(1 if failed else 0)
