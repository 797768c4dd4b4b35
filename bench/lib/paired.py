#!/usr/bin/env python3
"""Times commands in paired rounds: every round runs each command once, in turn, so that
the machine's load falls on all of them alike. Prints each command's median wall time,
its ratio to the first command's median and its peak resident memory, measured on one
more run under GNU time (/usr/bin/time -f %M): a child of this Python process would start
its count from the interpreter's own size.
   paired.py ROUNDS TITLE LABEL CMD... [:: LABEL CMD...]...
A warm-up run of each command comes first; a command that fails there is reported and
left out."""
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd):
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    return wall, proc.returncode, proc.stderr.decode(errors="replace")


def peak_mib(cmd):
    with tempfile.NamedTemporaryFile(mode="r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1]) / 1024.0


def main():
    rounds, title = int(sys.argv[1]), sys.argv[2]
    commands, current = [], []
    for arg in sys.argv[3:] + ["::"]:
        if arg == "::":
            if current:
                commands.append((current[0], current[1:]))
            current = []
        else:
            current.append(arg)

    print(f"{title} ({rounds} paired rounds)")
    kept = []
    for label, cmd in commands:
        _, code, err = run(cmd)
        if code != 0:
            print(f"  {label}: exit status {code} on the warm-up run, left out\n    {err.strip()[:400]}")
        else:
            kept.append((label, cmd))
    walls = {label: [] for label, _ in kept}
    for _ in range(rounds):
        for label, cmd in kept:
            wall, code, err = run(cmd)
            if code != 0:
                sys.exit(f"{label}: exit status {code}: {err.strip()[:400]}")
            walls[label].append(wall)
    peaks = {label: peak_mib(cmd) for label, cmd in kept}
    if not kept:
        return
    width = max(len(label) for label, _ in kept)
    reference = statistics.median(walls[kept[0][0]])
    print(f"  {'command':<{width}}  median s   ratio  peak MiB")
    for label, _ in kept:
        median = statistics.median(walls[label])
        print(f"  {label:<{width}}  {median:8.4f}  {median / reference:6.2f}  {peaks[label]:8.1f}")


if __name__ == "__main__":
    main()
