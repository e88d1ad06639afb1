#!/usr/bin/python3
"""Draws the VELORA word mark under the logo's mark as one SVG path.

The logo's word mark is outlines, not text: text would wait for its font and be
laid out wherever the logo shows, the main window's first frame among them. The
outlines are Golos Text's at weight 700, 230 units high with 30 units between
letters, centred on x = 639 (the anchor counts no spacing after the last letter,
as the browser's text-anchor does) on the baseline at y = 965 of the logo's
1278-unit-wide view box. Run with Debian's Python, which has fontTools and brotli:

    /usr/bin/python3 ui/scripts/wordmark-path.py

It prints the path; it goes into WORDMARK in src/platform/Logo.tsx and into the
static boot screen in index.html (the startup suite checks that they agree).
"""

from pathlib import Path

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont
from fontTools.varLib.instancer import instantiateVariableFont

FONT = Path(__file__).resolve().parent.parent / "node_modules/@fontsource-variable/golos-text/files/golos-text-latin-wght-normal.woff2"
TEXT, WEIGHT, SIZE, SPACING, CENTRE_X, BASELINE = "VELORA", 700, 230, 30, 639, 965


def main():
    font = instantiateVariableFont(TTFont(FONT), {"wght": WEIGHT})
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    scale = SIZE / font["head"].unitsPerEm
    names = [cmap[ord(c)] for c in TEXT]
    advances = [glyphs[n].width * scale + SPACING for n in names]
    x = CENTRE_X - (sum(advances) - SPACING) / 2
    pen = SVGPathPen(glyphs, ntos=lambda v: ("%.1f" % v).rstrip("0").rstrip("."))
    for name, advance in zip(names, advances):
        glyphs[name].draw(TransformPen(pen, (scale, 0, 0, -scale, x, BASELINE)))
        x += advance
    print(pen.getCommands())


if __name__ == "__main__":
    main()
