#!/usr/bin/env python3
"""Renders W2 x K and W3 x K on our engine (VEK_DSP_THREADS), supernova (-T, one synth per
voice in a parallel group) and Csound (-j) with each thread count, pinned with taskset to the
cores in CORES, REPS times interleaved, and prints a markdown table: wall time of the whole
process (min and median), the speed-up of the medians over the same engine on one thread, and
for ours whether every thread count wrote the same bytes.

Knobs (environment): ENGINE (vek-engine binary), WORK (default /tmp/threadbench), SECONDS_AUDIO
(10), COPIES (16), REPS (3), THREADS ("1,2,4,8"), CORES (taskset list, default "0-7"), ENGINES
("ours,supernova,csound"), BLOCK (64), RT (a SCHED_FIFO priority for every render, through
chrt, so that a shared machine's other work does not preempt the threads; empty: none).
"""
import hashlib
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
engine = os.environ.get("ENGINE", os.path.join(root, "build", "vek-engine"))
work = os.environ.get("WORK", "/tmp/threadbench")
seconds = float(os.environ.get("SECONDS_AUDIO", "10"))
copies = int(os.environ.get("COPIES", "16"))
reps = int(os.environ.get("REPS", "3"))
threads = [int(t) for t in os.environ.get("THREADS", "1,2,4,8").split(",")]
cores = os.environ.get("CORES", "0-7")
engines = os.environ.get("ENGINES", "ours,supernova,csound").split(",")
block = os.environ.get("BLOCK", "64")
rt = os.environ.get("RT", "")
workloads = ["W2x%d" % copies, "W3x%d" % copies]
patches = {"W2x%d" % copies: "w2x%d_oscillator_bank.patch" % copies,
           "W3x%d" % copies: "w3x%d_lopass_bank.patch" % copies}

os.makedirs(work, exist_ok=True)
subprocess.run([sys.executable, os.path.join(root, "tools", "make_workloads.py"), "--copies",
                str(copies), os.path.join(work, "patches")], check=True)
subprocess.run([sys.executable, os.path.join(here, "gen_peers.py"), work, str(seconds),
                str(copies)], check=True)


def command(name, w, n, out):
    if name == "ours":
        return ({"VEK_DSP_THREADS": str(n)},
                [engine, "--render", out, "--seconds", str(seconds), "--block", block,
                 os.path.join(work, "patches", patches[w])])
    if name == "supernova":
        return ({}, ["supernova", "-N", os.path.join(work, "sc", w + ".osc"), "_", out, "44100",
                     "WAV", "float", "-o", "1", "-i", "0", "-z", block, "-T", str(n), "-n",
                     "16384", "-m", "262144", "-w", "64", "-D", "0", "-R", "0", "-V", "-1"])
    return ({}, ["csound", "-j", str(n), "-W", "-f", "-o", out,
                 os.path.join(work, "csd", w + ".csd")])


times = {}
digests = {}
for rep in range(reps):
    for w in workloads:
        for n in threads:
            for name in engines:
                out = os.path.join(work, "%s-%s-%d.wav" % (name, w, n))
                env, argv = command(name, w, n, out)
                t0 = time.monotonic()
                prefix = ["chrt", "-f", rt] if rt else []
                r = subprocess.run(prefix + ["taskset", "-c", cores] + argv, env={**os.environ, **env},
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                wall = time.monotonic() - t0
                # supernova 3.13 may crash on its way out of a large score, after the file is
                # written: the render counts when it says so.
                finished = name == "supernova" and b"Non-rt synthesis finished" in r.stdout
                if r.returncode != 0 and not finished:
                    print("%s %s %d threads failed (%d)" % (name, w, n, r.returncode),
                          file=sys.stderr)
                    continue
                times.setdefault((w, name, n), []).append(wall)
                if name == "ours":
                    with open(out, "rb") as f:
                        digests.setdefault(w, set()).add(hashlib.md5(f.read()).hexdigest())

print("| W | engine | threads | wall min | wall med | speed-up | same bytes |")
print("|---|---|---:|---:|---:|---:|---|")
for w in workloads:
    for name in engines:
        one = times.get((w, name, 1))
        for n in threads:
            t = times.get((w, name, n))
            if not t:
                continue
            speed = statistics.median(one) / statistics.median(t) if one else float("nan")
            same = ("yes" if len(digests.get(w, ())) == 1 else "NO") if name == "ours" else "-"
            print("| %s | %s | %d | %.3f | %.3f | %.2f | %s |" % (w, name, n, min(t),
                                                             statistics.median(t), speed, same))
