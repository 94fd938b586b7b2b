#!/usr/bin/env python3
"""Prints, as run-clang-tidy patterns, the files of <source folder>/src/ that the Windows build
compiles and the POSIX build does not.

usage: windows-only-sources.py <source folder> <posix build folder> <windows build folder>"""
import json
import re
import sys


def sources(build_folder, own):
    with open(f"{build_folder}/compile_commands.json", encoding="utf-8") as database:
        return {entry["file"] for entry in json.load(database) if entry["file"].startswith(own)}


own_sources = sys.argv[1] + "/src/"
posix, windows = (sources(folder, own_sources) for folder in sys.argv[2:4])
print(" ".join("^" + re.escape(path) + "$" for path in sorted(windows - posix)))
