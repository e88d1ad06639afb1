#!/usr/bin/python3
"""Draws VELORA's one-glyph font: the Belarusian rouble sign at U+20C5.

System fonts lack the sign, so the pages ship it in a font of their own that
the browser fetches only for that one character (unicode-range). Run with
Debian's Python, which has fontTools and brotli:

    /usr/bin/python3 ui/scripts/make-signs-font.py [output.woff2]

The output is committed as ui/public/fonts/velora-signs.woff2; the build copies
it to /fonts/velora-signs.woff2.
"""

import sys
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen

CODEPOINT = 0x20C5
GLYPH = "uni20C5"
ADVANCE = 620
FAMILY = "VeloraSigns"


def draw_sign(pen):
    """A Cyrillic Б with a bar across its stem, on a 1000-unit em (cap height 700)."""
    # Outer contour, counter-clockwise as CFF outlines want.
    pen.moveTo((80, 0))
    pen.lineTo((380, 0))
    pen.curveTo((480, 0), (560, 90), (560, 200))
    pen.curveTo((560, 310), (480, 400), (380, 400))
    pen.lineTo((170, 400))
    pen.lineTo((170, 610))
    pen.lineTo((540, 610))
    pen.lineTo((540, 700))
    pen.lineTo((80, 700))
    pen.closePath()
    # The bowl's counter, clockwise.
    pen.moveTo((170, 90))
    pen.lineTo((170, 310))
    pen.lineTo((370, 310))
    pen.curveTo((430, 310), (460, 260), (460, 200))
    pen.curveTo((460, 140), (430, 90), (370, 90))
    pen.closePath()
    # The bar across the stem.
    pen.moveTo((10, 150))
    pen.lineTo((250, 150))
    pen.lineTo((250, 225))
    pen.lineTo((10, 225))
    pen.closePath()


def charstring(draw, width):
    pen = T2CharStringPen(width, None)
    draw(pen)
    return pen.getCharString()


def build(out: Path) -> None:
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder([".notdef", GLYPH])
    fb.setupCharacterMap({CODEPOINT: GLYPH})
    fb.setupCFF(
        FAMILY,
        {"FullName": FAMILY},
        {".notdef": charstring(lambda pen: None, 500), GLYPH: charstring(draw_sign, ADVANCE)},
        {},
    )
    fb.setupHorizontalMetrics({".notdef": (500, 0), GLYPH: (ADVANCE, 10)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": FAMILY, "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.font.flavor = "woff2"
    out.parent.mkdir(parents=True, exist_ok=True)
    fb.save(str(out))


if __name__ == "__main__":
    default = Path(__file__).resolve().parent.parent / "public" / "fonts" / "velora-signs.woff2"
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    build(target)
    print(f"{target}: {target.stat().st_size} bytes")
