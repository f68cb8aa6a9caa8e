"""A data script: reads a CSV file, prints a summary and a text bar chart, and
writes the same report to summary.txt.

    python main.py                       uses data/sales.csv
    python main.py other.csv amount      sums the column "amount" instead
"""
import csv
import os
import statistics
import sys

DEFAULT_CSV = os.path.join("data", "sales.csv")


def resource_path(relative):
    """A file beside this script, also inside a PyInstaller one-file build."""
    base = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(base, relative)


def app_folder():
    """Where the report goes: beside the executable when built, else beside this script."""
    if getattr(sys, "frozen", False):
        return os.path.dirname(sys.executable)
    return os.path.dirname(os.path.abspath(__file__))


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def bar_chart(totals, width=40):
    """One line per group, the bar's length in proportion to its total."""
    if not totals:
        return []
    largest = max(totals.values()) or 1
    label_width = max(len(k) for k in totals)
    return [f"{k:<{label_width}} {'#' * max(1, round(v / largest * width))} {v:g}"
            for k, v in sorted(totals.items(), key=lambda kv: -kv[1])]


def summarise(rows, value_column, group_column):
    lines = [f"Rows: {len(rows)}"]
    values = [v for v in (number(r.get(value_column)) for r in rows) if v is not None]
    if values:
        lines.append(f"{value_column}: total {sum(values):g}, mean {statistics.mean(values):.2f}, "
                     f"min {min(values):g}, max {max(values):g}")
    totals = {}
    for r in rows:
        v = number(r.get(value_column))
        if v is not None:
            key = r.get(group_column) or "(none)"
            totals[key] = totals.get(key, 0) + v
    if totals:
        lines.append("")
        lines.append(f"{value_column} by {group_column}:")
        lines.extend(bar_chart(totals))
    return lines


def main(argv):
    path = argv[1] if len(argv) > 1 else resource_path(DEFAULT_CSV)
    value_column = argv[2] if len(argv) > 2 else "units"
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.DictReader(f)
        rows = list(reader)
        columns = reader.fieldnames or []
    if value_column not in columns:
        print(f"No column '{value_column}' in {path}; columns: {', '.join(columns)}", file=sys.stderr)
        return 1
    # Group by the first column that holds text (not numbers, not the first one if it is a date).
    text_columns = [c for c in columns[1:] if c != value_column and number(rows[0].get(c)) is None] if rows else []
    group_column = text_columns[0] if text_columns else columns[0]
    report = summarise(rows, value_column, group_column)
    print("\n".join(report))
    out = os.path.join(app_folder(), "summary.txt")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(report) + "\n")
    print(f"\nWritten to {os.path.normpath(out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
