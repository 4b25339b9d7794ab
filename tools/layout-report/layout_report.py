#!/usr/bin/env python3
"""Channel layouts through both modules, as the command-line test hosts hand them over.

For each format, layout and rate: the gain of Bypass and of Blend 0 against the input (dB),
the largest difference of those outputs from the input delayed by the latency, the largest
difference of the wet output from a stereo bus fed the same signal on both inputs, and the
lines the host process wrote to stderr. A host that fails or crashes is reported as such.

    tools/layout-report/layout_report.py [BIN_DIR]     (default build/bin)
"""
import array
import math
import os
import subprocess
import sys
import tempfile

# name, channels in:out, VST3 layout asked for first (None: none), formats
LAYOUTS = [
    ("stereo", "2:2", None, ("clap", "vst3")),
    ("mono->mono", "1:1", "mono:mono", ("clap", "vst3")),
    ("mono->stereo", "1:2", "mono:stereo", ("clap", "vst3")),
    ("one channel on the stereo bus", "1:2", None, ("vst3",)),
    ("3 channels", "3:3", None, ("clap", "vst3")),
    ("8 channels", "8:8", None, ("clap", "vst3")),
]
RATES = (44100, 48000)


def bass(rate, seconds=1.0):
    n = int(rate * seconds)
    return [0.5 * (0.6 + 0.4 * math.sin(2 * math.pi * 1.5 * i / rate)) *
            sum(math.sin(2 * math.pi * 41.2 * h * i / rate + 0.3 * h) / h for h in range(1, 6)) * 0.6
            for i in range(n)]


def write(path, channels):
    frames = len(channels[0])
    data = array.array('f', [0.0]) * (frames * len(channels))
    for c, x in enumerate(channels):
        data[c::len(channels)] = array.array('f', x)
    with open(path, 'wb') as f:
        data.tofile(f)


def read(path, count):
    data = array.array('f')
    with open(path, 'rb') as f:
        data.frombytes(f.read())
    return [data[c::count] for c in range(count)]


def run(host, module, rate, channels, arrange, values, inp, out):
    cmd = [host, module, "--rate", str(rate), "--block", "512", "--channels", channels]
    if arrange:
        cmd += ["--arrange", arrange]
    for k, v in values:
        cmd += ["--set", "%d=%g" % (k, v)]
    cmd += ["--render", inp, out]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    latency = None
    for line in p.stdout.splitlines():
        if line.startswith("latency"):
            latency = int(line.split()[1])
    lines = [l for l in p.stderr.splitlines() if l.strip()]
    if p.returncode < 0:
        return None, latency, lines, "crashed (signal %d)" % -p.returncode
    if p.returncode != 0:
        return None, latency, lines, "failed: " + (lines[-1] if lines else "exit %d" % p.returncode)
    return out, latency, lines, None


def gain_db(y, x):
    num = sum(v * v for v in y)
    den = sum(v * v for v in x)
    return 10 * math.log10(num / den) if num > 0 and den > 0 else float('-inf')


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    modules = {"clap": (os.path.join(bindir, "clap-host"), os.path.join(bindir, "Korvane.clap")),
               "vst3": (os.path.join(bindir, "vst3-host"), os.path.join(bindir, "Korvane.vst3"))}
    work = tempfile.mkdtemp(prefix="layout-report-")
    print("%-5s %-30s %6s  %-18s %-18s %-12s %s" % ("fmt", "layout", "rate", "Bypass dB (max d)",
                                                   "Blend 0 dB (max d)", "wet vs stereo", "stderr lines"))
    for rate in RATES:
        m = list(array.array("f", bass(rate)))  # as the host hands it: float32
        noise = [0.9 if i % 2 == 0 else -0.9 for i in range(len(m))]
        for fmt, (host, module) in modules.items():
            refin = os.path.join(work, "ref-in.f32")
            write(refin, [m, m])
            ref, _, _, err = run(host, module, rate, "2:2", None, [], refin, os.path.join(work, "ref.f32"))
            ref = read(ref, 2) if ref else None
            for name, channels, arrange, formats in LAYOUTS:
                if fmt not in formats:
                    continue
                nin, nout = (int(v) for v in channels.split(":"))
                inp = os.path.join(work, "in.f32")
                write(inp, [m] * min(nin, 2) + [noise] * max(0, nin - 2))
                cells, stderr_lines, failure = [], 0, None
                for values in ([(4, 1)], [(3, 0)], []):
                    out, latency, lines, failure = run(host, module, rate, channels, arrange if fmt == "vst3" else None,
                                                       values, inp, os.path.join(work, "out.f32"))
                    stderr_lines += len(lines)
                    if failure:
                        break
                    y = read(out, nout)[0]
                    if values:
                        d = [0.0] * latency + list(m[:len(m) - latency])
                        worst = max(abs(a - b) for a, b in zip(y, d))
                        cells.append("%+8.3f (%.1e)" % (gain_db(y[latency:], m[:len(m) - latency]), worst))
                    else:
                        cells.append("%.1e" % max(abs(a - b) for a, b in zip(y, ref[0])) if ref else "-")
                if failure:
                    print("%-5s %-30s %6d  %s; stderr lines %d" % (fmt, name, rate, failure, stderr_lines))
                else:
                    print("%-5s %-30s %6d  %-18s %-18s %-12s %d" % (fmt, name, rate, cells[0], cells[1], cells[2],
                                                                   stderr_lines))


if __name__ == "__main__":
    main()
