#!/usr/bin/env bash
# The program's icons from the one drawing of scripts/draw-icon.py (the same
# picture as the status page's icon.png): velket.png (256 px) for the window
# and the tray, and velket.ico with 16, 24, 32, 48, 64 and 256 px images in
# 32-bit colour for the Windows build (assembled with ImageMagick).
# Usage: app/icons/draw-icons.sh   (the results are committed)
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
draw=../../scripts/draw-icon.py

python3 "$draw" 256 velket.png
sizes=(16 24 32 48 64 256)
for s in "${sizes[@]}"; do python3 "$draw" "$s" "$tmp/$s.png"; done
# Sizes below 256 become 32-bit bitmaps, 256 stays PNG (as Windows' own tools write it).
convert $(for s in "${sizes[@]}"; do echo "$tmp/$s.png"; done) velket.ico
