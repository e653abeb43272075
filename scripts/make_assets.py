#!/usr/bin/env python3
"""Writes the client's pictures and fonts into assets/.

Sources: the npm packages pinned in scripts/asset-packages (flag-icons and circle-flags for the
flags, pixelarticons for the pixel icons, @fontsource/tiny5 and @fontsource/roboto-mono for the
fonts) and our own pixel drawings below. Run through scripts/make-assets.sh, which installs the
packages and the tools (rsvg-convert, python3-pil, python3-fonttools, python3-brotli).

usage: make_assets.py PACKAGES_DIR ASSETS_DIR [--sheet PNG]
"""
import io
import json
import os
import shutil
import subprocess
import sys

from fontTools.merge import Merger
from fontTools.ttLib import TTFont
from PIL import Image, ImageDraw

# File name (as the client derives it from the English country name) -> ISO 3166-1 code used
# by the flag packages. Same order as the client's country table.
COUNTRIES = [
    ("Russia", "ru"), ("Turkey", "tr"), ("USA", "us"), ("Netherlands", "nl"),
    ("Austria", "at"), ("France", "fr"), ("Germany", "de"), ("Armenia", "am"),
    ("Finland", "fi"), ("Sweden", "se"), ("India", "in"), ("Poland", "pl"),
    ("Ukraine", "ua"), ("Japan", "jp"), ("Switzerland", "ch"), ("Estonia", "ee"),
    ("Italy", "it"), ("Kazakhstan", "kz"), ("Latvia", "lv"), ("Argentina", "ar"),
    ("Norway", "no"), ("Spain", "es"), ("Brazil", "br"), ("Israel", "il"),
    ("Singapore", "sg"), ("UnitedKingdom", "gb"), ("Canada", "ca"), ("HongKong", "hk"),
    ("Bulgaria", "bg"), ("Albania", "al"), ("Belgium", "be"), ("Lithuania", "lt"),
    ("Afghanistan", "af"), ("Algeria", "dz"), ("Andorra", "ad"), ("Angola", "ao"),
    ("Australia", "au"), ("Azerbaijan", "az"), ("Bangladesh", "bd"), ("Belarus", "by"),
    ("Denmark", "dk"), ("Georgia", "ge"), ("Greece", "gr"), ("Kyrgyzstan", "kg"),
    ("Mexico", "mx"), ("Moldova", "md"), ("Romania", "ro"), ("Serbia", "rs"),
    ("Croatia", "hr"), ("SouthKorea", "kr"), ("Thailand", "th"), ("UAE", "ae"),
    ("Slovakia", "sk"), ("Slovenia", "si"), ("Luxembourg", "lu"), ("Portugal", "pt"),
    ("Ireland", "ie"), ("SouthAfrica", "za"), ("Belize", "bz"), ("Chile", "cl"),
    ("China", "cn"), ("Colombia", "co"), ("Cyprus", "cy"), ("Czech", "cz"),
    ("Ecuador", "ec"), ("Hungary", "hu"), ("Iceland", "is"), ("Indonesia", "id"),
    ("Liechtenstein", "li"), ("Malaysia", "my"), ("MaltaFix", "mt"), ("Monaco", "mc"),
    ("Montenegro", "me"), ("NewZealand", "nz"), ("Pakistan", "pk"), ("Panama", "pa"),
    ("Peru", "pe"), ("Philippines", "ph"), ("Qatar", "qa"), ("SanMarino", "sm"),
    ("Tajikistan", "tj"), ("Uzbekistan", "uz"), ("Vietnam", "vn"),
]
assert len(COUNTRIES) == 83

FLAG_SIZE = (128, 96)  # rectangular flags, 4:3
FLAG_CIRCLE_SIZE = 96
ICON_SCALE = 4  # 24 px pixel icons -> 96 px, nearest neighbour

BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
FACE = (0xC3, 0xC3, 0xC3, 255)
SHADOW = (0x80, 0x80, 0x80, 255)
NAVY = (0x02, 0x00, 0x7F, 255)
CLEAR = (0, 0, 0, 0)


def rgba(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4)) + (255,)


def render_svg(path, width, height):
    png = subprocess.run(["rsvg-convert", "-w", str(width), "-h", str(height), path],
                         check=True, stdout=subprocess.PIPE).stdout
    return Image.open(io.BytesIO(png)).convert("RGBA")


def save_webp(image, path, lossless):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if lossless:
        image.save(path, "WEBP", lossless=True, quality=100, method=6, exact=False)
    else:
        image.save(path, "WEBP", quality=90, method=6, alpha_quality=100)


def save_png(image, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    image.save(path, "PNG", optimize=True)


def upscale(image, scale):
    return image.resize((image.width * scale, image.height * scale), Image.NEAREST)


# ---------------------------------------------------------------- pixelarticons

class Icons:
    def __init__(self, packages):
        self.dir = os.path.join(packages, "pixelarticons", "svg")
        self.used = []

    def mask(self, name):
        """The icon on its own 24 x 24 grid: True where the glyph has a pixel. A list of
        strings is one of our own glyphs ("K" a pixel)."""
        if isinstance(name, list):
            return [[key == "K" for key in row] for row in name]
        if name not in self.used:
            self.used.append(name)
        image = render_svg(os.path.join(self.dir, name + ".svg"), 24, 24)
        alpha = image.getchannel("A")
        return [[alpha.getpixel((x, y)) >= 128 for x in range(24)] for y in range(24)]

    def glyph(self, name, colour, fill=None, size=24):
        """The glyph in one colour; with fill, its closed inner areas painted in that colour."""
        grid = self.mask(name)
        image = Image.new("RGBA", (size, size), CLEAR)
        offset = (size - 24) // 2
        inside = enclosed(grid) if fill else set()
        for y in range(24):
            for x in range(24):
                if grid[y][x]:
                    image.putpixel((x + offset, y + offset), colour)
                elif (x, y) in inside:
                    image.putpixel((x + offset, y + offset), fill)
        return image


def enclosed(grid):
    """Cells that are not part of the glyph and cannot be reached from the border."""
    size = len(grid)
    outside = set()
    stack = [(x, y) for x in range(size) for y in (0, size - 1)] + \
            [(x, y) for y in range(size) for x in (0, size - 1)]
    while stack:
        x, y = stack.pop()
        if not (0 <= x < size and 0 <= y < size) or (x, y) in outside or grid[y][x]:
            continue
        outside.add((x, y))
        stack += [(x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)]
    return {(x, y) for y in range(size) for x in range(size)
            if not grid[y][x] and (x, y) not in outside}


def desktop_tile(glyph, tile_colour):
    """A 32 x 32 desktop shortcut picture: a bevelled coloured tile with a black outline and
    the glyph on it, so that it reads on the blue desktop."""
    image = Image.new("RGBA", (32, 32), CLEAR)
    draw = ImageDraw.Draw(image)
    draw.rectangle((1, 1, 30, 30), fill=BLACK)  # outline
    draw.rectangle((2, 2, 29, 29), fill=tile_colour)
    light = tuple(min(255, c + 70) for c in tile_colour[:3]) + (255,)
    dark = tuple(c * 3 // 5 for c in tile_colour[:3]) + (255,)
    draw.line((2, 2, 28, 2), fill=light)
    draw.line((2, 2, 2, 28), fill=light)
    draw.line((3, 29, 29, 29), fill=dark)
    draw.line((29, 3, 29, 29), fill=dark)
    image.alpha_composite(glyph, (4, 4))
    return image


# ---------------------------------------------------------------- our own drawings

def from_map(rows, palette):
    image = Image.new("RGBA", (len(rows[0]), len(rows)), CLEAR)
    for y, row in enumerate(rows):
        assert len(row) == len(rows[0]), row
        for x, key in enumerate(row):
            if key != ".":
                image.putpixel((x, y), palette[key])
    return image


def disc(image, cx, cy, radius, colour):
    for y in range(image.height):
        for x in range(image.width):
            if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= radius ** 2:
                image.putpixel((x, y), colour)


def draw_logo():
    """The Orvik logo: a cyan ring with a keyhole, a black outline and a magenta offset."""
    image = Image.new("RGBA", (32, 32), CLEAR)
    disc(image, 17, 17, 15, rgba("FF2BD6"))  # offset shadow
    disc(image, 16, 16, 15, BLACK)
    disc(image, 16, 16, 14, rgba("00E5FF"))
    disc(image, 16, 16, 10.8, BLACK)
    disc(image, 16, 16, 9.8, NAVY)
    # keyhole
    disc(image, 16, 12, 3.0, WHITE)
    ImageDraw.Draw(image).polygon([(15, 13), (16, 13), (17, 21), (14, 21)], fill=WHITE)
    # highlight on the ring
    for x, y in ((9, 6), (8, 7), (7, 8), (6, 9)):
        image.putpixel((x, y), WHITE)
    return image


def draw_window():
    """A classic application window: grey frame, navy-to-blue title bar with three buttons,
    white client area with a few lines."""
    image = Image.new("RGBA", (32, 32), CLEAR)
    d = ImageDraw.Draw(image)
    d.rectangle((1, 3, 30, 28), fill=BLACK)
    d.rectangle((2, 4, 29, 27), fill=FACE)
    d.line((2, 4, 28, 4), fill=WHITE)
    d.line((2, 4, 2, 26), fill=WHITE)
    d.line((3, 27, 29, 27), fill=SHADOW)
    d.line((29, 5, 29, 27), fill=SHADOW)
    start, end = rgba("02007F"), rgba("1084D0")
    for x in range(4, 28):
        t = (x - 4) / 23
        colour = tuple(round(start[i] + (end[i] - start[i]) * t) for i in range(3)) + (255,)
        d.line((x, 6, x, 10), fill=colour)
    for bx in (20, 23, 26):
        d.rectangle((bx - 1, 7, bx + 1, 9), fill=FACE)
        d.point((bx + 1, 9), fill=SHADOW)
    d.rectangle((4, 12, 27, 25), fill=SHADOW)
    d.rectangle((5, 13, 27, 25), fill=WHITE)
    for y, right in ((15, 22), (18, 25), (21, 19)):
        d.line((7, y, right, y), fill=rgba("004AAD"))
    return image


def draw_floppy_drive():
    """A 3.5-inch floppy drive with a disk half inserted."""
    image = Image.new("RGBA", (32, 32), CLEAR)
    d = ImageDraw.Draw(image)
    # disk (behind the drive's upper edge)
    d.rectangle((8, 1, 23, 18), fill=BLACK)
    d.rectangle((9, 2, 22, 18), fill=rgba("2B2B8C"))
    d.rectangle((12, 2, 19, 8), fill=rgba("D8D8D8"))  # metal shutter
    d.line((12, 8, 19, 8), fill=SHADOW)
    d.rectangle((16, 3, 17, 7), fill=rgba("2B2B8C"))
    d.rectangle((10, 11, 21, 18), fill=WHITE)  # label
    d.line((11, 13, 20, 13), fill=rgba("C00000"))
    d.line((11, 15, 18, 15), fill=SHADOW)
    # drive front
    d.rectangle((0, 16, 31, 30), fill=BLACK)
    d.rectangle((1, 17, 30, 29), fill=FACE)
    d.line((1, 17, 29, 17), fill=WHITE)
    d.line((1, 17, 1, 28), fill=WHITE)
    d.line((2, 29, 30, 29), fill=SHADOW)
    d.line((30, 18, 30, 29), fill=SHADOW)
    d.rectangle((6, 19, 25, 20), fill=BLACK)  # slot, the disk goes in here
    d.rectangle((9, 19, 22, 19), fill=rgba("2B2B8C"))
    d.line((6, 21, 25, 21), fill=WHITE)
    d.rectangle((22, 24, 27, 26), fill=SHADOW)  # eject button
    d.rectangle((22, 24, 26, 25), fill=WHITE)
    d.rectangle((23, 25, 26, 25), fill=FACE)
    d.rectangle((4, 25, 6, 26), fill=rgba("00C000"))  # busy light
    return image


INCOGNITO = [  # hat and glasses, on the 24 x 24 grid of the pixel icons
    "........................",
    "........................",
    "........................",
    "........KKKKKKKK........",
    ".......KKKKKKKKKK.......",
    ".......KKKKKKKKKK.......",
    "......KKKKKKKKKKKK......",
    "......KKKKKKKKKKKK......",
    "......KKKKKKKKKKKK......",
    "..KKKKKKKKKKKKKKKKKKKK..",
    ".KKKKKKKKKKKKKKKKKKKKKK.",
    "........................",
    "........................",
    ".....KKKK......KKKK.....",
    "....KKKKKK....KKKKKK....",
    "...KK....KKKKKK....KK...",
    "...KK....KK..KK....KK...",
    "...KK....KK..KK....KK...",
    "....KKKKKK....KKKKKK....",
    ".....KKKK......KKKK.....",
    "........................",
    "........................",
    "........................",
    "........................",
]

ANCHOR = [  # shortcut arrow overlay
    "KKKKKKKKKKK",
    "KWWWWWWWWWK",
    "KWWWWKKKKWK",
    "KWWWWWKKKWK",
    "KWWWWKKKKWK",
    "KWWWKKKWKWK",
    "KWWKKKWWWWK",
    "KWWKKWWWWWK",
    "KWWKKWWWWWK",
    "KWWWWWWWWWK",
    "KKKKKKKKKKK",
]

RADIO = [  # classic sunken radio button; D dark grey, K black, H white, L light grey
    "....DDDD....",
    "..DDKKKKDD..",
    ".DKKWWWWKKH.",
    ".DKWWWWWWLH.",
    "DKWWWWWWWWLH",
    "DKWWWWWWWWLH",
    "DKWWWWWWWWLH",
    "DKWWWWWWWWLH",
    ".DKWWWWWWLH.",
    ".DLLWWWWLLH.",
    "..HHLLLLHH..",
    "....HHHH....",
]
RADIO_DOT = [(5, 4), (6, 4), (4, 5), (5, 5), (6, 5), (7, 5), (4, 6), (5, 6), (6, 6), (7, 6),
             (5, 7), (6, 7)]

ERROR = [
    "..........KKKKKKKKK...........",
    ".......KKKRRRRRRRRRKKK........",
    ".....KKRRRRRRRRRRRRRRRKK......",
    "....KRRRRRRRRRRRRRRRRRRRK.....",
    "...KRRRRRRRRRRRRRRRRRRRRRK....",
    "..KRRRRRRRRRRRRRRRRRRRRRRRK...",
    "..KRRRRRWWRRRRRRRRRWWRRRRRK...",
    ".KRRRRRWWWWRRRRRRRWWWWRRRRRK..",
    ".KRRRRRRWWWWRRRRRWWWWRRRRRRKs.",
    ".KRRRRRRRWWWWRRRWWWWRRRRRRRKs.",
    "KRRRRRRRRRWWWWRWWWWRRRRRRRRRKs",
    "KRRRRRRRRRRWWWWWWWRRRRRRRRRRKs",
    "KRRRRRRRRRRRWWWWWRRRRRRRRRRRKs",
    "KRRRRRRRRRRRWWWWWRRRRRRRRRRRKs",
    "KRRRRRRRRRRWWWWWWWRRRRRRRRRRKs",
    "KRRRRRRRRRWWWWRWWWWRRRRRRRRRKs",
    ".KRRRRRRRWWWWRRRWWWWRRRRRRRKss",
    ".KRRRRRRWWWWRRRRRWWWWRRRRRRKs.",
    ".KRRRRRWWWWRRRRRRRWWWWRRRRRKs.",
    "..KRRRRRWWRRRRRRRRRWWRRRRRKss.",
    "..KRRRRRRRRRRRRRRRRRRRRRRRKs..",
    "...KRRRRRRRRRRRRRRRRRRRRRKss..",
    "....KRRRRRRRRRRRRRRRRRRRKss...",
    ".....KKRRRRRRRRRRRRRRRKKss....",
    ".......KKKRRRRRRRRRKKKsss.....",
    "..........KKKKKKKKKsss........",
    "...........sssssssss..........",
]

ALERT = [
    "..............KK..............",
    ".............KYYK.............",
    ".............KYYK.............",
    "............KYYYYK............",
    "............KYYYYK............",
    "...........KYYYYYYK...........",
    "...........KYYYYYYK...........",
    "..........KYYYYYYYYK..........",
    "..........KYYYKKYYYK..........",
    ".........KYYYKKKKYYYK.........",
    ".........KYYYKKKKYYYK.........",
    "........KYYYYKKKKYYYYK........",
    "........KYYYYKKKKYYYYK........",
    ".......KYYYYYKKKKYYYYYK.......",
    ".......KYYYYYYKKYYYYYYK.......",
    "......KYYYYYYYKKYYYYYYYK......",
    "......KYYYYYYYKKYYYYYYYK......",
    ".....KYYYYYYYYYYYYYYYYYYK.....",
    ".....KYYYYYYYYKKYYYYYYYYK.....",
    "....KYYYYYYYYKKKKYYYYYYYYK....",
    "....KYYYYYYYYKKKKYYYYYYYYK....",
    "...KYYYYYYYYYYKKYYYYYYYYYYK...",
    "...KYYYYYYYYYYYYYYYYYYYYYYK...",
    "..KKKKKKKKKKKKKKKKKKKKKKKKKK..",
    "...sssssssssssssssssssssssss..",
]


def draw_cash(icons):
    """A green banknote with a gold coin in front."""
    image = Image.new("RGBA", (32, 32), CLEAR)
    note = icons.glyph("banknote", rgba("0B5D1E"), fill=rgba("8EE08E"))
    image.alpha_composite(upscale(note, 1), (2, 2))
    d = ImageDraw.Draw(image)
    disc(image, 23, 23, 7.6, rgba("5A3A00"))
    disc(image, 23, 23, 6.6, rgba("FFC400"))
    disc(image, 23, 23, 4.6, rgba("FFE066"))
    d.rectangle((22, 19, 23, 27), fill=rgba("8A5A00"))
    return image


# ---------------------------------------------------------------- fonts

def make_font(packages, package, stem, weight, subsets, family, style, out, sources):
    """Joins the package's per-script pieces (woff2) into one TrueType font and names its
    family as the client asks for it."""
    parts = []
    for subset in subsets:
        path = os.path.join(packages, "@fontsource", package, "files",
                            f"{stem}-{subset}-{weight}-normal.woff2")
        font = TTFont(path, recalcTimestamp=False)
        stamps = (font["head"].created, font["head"].modified)
        font.flavor = None
        buffer = io.BytesIO()
        font.save(buffer)
        buffer.seek(0)
        parts.append(buffer)
        sources.append(os.path.relpath(path, packages))
    merged = Merger().merge(parts)
    name = merged["name"]
    full = family if style == "Regular" else f"{family} {style}"
    for record in list(name.names):
        if record.nameID in (1, 3, 4, 6, 16, 17, 21, 22):
            name.removeNames(nameID=record.nameID)
    name.setName(family, 1, 3, 1, 0x409)
    name.setName(style, 2, 3, 1, 0x409)
    name.setName(f"{full};orvik-assets", 3, 3, 1, 0x409)
    name.setName(full, 4, 3, 1, 0x409)
    name.setName(full.replace(" ", "-"), 6, 3, 1, 0x409)
    merged["OS/2"].usWeightClass = weight
    merged["OS/2"].fsSelection = (merged["OS/2"].fsSelection & ~0x61) | (0x20 if weight >= 700 else 0x40)
    merged["head"].macStyle = 1 if weight >= 700 else 0
    if "STAT" in merged:
        del merged["STAT"]
    # Same bytes on every run: keep the source's time stamp.
    merged.recalcTimestamp = False
    merged["head"].created, merged["head"].modified = stamps
    os.makedirs(os.path.dirname(out), exist_ok=True)
    merged.save(out)


# ---------------------------------------------------------------- main

def main():
    args = sys.argv[1:]
    sheet = None
    if "--sheet" in args:
        at = args.index("--sheet")
        sheet = args[at + 1]
        del args[at:at + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    packages, assets = args
    icons = Icons(packages)
    made = {}  # path relative to assets/ -> source description

    def put(rel, image, source, lossless=True):
        path = os.path.join(assets, rel)
        if rel.endswith(".png"):
            save_png(image, path)
        else:
            save_webp(image, path, lossless)
        made[rel] = source

    def describe(name):
        return "our own drawing" if isinstance(name, list) else f"pixelarticons `{name}`"

    def icon(rel, name, colour=BLACK, fill=None, size=24):
        put(rel, upscale(icons.glyph(name, colour, fill, size), ICON_SCALE),
            describe(name) + (", recoloured" if colour != BLACK or fill else ""))

    def tile(rel, name, colour):
        put(rel, upscale(desktop_tile(icons.glyph(name, BLACK), rgba(colour)), ICON_SCALE),
            describe(name) + " on our own tile")

    # Flags.
    for file_name, code in COUNTRIES:
        rect = render_svg(os.path.join(packages, "flag-icons", "flags", "4x3", code + ".svg"),
                          *FLAG_SIZE)
        put(f"flags/{file_name}.webp", rect.convert("RGB"), f"flag-icons `flags/4x3/{code}.svg`",
            lossless=False)
        circle = render_svg(os.path.join(packages, "circle-flags", "flags", code + ".svg"),
                            FLAG_CIRCLE_SIZE, FLAG_CIRCLE_SIZE)
        put(f"flags_circle/{file_name}.webp", circle, f"circle-flags `flags/{code}.svg`",
            lossless=False)

    # Icons on grey buttons: black.
    # The cog fills its whole grid: a margin of 3 grid pixels keeps it off the button's bevel,
    # as the other button pictures' own margins do.
    icon("settings.webp", "settings-cog", size=30)
    icon("add.webp", "plus")
    icon("refresh.webp", "reload")
    icon("sort.webp", "arrow-down-wide-narrow")
    icon("update.webp", "download")
    icon("close.webp", "close")
    icon("paste.webp", "clipboard")
    icon("question.png", "circle-question")
    icon("change.png", "pencil")
    icon("Incognito.png", INCOGNITO)
    # Icons on the navy title bars: light.
    icon("keys.webp", "key", rgba("FFD800"), fill=rgba("FFF3A0"))
    icon("world.png", "globe", WHITE)
    # Desktop shortcuts on the blue page.
    tile("Home.webp", "home", "FFE066")
    tile("TG.webp", "telegram", "5EC8F2")
    tile("Messages.webp", "message-text", "FFFFFF")
    tile("tumblr.png", "megaphone", "FFA040")
    tile("Incognito.webp", INCOGNITO, "E8E8E8")
    tile("Notes.webp", "file-text", "FFF8B0")
    tile("Translate.webp", "languages", "A8E6A1")
    # Our own drawings.
    put("cyber_orvik.webp", upscale(draw_logo(), 8), "our own drawing (logo)")
    put("win.webp", upscale(draw_window(), ICON_SCALE), "our own drawing")
    put("fdd.webp", upscale(draw_floppy_drive(), ICON_SCALE), "our own drawing")
    put("anchor.webp", upscale(from_map(ANCHOR, {"K": BLACK, "W": WHITE}), 4), "our own drawing")
    radio_palette = {"D": SHADOW, "K": BLACK, "H": WHITE, "L": rgba("DFDFDF"), "W": WHITE}
    radio = from_map(RADIO, radio_palette)
    put("radioButton.png", upscale(radio, 4), "our own drawing")
    active = radio.copy()
    for point in RADIO_DOT:
        active.putpixel(point, BLACK)
    put("radioButtonActive.png", upscale(active, 4), "our own drawing")
    shade = (0, 0, 0, 90)
    put("error.webp", upscale(from_map(ERROR, {"K": rgba("5A0000"), "R": rgba("E01010"),
                                               "W": WHITE, "s": shade}), 3), "our own drawing")
    put("alert.webp", upscale(from_map(ALERT, {"K": BLACK, "Y": rgba("FFE800"), "s": shade}), 3),
        "our own drawing")
    put("cash.webp", upscale(draw_cash(icons), ICON_SCALE),
        "our own drawing with pixelarticons `banknote`")

    # The 24 x 24 vector update icon: the pixelarticons glyph in black.
    with open(os.path.join(icons.dir, "download.svg"), encoding="utf-8") as f:
        svg = f.read().replace('fill="currentColor"', 'fill="#000000"')
    with open(os.path.join(assets, "update_icon.svg"), "w", encoding="utf-8") as f:
        f.write(svg)
    made["update_icon.svg"] = "pixelarticons `download.svg`, colour set to black"

    # Application icon, from the logo.
    logo = draw_logo()
    sizes = [16, 24, 32, 48, 64, 128, 256]
    upscale(logo, 8).save(os.path.join(assets, "app_icon.ico"), "ICO",
                          sizes=[(s, s) for s in sizes])
    made["app_icon.ico"] = "our own drawing (logo)"

    # Fonts.
    font_sources = {}
    for family, package, stem, weight, style, subsets in (
            ("orvik", "tiny5", "tiny5", 400, "Regular", ["latin", "latin-ext", "cyrillic"]),
            ("robotoMono", "roboto-mono", "roboto-mono", 400, "Regular",
             ["latin", "latin-ext", "cyrillic"]),
            ("robotoMono", "roboto-mono", "roboto-mono", 700, "Bold",
             ["latin", "latin-ext", "cyrillic"])):
        rel = f"fonts/{family}-{style}.ttf"
        sources = []
        make_font(packages, package, stem, weight, subsets, family, style,
                  os.path.join(assets, rel), sources)
        made[rel] = f"@fontsource/{package} " + ", ".join(f"`{s.split('/')[-1]}`" for s in sources) \
            + f", joined, family renamed to \"{family}\""
        font_sources[rel] = sources

    write_licences(packages, assets, made)
    write_qrc(assets, made)

    if sheet:
        contact_sheet(assets, sorted(made), sheet)
    print(f"{len(made)} files written into {assets}")


PACKAGES = [  # npm package, its licence text, what it gives
    ("flag-icons", "LICENSE", "rectangular flags"),
    ("circle-flags", "LICENSE.md", "circular flags"),
    ("pixelarticons", "LICENSE", "pixel icons"),
    ("@fontsource/tiny5", "LICENSE", "the pixel font Tiny5, family \"orvik\""),
    ("@fontsource/roboto-mono", "LICENSE", "Roboto Mono, family \"robotoMono\""),
]


def write_licences(packages, assets, made):
    """assets/LICENSES.md: every source with its version and licence, and every file's source;
    the licence texts go into assets/licenses/."""
    os.makedirs(os.path.join(assets, "licenses"), exist_ok=True)
    lines = [
        "# Pictures and fonts: sources and licences",
        "",
        "Made by `scripts/make-assets.sh` (do not edit by hand; edit the script and re-run it).",
        "",
        "| Source | Version | Licence | Copyright | Gives |",
        "|---|---|---|---|---|",
    ]
    for package, licence_file, gives in PACKAGES:
        with open(os.path.join(packages, package, "package.json"), encoding="utf-8") as f:
            meta = json.load(f)
        text_path = os.path.join(packages, package, licence_file)
        with open(text_path, encoding="utf-8") as f:
            copyright_line = next((line.strip().lstrip("# ") for line in f
                                   if line.strip().startswith("Copyright")), "")
        copyright_line = copyright_line.split(" RobotoMono-")[0]
        local = "licenses/" + package.replace("@fontsource/", "") + ".txt"
        shutil.copyfile(text_path, os.path.join(assets, local))
        lines.append(f"| npm `{package}` | {meta['version']} | {meta['license']} ([text]({local})) "
                     f"| {copyright_line} | {gives} |")
    lines += [
        "| our own drawings | | same licence as this program | the Orvik VPN developers "
        "| logo, window, floppy drive, shortcut arrow, radio buttons, error, alert, "
        "incognito, desktop tiles |",
        "",
        "The fonts are the packages' per-script pieces (Latin, Latin extended, Cyrillic) joined "
        "into one TrueType file each, with the family renamed (allowed by the SIL Open Font "
        "Licence, which asks modified fonts not to keep a reserved name; these have none).",
        "",
        "## Files",
        "",
        "| File | Source |",
        "|---|---|",
    ]
    lines += [f"| `{rel}` | {source} |" for rel, source in sorted(made.items())]
    with open(os.path.join(assets, "LICENSES.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def write_qrc(assets, made):
    """assets/assets.qrc: every picture and font, opened by the client as ":/assets/<file>".
    The application icon stays in the core library's own resource file."""
    lines = ['<!DOCTYPE RCC>', '<RCC version="1.0">',
             '  <!-- Made by scripts/make-assets.sh -->', '  <qresource prefix="/">']
    for rel in sorted(made):
        if rel == "app_icon.ico":
            continue
        # Fonts stay uncompressed: the client hands them to the font engine in place.
        stored = ' compression-algorithm="none"' if rel.startswith("fonts/") else ""
        lines.append(f'    <file alias="assets/{rel}"{stored}>{rel}</file>')
    lines += ["  </qresource>", "</RCC>"]
    with open(os.path.join(assets, "assets.qrc"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def contact_sheet(assets, files, out):
    """Every picture on a cell that is grey on its left half and navy on its right half, to
    check how it reads on the buttons and on the title bars."""
    pictures = [f for f in files if f.endswith((".webp", ".png"))]
    cell, columns = 80, 14
    rows = (len(pictures) + columns - 1) // columns
    sheet = Image.new("RGBA", (columns * cell, rows * cell), BLACK)
    draw = ImageDraw.Draw(sheet)
    for i, rel in enumerate(pictures):
        image = Image.open(os.path.join(assets, rel)).convert("RGBA")
        image.thumbnail((cell - 12, cell - 12), Image.LANCZOS)
        x, y = (i % columns) * cell, (i // columns) * cell
        draw.rectangle((x + 1, y + 1, x + cell // 2 - 1, y + cell - 2), fill=FACE)
        draw.rectangle((x + cell // 2, y + 1, x + cell - 2, y + cell - 2), fill=NAVY)
        sheet.alpha_composite(image, (x + (cell - image.width) // 2, y + (cell - image.height) // 2))
    sheet.save(out)


if __name__ == "__main__":
    main()
