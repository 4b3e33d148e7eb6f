#!/usr/bin/env bash
# Peak resident memory of `MelvaneTag show` on a tag of 500,000 one-byte frames (more than a tag
# keeps, cut at the read limit), against the same command on a file with a small tag, measured in
# the same run. The load average stands beside the figures.
#   bench/tags/tag_cap_memory.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
tool="$build/src/tools/MelvaneTag/MelvaneTag"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import struct, sys
frames = 500000
size = frames * 11
synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
body = b"".join(b"XYZ1" + struct.pack(">I", 1) + b"\0\0" + bytes([97 + i % 26]) for i in range(frames))
audio = b"\xff\xfb\x50\xc4" + b"\x55" * 4092
open(sys.argv[1] + "/many.mp3", "wb").write(b"ID3\x03\0\0" + synchsafe + body + audio)
title = b"\0Titel"
small = b"TIT2" + struct.pack(">I", len(title)) + b"\0\0" + title
open(sys.argv[1] + "/small.mp3", "wb").write(b"ID3\x03\0\0\0\0\0" + bytes([len(small)]) + small + audio)
PY

peak_kib() {  # the show's exit code is 1 for the capped tag, which is expected
  /usr/bin/time -f %M -o "$work/rss" "$tool" show "$1" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss"
}
for run in 1 2 3; do
  base=$(peak_kib "$work/small.mp3")
  many=$(peak_kib "$work/many.mp3")
  awk -v b="$base" -v m="$many" -v load="$(uptime | sed 's/.*load average: //')" -v run="$run" \
    'BEGIN { printf "run %d: small tag %d KiB, 500,000 frames %d KiB (%.1f MiB), ratio %.2f; load %s\n", run, b, m, m / 1024, m / b, load }'
done
