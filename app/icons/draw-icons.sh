#!/usr/bin/env bash
# Draws the program's icon with ImageMagick: a dark rounded tile with an
# orange V over a cyan point. Writes velket.png
# (256 px) and velket.ico (16, 24, 32, 48, 64 and 256 px, 32-bit).
# Usage: app/icons/draw-icons.sh   (the results are committed)
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Drawn at 1024 px and scaled down, for smooth edges at every size.
convert -size 1024x1024 xc:none \
  -fill '#16292f' -stroke '#2c4e5d' -strokewidth 28 \
  -draw 'roundrectangle 40,40 984,984 200,200' \
  -stroke none -fill '#ff8a34' \
  -draw 'polygon 230,250 400,250 540,640 484,760' \
  -draw 'polygon 794,250 624,250 484,640 540,760' \
  -fill '#5ad1e6' \
  -draw 'circle 512,800 512,738' \
  -depth 8 "$tmp/big.png"

convert "$tmp/big.png" -filter Lanczos -resize 256x256 -define png:color-type=6 velket.png
for s in 16 24 32 48 64 256; do
  convert "$tmp/big.png" -filter Lanczos -resize ${s}x${s} -define png:color-type=6 "$tmp/$s.png"
done
# Sizes below 256 as 32-bit bitmaps, 256 as PNG (what Windows' own tools write).
convert "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" \
  velket.ico
