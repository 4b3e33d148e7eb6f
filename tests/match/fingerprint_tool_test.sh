#!/usr/bin/env bash
# MelvaneFingerprint --compare and --scan on generated audio: a file and its copy without the
# first five seconds, and a cache folder written here from the tool's own fingerprint output.
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Noise whose loudness and brightness change at random every quarter second (seeded), so
# that every offset looks different; b.wav starts five seconds later.
python3 - <<'PY'
import random, struct, wave
rate, rng = 16000, random.Random(11)
samples, smooth = [], 0.0
for block in range(120):
    amp, bright = rng.uniform(0.05, 0.9), rng.uniform(0.0, 1.0)
    for _ in range(rate // 4):
        white = rng.uniform(-1, 1)
        smooth = 0.95 * smooth + 0.05 * white
        samples.append(int(12000 * amp * (bright * white + (1 - bright) * 4 * smooth)))
def write(name, part):
    with wave.open(name, 'wb') as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
        w.writeframes(struct.pack('<%dh' % len(part), *[max(-32768, min(32767, s)) for s in part]))
write('a.wav', samples)
write('b.wav', samples[5 * rate:])
PY

"$tool" --compare a.wav b.wav --json > compare.json
"$tool" --json a.wav > a.json
mkdir cache
python3 - <<'PY'
import json, struct, random

def pack(values):
    acc = 0
    for k, v in enumerate(values):
        acc |= (v & 0x7F) << (7 * k)
    n = (7 * len(values) + 7) // 8
    return struct.pack('<H', len(values)) + (acc.to_bytes(n, 'little') if n else b'')

def record(p1, p2, guid):
    b1, b2 = pack(p1), pack(p2)
    body = bytes([0xF1]) + guid.ljust(30, b'\0') + bytes([0xF2]) + b'6' + bytes([0xF2]) + b'A'
    body += bytes([0xF9]) + struct.pack('<H', len(b1)) + b1 + bytes([0xF9]) + struct.pack('<H', len(b2)) + b2
    body += bytes([0xFF])
    return bytes([0xF0]) + struct.pack('<H', len(body)) + body

c = json.load(open('compare.json'))
assert c['file1'] == 'a.wav' and c['file2'] == 'b.wav', c
assert c['validate1'] is True and c['validate2'] is True, c
plain, shifted = c['comparisons']
assert plain['durchschieben'] is False and shifted['durchschieben'] is True, c
assert plain['result'] is False, c  # 25 of 30 seconds: below 90 % without shifting
assert shifted['result'] is True and shifted['vglresproz'] >= 95, c
assert shifted['vglresofs'] == 20, c  # five seconds of quarter-second values
assert shifted['vglinfo1'].endswith('Übereinstimmung durch kleineren Datei bei Position 19%'), c

a = json.load(open('a.json'))
rng = random.Random(3)
noise = [rng.randrange(128) for _ in range(len(a['p1']))]
with open('cache/afp0001.afpbin', 'wb') as f:
    f.write(record(noise, noise[::-1], b'OTHER'))
    f.write(record(a['p1'], a['p2'], b'TOOLTEST-A'))
PY
"$tool" --scan cache a.wav --json > scan.json
python3 - <<'PY'
import json
lines = [json.loads(l) for l in open('scan.json')]
head, result = lines
assert head['records'] == 2 and head['rows'] == 2, head
assert result['match'] == 100 and result['ref'] == 'TOOLTEST-A' and result['stopped'] is True, result
assert result['rows_scanned'] == 2, result
PY
"$tool" --scan cache a.wav | grep -q "match: 100%, ref: TOOLTEST-A"
echo "fingerprint tool: compare and scan ok"
