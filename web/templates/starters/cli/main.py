"""A small command-line tool: counts the lines, words and characters of files.

    python main.py                 counts its own source (a demonstration)
    python main.py a.txt b.txt     counts each file and the total
    python main.py --top 5 a.txt   also lists the five most frequent words
"""
import argparse
import collections
import os
import re
import sys


def resource_path(relative):
    """A file beside this script, also inside a PyInstaller one-file build."""
    base = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(base, relative)


def count(text):
    return len(text.splitlines()), len(text.split()), len(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Count lines, words and characters of text files.")
    parser.add_argument("files", nargs="*", help="files to count (default: this script itself)")
    parser.add_argument("--top", type=int, default=0, metavar="N", help="also list the N most frequent words")
    args = parser.parse_args(argv)

    files = args.files or [resource_path("main.py") if not getattr(sys, "frozen", False) else sys.executable]
    totals = [0, 0, 0]
    words = collections.Counter()
    status = 0
    print(f"{'lines':>8} {'words':>8} {'chars':>8}  file")
    for name in files:
        try:
            with open(name, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            print(f"cannot read {name}: {e.strerror}", file=sys.stderr)
            status = 1
            continue
        lines, word_count, chars = count(text)
        totals = [totals[0] + lines, totals[1] + word_count, totals[2] + chars]
        words.update(w.lower() for w in re.findall(r"[A-Za-z']+", text))
        print(f"{lines:>8} {word_count:>8} {chars:>8}  {os.path.basename(name)}")
    if len(files) > 1:
        print(f"{totals[0]:>8} {totals[1]:>8} {totals[2]:>8}  total")
    for word, n in words.most_common(args.top):
        print(f"{n:>8}  {word}")
    return status


if __name__ == "__main__":
    sys.exit(main())
