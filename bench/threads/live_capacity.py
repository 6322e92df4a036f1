#!/usr/bin/env python3
"""The most W2 voices (oscils on one table, summed) that play through a JACK dummy server at
64 frames, 48000 Hz, for TRIAL_SECONDS without an xrun, a dropout or a count of blocks more
than 1 % off the clock's (the dummy driver waits for a late cycle), with THREADS threads
(VEK_DSP_THREADS). Doubles the voices until a trial fails, then halves the gap down to 5 %;
the best count is then played once more for CONFIRM_SECONDS. Each trial starts a fresh server
(its own name) and engine, pinned with taskset to CORES.

Knobs: ENGINE, THREADS (default "1,8"), TRIAL_SECONDS (20), CONFIRM_SECONDS (60), CORES (0-7),
START (512 voices).
"""
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(root, "tools"))
import make_workloads  # noqa: E402

engine = os.environ.get("ENGINE", os.path.join(root, "build", "vek-engine"))
cores = os.environ.get("CORES", "0-7")
trial_seconds = float(os.environ.get("TRIAL_SECONDS", "20"))
confirm_seconds = float(os.environ.get("CONFIRM_SECONDS", "60"))
counts = [int(t) for t in os.environ.get("THREADS", "1,8").split(",")]
start = int(os.environ.get("START", "512"))


def patch_lines(voices):
    text = make_workloads.oscillator_bank(
        "W2 with %d voices" % voices, [100.0 + (10 * i) % 10000 + i // 1000 / 10 for i in range(voices)])
    return [l for l in text.splitlines() if l and not l.startswith("#")]


def trial(voices, threads, seconds):
    name = "vek-capacity-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
    env = {**os.environ, "JACK_DEFAULT_SERVER": name, "JACK_NO_AUDIO_RESERVATION": "1",
           "VEK_DSP_THREADS": str(threads)}
    log = tempfile.TemporaryFile()
    server = subprocess.Popen(["taskset", "-c", cores, "jackd", "-n", name, "-R", "-d", "dummy",
                               "-r", "48000", "-p", "64", "-P", "2", "-C", "2"],
                              env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        time.sleep(1.5)
        eng = subprocess.Popen(["taskset", "-c", cores, engine, "_engine742"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)

        def ask(line):
            eng.stdin.write(line + "\n")
            eng.stdin.flush()
            return eng.stdout.readline().strip()

        ask("_loadon")
        for line in patch_lines(voices):
            ask(line)
        ask("_loadoff")
        ask("_setsamplerate 48000")
        ask("_setbuffersize 64")
        ask("_open")
        time.sleep(2)  # the client's arrival and the first blocks
        before = ask("_xdstats")
        log.seek(0, 2)
        mark = log.tell()
        time.sleep(seconds)
        after = ask("_xdstats")
        ask("_close")
        eng.stdin.close()
        eng.wait(30)
        log.seek(mark)
        server_xruns = sum(1 for l in log.read().decode(errors="replace").splitlines()
                           if "xrun" in l.lower())
    finally:
        server.terminate()
        server.wait(30)

    def field(stats, word):
        parts = stats.split()
        return int(parts[parts.index(word) + 1]) if word in parts else -1

    blocks = field(after, "blocks") - field(before, "blocks")
    dropouts = field(after, "dropouts") - field(before, "dropouts")
    xruns = field(after, "xruns") - field(before, "xruns")
    # The dummy driver waits for a late cycle instead of reporting it, and catches up after:
    # a count of blocks more than 1 % off the clock's is a late cycle too.
    expected = seconds * 48000 / 64
    ok = (abs(blocks - expected) <= expected * 0.01 and dropouts == 0 and xruns <= 0 and
          server_xruns == 0)
    print("  %d voices, %d threads, %.0f s: blocks %d dropouts %d xruns %d server xruns %d: %s"
          " (%s)" % (voices, threads, seconds, blocks, dropouts, xruns, server_xruns,
                     "ok" if ok else "FAILED", after), flush=True)
    return ok


for threads in counts:
    good, bad = 0, None
    n = start
    while bad is None:
        if trial(n, threads, trial_seconds):
            good, n = n, n * 2
        else:
            bad = n
    while good and (bad - good) > good * 0.05:
        mid = (good + bad) // 2
        if trial(mid, threads, trial_seconds):
            good = mid
        else:
            bad = mid
    confirmed = good
    while confirmed and not trial(confirmed, threads, confirm_seconds):
        confirmed = int(confirmed * 0.95)
    print("| %d | %d | %d |" % (threads, good, confirmed), flush=True)
