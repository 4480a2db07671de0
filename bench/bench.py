#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Times romlist as a whole process against the most direct program for the
same job (bench/reference.cpp) and against a shell pipeline, on folders of
10,000 and 100,000 entries, and reports median wall time, peak resident
memory and pairwise ratios. Then times a first run that shortens names.

Usage: bench.py --romlist PATH --reference PATH --measure PATH [--runs N]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile

MEASURE = None
# Without a graphical session, so that romlist's boxes stay text (and cost
# nothing to dismiss) even when the benchmark runs on a desktop.
ENVIRONMENT = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
PIPELINE = "ls -f | grep -iE '(smc|fig|sfc)$' | LC_ALL=C sort -f > Roms.lst"
WORDS = ["Quest", "Star", "Knight", "Racer", "Moon", "Harbor", "Pixel", "Cloud", "Ninja",
         "Garden", "Rocket", "Dragon", "Puzzle", "Tennis", "Castle", "Saga", "Legend"]
ROM_SUFFIXES = ["smc", "SMC", "Smc", "fig", "FIG", "Fig", "sfc", "SFC", "sFc"]
OTHER_SUFFIXES = ["txt", "srm", "zip", "png", "ips", "nfo"]


def make_folder(path, entries, long_names=0, seed=1):
    """entries names, about 60% ROMs; long_names of the ROMs are over 31
    characters (the rest stay at 31 or below, so a run changes nothing)."""
    rng = random.Random(seed)
    os.makedirs(path)
    for i in range(entries):
        stem = f"{rng.choice(WORDS)} {rng.choice(WORDS)} {i:06d}"
        if i < long_names:
            name = f"{stem} - The Long Version Of It.{rng.choice(ROM_SUFFIXES)}"
        elif rng.random() < 0.6:
            name = f"{stem} (U).{rng.choice(ROM_SUFFIXES)}"
        else:
            name = f"{stem}.{rng.choice(OTHER_SUFFIXES)}"
        assert (len(name) > 31) == (i < long_names), name
        open(os.path.join(path, name), "wb").close()


def timed(command, folder):
    """Wall seconds and peak resident KiB of one run, as bench/measure reads
    them from wait4 (which covers the descendants a pipeline's shell waits
    for)."""
    result = subprocess.run([MEASURE] + command, cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENVIRONMENT)
    if result.returncode != 0:
        raise SystemExit(f"{command} failed in {folder}")
    wall, rss = result.stdout.split()[-2:]
    return float(wall), int(rss)


def compare(commands, folder, runs):
    for command in commands.values():  # warm the caches once
        timed(command, folder)
    samples = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            samples[name].append(timed(command, folder))
    return samples


def report(size, samples):
    print(f"\n{size:,} entries ({len(samples['a'])} runs each, alternating)")
    labels = {"a": "romlist", "b": "reference", "c": "pipeline"}
    for name, runs in samples.items():
        wall = statistics.median(w for w, _ in runs)
        rss = max(m for _, m in runs)
        print(f"  {name}. {labels[name]:<10} median {wall * 1000:8.2f} ms   peak RSS {rss:7d} KiB")
    for other in ("b", "c"):
        ratios = [a[0] / o[0] for a, o in zip(samples["a"], samples[other])]
        print(f"  a/{other} wall: median of pairwise ratios {statistics.median(ratios):.2f}")
    rss = {name: max(m for _, m in runs) for name, runs in samples.items()}
    print(f"  a/b peak RSS: {rss['a'] / rss['b']:.2f} ({rss['a'] - rss['b']:+d} KiB)")
    return {name: statistics.median(w for w, _ in runs) for name, runs in samples.items()}, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--romlist", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    global MEASURE
    MEASURE = os.path.abspath(args.measure)
    commands = {"a": [os.path.abspath(args.romlist)], "b": [os.path.abspath(args.reference)],
                "c": ["sh", "-c", PIPELINE]}
    scratch = tempfile.mkdtemp(prefix="romlist-bench-")
    try:
        medians = {}
        for size in (10_000, 100_000):
            folder = os.path.join(scratch, f"f{size}")
            make_folder(folder, size)
            medians[size], _ = report(size, compare(commands, folder, args.runs))
        growth = medians[100_000]["a"] / medians[10_000]["a"]
        print(f"\ngrowth: romlist at 100,000 entries costs {growth:.1f}x what 10,000 do")

        first_runs = []
        for run in range(max(5, args.runs // 3)):
            folder = os.path.join(scratch, f"shorten{run}")
            make_folder(folder, 10_000, long_names=1_000, seed=run)
            first_runs.append(timed(commands["a"], folder)[0])
            shutil.rmtree(folder)
        print(f"first run, 10,000 entries of which 1,000 are shortened: median "
              f"{statistics.median(first_runs) * 1000:.2f} ms over {len(first_runs)} fresh folders")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
