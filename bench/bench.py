#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Times romlist as a whole process against the leanest program for the same
job (bench/reference.cpp) and a shell pipeline, on folders of 10,000, 100,000
and 1,000,000 entries: median wall times of alternated runs, peak resident
memory, callgrind instruction counts, the time romlist's fsync calls and
rename take (strace -T), and a table of romlist's targets against the
reference, each met or not. Two kinds of run are timed: one that changes
nothing (Roms.lst already holds the list, which romlist then leaves alone
while the reference writes it again), at every size; and one whose list
changes (Roms.lst replaced by another list before each run, untimed), which
romlist writes, syncs and moves into place, at 10,000 entries. Empty C and
C++ programs and romlist --version are timed in the same rounds, for the C++
run-time's load cost and each program's idle peak. Then, at every size, a
first run that shortens a tenth of the names, against the renaming floor
(bench/rename_floor.cpp).

The folders are made once in --folders and kept (a marker beside each says
what it holds), since a million files take a while to create; runs change
nothing in them but Roms.lst, and in the shortening folders the names,
which are renamed back before each run.

Usage: bench.py --romlist PATH --reference PATH --measure PATH --folders DIR
                --rename-floor PATH --empty-c PATH --empty-cxx PATH
                [--runs N] [--large-runs N] [--sizes N,N,...] [--no-callgrind]
"""
import argparse
import atexit
import os
import random
import re
import shutil
import statistics
import subprocess
import tempfile

MEASURE = None
# Without a graphical session, so that romlist's boxes stay text (and cost
# nothing to dismiss) even when the benchmark runs on a desktop; the first
# run's journal of its renames goes to a folder of its own, not the user's.
ENVIRONMENT = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
ENVIRONMENT["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="romlist-bench-state-")
atexit.register(shutil.rmtree, ENVIRONMENT["XDG_STATE_HOME"], True)
PIPELINE = "ls -f | grep -iE '(smc|fig|sfc)$' | LC_ALL=C sort -f > Roms.lst"
WORDS = ["Quest", "Star", "Knight", "Racer", "Moon", "Harbor", "Pixel", "Cloud", "Ninja",
         "Garden", "Rocket", "Dragon", "Puzzle", "Tennis", "Castle", "Saga", "Legend"]
ROM_SUFFIXES = ["smc", "SMC", "Smc", "fig", "FIG", "Fig", "sfc", "SFC", "sFc"]
OTHER_SUFFIXES = ["txt", "srm", "zip", "png", "ips", "nfo"]
LABELS = {"a": "romlist", "b": "reference", "c": "pipeline", "d": "renaming", "e": "empty C", "f": "empty C++",
          "g": "idle"}
MiB = 1024

# romlist against the reference: (entries, time ratio at most, memory test)
# for a run that changes nothing; and (entries, time ratio at most) for one
# whose list changes, its fsync calls and rename included. At 10,000
# entries the reference's time has the C++ run-time's load cost added (an
# empty C++ program's time less an empty C program's, in the same rounds),
# and memory is compared above each program's own idle peak (romlist's
# --version, the empty C program): "plus" within that many KiB, "above"
# within that factor of the reference's; "times" compares whole peaks.
TARGETS = [
    (10_000, 1.0, ("plus", 0.5 * MiB)),
    (100_000, 1.0, ("above", 1.0)),
    (1_000_000, 1.0, ("times", 1.0)),
]
# romlist's first run, which shortens a tenth of the names, against the
# renaming floor (bench/rename_floor.cpp): time ratio at most, at each size;
# its growth from 100,000 to 1,000,000 entries at most this factor of the
# floor's; its peak memory at most this factor of the floor's.
SHORTEN_TARGET, SHORTEN_GROWTH, SHORTEN_MEMORY = 1.5, 1.15, 2.0
CHANGED_TARGETS = [(10_000, 1.3)]
# What Roms.lst holds before each run whose list changes: no list romlist
# would write, so it writes its list whole.
CHANGED_LIST = b"CHANGED.SMC:Changed\n"


def putting(contents):
    """A step before each run (untimed) that puts contents in Roms.lst: the
    list itself for runs that change nothing (the pipeline's own output is
    no such list), another for runs whose list changes."""
    def put(folder):
        with open(os.path.join(folder, "Roms.lst"), "wb") as f:
            f.write(contents)
    return put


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
        os.close(os.open(os.path.join(path, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def kept_folder(root, entries):
    """The folder of entries names under root, made now unless a complete one
    was made before (its marker is written only once the last file is)."""
    path = os.path.join(root, f"f{entries}")
    marker = path + ".made"
    stamp = f"{entries} entries, seed 1\n"
    if os.path.exists(marker) and open(marker).read() == stamp and os.path.isdir(path):
        return path
    shutil.rmtree(path, ignore_errors=True)
    print(f"making {path} ({entries:,} entries, kept for later runs)", flush=True)
    make_folder(path, entries)
    with open(marker, "w") as f:
        f.write(stamp)
    return path


def timed(command, folder):
    """Wall seconds, peak resident KiB, user and system seconds of one run,
    as bench/measure reads them from wait4 (which covers the descendants a
    pipeline's shell waits for)."""
    result = subprocess.run([MEASURE] + command, cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENVIRONMENT)
    if result.returncode != 0:
        raise SystemExit(f"{command} failed in {folder}")
    wall, rss, user, system = result.stdout.split()[-4:]
    return float(wall), int(rss), float(user), float(system)


def instructions(command, folder):
    """The instructions one run executes in user space, as callgrind counts
    them; steady where wall times move with the machine's load."""
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                            cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=ENVIRONMENT, text=True)
    found = re.search(r"Collected : (\d+)", result.stderr)
    if result.returncode != 0 or not found:
        raise SystemExit(f"callgrind of {command} failed in {folder}:\n{result.stderr}")
    return int(found.group(1))


def sync_time(command, folder, prepare=None):
    """The seconds one run spends in fsync and rename, from strace -T: what
    keeping the list whole through a crash costs, which the reference does
    not pay. It varies with what else the file system's journal carries."""
    if prepare:
        prepare(folder)
    with tempfile.NamedTemporaryFile("r", prefix="romlist-strace-") as log:
        subprocess.run(["strace", "-T", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", log.name]
                       + command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=ENVIRONMENT, check=True)
        return sum(float(t) for t in re.findall(r"<([0-9.]+)>\s*$", log.read(), re.MULTILINE))


def same_list(commands, folder):
    """Whether romlist and the reference write the same bytes: they must be
    doing the same job for the times to compare; and the reference's list."""
    lists = []
    path = os.path.join(folder, "Roms.lst")
    for name in ("a", "b"):
        if os.path.exists(path):
            os.remove(path)  # so that each writes the list itself
        timed(commands[name], folder)
        with open(path, "rb") as f:
            lists.append(f.read())
    return lists[0] == lists[1], lists[1]


def compare(commands, folder, runs, strace, prepare=None):
    """Alternated runs of each command, each after prepare (untimed) when
    given, and after each round one run of romlist under strace for the time
    of its syncs, so that both are taken under the same load."""
    for command in commands.values():  # warm the caches once
        if prepare:
            prepare(folder)
        timed(command, folder)
    samples = {name: [] for name in commands}
    synced = []
    for _ in range(runs):
        for name, command in commands.items():
            if prepare:
                prepare(folder)
            samples[name].append(timed(command, folder))
        if strace:
            synced.append(sync_time(commands["a"], folder, prepare))
    return samples, statistics.median(synced) if synced else None


def report(size, kind, samples, counts, same, synced):
    print(f"\n{size:,} entries, {kind} ({len(samples['a'])} runs each, alternating; "
          f"romlist's list {'is' if same else 'IS NOT'} the reference's, byte for byte)")
    result = {"wall": {}, "rss": {}, "ratio": {}, "instructions": counts}
    for name, runs in samples.items():
        wall = statistics.median(r[0] for r in runs)
        rss = statistics.median(r[1] for r in runs)
        user = statistics.median(r[2] for r in runs)
        system = statistics.median(r[3] for r in runs)
        waited = statistics.median(max(0.0, r[0] - r[2] - r[3]) for r in runs)
        result["wall"][name], result["rss"][name] = wall, rss
        line = (f"  {name}. {LABELS[name]:<10} median {wall * 1000:8.2f} ms (user {user * 1000:6.1f}, "
                f"system {system * 1000:6.1f}, waiting {waited * 1000:5.1f})   peak RSS {rss:7.0f} KiB")
        if name in counts:
            line += f"   {counts[name] / 1e6:8.1f} M instructions"
        print(line)
    if "e" in samples:  # the reference with the C++ run-time's load cost added
        ratios = [a[0] / (b[0] + f[0] - e[0]) for a, b, e, f in zip(samples["a"], samples["b"], samples["e"],
                                                                      samples["f"])]
        result["ratio"]["b+"] = statistics.median(ratios)
        print(f"  a/(b+f-e) wall: median of pairwise ratios {result['ratio']['b+']:.2f}")
    for other in ("b", "c"):
        ratios = [a[0] / o[0] for a, o in zip(samples["a"], samples[other])]
        result["ratio"][other] = statistics.median(ratios)
        print(f"  a/{other} wall: median of pairwise ratios {result['ratio'][other]:.2f}")
    rss = result["rss"]
    print(f"  a/b peak RSS: {rss['a'] / rss['b']:.2f} ({rss['a'] - rss['b']:+.0f} KiB)")
    if counts:
        print(f"  a/b instructions: {counts['a'] / counts['b']:.2f}")
    if synced is not None:
        print(f"  of romlist's time, its fsync calls and rename: median {synced * 1000:.2f} ms "
              f"(strace -T, once a round), {synced / result['wall']['a'] * 100:.0f}% of its median")
    return result


def verdict(met):
    return "met" if met else "NOT MET"


def targets_table(results, changed):
    print("\nTargets: romlist against the reference (medians of alternated runs)")
    print(f"  {'entries':>9}  {'run':<9}  {'time a/b':>8}  {'target':>7}  {'':7}  {'peak a':>9}  {'peak b':>9}  "
          f"{'target':>12}  {'':7}  {'instr. a/b':>10}")
    missed = 0
    for size, time_target, (kind, bound) in TARGETS:
        if size not in results:
            continue
        r = results[size]
        ratio = r["ratio"]["b+" if size <= 10_000 else "b"]
        a, b = r["rss"]["a"], r["rss"]["b"]
        time_met = ratio <= time_target
        # Above each program's own idle peak: romlist's --version, the empty
        # C program's.
        above_a, above_b = a - r["rss"]["g"], b - r["rss"]["e"]
        if kind == "plus":
            memory_met, memory_text = above_a <= above_b + bound, f"idle+b+{bound / MiB:.1f}MiB"
        elif kind == "above":
            memory_met, memory_text = above_a <= above_b * bound, f"idle+{bound:.1f}x b"
        else:
            memory_met, memory_text = a <= b * bound, f"<= {bound:.1f}x b"
        counts = r["instructions"]
        instr = f"{counts['a'] / counts['b']:.2f}" if counts else "-"
        missed += (not time_met) + (not memory_met)
        print(f"  {size:>9,}  {'unchanged':<9}  {ratio:>7.2f}x  {'<= ' + format(time_target, '.2f'):>7}  "
              f"{verdict(time_met):7}  {a / MiB:>5.2f} MiB  {b / MiB:>5.2f} MiB  {memory_text:>12}  "
              f"{verdict(memory_met):7}  {instr:>10}")
    for size, time_target in CHANGED_TARGETS:
        if size not in changed:
            continue
        ratio = changed[size]["ratio"]["b"]
        time_met = ratio <= time_target
        missed += not time_met
        a, b = changed[size]["rss"]["a"], changed[size]["rss"]["b"]
        print(f"  {size:>9,}  {'changed':<9}  {ratio:>7.2f}x  {'<= ' + format(time_target, '.2f'):>7}  "
              f"{verdict(time_met):7}  {a / MiB:>5.2f} MiB  {b / MiB:>5.2f} MiB")
    if 10_000 in results and 1_000_000 in results:
        growth = {name: results[1_000_000]["wall"][name] / results[10_000]["wall"][name] for name in ("a", "b")}
        met = growth["a"] <= growth["b"]
        missed += not met
        print(f"  growth 10,000 -> 1,000,000 entries: romlist {growth['a']:.1f}x, reference {growth['b']:.1f}x "
              f"(no steeper)  {verdict(met)}")
    print("  all targets met" if not missed else f"  {missed} target(s) not met")


def long_name_pairs(folder):
    """Each long ROM name of the shortening folder with its short name: the
    first 27 and last 4 bytes (the names are ASCII)."""
    return [(n, n[:27] + n[-4:]) for n in os.listdir(folder) if len(n) > 31 and is_rom_name(n)]


def is_rom_name(name):
    return name[-3:].lower() in ("smc", "fig", "sfc")


def shorten_compare(root, entries, romlist, floor, runs):
    """Alternated first runs of romlist and of the renaming floor in a folder
    of entries names, a tenth of them ROM names over 31 bytes, each run on
    the folder as it was made: before each (untimed) the short names are
    renamed back and Roms.lst removed."""
    path = os.path.join(root, f"s{entries}")
    marker = path + ".made"
    stamp = f"{entries} entries, {entries // 10} long, seed 1\n"
    if not (os.path.exists(marker) and open(marker).read() == stamp and os.path.isdir(path)):
        shutil.rmtree(path, ignore_errors=True)
        print(f"making {path} ({entries:,} entries, a tenth of them long, kept for later runs)", flush=True)
        make_folder(path, entries, long_names=entries // 10)
        with open(marker, "w") as f:
            f.write(stamp)
    pairs = long_name_pairs(path)
    def restore(folder):
        for long, short in pairs:
            try:
                os.rename(os.path.join(folder, short), os.path.join(folder, long))
            except FileNotFoundError:
                pass
        if os.path.exists(os.path.join(folder, "Roms.lst")):
            os.remove(os.path.join(folder, "Roms.lst"))
    lists = []
    for command in (romlist, floor):
        restore(path)
        timed(command, path)
        with open(os.path.join(path, "Roms.lst"), "rb") as f:
            lists.append(f.read())
    samples, _ = compare({"a": romlist, "d": floor}, path, runs, False, prepare=restore)
    restore(path)
    wall = {name: statistics.median(r[0] for r in samples[name]) for name in samples}
    rss = {name: statistics.median(r[1] for r in samples[name]) for name in samples}
    ratio = statistics.median(a[0] / d[0] for a, d in zip(samples["a"], samples["d"]))
    print(f"\n{entries:,} entries, {len(pairs):,} shortened, a first run ({runs} runs each, alternating; "
          f"romlist's list {'is' if lists[0] == lists[1] else 'IS NOT'} the renaming floor's, byte for byte)")
    for name in ("a", "d"):
        print(f"  {name}. {LABELS[name]:<10} median {wall[name] * 1000:8.2f} ms   peak RSS {rss[name]:7.0f} KiB")
    print(f"  a/d wall: median of pairwise ratios {ratio:.2f};  a/d peak RSS: {rss['a'] / rss['d']:.2f}")
    return {"wall": wall, "rss": rss, "ratio": ratio}


def shorten_table(results):
    print("\nTargets: romlist's first run, shortening a tenth of the names, against the renaming floor")
    missed = 0
    for size, r in sorted(results.items()):
        time_met = r["ratio"] <= SHORTEN_TARGET
        memory = r["rss"]["a"] / r["rss"]["d"]
        memory_met = memory <= SHORTEN_MEMORY
        missed += (not time_met) + (not memory_met)
        print(f"  {size:>9,}  time a/d {r['ratio']:5.2f}x (<= {SHORTEN_TARGET:.2f}) {verdict(time_met):7}  "
              f"peak a/d {memory:5.2f}x (<= {SHORTEN_MEMORY:.1f}) {verdict(memory_met)}")
    if 100_000 in results and 1_000_000 in results:
        growth = {n: results[1_000_000]["wall"][n] / results[100_000]["wall"][n] for n in ("a", "d")}
        met = growth["a"] <= SHORTEN_GROWTH * growth["d"]
        missed += not met
        print(f"  growth 100,000 -> 1,000,000 entries: romlist {growth['a']:.2f}x, floor {growth['d']:.2f}x, "
              f"ratio {growth['a'] / growth['d']:.2f} (<= {SHORTEN_GROWTH:.2f})  {verdict(met)}")
    print("  all targets met" if not missed else f"  {missed} target(s) not met")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--romlist", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--folders", required=True, help="where the benchmark folders are made and kept")
    parser.add_argument("--rename-floor", required=True)
    parser.add_argument("--empty-c", required=True)
    parser.add_argument("--empty-cxx", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--large-runs", type=int, default=7, help="runs at 1,000,000 entries")
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    global MEASURE
    MEASURE = os.path.abspath(args.measure)
    commands = {"a": [os.path.abspath(args.romlist)], "b": [os.path.abspath(args.reference)],
                "c": ["sh", "-c", PIPELINE]}
    callgrind = not args.no_callgrind and shutil.which("valgrind")
    if not callgrind:
        print("no instruction counts: " + ("--no-callgrind" if args.no_callgrind else "valgrind is not installed"))
    os.makedirs(args.folders, exist_ok=True)
    print("load average at the start: %.2f %.2f %.2f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    results, changed = {}, {}
    changed_sizes = {size for size, _ in CHANGED_TARGETS}
    idle = {"e": [os.path.abspath(args.empty_c)], "f": [os.path.abspath(args.empty_cxx)],
            "g": [os.path.abspath(args.romlist), "--version"]}
    for size in (int(s) for s in args.sizes.split(",")):
        folder = kept_folder(args.folders, size)
        same, listed = same_list(commands, folder)
        unchanged = putting(listed)
        unchanged(folder)
        counts = {name: instructions(commands[name], folder) for name in ("a", "b")} if callgrind else {}
        runs = args.large_runs if size >= 1_000_000 else args.runs
        samples, synced = compare({**commands, **idle}, folder, runs, shutil.which("strace"), prepare=unchanged)
        results[size] = report(size, "a run that changes nothing", samples, counts, same, synced)
        if size in changed_sizes:
            samples, synced = compare(commands, folder, runs, shutil.which("strace"), prepare=putting(CHANGED_LIST))
            changed[size] = report(size, "a run whose list changes", samples, {}, same, synced)
        unchanged(folder)
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    targets_table(results, changed)

    shortened = {}
    for size in (int(s) for s in args.sizes.split(",")):
        runs = args.large_runs if size >= 1_000_000 else args.runs
        shortened[size] = shorten_compare(args.folders, size, commands["a"], [os.path.abspath(args.rename_floor)],
                                          max(3, runs // 2))
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    shorten_table(shortened)



if __name__ == "__main__":
    main()
