#!/usr/bin/env python3
"""Fails when an #include runs up the layers.

core/src: util < platform < codec < archive < journal < engine < session < restore
(restore may use the session, never the other way round). Every quoted include of a core file
must name a layer at or below the including file's own layer.

gui/src: text and desktop (side by side) < jobs < windows (shared) < windows/task and
windows/main (side by side) < app.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORE_LAYERS = [["util"], ["platform"], ["codec"], ["archive"], ["journal"], ["engine"], ["session"], ["restore"]]
GUI_LAYERS = [["text", "desktop"], ["jobs"], ["windows"], ["windows/task", "windows/main"], ["app"]]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(layers, path):
    """The layer of a path, as (level, name): the longest folder prefix that names a layer."""
    best = None
    for level, names in enumerate(layers):
        for name in names:
            if path == name or path.startswith(name + "/"):
                if best is None or len(name) > len(best[1]):
                    best = (level, name)
    return best


def above(target, own):
    """Whether an include of target from a file of layer own runs up or sideways."""
    return target[0] > own[0] or (target[0] == own[0] and target[1] != own[1])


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
            if r is not None and (r[0] > own[0] if layers is CORE_LAYERS else above(r, own)):
                problems.append(f"{f.relative_to(ROOT)} includes {target}, a higher layer")
    return problems


def main():
    problems = check(ROOT / "core" / "src", CORE_LAYERS) + check(ROOT / "gui" / "src", GUI_LAYERS)
    for p in problems:
        print(p)
    print(f"{'no' if not problems else len(problems)} include{'s' if len(problems) != 1 else ''} up the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
