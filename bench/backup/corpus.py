#!/usr/bin/env python3
"""Deterministic backup corpus: many small files and a few large ones, mixed compressibility.

    corpus.py DIR MB        writes about MB megabytes (10^6 bytes) under DIR
    corpus.py --touch DIR PERCENT
                            rewrites the end of PERCENT % of the small files (chosen by a fixed
                            seed) and moves their mtime forward, as an edit would

At 1000 MB the tree holds 100,000 small files (about 30% of the bytes, mostly prose and code)
and large files for the rest: media-like noise, prose, logs and a mix of the three within each
file. Everything scales with MB. The same arguments give the same bytes, names and mtimes.
"""

import os
import random
import sys

SEED = 20261216
MTIME = 1767225600  # 2026-01-01T00:00:00Z: fixed, so two corpora are equal to the second


def vocabulary(rng):
    syll = ["ka", "lo", "re", "mi", "tan", "vor", "el", "sun", "da", "gri", "po", "th", "qu", "ar",
            "ne", "is", "st", "ow", "ch", "ly", "en", "ta", "or", "ul"]
    words = ["".join(rng.choice(syll) for _ in range(rng.randint(1, 4))) for _ in range(6000)]
    # Zipf-like weights: a few words are common, most are rare, as in real text.
    weights = [1.0 / (i + 1) for i in range(len(words))]
    cum, total = [], 0.0
    for w in weights:
        total += w
        cum.append(total)
    return words, cum


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.words, self.cum = vocabulary(random.Random(seed ^ 0x5EED))
        self.idents = [w + "_" + self.rng.choice(self.words) for w in self.words[:800]]

    def text(self, n):
        rng, out, size = self.rng, [], 0
        while size < n:
            ws = rng.choices(self.words, cum_weights=self.cum, k=rng.randint(6, 22))
            s = " ".join(ws).capitalize() + rng.choice([". ", ". ", ", ", "? ", ".\n\n"])
            out.append(s)
            size += len(s)
        return "".join(out).encode()[:n]

    def code(self, n):
        rng, out, size, depth = self.rng, [], 0, 0
        kw = ["if", "for", "while", "return", "const", "auto", "int", "std::string", "else"]
        while size < n:
            k = rng.random()
            if k < 0.15 and depth < 5:
                s = "  " * depth + f"{rng.choice(kw)} ({rng.choice(self.idents)} < {rng.randint(0, 999)}) {{\n"
                depth += 1
            elif k < 0.3 and depth > 0:
                depth -= 1
                s = "  " * depth + "}\n"
            else:
                a, b, c = rng.choices(self.idents, k=3)
                s = "  " * depth + f"{a} = {b}({c}, {rng.randint(0, 1 << 16)});\n"
            out.append(s)
            size += len(s)
        return "".join(out).encode()[:n]

    def log(self, n):
        rng, out, size = self.rng, [], 0
        t = 1767225600000
        lv = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
        while size < n:
            t += rng.randint(1, 5000)
            s = (f"{t // 1000}.{t % 1000:03d} {rng.choice(lv)} worker-{rng.randint(1, 16)} "
                 f"{rng.choice(self.idents)}: request {rng.getrandbits(32):08x} took "
                 f"{rng.randint(1, 9999)} ms\n")
            out.append(s)
            size += len(s)
        return "".join(out).encode()[:n]

    def noise(self, n):
        return self.rng.randbytes(n)

    def mixed(self, n):
        parts, size = [], 0
        kinds = [self.noise, self.text, self.log, self.code]
        while size < n:
            m = min(n - size, self.rng.randint(256 << 10, 4 << 20))
            parts.append(self.rng.choice(kinds)(m))
            size += m
        return b"".join(parts)


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


def small_names(count):
    # 100 files a directory, two levels deep, as a source tree or a mail folder would be.
    return [f"small/d{i // 10000:02d}/e{(i // 100) % 100:02d}/f{i:06d}" for i in range(count)]


def corpus(root, megabytes):
    total = megabytes * 1000 * 1000
    g = Gen(SEED)
    count = max(1, megabytes * 100)
    written = 0
    for i, name in enumerate(small_names(count)):
        # Log-uniform sizes from 64 B to 16 KiB (mean near 3 KB).
        n = int(64 * (256 ** g.rng.random()))
        kind = g.rng.random()
        data = g.text(n) if kind < 0.5 else g.code(n) if kind < 0.85 else g.noise(n)
        put(os.path.join(root, name), data)
        written += n
    # The large files take the rest, 5 to 60 MB each (smaller on small corpora).
    kinds = [("media", g.noise), ("text", g.text), ("logs", g.log), ("mixed", g.mixed)]
    i = 0
    hi = max(1, min(60, megabytes // 10)) * 1000 * 1000
    while written < total:
        label, fn = kinds[i % len(kinds)]
        n = min(total - written, g.rng.randint(hi // 8, hi))
        put(os.path.join(root, "large", f"{label}{i:02d}.bin"), fn(n))
        written += n
        i += 1
    for d, _, _ in os.walk(root, topdown=False):
        os.utime(d, (MTIME, MTIME))
    print(f"{count + i} files, {written} bytes")


def touch(root, percent):
    names = sorted(os.path.relpath(os.path.join(d, f), root)
                   for d, _, fs in os.walk(os.path.join(root, "small")) for f in fs)
    rng = random.Random(SEED + 1)
    chosen = rng.sample(names, max(1, len(names) * percent // 100))
    g = Gen(SEED + 2)
    for name in chosen:
        path = os.path.join(root, name)
        with open(path, "ab") as f:
            f.write(g.text(200))
        os.utime(path, (MTIME + 86400, MTIME + 86400))
    print(f"{len(chosen)} files changed")


def main(argv):
    if len(argv) == 4 and argv[1] == "--touch":
        touch(argv[2], int(argv[3]))
    elif len(argv) == 3:
        corpus(argv[1], int(argv[2]))
    else:
        sys.exit("usage: corpus.py DIR MB | corpus.py --touch DIR PERCENT")


if __name__ == "__main__":
    main(sys.argv)
