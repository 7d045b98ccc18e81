#!/usr/bin/env python3
# Source trees of text files for bench/tar/run.sh, the same on every run.
#   make_trees.py flat <work>     the one-folder trees of the first figures
#   make_trees.py nested <work>   the nested folders of the whole-folder figure
import os
import random
import sys

rnd = random.Random(7 if sys.argv[1] == "flat" else 5)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]


def text(size):
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + b" "
    return bytes(out[:size])


def flat(folder, count, lo, hi):
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, "f%06d.txt" % i), "wb") as f:
            f.write(text(rnd.randint(lo, hi)))


# Files in folders up to four deep, made in no order of their names (as a
# source tree's headers are): GNU tar stores them depth first in the folder's
# own order, the copy engine asks for them folder by folder in name order.
def nested(root, files):
    folders = [root]
    os.makedirs(root)
    made = 0
    while made < files:
        base = rnd.choice(folders)
        if rnd.random() < 0.08 and base.count("/") - root.count("/") < 4:
            d = os.path.join(base, "d%04d" % rnd.randrange(10000))
            if not os.path.exists(d):
                os.makedirs(d)
                folders.append(d)
            continue
        p = os.path.join(base, "f%05d.h" % rnd.randrange(100000))
        if os.path.exists(p):
            continue
        with open(p, "wb") as f:
            f.write(text(int(rnd.paretovariate(1.2) * 2000) % 200000))
        made += 1


work = sys.argv[2]
if sys.argv[1] == "flat":
    flat(work + "/small/files", 50000, 0, 200)
    flat(work + "/large/files", 20, 15 << 20, 17 << 20)
    flat(work + "/big/files", 60000, 0, 11000)
else:
    nested(work + "/folders/small/include", 10000)
    nested(work + "/folders/large/include", 30000)
