#!/usr/bin/env python3
"""Writes W2 x K and W3 x K for the peers that use several threads:

  OUT/sc/W2xK.osc    supernova NRT score: one synth per voice inside one parallel group
  OUT/csd/W2xK.csd   Csound: one instrument instance per voice, for csound -j N

The banks are those of tools/make_workloads.py --copies K: W2's (W3's) frequencies K times,
copy c tuned c / 10 Hz higher; W2 sums the oscillators times 1 / voices, W3 puts each through
a 1000 Hz low-pass before. The SynthDef and OSC helpers come from the shared peer benchmark
(bench/peer-bench, or PEER_BENCH).

usage: gen_peers.py OUT SECONDS COPIES
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("PEER_BENCH", os.path.join(here, "..", "peer-bench")))
import gen  # noqa: E402

TABLE = 2048
SR = 44100


def bank(workload, copies):
    base = 256 if workload == "W2" else 64
    return [100.0 + 10 * i + c / 10 for c in range(copies) for i in range(base)]


class VoiceDef(gen.SynthDef):
    """A SynthDef with the controls freq and amp."""

    def __init__(self, name, filtered):
        super().__init__(name, params=[("freq", 440.0), ("amp", 0.0)])
        control = self.ugen("Control", gen.KR, [], nout=2)
        freq, amp = (control[0], 0), (control[0], 1)
        sig = self.ugen("Osc", gen.AR, [0.0, freq, 0.0])
        if filtered:
            sig = self.ugen("LPF", gen.AR, [sig, 1000.0])
        sig = self.binop("*", sig, amp)
        self.ugen("Out", gen.AR, [0.0, sig], nout=0)


def sc_score(workload, seconds, copies):
    voices = bank(workload, copies)
    sd = VoiceDef("voice", workload == "W3")
    msgs = [
        gen.osc_msg("/d_recv", sd.bytes()),
        gen.osc_msg("/b_alloc", 0, 2 * TABLE, 1),
        gen.osc_msg("/b_gen", 0, "sine1", 7, 1.0),
        gen.osc_msg("/p_new", 2000, 0, 0),
    ]
    for k, f in enumerate(voices):
        msgs.append(gen.osc_msg("/s_new", "voice", 3000 + k, 1, 2000, "freq", float(f), "amp",
                                1.0 / len(voices)))
    return gen.osc_bundle(0.0, msgs) + gen.osc_bundle(seconds, [gen.osc_msg("/c_set", 0, 0)])


def csd(workload, seconds, copies):
    voices = bank(workload, copies)
    if workload == "W2":
        body = "a1 oscili p5, p4, 1\n out a1"
    else:
        body = "a1 oscili 1, p4, 1\n a2 butterlp a1, 1000\n out a2 * p5"
    score = "\n".join("i1 0 %.6f %.6f %.10g" % (seconds, f, 1.0 / len(voices)) for f in voices)
    return """<CsoundSynthesizer>
<CsOptions>
-d -m0 --nodisplays
</CsOptions>
<CsInstruments>
sr = %d
ksmps = 64
nchnls = 1
0dbfs = 1
gitab ftgen 1, 0, %d, 10, 1
instr 1
 %s
endin
</CsInstruments>
<CsScore>
%s
e
</CsScore>
</CsoundSynthesizer>
""" % (SR, TABLE, body, score)


def main():
    out, seconds, copies = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    for sub in ("sc", "csd"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    for w in ("W2", "W3"):
        name = "%sx%d" % (w, copies)
        with open(os.path.join(out, "sc", name + ".osc"), "wb") as f:
            f.write(sc_score(w, seconds, copies))
        with open(os.path.join(out, "csd", name + ".csd"), "w") as f:
            f.write(csd(w, seconds, copies))


if __name__ == "__main__":
    main()
