#!/usr/bin/env python3
"""Latency against rate, hub and floor, from kotu-bench's CSV.

usage: plot-bench.py RESULTS.csv OUT.png

One panel per receiver count (relay path). Each point is one scenario: its
x is the rate the slowest receiver was delivered (the paced rates, and
what the flood achieved), its y the p50 and p99 latency. The hub is drawn
for each commentary mode, the floor once.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(src, dst):
    rows = [r for r in csv.DictReader(open(src)) if r["path"] == "relay"]
    if not rows:
        print("no relay rows in", src)
        return
    ks = sorted({int(r["receivers"]) for r in rows})
    consoles = sorted({r["console"] for r in rows})
    fig, axes = plt.subplots(1, len(ks), figsize=(5 * len(ks), 4.2), squeeze=False)
    styles = {"file": "tab:red", "file-buf": "tab:orange", "quiet": "tab:blue"}
    for ax, k in zip(axes[0], ks):
        def series(side, console=None):
            pts = [r for r in rows if int(r["receivers"]) == k and r["side"] == side
                   and (console is None or r["console"] == console)]
            pts.sort(key=lambda r: float(r["rate"]) if float(r["rate"]) > 0 else 1e12)
            return pts

        floor = series("floor", consoles[0])
        for q, dash in (("p50_us", "-"), ("p99_us", ":")):
            ax.plot([float(r["delivered_per_s"]) for r in floor], [float(r[q]) for r in floor],
                    dash, marker="s", color="black", label=f"floor {q[:3]}")
            for c in consoles:
                hub = series("hub", c)
                ax.plot([float(r["delivered_per_s"]) for r in hub], [float(r[q]) for r in hub],
                        dash, marker="o", color=styles.get(c, None), label=f"hub ({c}) {q[:3]}")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(f"{k} receiver{'s' if k > 1 else ''}")
        ax.set_xlabel("delivered messages per second (slowest receiver)")
        ax.set_ylabel("latency, us")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend(fontsize=7)
    fig.suptitle("KoTU relay: latency against rate (1,000/s, 10,000/s, flood), hub and floor")
    fig.tight_layout()
    fig.savefig(dst, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
