#!/usr/bin/env bash
# Compiles the Windows resources with the MinGW resource compiler, so that the
# script, the manifest and the icon stay valid, and checks that the version
# block carries the project's version and that the window icon's bytes are the
# first image of the icon group.
set -euo pipefail
cd "$(dirname "$0")"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
x86_64-w64-mingw32-windres --preprocessor=cpp --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED --input-format=rc --output-format=coff -i tarrow.rc -o "$out/tarrow.res.o"
x86_64-w64-mingw32-objdump -h "$out/tarrow.res.o" | grep -q '\.rsrc' || { echo "no resource section"; exit 1; }
# The script is compiled by itself, not configured by CMake, so it spells the
# version out: it must be the project's (CMakeLists.txt), in both forms.
version=$(sed -nE 's/^project\(tarrow VERSION ([0-9]+\.[0-9]+\.[0-9]+) .*/\1/p' ../CMakeLists.txt)
[[ -n $version ]] || { echo "no project version in CMakeLists.txt"; exit 1; }
numbers="${version//./,},0"
lines=$(sed -E 's/[[:space:]]+/ /g; s/^ //; s/ $//' tarrow.rc)
for line in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" \
            "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\""; do
  grep -qxF "$line" <<<"$lines" || { echo "tarrow.rc lacks the project's version: $line"; exit 1; }
done
# The icon group: six PNG images in the order 32, 16, 24, 48, 64, 256.
sizes=$(identify -format '%wx%h %m\n' ../icons/icon.ico | tr '\n' ' ')
[[ $sizes == "32x32 PNG 16x16 PNG 24x24 PNG 48x48 PNG 64x64 PNG 256x256 PNG " ]] || { echo "icon group: $sizes"; exit 1; }
# The window icon table equals the decoded first image.
convert '../icons/icon.ico[0]' -depth 8 rgba:"$out/first.rgba"
python3 - "$out/first.rgba" <<'PY'
import re, sys
first = open(sys.argv[1], "rb").read()
table = open("window_icon.cpp").read()
body = table[table.index("{", table.index("kIcon")) + 1: table.index("};")]
values = bytes(int(v) for v in re.findall(r"\d+", body))
assert len(values) == 4096 and values == first, "window icon differs from the icon group's first image"
PY
echo "windows resources compile and carry version $version; window icon matches the icon group"
