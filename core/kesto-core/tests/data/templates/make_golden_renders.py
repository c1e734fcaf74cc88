#!/usr/bin/python3
"""Renders every case of cases.json with the reference engine (Debian's python3-jinja2, run by
/usr/bin/python3) into golden/, under the settings the agent core's renderer follows."""
import json
import pathlib

import jinja2

here = pathlib.Path(__file__).resolve().parent
roots = {"engine": here / "engine", "agent": here.parents[4] / "resources" / "agent"}


def environment(root):
    return jinja2.Environment(
        loader=jinja2.FileSystemLoader(str(root)),
        undefined=jinja2.StrictUndefined,
        autoescape=False,
        lstrip_blocks=True,
        trim_blocks=False,
        keep_trailing_newline=False,
    )


# "@builtin" stands for the built-in skill catalog entries, in catalog order.
catalog = []
for manifest in sorted((roots["agent"] / "skills").glob("*/manifest.json")):
    m = json.loads(manifest.read_text(encoding="utf-8"))
    catalog.append({"id": m["id"], "version": m["version"], "description": m["description"]})
catalog.sort(key=lambda entry: entry["id"].encode("utf-8"))

envs = {name: environment(root) for name, root in roots.items()}
for case in json.loads((here / "cases.json").read_text(encoding="utf-8")):
    context = dict(case["context"])
    if context.get("catalog") == "@builtin":
        context["catalog"] = catalog
    text = envs[case["root"]].get_template(case["template"]).render(**context)
    (here / "golden" / case["golden"]).write_bytes(text.encode("utf-8"))
