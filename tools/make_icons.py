#!/usr/bin/env python3
"""Builds icons/icon.ico and icons/icon.icns from PNG images, every image stored
as PNG, and writes the window icon (the ico's first image, 32 x 32 RGBA) as a
C++ byte table for the configuration.

    tools/make_icons.py <png-dir>   # expects icon-{16,24,32,48,64,128,256}.png
"""
import struct
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
src = Path(sys.argv[1])
order = [32, 16, 24, 48, 64, 256]  # the first image is the window icon

pngs = [(s, (src / f"icon-{s}.png").read_bytes()) for s in order]
header = struct.pack("<HHH", 0, 1, len(pngs))
offset = 6 + 16 * len(pngs)
entries, data = b"", b""
for size, png in pngs:
    dim = 0 if size >= 256 else size
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
    data += png
(root / "icons/icon.ico").write_bytes(header + entries + data)

chunks = b""
for kind, size in ((b"ic07", 128), (b"ic08", 256)):
    png = (src / f"icon-{size}.png").read_bytes()
    chunks += kind + struct.pack(">I", 8 + len(png)) + png
(root / "icons/icon.icns").write_bytes(b"icns" + struct.pack(">I", 8 + len(chunks)) + chunks)

rgba = subprocess.run(["convert", str(src / "icon-32.png"), "-depth", "8", "rgba:-"],
                      check=True, capture_output=True).stdout
assert len(rgba) == 4096, len(rgba)
rows = ",\n".join(",".join(str(b) for b in rgba[i:i + 32]) for i in range(0, len(rgba), 32))
(root / "config/window_icon.cpp").write_text(
    "// The window icon: the first image of icons/icon.ico, 32 x 32 pixels of\n"
    "// 8-bit RGBA, rows from top to bottom, not premultiplied. Made by\n"
    "// tools/make_icons.py.\n"
    "#include \"config/app_context.hpp\"\n\n"
    "namespace tarrow::config {\n\n"
    "const std::array<std::uint8_t, 4096>& window_icon_rgba() {\n"
    "  static const std::array<std::uint8_t, 4096> kIcon = {\n" + rows + "};\n"
    "  return kIcon;\n}\n\n}  // namespace tarrow::config\n")
print("icons written")
