"""Extracts Noto Sans CJK SC Regular from Debian's Noto Sans CJK collection into one OTF.

Usage: extract_font.py <NotoSansCJK-Regular.ttc> <output.otf>

The tables are copied as they stand (nothing is recompiled, the modification
time in 'head' is kept), so the same collection always gives the same bytes.
The result is checked to be the SC face of version 2.004 before it is written.
"""
import os
import sys

from fontTools.ttLib import TTFont

FACE_INDEX = 2
FAMILY = "Noto Sans CJK SC"
GLYPHS = 65535


def main(collection, output):
    font = TTFont(collection, fontNumber=FACE_INDEX, recalcTimestamp=False, recalcBBoxes=False)
    # Write beside the target and move into place, so a broken run leaves no half file.
    partial = output + ".partial"
    font.save(partial)

    check = TTFont(partial)
    family = check["name"].getDebugName(1)
    version = check["name"].getDebugName(5) or ""
    glyphs = check["maxp"].numGlyphs
    if family != FAMILY or not version.startswith("Version 2.004") or glyphs != GLYPHS:
        os.remove(partial)
        sys.exit(f"extract_font: face {FACE_INDEX} of {collection} is {family!r} {version!r} "
                 f"with {glyphs} glyphs, not {FAMILY} 2.004 with {GLYPHS}")
    os.replace(partial, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
