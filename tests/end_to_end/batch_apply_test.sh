#!/usr/bin/env bash
# A music folder of 200 files through `MelvaneClientCMD --apply --jobs 2` with the real web
# service and server: untagged copies of known audio, unknown audio, damaged and unreadable
# files. Every file is reported, the run goes through to the end, and the known copies carry
# the community's tags afterwards as mutagen reads them.
#   batch_apply_test.sh MELVANE MELVANECLIENTCMD MELVANESERVICE
set -uo pipefail
melvane=$1 client=$2 service=$3
python=/usr/bin/python3

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" batch

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/run" MELVANE_PIPE="$work/run/Melvane"
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"

start_service
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:%s/v2/\n' "$port" >"$XDG_DATA_HOME/Melvane/Melvane.ini"

# Sound of its own for each number, the same every run (sox's repeatable mode): noise of one of
# three colours under a slow swell (the known titles: 1 to 4), or under two faster ones whose
# speeds differ from number to number (the unknown sounds: 10 and up), so that no unknown sound
# resembles a known one.
sound() {  # sound NUMBER SECONDS WAV
  local colours=(pinknoise brownnoise whitenoise) swell
  if (($1 < 10)); then swell=(tremolo "0.$((13 + 7 * $1))" 80)
  else swell=(tremolo "$(awk -v n="$1" 'BEGIN { print 0.6 + 0.023 * n }')" 60 \
                tremolo "$(awk -v n="$1" 'BEGIN { print 1.7 - 0.017 * n }')" 40)
  fi
  sox -R -n -r 22050 -c 1 -b 16 "$3" synth "$2" "${colours[$(($1 % 3))]}" "${swell[@]}" 2>/dev/null
}

music="$work/Musik"
mkdir -p "$music/Bekannt" "$music/Unbekannt" "$music/Kaputt"

echo "# four known titles: tagged originals added to the service, untagged copies in the folder"
start_melvane
for k in 1 2 3 4; do
  sound "$k" 22 "$work/known$k.wav"
  lame --quiet -b 64 --tt "Titel $k" --ta "Interpret $k" --tl "Album $k" --ty "200$k" --tn "$k" \
    "$work/known$k.wav" "$work/tagged$k.mp3"
  lame --quiet -b 64 "$work/known$k.wav" "$work/untagged$k.mp3"
  "$client" "$work/tagged$k.mp3" >"$work/add$k.out"
  grep -q "<TITLE>Titel $k</TITLE>" "$work/add$k.out" || echo "note: adding tagged$k.mp3 gave $(cat "$work/add$k.out")"
done
stop_melvane
start_melvane  # downloads the service's new cache file
check "server ready with the new cache" "$(cat "$work/melvane.err")" "Status: Lokaler Cache vorbereitet"

for k in 1 2 3 4; do
  mkdir -p "$music/Bekannt/Album $k"
  for copy in $(seq -w 1 25); do cp "$work/untagged$k.mp3" "$music/Bekannt/Album $k/Kopie $copy.mp3"; done
done

echo "# unknown audio: 40 WAV files and 20 MP3s of sounds nobody has added"
for n in $(seq 10 49); do sound "$n" 21 "$music/Unbekannt/Geräusch $n.wav"; done
for n in $(seq 50 69); do
  sound "$n" 21 "$work/unknown.wav"
  lame --quiet -b 48 "$work/unknown.wav" "$music/Unbekannt/Stück $n.mp3"
done

echo "# damaged and unreadable files"
for n in $(seq 1 10); do head -c $((1000 * n)) /dev/urandom >"$music/Kaputt/Zufall $n.mp3"; done
for n in $(seq 1 10); do head -c $((1500 + 300 * n)) "$work/untagged1.mp3" >"$music/Kaputt/Abgeschnitten $n.mp3"; done
for n in $(seq 1 6); do : >"$music/Kaputt/Leer $n.wav"; done
for n in $(seq 1 6); do echo "kein Audio $n" >"$music/Kaputt/Text $n.flac"; done
for n in 1 2 3 4; do head -c 4000 /dev/urandom >"$music/Kaputt/Gesperrt $n.mp3"; chmod 000 "$music/Kaputt/Gesperrt $n.mp3"; done
for n in 1 2 3 4; do ln -s "$work/weg $n.mp3" "$music/Kaputt/Verweis $n.mp3"; done
echo "not audio" >"$music/liesmich.txt"  # not an audio file name: not asked for
check "files in the folder" "$(find "$music" -name '*.mp3' -o -name '*.wav' -o -name '*.flac' | wc -l)" "200"

echo "# the run"
start=$EPOCHREALTIME
"$client" --apply --jobs 2 --json "$music" >"$work/run.jsonl" 2>"$work/run.err"
code=$?
seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
echo "     $(cat "$work/run.err") (measured $seconds s, load $(cut -d' ' -f1 /proc/loadavg))"

"$python" - "$work/run.jsonl" "$music" >"$work/checks.txt" <<'PY'
import collections, json, os, sys
import mutagen.id3

lines = [json.loads(line) for line in open(sys.argv[1], encoding='utf-8')]
music = sys.argv[2]
by_file = {line['file']: line for line in lines}
print('lines', len(lines))
print('distinct files', len(by_file))
outcomes = collections.Counter()
for line in lines:
    part = os.path.relpath(line['file'], music).split('/')[0]
    outcomes[part, line['outcome']] += 1
for (part, outcome), count in sorted(outcomes.items()):
    print('outcome', part, outcome, count)
tagged = 0
for line in lines:
    if '/Bekannt/' not in line['file']:
        continue
    k = line['file'].split('/Album ')[1][0]
    try:
        tags = mutagen.id3.ID3(line['file'], translate=False, load_v1=False)
    except mutagen.id3.ID3NoHeaderError:
        tags = {}
    wanted = {'TIT2': 'Titel ' + k, 'TPE1': 'Interpret ' + k, 'TALB': 'Album ' + k, 'TYER': '200' + k, 'TRCK': k}
    if all(str(tags.get(frame, '')) == text for frame, text in wanted.items()):
        tagged += 1
    else:
        print('untagged', line['file'], {f: str(tags.get(f, '')) for f in wanted})
print('known copies with the community tags', tagged)
titled = [l['file'] for l in lines if '/Unbekannt/' in l['file'] and (l['metadata'] or {}).get('TITLE')]
print('unknown files given a title', len(titled))
missing = [l['file'] for l in lines if '/Verweis ' in l['file'] and 'existiert nicht' not in (l['error'] or '')]
print('dangling links not reported as missing', len(missing))
PY
cat "$work/checks.txt" | grep -v '^outcome' | sed 's/^/     /'
grep '^outcome' "$work/checks.txt" | sed 's/^/     /'
checks=$'\n'"$(cat "$work/checks.txt")"$'\n'
check "one line per file" "$checks" $'\nlines 200\n'
check "each file once" "$checks" $'\ndistinct files 200\n'
check "known copies written" "$(grep '^outcome Bekannt' "$work/checks.txt")" "outcome Bekannt written 100"
check_not "known copies: no other outcome" "$(grep '^outcome Bekannt' "$work/checks.txt")" $'\n'
check "known copies carry the community tags (mutagen)" "$checks" $'\nknown copies with the community tags 100\n'
check "unknown WAV files answered, not writable" "$checks" $'\noutcome Unbekannt not-writable 40\n'
check "unknown MP3s answered and written" "$checks" $'\noutcome Unbekannt written 20\n'
check "unknown files matched to no title" "$checks" $'\nunknown files given a title 0\n'
check "damaged files: 36 error replies" "$checks" $'\noutcome Kaputt server-error 36\n'
check "dangling links: 4 reported" "$checks" $'\noutcome Kaputt local-error 4\n'
check "dangling links reported as missing" "$checks" $'\ndangling links not reported as missing 0\n'
check "summary covers every file" "$(head -1 "$work/run.err")" "200 files in "
check_exit "exit code 1: the dangling links were not answered" "$code" 1
stop_melvane

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
