#!/usr/bin/env python3
"""Fails when a compile command of the build asks for more debug information than line tables.

The last -g option on a command line is the one the compiler obeys; it must be -g1 (or -g0).
Usage: check_debug_info.py <build folder>/compile_commands.json
"""
import json
import shlex
import sys


def last_debug_level(arguments):
    level = None
    for arg in arguments:
        if arg.startswith("-g") and not arg.startswith("-gsplit") and not arg.startswith("-gz"):
            level = arg
    return level


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        commands = json.load(f)
    wrong = []
    for entry in commands:
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        level = last_debug_level(arguments)
        if level not in ("-g1", "-g0", None):
            wrong.append(f"{entry['file']}: {level}")
    if not commands:
        print("no compile commands", file=sys.stderr)
        return 1
    if wrong:
        print(f"{len(wrong)} of {len(commands)} units carry more than line tables:", file=sys.stderr)
        print("\n".join(wrong[:20]), file=sys.stderr)
        return 1
    print(f"{len(commands)} units, line tables only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
