"""The docs' marked figures against the one file of figures, bench/figures.txt (see
bench/figures.py): a figure is marked as VALUE<!--figure name-->, the number right
before the marker. Fails, naming page and line, on a marked figure that differs from the
file or that the file does not hold.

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

MARKED = re.compile(r"([-+]?\d[\d.,]*)<!--figure ([A-Za-z0-9_.-]+)-->")


def check(figures_path, pages, rewrite=False):
    """The faults, one line each; with rewrite, the pages' known figures are set first."""
    values = figures.read(figures_path)
    faults = []
    for page in pages:
        with open(page) as f:
            text = f.read()
        if rewrite:
            new = MARKED.sub(lambda m: (values.get(m.group(2), m.group(1)) + f"<!--figure {m.group(2)}-->"), text)
            if new != text:
                with open(page, "w") as f:
                    f.write(new)
                print(f"doc-figures: rewrote {page}")
                text = new
        for number, line in enumerate(text.splitlines(), 1):
            for match in MARKED.finditer(line):
                value, name = match.groups()
                if name not in values:
                    faults.append(f"{page}:{number}: figure {name} ({value}) is not in {figures_path}")
                elif values[name] != value:
                    faults.append(f"{page}:{number}: figure {name} is {value} here, {values[name]} in {figures_path}")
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
    count = sum(len(MARKED.findall(open(p).read())) for p in argv[1:])
    print(f"doc-figures: {count} marked figures agree with {argv[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
