#!/usr/bin/env python3
"""Writes a seeded tree of source-like files for the search benchmark.

usage: gen_tree.py <folder> [file count] [seed]

The same count and seed always give the same tree. About 1 in 200 files is
binary (a zero byte at its start, with the bytes DE AD BE EF in a few); a few
text files hold a rare marker; most hold common words.
"""
import os
import random
import sys

WORDS = ("buffer value index count result state error config parse render update "
         "handle request reply stream token cursor panel entry folder path name "
         "size offset length width height item list map queue node tree child "
         "parent flags mode kind option limit timeout retry cache table record").split()
KEYWORDS_C = ["static", "const", "int", "char", "void", "struct", "return", "if", "else", "for", "while"]
KEYWORDS_RS = ["fn", "let", "mut", "pub", "impl", "match", "return", "if", "else", "for", "struct"]
EXTS = [".c", ".h", ".rs", ".py", ".cpp", ".hpp", ".toml", ".md", ".txt", ".js"]


def ident(rng):
    n = rng.randint(1, 3)
    return "_".join(rng.choice(WORDS) for _ in range(n))


def make_line(rng):
    kind = rng.random()
    if kind < 0.25:
        return "    %s %s = %s(%s, %d);" % (rng.choice(KEYWORDS_C), ident(rng), ident(rng), ident(rng), rng.randint(0, 9999))
    if kind < 0.45:
        return "%s %s parse_%s(%s: &%s) -> Result<%s> {" % (
            rng.choice(["pub fn", "fn", "pub(crate) fn"]), "", rng.choice(WORDS), ident(rng), rng.choice(WORDS).title(), rng.choice(WORDS).title())
    if kind < 0.60:
        return "        return %s.%s(%s);" % (ident(rng), rng.choice(WORDS), rng.randint(0, 512))
    if kind < 0.72:
        return "    // %s %s %s %s the %s" % tuple(rng.choice(WORDS) for _ in range(5))
    if kind < 0.80:
        return "    if (%s > %d && %s != NULL) {" % (ident(rng), rng.randint(0, 100), ident(rng))
    if kind < 0.85:
        return "    %s.%s = %s%d;" % (ident(rng), rng.choice(WORDS), rng.choice(WORDS).title(), rng.randint(10, 99999))
    if kind < 0.90:
        return "    }"
    if kind < 0.95:
        return ""
    return "    let %s = %s::new(%s);" % (ident(rng), rng.choice(WORDS).title() + "Buffer", ident(rng))


def main():
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20240501
    rng = random.Random(seed)
    pool = [make_line(rng) for _ in range(4000)]
    os.makedirs(root, exist_ok=True)
    dirs = [root]
    made = 0
    while made < count:
        # Folders of 5 to 40 files, nested up to 6 deep.
        parent = rng.choice(dirs)
        if parent.count("/") - root.count("/") >= 6:
            parent = root
        d = os.path.join(parent, "%s_%d" % (rng.choice(WORDS), len(dirs)))
        os.makedirs(d, exist_ok=True)
        dirs.append(d)
        for _ in range(rng.randint(5, 40)):
            if made >= count:
                break
            made += 1
            ext = rng.choice(EXTS)
            name = "%s_%d%s" % (rng.choice(WORDS), made, ext)
            path = os.path.join(d, name)
            if rng.random() < 0.005:
                data = bytearray(b"\0ELF" + bytes(rng.randrange(256) for _ in range(rng.randint(200, 6000))))
                if rng.random() < 0.3:
                    at = rng.randrange(len(data) - 4)
                    data[at:at + 4] = b"\xde\xad\xbe\xef"
                with open(path, "wb") as f:
                    f.write(data)
                continue
            nlines = int(rng.lognormvariate(3.8, 0.9)) + 1
            lines = rng.choices(pool, k=nlines)
            if rng.random() < 0.7:
                lines.insert(0, "// Copyright 2024 The Authors. All rights reserved.")
            if rng.random() < 0.0006:
                lines.insert(rng.randrange(len(lines) + 1), "    zorvik_rare_marker(%d);" % made)
            with open(path, "w") as f:
                f.write("\n".join(lines))
                f.write("\n")


if __name__ == "__main__":
    main()
