"""Cuts the Material Symbols icon font down to the icons the UI names.

    subset_icon_font.py FONT.woff2 OUT.woff2 < words

Reads candidate words (one a line; any word that is not an icon name is
ignored), keeps the glyph each icon name's ligature produces (and its filled
variant, when the font has one), the letters, digits and "_" the names are
typed with, and the ligature rules among them, and writes a WOFF2 font with
the font's variation axes intact. Prints what it kept as one JSON line.
"""
import json
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"


def ligature_names(font):
    """Every name the font's ligatures turn into an icon: {name: glyph}."""
    cmap = font.getBestCmap()
    char_of = {glyph: chr(code) for code, glyph in cmap.items() if chr(code) in LETTERS}
    names = {}
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            table = getattr(table, "ExtSubTable", table)
            for first, ligatures in getattr(table, "ligatures", {}).items():
                for lig in ligatures:
                    parts = [first, *lig.Component]
                    if all(p in char_of for p in parts):
                        names.setdefault("".join(char_of[p] for p in parts), lig.LigGlyph)
    return names


def main():
    source, target = sys.argv[1], sys.argv[2]
    words = {w.strip() for w in sys.stdin.read().split()}
    font = TTFont(source)
    names = ligature_names(font)
    if not names:
        sys.exit(f"{source}: no icon ligatures found")
    kept = sorted(w for w in words if w in names)
    order = set(font.getGlyphOrder())
    glyphs = set()
    for name in kept:
        glyphs.add(names[name])
        if names[name] + ".fill" in order:
            glyphs.add(names[name] + ".fill")

    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    # Keep only the rules among the kept glyphs: following every ligature of
    # the letters would bring back the whole font.
    options.layout_closure = False
    options.notdef_outline = True
    options.name_IDs = ["*"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(glyphs=sorted(glyphs), unicodes=[ord(c) for c in LETTERS])
    subsetter.subset(font)
    font.flavor = "woff2"
    font.save(target)
    print(json.dumps({"icons": kept, "glyphs": len(font.getGlyphOrder())}))


if __name__ == "__main__":
    main()
