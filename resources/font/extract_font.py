"""Extracts Noto Sans CJK SC Regular from Debian's Noto Sans CJK collection into one OTF.

Usage: extract_font.py <NotoSansCJK-Regular.ttc> <output.otf>

The tables are copied as they stand (nothing is recompiled, the modification
time in 'head' is kept), so the same collection always gives the same bytes.
The result is checked to be the SC face of version 2.004 before it is written.
"""
import os
import sys

from fontTools.ttLib import TTFont, newTable

FACE_INDEX = 2
FAMILY = "Noto Sans CJK SC"
GLYPHS = 65535
SIZE = 16437364


def main(collection, output):
    font = TTFont(collection, fontNumber=FACE_INDEX, recalcTimestamp=False, recalcBBoxes=False)
    # The face as released on its own carries an empty signature table, which the
    # collection drops; restore it so the file is the released font byte count.
    if "DSIG" not in font:
        signature = newTable("DSIG")
        signature.ulVersion = 1
        signature.usNumSigs = 0
        signature.usFlag = 0
        signature.signatureRecords = []
        font["DSIG"] = signature
    # Write beside the target and move into place, so a broken run leaves no half file.
    partial = output + ".partial"
    font.save(partial)

    check = TTFont(partial)
    family = check["name"].getDebugName(1)
    version = check["name"].getDebugName(5) or ""
    glyphs = check["maxp"].numGlyphs
    size = os.path.getsize(partial)
    if (family != FAMILY or not version.startswith("Version 2.004") or glyphs != GLYPHS
            or size != SIZE):
        os.remove(partial)
        sys.exit(f"extract_font: face {FACE_INDEX} of {collection} is {family!r} {version!r} "
                 f"with {glyphs} glyphs in {size} bytes, not {FAMILY} 2.004 with {GLYPHS} in {SIZE}")
    os.replace(partial, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
