#!/usr/bin/env python3
"""The simulator's layering: every file of a library includes headers of its
own library and of the libraries it declares as dependencies, nothing else.

The libraries, their folders and their dependencies come from the build
(sim/CMakeLists.txt writes them to sim_layers.txt from the targets), one line
per library: "name folder public: a b private: c". A header may include its
own library and its PUBLIC dependencies (what a header includes, its users
include too); a source file also its PRIVATE ones. Headers of the platform
(platform/) are the declarations the simulator implements and may be
included anywhere; any other quoted include must name a library. A declared
dependency that no file includes, or a PUBLIC one that no header includes,
is reported too: the arrows say what the code does, no more and no less.

--plant FILE:HEADER adds an include to a file as if it were written there,
so that a test can show a back-include fails.
"""

import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_layers(path):
    libraries = {}
    for line in Path(path).read_text().splitlines():
        if not line.strip():
            continue
        name, folder, rest = line.split(" ", 2)
        public_part, private_part = rest.split("private:")
        public = public_part.replace("public:", "").split()
        private = private_part.split()
        libraries[name] = {"folder": folder, "public": public, "private": private}
    return libraries


def library_of(libraries, path):
    folder = str(Path(path).parent)
    for name, library in libraries.items():
        if library["folder"] == folder:
            return name
    return None


def check(root, libraries, planted):
    problems = []
    includes = 0
    used = {name: set() for name in libraries}
    used_by_headers = {name: set() for name in libraries}
    for name, library in sorted(libraries.items()):
        folder = root / library["folder"]
        for file in sorted(folder.iterdir()):
            if file.suffix not in (".h", ".cpp"):
                continue
            relative = file.relative_to(root).as_posix()
            header = file.suffix == ".h"
            targets = INCLUDE.findall(file.read_text())
            targets += planted.get(relative, [])
            for target in targets:
                includes += 1
                where = f'{relative} includes "{target}"'
                if target.startswith("platform/"):
                    continue
                other = library_of(libraries, target) if target.startswith("sim/") else None
                if other is None:
                    problems.append(f"{where}: that header belongs to no library of the simulator")
                    continue
                if other == name:
                    continue
                used[name].add(other)
                if header:
                    used_by_headers[name].add(other)
                if other in library["public"]:
                    continue
                if other in library["private"]:
                    if header:
                        problems.append(
                            f"{where}: {name} depends on {other} PRIVATE, but its header passes it on; "
                            f"declare it PUBLIC or keep the include in a source file")
                    continue
                problems.append(f"{where}: {name} does not depend on {other}")
    for name, library in sorted(libraries.items()):
        for dependency in library["public"] + library["private"]:
            if dependency not in used[name]:
                problems.append(f"{name} declares a dependency on {dependency} that none of its files includes")
            elif dependency in library["public"] and dependency not in used_by_headers[name]:
                problems.append(f"{name} depends on {dependency} PUBLIC, but none of its headers includes it: "
                                f"the dependency is PRIVATE")
    return problems, includes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", required=True, help="sim_layers.txt, written by the build")
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--plant", action="append", default=[], metavar="FILE:HEADER")
    args = parser.parse_args()

    libraries = read_layers(args.layers)
    planted = {}
    for plant in args.plant:
        file, header = plant.split(":", 1)
        planted.setdefault(file, []).append(header)
    problems, includes = check(Path(args.root), libraries, planted)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering: {len(problems)} problem(s)")
        return 1
    print(f"layering: {len(libraries)} libraries, {includes} includes, every one along a declared dependency")
    return 0


if __name__ == "__main__":
    sys.exit(main())
