#!/usr/bin/env python3
"""Fails when an #include runs up the layers.

core/src: util < platform < codec < archive < journal < engine < session < restore
(restore may use the session, never the other way round). Every quoted include of a core file
must name a layer at or below the including file's own layer.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORE_LAYERS = ["util", "platform", "codec", "archive", "journal", "engine", "session", "restore"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(layers, path):
    first = path.split("/", 1)[0]
    return layers.index(first) if first in layers else None


def check(src, layers):
    problems = []
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".h", ".cpp"):
            continue
        own = rank(layers, f.relative_to(src).as_posix())
        if own is None:
            problems.append(f"{f.relative_to(ROOT)}: not in any layer")
            continue
        for target in INCLUDE.findall(f.read_text(encoding="utf-8")):
            if "/" not in target:
                continue
            r = rank(layers, target)
            if r is not None and r > own:
                problems.append(f"{f.relative_to(ROOT)} includes {target}, a higher layer")
    return problems


def main():
    problems = check(ROOT / "core" / "src", CORE_LAYERS)
    for p in problems:
        print(p)
    print(f"{'no' if not problems else len(problems)} include{'s' if len(problems) != 1 else ''} up the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
