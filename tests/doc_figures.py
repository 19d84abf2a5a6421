"""The docs' marked figures against the one file of figures, bench/figures.txt (see
bench/figures.py): a figure is marked as VALUE<!--figure name-->, the number right
before the marker ("16 000": groups of three digits after a blank are part of it). In a
code block, where a comment would show, a line <!--figures NAME NAME...--> right after
the block names the last number of each of the block's lines in turn. Fails, naming
page and line, on a marked figure that differs from the file or that the file does not
hold, and on a block marker whose names do not match the block's lines.

usage: python3 tests/doc_figures.py FIGURES PAGE...            check
       python3 tests/doc_figures.py --update FIGURES PAGE...   rewrite the pages' marked figures from FIGURES
       python3 tests/doc_figures.py --self-test                the checker on pages of its own
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import figures  # noqa: E402

NUMBER = r"[-+]?\d(?:[\d.,]*\d)?(?: \d{3})*"
MARKED = re.compile(rf"({NUMBER})<!--figure ([A-Za-z0-9_.-]+)-->")
BLOCK_MARK = re.compile(r"^<!--figures ([A-Za-z0-9_.-]+(?: [A-Za-z0-9_.-]+)*)-->$")
LAST_NUMBER = re.compile(rf"({NUMBER})(?!.*\d)")
FENCE = re.compile(r"^ {0,3}(```|~~~)")


def block_above(lines, at):
    """The indices of the non-blank lines of the code block that ends above line at, or
    None when no code block is there."""
    i = at - 1
    while i >= 0 and not lines[i].strip():
        i -= 1
    if i < 0:
        return None
    if FENCE.match(lines[i]):
        end, i = i, i - 1
        while i >= 0 and not FENCE.match(lines[i]):
            i -= 1
        return [j for j in range(i + 1, end) if lines[j].strip()] if i >= 0 else None
    found = []
    while i >= 0 and (lines[i].startswith("    ") or not lines[i].strip()):
        if lines[i].strip():
            found.append(i)
        i -= 1
    return found[::-1] or None


def marked(lines):
    """(line index, value, name, start, end) of every marked figure of a page's lines,
    and the faults of its block markers."""
    found, faults = [], []
    for at, line in enumerate(lines):
        for match in MARKED.finditer(line):
            found.append((at, match.group(1), match.group(2), match.start(1), match.end(1)))
        block = BLOCK_MARK.match(line.strip())
        if not block:
            continue
        names = block.group(1).split()
        rows = block_above(lines, at)
        if rows is None or len(rows) != len(names):
            faults.append((at, f"{len(names)} figures named for a code block of "
                               f"{len(rows) if rows else 0} lines above"))
            continue
        for row, name in zip(rows, names):
            number = LAST_NUMBER.search(lines[row])
            if not number:
                faults.append((row, f"figure {name}: no number on this line"))
            else:
                found.append((row, number.group(1), name, number.start(1), number.end(1)))
    return sorted(found, key=lambda f: (f[0], f[3])), faults


def check(figures_path, pages, rewrite=False):
    """The faults, one line each; with rewrite, the pages' known figures are set first."""
    values = figures.read(figures_path)
    faults = []
    for page in pages:
        with open(page) as f:
            text = f.read()
        lines = text.split("\n")
        found, block_faults = marked(lines)
        if rewrite:
            # From the end of each line, so that a new value's length moves nothing still to set.
            for at, value, name, start, end in sorted(found, key=lambda f: (f[0], -f[3])):
                if values.get(name, value) != value:
                    lines[at] = lines[at][:start] + values[name] + lines[at][end:]
            if "\n".join(lines) != text:
                with open(page, "w") as f:
                    f.write("\n".join(lines))
                print(f"doc-figures: rewrote {page}")
            found, block_faults = marked(lines)
        said = list(block_faults)
        for at, value, name, _, _ in found:
            if name not in values:
                said.append((at, f"figure {name} ({value}) is not in {figures_path}"))
            elif values[name] != value:
                said.append((at, f"figure {name} is {value} here, {values[name]} in {figures_path}"))
        faults += [f"{page}:{at + 1}: {why}" for at, why in sorted(said, key=lambda s: s[0])]
    return faults


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "figures.txt")
        with open(path, "w") as f:
            f.write("# test\nidle_s_per_hour = 2.00\nsize_kib = 245\n")
        page = os.path.join(tmp, "page.md")
        good = "idle: 2.00<!--figure idle_s_per_hour--> s per hour, | 245<!--figure size_kib--> KiB |\n"
        with open(page, "w") as f:
            f.write(good + "text\nidle 3.48<!--figure idle_s_per_hour--> and 9<!--figure gone-->\n")
        faults = check(path, [page])
        want = [f"{page}:3: figure idle_s_per_hour is 3.48 here, 2.00 in {path}",
                f"{page}:3: figure gone (9) is not in {path}"]
        if faults != want:
            print("doc-figures-checker: found\n" + "\n".join(faults) + "\nwanted\n" + "\n".join(want), file=sys.stderr)
            return 1
        # --update mends the differing one and leaves the unknown one to be named.
        if check(path, [page], rewrite=True) != want[1:] or "3.48" in open(page).read():
            print("doc-figures-checker: --update did not set the figures from the file", file=sys.stderr)
            return 1
        # A measurement that rewrites a figure: the file changes in place, a new one goes at the end.
        figures.update({"size_mib": "1.2", "new_ms": "30"}, "a test", path)
        if figures.read(path) != {"idle_s_per_hour": "2.00", "size_mib": "1.2", "new_ms": "30"}:
            print(f"doc-figures-checker: update gave {figures.read(path)}", file=sys.stderr)
            return 1
        # A number written "16 000", and a code block's figures named by the line after it.
        path = os.path.join(tmp, "block-figures.txt")
        with open(path, "w") as f:
            f.write("pulses = 16 000\nrate = 119.88\ntotal = 0.4\n")
        page = os.path.join(tmp, "block.md")
        with open(page, "w") as f:
            f.write("lost 16 000<!--figure pulses--> pulses\n\n    flowRate_0.txt: 119.88\n"
                    "    totalFlow_0.txt: 0.5\n\n<!--figures rate total-->\n\n```\none: 1\n```\n"
                    "<!--figures rate total-->\n")
        want = [f"{page}:4: figure total is 0.5 here, 0.4 in {path}",
                f"{page}:11: 2 figures named for a code block of 1 lines above"]
        faults = check(path, [page])
        if faults != want:
            print("doc-figures-checker: on a code block found\n" + "\n".join(faults) + "\nwanted\n" + "\n".join(want),
                  file=sys.stderr)
            return 1
        if check(path, [page], rewrite=True) != want[1:] or "totalFlow_0.txt: 0.4\n" not in open(page).read():
            print("doc-figures-checker: --update did not set the code block's figure", file=sys.stderr)
            return 1
    print("doc-figures-checker: ok")
    return 0


def main(argv):
    if argv[:1] == ["--self-test"]:
        return self_test()
    rewrite = argv[:1] == ["--update"]
    if rewrite:
        argv = argv[1:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(argv[0], argv[1:], rewrite)
    for fault in faults:
        print("doc-figures: " + fault, file=sys.stderr)
    if faults:
        print("doc-figures: measure again with the script bench/figures.txt names, then "
              "python3 tests/doc_figures.py --update, or mend the page", file=sys.stderr)
        return 1
    count = sum(len(marked(open(p).read().split("\n"))[0]) for p in argv[1:])
    print(f"doc-figures: {count} marked figures agree with {argv[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
