#!/usr/bin/env python3
"""Writes the C++ code of the application-agent contract from its one schema.

    generate.py --schema contract/schema.json --out <directory>

The schema is JSON Schema (draft 2020-12 keywords) read with this project's conventions:

- "integer" is any JSON number (signed, unsigned or double) whose value as a double is finite and
  integral; "number" is any finite number. "minimum" and "maximum" compare that double, inclusively.
- "minLength" and "maxLength" count Unicode scalar values.
- "const" and "enum" compare strings byte for byte; a "const" may also be an array of literals.
- "pattern" is a regular expression in the subset that `parse_pattern` documents, with ICU's
  meaning of "^" and "\\z"; it matches when it is found anywhere in the string.
- "format": "date-time" is asserted (RFC 3339, leap second only at 23:59 UTC).
- "oneOf" evaluates every alternative and passes when exactly one accepts.

and these keywords of our own:

- "x-integer": "uint64" on an integer node: the value must also be what an unsigned 64-bit count
  reads (an unsigned number, a signed one of at least 0, or a double in (-1, 2^64)), so that no value
  passes the check that the record reading it would then refuse. Every integer node of at least 0
  without an upper bound below 2^64 must carry it, or else
  "x-integer": "unbounded", which states that the node truly has no upper bound (1e30 passes); no
  record field can be read from such a node except as "x-field": "any".
- "x-nodes" (top level): shared nodes that are not definitions of their own; "$defs" holds exactly
  the contract's named definitions.
- "x-constants" (top level): named strings shared by both programs.
- "x-entryPoints" (top level): further public checks, {"name": {"checks": pointer}} for a check of
  a JSON value and {"name": {"literalOf": pointer}} for a test of a string against a string enum.
- The root schema itself is the whole-message rule.
- "x-record": "KAPName" on an object node makes a record of it: one field per property, in
  property order, read only after the node's own check has passed. A field's kind follows from its
  node (string: text; integer with "x-integer" or bounds within 0..2^64-1: count; number: amount;
  boolean: flag; a node with "x-record": that record; with "x-enum": that enumeration; an array
  of records or of strings: a list); "x-field": "any" keeps the JSON value as it is. A required
  field that may also be null (a node typed [T, "null"], or an "anyOf" of {"type": "null"} and
  one other node) reads null as absent and writes absent as null. A record may hold a list of
  itself. A field whose kind is unclear stops the generation.
- "x-enum": "KAPName" on a string enum node makes an enumeration of its literals (of its one
  literal on a node with a string "const").

The output is a public header (records, enumerations with their raw strings, the validator), a
private header shared by the sources, and a fixed set of sources (`--list-outputs` names them) so
that the build compiles the checks and the records in parallel.

Every keyword must be one the generator knows; anything else stops the generation, so that a
misspelt rule is never silently ignored. The output depends only on the schema: the same schema
gives the same bytes.
"""

import argparse
import json
import os
import re
import sys

UNBOUNDED = None
TWO_TO_64 = 2 ** 64

ANNOTATIONS = {"$comment", "description", "title", "x-record", "x-enum", "x-field"}
ROOT_ONLY = {"$schema", "$id", "$defs", "x-nodes", "x-constants", "x-entryPoints"}
VALIDATION = {
    "$ref", "type", "const", "enum",
    "minLength", "maxLength", "pattern", "format",
    "minimum", "maximum", "x-integer",
    "properties", "required", "additionalProperties", "minProperties", "maxProperties",
    "items", "minItems", "maxItems", "contains", "minContains", "maxContains",
    "allOf", "anyOf", "oneOf", "not", "if", "then", "else",
}
TYPES = {"object", "array", "string", "boolean", "null", "number", "integer"}
TYPE_TESTS = {
    "object": "v.is_object()",
    "array": "v.is_array()",
    "string": "v.is_string()",
    "boolean": "v.is_boolean()",
    "null": "v.is_null()",
    "number": "rt::is_number(v)",
    "integer": "rt::is_integer(v)",
}
POINTER_SUFFIX = {"items": "item", "not": "not", "if": "if", "then": "then", "else": "else",
                  "contains": "contains"}
LIST_SUFFIX = {"allOf": "all", "anyOf": "any", "oneOf": "one"}


class SchemaError(Exception):
    pass


def load_schema(path):
    def unique_keys(pairs):
        result = {}
        for key, value in pairs:
            if key in result:
                raise SchemaError(f"duplicate key {key!r} in {path}")
            result[key] = value
        return result

    with open(path, encoding="utf-8") as f:
        return json.load(f, object_pairs_hook=unique_keys)


def pointer_escape(segment):
    return segment.replace("~", "~0").replace("/", "~1")


def pointer_unescape(segment):
    return segment.replace("~1", "/").replace("~0", "~")


def cpp_string(text):
    """A C++ string literal holding the UTF-8 bytes of `text`."""
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def cpp_double(number):
    value = float(number)
    if value != value or value in (float("inf"), float("-inf")):
        raise SchemaError(f"bound {number!r} is not finite")
    return repr(value)


def cpp_count(number, where):
    if not isinstance(number, int) or isinstance(number, bool) or number < 0:
        raise SchemaError(f"{where}: expected a non-negative integer, got {number!r}")
    return str(number)


def snake_case(name):
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()


def constant_name(name):
    return "k" + name[0].upper() + name[1:]


# ----------------------------------------------------------------------------------------------
# Patterns


def parse_pattern(text):
    """Parses a pattern into (anchored_start, anchored_end, items).

    The subset: an optional leading "^"; a sequence of literal characters, escaped characters
    ("\\x{hex}" or a backslash before a character that is not a letter or digit) and character
    classes ("[...]" or "[^...]" with single characters, escapes and ranges "a-z"), each optionally
    followed by "+", "*", "?", "{n}", "{n,}" or "{n,m}"; an optional trailing "\\z". Each item is
    (ranges, negated, min, max) with max None for no upper bound. Anything else is refused.
    """
    i = 0
    anchored_start = anchored_end = False
    if text.startswith("^"):
        anchored_start = True
        i = 1
    items = []
    while i < len(text):
        if text.startswith("\\z", i):
            if i + 2 != len(text):
                raise SchemaError(f"pattern {text!r}: \\z only at the end")
            anchored_end = True
            break
        ch = text[i]
        if ch == "[":
            ranges, negated, i = parse_class(text, i + 1)
        elif ch == "\\":
            scalar, i = parse_escape(text, i + 1)
            ranges, negated = [(scalar, scalar)], False
        elif ch in "()|.$*+?{}^]":
            raise SchemaError(f"pattern {text!r}: {ch!r} at {i} is outside the supported subset")
        else:
            ranges, negated = [(ord(ch), ord(ch))], False
            i += 1
        low, high, i = parse_quantifier(text, i)
        items.append((ranges, negated, low, high))
    return anchored_start, anchored_end, items


def parse_escape(text, i):
    if i >= len(text):
        raise SchemaError(f"pattern {text!r}: ends with a backslash")
    if text[i] == "x":
        match = re.compile(r"x\{([0-9A-Fa-f]{1,6})\}").match(text, i)
        if not match:
            raise SchemaError(f"pattern {text!r}: malformed \\x escape at {i}")
        scalar = int(match.group(1), 16)
        if scalar > 0x10FFFF or 0xD800 <= scalar <= 0xDFFF:
            raise SchemaError(f"pattern {text!r}: \\x{{{match.group(1)}}} is not a scalar value")
        return scalar, match.end()
    if text[i].isalnum():
        raise SchemaError(f"pattern {text!r}: escape \\{text[i]} is outside the supported subset")
    return ord(text[i]), i + 1


def parse_class(text, i):
    negated = False
    if i < len(text) and text[i] == "^":
        negated = True
        i += 1
    ranges = []
    first = True
    while True:
        if i >= len(text):
            raise SchemaError(f"pattern {text!r}: unterminated class")
        ch = text[i]
        if ch == "]" and not first:
            i += 1
            break
        if ch == "[" or text.startswith("&&", i) or text.startswith("--", i):
            raise SchemaError(f"pattern {text!r}: class operations are outside the subset")
        low, i = class_atom(text, i)
        high = low
        if i + 1 < len(text) and text[i] == "-" and text[i + 1] != "]":
            high, i = class_atom(text, i + 1)
            if high < low:
                raise SchemaError(f"pattern {text!r}: reversed range")
        ranges.append((low, high))
        first = False
    return ranges, negated, i


def class_atom(text, i):
    if text[i] == "\\":
        return parse_escape(text, i + 1)
    return ord(text[i]), i + 1


def parse_quantifier(text, i):
    if i >= len(text):
        return 1, 1, i
    ch = text[i]
    if ch == "+":
        low, high, i = 1, UNBOUNDED, i + 1
    elif ch == "*":
        low, high, i = 0, UNBOUNDED, i + 1
    elif ch == "?":
        low, high, i = 0, 1, i + 1
    elif ch == "{":
        match = re.compile(r"\{(\d+)(,(\d*))?\}").match(text, i)
        if not match:
            raise SchemaError(f"pattern {text!r}: malformed repetition at {i}")
        low = int(match.group(1))
        if match.group(2) is None:
            high = low
        elif match.group(3) == "":
            high = UNBOUNDED
        else:
            high = int(match.group(3))
        if high is not UNBOUNDED and (high < low or high == 0):
            raise SchemaError(f"pattern {text!r}: empty repetition at {i}")
        i = match.end()
    else:
        return 1, 1, i
    if i < len(text) and text[i] in "?+":
        raise SchemaError(f"pattern {text!r}: lazy or possessive repetition is outside the subset")
    return low, high, i


# ----------------------------------------------------------------------------------------------
# Validator


class Generator:
    def __init__(self, schema):
        if not isinstance(schema, dict):
            raise SchemaError("the schema must be an object")
        self.schema = schema
        self.functions = {}  # pointer -> C++ function name
        self.taken = set()
        self.definitions = []  # C++ function bodies, in completion order
        self.prototypes = []
        self.patterns = {}  # pattern text -> C++ name
        self.pattern_tables = []
        self.literal_sets = {}  # tuple of strings -> C++ name
        self.literal_tables = []
        self.reached = set()

    # Pointers

    def resolve(self, pointer):
        if not pointer.startswith("#"):
            raise SchemaError(f"only local references are supported: {pointer!r}")
        node = self.schema
        if pointer in ("#", "#/"):
            return node
        for segment in pointer[2:].split("/"):
            segment = pointer_unescape(segment)
            if isinstance(node, dict) and segment in node:
                node = node[segment]
            elif isinstance(node, list) and segment.isdigit() and int(segment) < len(node):
                node = node[int(segment)]
            else:
                raise SchemaError(f"unresolved reference {pointer!r}")
        return node

    def base_name(self, pointer):
        segments = [pointer_unescape(s) for s in pointer[2:].split("/")] if pointer != "#" else []
        if not segments:
            return "message_rule"
        if segments[0] == "$defs":
            parts, rest = ["d", segments[1]], segments[2:]
        elif segments[0] == "x-nodes":
            parts, rest = ["n", segments[1]], segments[2:]
        else:
            parts, rest = ["m"], segments
        i = 0
        while i < len(rest):
            keyword = rest[i]
            if keyword == "properties":
                parts.append(rest[i + 1])
                i += 2
            elif keyword in LIST_SUFFIX:
                parts.append(LIST_SUFFIX[keyword] + rest[i + 1])
                i += 2
            elif keyword in POINTER_SUFFIX:
                parts.append(POINTER_SUFFIX[keyword])
                i += 1
            else:
                parts.append(keyword)
                i += 1
        return re.sub(r"[^A-Za-z0-9_]", "_", "_".join(parts))

    def unique_name(self, base):
        name = base
        counter = 2
        while name in self.taken:
            name = f"{base}_{counter}"
            counter += 1
        self.taken.add(name)
        return name

    # Nodes

    def function_for(self, pointer, trail=()):
        """The name of the C++ predicate of the node at `pointer`, generating it on first use."""
        node = self.resolve(pointer)
        self.reached.add(pointer)
        if isinstance(node, dict) and "$ref" in node and set(node) - ANNOTATIONS == {"$ref"}:
            if pointer in trail:
                raise SchemaError(f"reference cycle through {pointer}")
            return self.function_for(node["$ref"], trail + (pointer,))
        if pointer in self.functions:
            return self.functions[pointer]
        if isinstance(node, bool):
            name = "always_true" if node else "always_false"
            if name not in self.functions.values():
                self.taken.add(name)
                self.prototypes.append(f"bool {name}(const json& v);")
                self.definitions.append(
                    f"bool {name}([[maybe_unused]] const json& v) {{ return {str(node).lower()}; }}")
            self.functions[pointer] = name
            return name
        if not isinstance(node, dict):
            raise SchemaError(f"{pointer}: a schema must be an object or a boolean")
        name = self.unique_name(self.base_name(pointer))
        self.functions[pointer] = name
        self.prototypes.append(f"bool {name}(const json& v);")
        body = self.compile(pointer, node)
        parameter = "const json& v" if body else "[[maybe_unused]] const json& v"
        lines = [f"bool {name}({parameter}) {{"]
        lines += ["    " + line for line in body]
        lines.append("    return true;")
        lines.append("}")
        self.definitions.append("\n".join(lines))
        return name

    def child(self, pointer, *segments):
        return self.function_for(pointer + "".join("/" + pointer_escape(str(s)) for s in segments))

    def compile(self, pointer, node):
        allowed = VALIDATION | ANNOTATIONS | (ROOT_ONLY if pointer == "#" else set())
        for keyword in node:
            if keyword not in allowed:
                raise SchemaError(f"{pointer}: unknown keyword {keyword!r}")
        body = []
        kinds = self.compile_type(pointer, node, body)
        self.compile_literals(pointer, node, body)
        strings = []
        if "minLength" in node or "maxLength" in node:
            low = cpp_count(node.get("minLength", 0), pointer + "/minLength")
            high = ("kNoMaximum" if "maxLength" not in node
                    else cpp_count(node["maxLength"], pointer + "/maxLength"))
            strings.append(f"if (!rt::scalar_count_within(s, {low}, {high})) return false;")
        self.compile_number(pointer, node, kinds, body)
        self.compile_object(pointer, node, kinds, body)
        self.compile_array(pointer, node, kinds, body)
        combinators = []
        self.compile_combinators(pointer, node, combinators)
        if combinators:
            self.guarded(body, kinds, "string", strings,
                         "const std::string& s = v.get_ref<const std::string&>();")
            body.extend(combinators)
            strings = []
        # Patterns and formats last: every cheaper test has had its say.
        late = strings
        if "pattern" in node:
            late.append(f"if (!rt::pattern_search({self.pattern(pointer, node['pattern'])}, s)) "
                        "return false;")
        if "format" in node:
            if node["format"] != "date-time":
                raise SchemaError(f"{pointer}: unsupported format {node['format']!r}")
            late.append("if (!rt::is_date_time(s)) return false;")
        self.guarded(body, kinds, "string", late,
                     "const std::string& s = v.get_ref<const std::string&>();")
        return body

    @staticmethod
    def guarded(body, kinds, kind, lines, prelude=None):
        """Adds checks that apply only to values of one kind, as JSON Schema keywords do."""
        if not lines:
            return
        block = ([prelude] if prelude else []) + lines
        if kinds == {kind}:
            body.append("{")
            body.extend("    " + line for line in block)
            body.append("}")
        else:
            body.append(f"if ({TYPE_TESTS[kind] if kind != 'number' else 'v.is_number()'}) {{")
            body.extend("    " + line for line in block)
            body.append("}")

    def compile_type(self, pointer, node, body):
        if "type" not in node:
            return None
        types = node["type"] if isinstance(node["type"], list) else [node["type"]]
        if not types or any(t not in TYPES for t in types) or len(set(types)) != len(types):
            raise SchemaError(f"{pointer}: bad type {node['type']!r}")
        tests = [TYPE_TESTS[t] for t in types]
        condition = tests[0] if len(tests) == 1 else " || ".join(tests)
        body.append(f"if (!({condition})) return false;")
        return set("number" if t == "integer" else t for t in types)

    def compile_literals(self, pointer, node, body):
        if "const" in node:
            body.append(f"if (!({self.literal_test(pointer, node['const'])})) return false;")
        if "enum" in node:
            values = node["enum"]
            if not isinstance(values, list) or not values:
                raise SchemaError(f"{pointer}: enum must be a non-empty list")
            if len(set(map(json.dumps, values))) != len(values):
                raise SchemaError(f"{pointer}: enum repeats a value")
            if all(isinstance(x, str) for x in values):
                body.append(f"if (!string_in(v, {self.literal_set(values)})) return false;")
            else:
                tests = " || ".join(f"({self.literal_test(pointer, x)})" for x in values)
                body.append(f"if (!({tests})) return false;")

    def literal_test(self, pointer, value, var="v"):
        if isinstance(value, str):
            return f"{var}.is_string() && {var}.get_ref<const std::string&>() == {cpp_string(value)}sv"
        if isinstance(value, bool):
            return f"{var}.is_boolean() && {var}.get<bool>() == {str(value).lower()}"
        if value is None:
            return f"{var}.is_null()"
        if isinstance(value, list):
            tests = [f"{var}.is_array()", f"{var}.size() == {len(value)}"]
            tests += [f"({self.literal_test(pointer, item, f'{var}[{i}]')})"
                      for i, item in enumerate(value)]
            return " && ".join(tests)
        raise SchemaError(f"{pointer}: only string, boolean, null and array literals are supported")

    def literal_set(self, values):
        key = tuple(values)
        if key not in self.literal_sets:
            name = f"kLiterals{len(self.literal_sets)}"
            self.literal_sets[key] = name
            items = ",\n".join(f"    {cpp_string(x)}sv" for x in values)
            self.literal_tables.append(f"inline constexpr std::string_view {name}[] = {{\n{items},\n}};")
        return self.literal_sets[key]

    def compile_number(self, pointer, node, kinds, body):
        lines = []
        if "minimum" in node:
            lines.append(f"if (!(d >= {cpp_double(node['minimum'])})) return false;")
        if "maximum" in node:
            lines.append(f"if (!(d <= {cpp_double(node['maximum'])})) return false;")
        types = node.get("type")
        types = types if isinstance(types, list) else [types]
        if ("integer" in types and "x-integer" not in node and node.get("minimum", -1) >= 0
                and node.get("maximum", TWO_TO_64) >= TWO_TO_64 - 1):
            # Such a value is read as an unsigned 64-bit count; the check must not pass what the
            # count cannot hold.
            raise SchemaError(f"{pointer}: a count without an upper bound needs x-integer uint64")
        if "x-integer" in node:
            if node["x-integer"] not in ("uint64", "unbounded"):
                raise SchemaError(f"{pointer}: unknown x-integer {node['x-integer']!r}")
            if "integer" not in types:
                raise SchemaError(f"{pointer}: x-integer needs \"type\": \"integer\"")
            if node["x-integer"] == "uint64":
                lines.append("if (!rt::uint64_value(v)) return false;")
            elif "maximum" in node:
                raise SchemaError(f"{pointer}: x-integer unbounded with a maximum")
        if not lines:
            return
        if any(line.startswith("if (!(d") for line in lines):
            lines.insert(0, "const double d = *rt::number_value(v);")
        self.guarded(body, kinds, "number", lines)

    def compile_object(self, pointer, node, kinds, body):
        lines = []
        properties = node.get("properties", {})
        if not isinstance(properties, dict):
            raise SchemaError(f"{pointer}: properties must be an object")
        required = node.get("required", [])
        if (not isinstance(required, list) or len(set(required)) != len(required)
                or not all(isinstance(k, str) for k in required)):
            raise SchemaError(f"{pointer}: required must be a list of distinct keys")
        closed = node.get("additionalProperties", True)
        if closed not in (True, False):
            raise SchemaError(f"{pointer}: additionalProperties must be true or false")
        closed = closed is False
        if closed:
            for key in required:
                if key not in properties:
                    raise SchemaError(f"{pointer}: required key {key!r} is not a property")
        for key in required:
            lines.append(f"if (!v.contains({cpp_string(key)})) return false;")
        if node.get("minProperties", 0) != 0:
            lines.append(f"if (v.size() < {cpp_count(node['minProperties'], pointer)}) return false;")
        if "maxProperties" in node:
            lines.append(f"if (v.size() > {cpp_count(node['maxProperties'], pointer)}) return false;")
        if closed and not properties:
            lines.append("if (!v.empty()) return false;")
        elif properties:
            if closed:
                lines.append("std::size_t declared = 0;")
            for key in properties:
                check = self.child(pointer, "properties", key)
                lines.append(f"if (const auto it = v.find({cpp_string(key)}); it != v.end()) {{")
                if closed:
                    lines.append("    ++declared;")
                lines.append(f"    if (!{check}(*it)) return false;")
                lines.append("}")
            if closed:
                # Keys are unique, so any key beyond the declared ones present is undeclared.
                lines.append("if (declared != v.size()) return false;")
        self.guarded(body, kinds, "object", lines)

    def compile_array(self, pointer, node, kinds, body):
        lines = []
        if "maxItems" in node:
            lines.append(f"if (v.size() > {cpp_count(node['maxItems'], pointer)}) return false;")
        if node.get("minItems", 0) != 0:
            lines.append(f"if (v.size() < {cpp_count(node['minItems'], pointer)}) return false;")
        if "items" in node:
            if isinstance(node["items"], list):
                raise SchemaError(f"{pointer}: items must be one schema")
            check = self.child(pointer, "items")
            lines.append("for (const json& item : v) {")
            lines.append(f"    if (!{check}(item)) return false;")
            lines.append("}")
        if "contains" in node:
            check = self.child(pointer, "contains")
            low = cpp_count(node.get("minContains", 1), pointer + "/minContains")
            lines.append("std::size_t contained = 0;")
            lines.append("for (const json& item : v) {")
            lines.append(f"    if ({check}(item)) ++contained;")
            lines.append("}")
            if low != "0":
                lines.append(f"if (contained < {low}) return false;")
            if "maxContains" in node:
                high = cpp_count(node["maxContains"], pointer + "/maxContains")
                lines.append(f"if (contained > {high}) return false;")
        elif "minContains" in node or "maxContains" in node:
            raise SchemaError(f"{pointer}: minContains and maxContains need contains")
        self.guarded(body, kinds, "array", lines)

    def compile_combinators(self, pointer, node, body):
        if "$ref" in node:
            body.append(f"if (!{self.function_for(node['$ref'])}(v)) return false;")
        for keyword in ("allOf", "anyOf", "oneOf"):
            if keyword not in node:
                continue
            alternatives = node[keyword]
            if not isinstance(alternatives, list) or not alternatives:
                raise SchemaError(f"{pointer}: {keyword} must be a non-empty list")
            checks = [self.child(pointer, keyword, i) for i in range(len(alternatives))]
            if keyword == "allOf":
                body.extend(f"if (!{check}(v)) return false;" for check in checks)
            elif keyword == "anyOf":
                body.append("if (!(" + " ||\n      ".join(f"{c}(v)" for c in checks) +
                            ")) return false;")
            else:
                # Every alternative is evaluated and counted; exactly one must accept.
                body.append("if ((" + " +\n     ".join(f"({c}(v) ? 1 : 0)" for c in checks) +
                            ") != 1) return false;")
        if "not" in node:
            body.append(f"if ({self.child(pointer, 'not')}(v)) return false;")
        if "if" in node:
            condition = self.child(pointer, "if")
            then = self.child(pointer, "then") if "then" in node else None
            otherwise = self.child(pointer, "else") if "else" in node else None
            if then and otherwise:
                body.append(f"if ({condition}(v) ? !{then}(v) : !{otherwise}(v)) return false;")
            elif then:
                body.append(f"if ({condition}(v) && !{then}(v)) return false;")
            elif otherwise:
                body.append(f"if (!{condition}(v) && !{otherwise}(v)) return false;")
        elif "then" in node or "else" in node:
            raise SchemaError(f"{pointer}: then and else need if")

    def pattern(self, pointer, text):
        if not isinstance(text, str):
            raise SchemaError(f"{pointer}: pattern must be a string")
        if text in self.patterns:
            return self.patterns[text]
        anchored_start, anchored_end, items = parse_pattern(text)
        name = f"kPattern{len(self.patterns)}"
        self.patterns[text] = name
        lines = [f"// {json.dumps(text, ensure_ascii=True)}"]
        item_rows = []
        for index, (ranges, negated, low, high) in enumerate(items):
            ranges_name = f"{name}Set{index}"
            cells = ", ".join(f"{{0x{a:X}, 0x{b:X}}}" for a, b in ranges)
            lines.append(f"inline constexpr rt::ScalarRange {ranges_name}[] = {{{cells}}};")
            maximum = "rt::kUnbounded" if high is UNBOUNDED else str(high)
            item_rows.append(f"    {{{ranges_name}, {len(ranges)}, {str(negated).lower()}, "
                             f"{low}, {maximum}}},")
        if items:
            lines.append(f"inline constexpr rt::PatternItem {name}Items[] = {{")
            lines += item_rows
            lines.append("};")
            items_ref = f"{name}Items"
        else:
            items_ref = "nullptr"
        lines.append(f"inline constexpr rt::Pattern {name} = {{{items_ref}, {len(items)}, "
                     f"{str(anchored_start).lower()}, {str(anchored_end).lower()}}};")
        self.pattern_tables.append("\n".join(lines))
        return name

    # Whole schema

    def run(self):
        definitions = self.schema.get("$defs", {})
        if not isinstance(definitions, dict):
            raise SchemaError("$defs must be an object")
        table = []
        for name in definitions:
            table.append((name, self.function_for("#/$defs/" + pointer_escape(name))))
        if "oneOf" not in self.schema:
            raise SchemaError("the root must state the whole-message rule as oneOf")
        message = self.function_for("#")
        entries = []
        for name, entry in self.schema.get("x-entryPoints", {}).items():
            if not isinstance(entry, dict) or len(entry) != 1:
                raise SchemaError(f"entry point {name!r} needs exactly one of checks, literalOf")
            (kind, target), = entry.items()
            if kind == "checks":
                entries.append(("checks", name, self.function_for(target)))
            elif kind == "literalOf":
                node = self.resolve(target)
                self.reached.add(target)
                values = node.get("enum") if isinstance(node, dict) else None
                if (node.get("type") != "string" or not values
                        or set(node) - ANNOTATIONS != {"type", "enum"}):
                    raise SchemaError(f"entry point {name!r}: {target} is not a string enum")
                entries.append(("literalOf", name, self.literal_set(values)))
            else:
                raise SchemaError(f"entry point {name!r}: unknown kind {kind!r}")
        for name in self.schema.get("x-nodes", {}):
            if "#/x-nodes/" + pointer_escape(name) not in self.reached:
                raise SchemaError(f"shared node {name!r} is never used")
        return table, message, entries

    def constants(self):
        constants = self.schema.get("x-constants", {})
        for name, value in constants.items():
            if not isinstance(value, str) or not re.fullmatch(r"[a-z][A-Za-z0-9]*", name):
                raise SchemaError(f"constant {name!r} must be a string with a camelCase name")
        return constants


# ----------------------------------------------------------------------------------------------
# Records and enumerations

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const",
    "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return",
    "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or",
    "or_eq", "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}

def case_name(raw):
    """The enumeration case of a raw string: its words in lower camel case ("rust-analyzer" gives
    rustAnalyzer); a C++ keyword gets a trailing underscore ("continue" gives continue_)."""
    words = [w for w in re.split(r"[^A-Za-z0-9]+", raw) if w]
    if not words:
        raise SchemaError(f"no case name can be made from {raw!r}")
    name = words[0][0].lower() + words[0][1:] + "".join(w[0].upper() + w[1:] for w in words[1:])
    if name[0].isdigit():
        raise SchemaError(f"no case name can be made from {raw!r}")
    return name + "_" if name in CPP_KEYWORDS else name


class Records:
    def __init__(self, generator):
        self.generator = generator
        self.enums = {}  # name -> list of raw strings, in first-seen order
        self.records = {}  # name -> {"pointer", "fields": [(key, kind, required)]}
        self.order = []

    def collect(self):
        for pointer, node in walk(self.generator.schema, "#"):
            if "x-enum" in node:
                self.enum(pointer, node)
        for pointer, node in walk(self.generator.schema, "#"):
            if "x-record" in node:
                self.record(pointer, node)
        self.sort()

    def enum(self, pointer, node):
        name = node["x-enum"]
        values = node.get("enum")
        if values is None and isinstance(node.get("const"), str):
            values = [node["const"]]  # a field with one allowed literal
        if (not isinstance(name, str) or not re.fullmatch(r"KAP[A-Za-z0-9]+", name)
                or not isinstance(values, list) or not all(isinstance(v, str) for v in values)):
            raise SchemaError(f"{pointer}: x-enum needs a KAP name on a string enum")
        if name in self.enums and self.enums[name] != values:
            raise SchemaError(f"{pointer}: enumeration {name} is declared with other literals")
        cases = [case_name(v) for v in values]
        if len(set(cases)) != len(cases):
            raise SchemaError(f"{pointer}: the literals of {name} give clashing case names")
        self.enums[name] = values
        return name

    def record(self, pointer, node):
        name = node["x-record"]
        if not isinstance(name, str) or not re.fullmatch(r"KAP[A-Za-z0-9]+", name):
            raise SchemaError(f"{pointer}: x-record needs a KAP name")
        if name in self.records:
            if self.records[name]["pointer"] != pointer:
                raise SchemaError(f"{pointer}: record {name} is declared twice")
            return name
        properties = node.get("properties")
        if node.get("type") != "object" or not isinstance(properties, dict) or not properties:
            raise SchemaError(f"{pointer}: a record needs an object node with properties")
        required = set(node.get("required", []))
        entry = {"pointer": pointer, "fields": [], "check": self.generator.function_for(pointer)}
        self.records[name] = entry
        for key in properties:
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key) or key in CPP_KEYWORDS:
                raise SchemaError(f"{pointer}: field {key!r} is no C++ member name")
            kind = self.kind(f"{pointer}/properties/{pointer_escape(key)}")
            if kind[0] == "nullable" and key not in required:
                raise SchemaError(f"{pointer}: the nullable field {key!r} must be required")
            entry["fields"].append((key, kind, key in required))
        return name

    def kind(self, pointer, node=None):
        """The kind of the field whose node is at `pointer` (or is `node`, a variant of it)."""
        node = self.generator.resolve(pointer) if node is None else node
        if not isinstance(node, dict):
            raise SchemaError(f"{pointer}: a record field needs a schema object")
        nullable = self.nullable_kind(pointer, node)
        if nullable:
            return nullable
        if "x-field" in node:
            if node["x-field"] != "any":
                raise SchemaError(f"{pointer}: unknown x-field {node['x-field']!r}")
            return ("any",)
        if "x-record" in node:
            return ("record", self.record(pointer, node))
        if "x-enum" in node:
            return ("literal", self.enum(pointer, node))
        if "$ref" in node and "type" not in node:
            return self.kind(node["$ref"])
        kind = node.get("type")
        if kind == "string" and "enum" not in node and "const" not in node:
            return ("text",)
        if kind == "integer":
            minimum, maximum = node.get("minimum"), node.get("maximum")
            if node.get("x-integer") == "uint64" or (
                    minimum is not None and minimum >= 0 and maximum is not None
                    and maximum < TWO_TO_64):
                return ("count",)
        if kind == "number":
            return ("amount",)
        if kind == "boolean":
            return ("flag",)
        if kind == "array" and "items" in node:
            item = self.kind(pointer + "/items")
            if item[0] == "record":
                return ("records", item[1])
            if item[0] == "text":
                return ("texts",)
        raise SchemaError(f"{pointer}: the field's kind is unclear; mark it with x-field")

    def nullable_kind(self, pointer, node):
        """("nullable", inner) for a value or null: a node typed [T, "null"], or an anyOf of
        {"type": "null"} and one other node. Absent is written as null."""
        kind = node.get("type")
        if isinstance(kind, list) and len(kind) == 2 and "null" in kind and "x-field" not in node:
            inner = self.kind(pointer, dict(node, type=next(t for t in kind if t != "null")))
        elif (set(node) - ANNOTATIONS == {"anyOf"} and isinstance(node["anyOf"], list)
              and len(node["anyOf"]) == 2 and {"type": "null"} in node["anyOf"]):
            index = 1 - node["anyOf"].index({"type": "null"})
            inner = self.kind(f"{pointer}/anyOf/{index}")
        else:
            return None
        if inner[0] in ("nullable", "any"):
            raise SchemaError(f"{pointer}: the field's kind is unclear; mark it with x-field")
        return ("nullable", inner)

    def sort(self):
        """Records in schema order, each after the records it holds."""
        done = set()

        def visit(name, trail):
            if name in done:
                return
            if name in trail:
                raise SchemaError(f"record {name} holds itself")
            for _, kind, _ in self.records[name]["fields"]:
                kind = kind[1] if kind[0] == "nullable" else kind
                if kind[0] == "records" and kind[1] == name:
                    continue  # a vector may hold its own, still incomplete, element type
                if kind[0] in ("record", "records"):
                    visit(kind[1], trail + (name,))
            done.add(name)
            self.order.append(name)

        for name in self.records:
            visit(name, ())

    @classmethod
    def member_type(cls, kind, required):
        if kind[0] == "nullable":
            return f"std::optional<{cls.cpp_type(kind[1])}>"
        return cls.cpp_type(kind) if required else f"std::optional<{cls.cpp_type(kind)}>"

    @staticmethod
    def cpp_type(kind):
        return {
            "text": "std::string",
            "count": "std::uint64_t",
            "amount": "double",
            "flag": "bool",
            "any": "nlohmann::json",
            "texts": "std::vector<std::string>",
        }.get(kind[0]) or (f"std::vector<{kind[1]}>" if kind[0] == "records" else kind[1])

    def declarations(self):
        out = []
        if not self.enums and not self.records:
            return out
        out += ["// Reads the enumeration case whose raw string is `raw`; nothing for any other text.",
                "template <class E>",
                "std::optional<E> from_raw_value(std::string_view raw);", ""]
        out += ["// The raw strings of an enumeration, indexed by its cases (which count from 0 in",
                "// declaration order).",
                "template <class E>",
                "struct KAPEnumNames;", ""]
        for name, values in self.enums.items():
            cases = ", ".join(case_name(v) for v in values)
            raws = ", ".join(cpp_string(v) for v in values)
            out += [f"enum class {name} {{ {cases} }};",
                    "template <>",
                    f"struct KAPEnumNames<{name}> {{",
                    f"    static constexpr std::array<std::string_view, {len(values)}> names{{{{{raws}}}}};",
                    "};",
                    f"std::string_view raw_value({name} value);",
                    "template <>",
                    f"std::optional<{name}> from_raw_value<{name}>(std::string_view raw);", ""]
        for name in self.order:
            record = self.records[name]
            definition = self.definition_label(record["pointer"])
            out.append(f"// Read from JSON after the check of {definition}.")
            out.append(f"struct {name} {{")
            for key, kind, required in record["fields"]:
                out.append(f"    {self.member_type(kind, required)} {key}{{}};")
            out += ["",
                    "    // The record, or invalidContract when the check or the field reading fails.",
                    f"    static KAPDecoded<{name}> from_json(const nlohmann::json& value);",
                    "    // An object with the present fields; absent optional fields leave no key,",
                    "    // absent nullable fields are written as null.",
                    "    nlohmann::json to_json() const;",
                    f"    friend bool operator==(const {name}& a, const {name}& b);",
                    "};", ""]
        return out

    def definition_label(self, pointer):
        if pointer.startswith("#/$defs/") and pointer.count("/") == 2:
            return f'the definition "{pointer_unescape(pointer[8:])}"'
        return f"the schema node {pointer}"

    def read_expression(self, kind, source):
        tag = kind[0]
        if tag == "text":
            return f"rt::read_text({source})"
        if tag == "count":
            return f"rt::uint64_value({source})"
        if tag == "amount":
            return f"rt::read_amount({source})"
        if tag == "flag":
            return f"rt::read_flag({source})"
        if tag == "literal":
            return f"read_literal<{kind[1]}>({source})"
        if tag == "record":
            return f"read_{kind[1]}({source})"
        if tag == "records":
            return f"read_list<{kind[1]}>({source}, read_{kind[1]})"
        if tag == "texts":
            return f"read_list<std::string>({source}, rt::read_text)"
        return f"std::optional<json>({source})"

    def write_expression(self, kind, source):
        tag = kind[0]
        if tag == "literal":
            return f"raw_value({source})"
        if tag == "record":
            return f"{source}.to_json()" if source.isidentifier() else f"({source}).to_json()"
        if tag == "records":
            return f"write_list({source})"
        return source

    def shared_declarations(self):
        """What every part of the record code uses: the value helpers and every field reader."""
        out = []
        if not self.records:
            return out
        out += ["template <class E>",
                "std::optional<E> read_literal(const json& value) {",
                "    if (!value.is_string()) return std::nullopt;",
                "    return from_raw_value<E>(value.get_ref<const std::string&>());",
                "}", "",
                "template <class T, class Reader>",
                "std::optional<std::vector<T>> read_list(const json& value, Reader read) {",
                "    if (!value.is_array()) return std::nullopt;",
                "    std::vector<T> items;",
                "    items.reserve(value.size());",
                "    for (const json& item : value) {",
                "        auto read_item = read(item);",
                "        if (!read_item) return std::nullopt;",
                "        items.push_back(std::move(*read_item));",
                "    }",
                "    return items;",
                "}", "",
                "template <class T>",
                "json write_list(const std::vector<T>& items) {",
                "    json array = json::array();",
                "    for (const T& item : items) array.push_back(item.to_json());",
                "    return array;",
                "}", "",
                "// Field readers: they never check the definition; the outermost checked read did."]
        for name in self.order:
            out.append(f"std::optional<{name}> read_{name}(const json& v);")
        out.append("")
        return out

    def reader(self, name):
        out = [f"std::optional<{name}> detail::read_{name}(const json& v) {{",
               "    if (!v.is_object()) return std::nullopt;",
               f"    {name} record{{}};"]
        for key, kind, required in self.records[name]["fields"]:
            out.append(f"    if (const auto it = v.find({cpp_string(key)}); it != v.end()) {{")
            indent = "        "
            if kind[0] == "nullable":
                kind = kind[1]
                out.append("        if (!it->is_null()) {")
                indent += "    "
            out.append(f"{indent}auto field = {self.read_expression(kind, '*it')};")
            out.append(f"{indent}if (!field) return std::nullopt;")
            out.append(f"{indent}record.{key} = std::move(*field);")
            if indent != "        ":
                out.append("        }")
            if required:
                out.append("    } else {")
                out.append("        return std::nullopt;")
            out.append("    }")
        out += ["    return record;", "}", ""]
        return out

    def enum_definitions(self):
        out = []
        for name, values in self.enums.items():
            out.append(f"std::string_view raw_value({name} value) {{")
            out.append("    switch (value) {")
            for raw in values:
                out.append(f"        case {name}::{case_name(raw)}:")
                out.append(f"            return {cpp_string(raw)};")
            out += ["    }", '    return "";', "}", "",
                    "template <>",
                    f"std::optional<{name}> from_raw_value<{name}>(std::string_view raw) {{"]
            for raw in values:
                out.append(f"    if (raw == {cpp_string(raw)}) return {name}::{case_name(raw)};")
            out += ["    return std::nullopt;", "}", ""]
        return out

    def record_definitions(self, name):
        record = self.records[name]
        check = record["check"]
        out = [f"KAPDecoded<{name}> {name}::from_json(const json& value) {{",
               f"    if (!detail::{check}(value)) return KAPDecodeError::invalidContract;",
               f"    auto record = detail::read_{name}(value);",
               "    if (!record) return KAPDecodeError::invalidContract;",
               "    return std::move(*record);",
               "}", "",
               f"json {name}::to_json() const {{",
               "    json object = json::object();"]
        for key, kind, required in record["fields"]:
            if kind[0] == "nullable":
                out.append(f"    object[{cpp_string(key)}] = {key} ? "
                           f"json({self.write_expression(kind[1], '*' + key)}) : json(nullptr);")
            elif required:
                out.append(f"    object[{cpp_string(key)}] = "
                           f"{self.write_expression(kind, key)};")
            else:
                out.append(f"    if ({key}) object[{cpp_string(key)}] = "
                           f"{self.write_expression(kind, '*' + key)};")
        out += ["    return object;", "}", "",
                f"bool operator==(const {name}& a, const {name}& b) {{"]
        comparisons = []
        for key, kind, _ in record["fields"]:
            if kind[0] == "any":
                comparisons.append(f"rt::json_equal(a.{key}, b.{key})")
            else:
                comparisons.append(f"a.{key} == b.{key}")
        out.append("    return " + " &&\n           ".join(comparisons) + ";")
        out += ["}", ""]
        return out


def walk(node, pointer):
    """Every schema object under `node` with its pointer, in document order."""
    if isinstance(node, dict):
        yield pointer, node
        for key, value in node.items():
            yield from walk(value, f"{pointer}/{pointer_escape(key)}")
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from walk(value, f"{pointer}/{index}")


HEADER_PREAMBLE = "// Generated by contract/generate.py from contract/schema.json. Do not edit.\n"


def render_header(constants, entries, records):
    out = [HEADER_PREAMBLE, "#pragma once", "", "#include <array>", "#include <cstdint>",
           "#include <optional>",
           "#include <string>", "#include <string_view>", "#include <vector>", "",
           "#include <nlohmann/json.hpp>", "", '#include "kesto-contract/records.h"', "",
           "namespace kesto::contract {", ""]
    for name, value in constants.items():
        out.append(f"inline constexpr std::string_view {constant_name(name)} = {cpp_string(value)};")
    out.append("")
    out += records.declarations()
    out += [
        "// The contract's validator: pure predicates over JSON values, one per schema node, safe to",
        "// call from any thread. No check throws; every refusal is the answer false.",
        "class KAPContract {",
        "public:",
        "    KAPContract() = delete;",
        "",
    ]
    if "protocolVersion" in constants:
        out += ["    static constexpr std::string_view protocol_version = kProtocolVersion;", ""]
    out += [
        "    // Whether the value satisfies the named definition; false for a name the contract",
        "    // does not have (names are compared exactly).",
        "    static bool validate(const nlohmann::json& value, std::string_view definition);",
        "    // The whole-message rule: exactly one of the message alternatives accepts the value.",
        "    static bool validate(const nlohmann::json& message);",
    ]
    for kind, name, _ in entries:
        if kind == "checks":
            out.append(f"    static bool {snake_case(name)}(const nlohmann::json& value);")
        else:
            out.append(f"    static bool {snake_case(name)}(std::string_view text);")
    out += ["};", "", "}  // namespace kesto::contract", ""]
    return "\n".join(out)


# Each part parses the JSON header anew; the record code costs the most to compile, so it alone is
# split, which measured cheapest in total CPU while the largest part still compiles in parallel.
CHECK_PARTS = 1
RECORD_PARTS = 2
DETAIL_HEADER = "kap_contract_detail.h"


def output_names():
    """The generated files, in a fixed order and number that does not depend on the schema."""
    return (["kap_contract.h", DETAIL_HEADER, "kap_contract.cpp"] +
            [f"kap_contract_checks_{part}.cpp" for part in range(1, CHECK_PARTS + 1)] +
            [f"kap_contract_records_{part}.cpp" for part in range(1, RECORD_PARTS + 1)])


def split_evenly(texts, parts):
    """`texts` cut into `parts` consecutive runs of about equal line counts."""
    total = sum(text.count("\n") + 1 for text in texts)
    runs = [[] for _ in range(parts)]
    done = 0
    for text in texts:
        runs[min(parts - 1, done * parts // max(total, 1))].append(text)
        done += text.count("\n") + 1
    return runs


def render_detail_header(generator, records):
    out = [HEADER_PREAMBLE, "#pragma once", "",
           "// What the parts of the generated source share: the check of every schema node, its",
           "// tables, and the field readers of the records.", "",
           "#include <algorithm>", "#include <cstddef>", "#include <iterator>", "#include <limits>",
           "#include <optional>", "#include <string>", "#include <string_view>", "#include <utility>",
           "#include <vector>", "",
           "#include <nlohmann/json.hpp>", "",
           '#include "kesto-contract/kap_contract.h"', '#include "kesto-contract/pattern.h"',
           '#include "kesto-contract/records.h"', '#include "kesto-contract/value_checks.h"', "",
           "namespace kesto::contract::detail {", "",
           "namespace rt = runtime;", "using nlohmann::json;",
           "using namespace std::string_view_literals;", "",
           "inline constexpr std::size_t kNoMaximum = std::numeric_limits<std::size_t>::max();", "",
           "template <std::size_t N>",
           "bool string_in(const json& v, const std::string_view (&literals)[N]) {",
           "    if (!v.is_string()) return false;",
           "    const std::string& s = v.get_ref<const std::string&>();",
           "    return std::find(std::begin(literals), std::end(literals), s) != "
           "std::end(literals);",
           "}", ""]
    out += [t + "\n" for t in generator.pattern_tables]
    out += [t + "\n" for t in generator.literal_tables]
    out += generator.prototypes
    out.append("")
    out += records.shared_declarations()
    out += ["}  // namespace kesto::contract::detail", ""]
    return "\n".join(out)


def render_part(body, detail=True):
    namespace = "kesto::contract::detail" if detail else "kesto::contract"
    out = [HEADER_PREAMBLE, f'#include "kesto-contract/{DETAIL_HEADER}"', "",
           f"namespace {namespace} {{", ""]
    if not detail:
        out += ["using namespace detail;", ""]
    out += body
    out += [f"}}  // namespace {namespace}", ""]
    return "\n".join(out)


def render_table_source(table, message, entries, records):
    out = ["struct NamedDefinition {", "    std::string_view name;",
           "    bool (*check)(const json&);", "};", "",
           "// Sorted by name for the lookup.", "constexpr NamedDefinition kDefinitions[] = {"]
    for name, function in sorted(table, key=lambda row: row[0].encode("utf-8")):
        out.append(f"    {{{cpp_string(name)}sv, {function}}},")
    out += ["};", "",
            "bool KAPContract::validate(const json& value, std::string_view definition) {",
            "    const auto* end = std::end(kDefinitions);",
            "    const auto* found = std::lower_bound(",
            "        std::begin(kDefinitions), end, definition,",
            "        [](const NamedDefinition& entry, std::string_view name) "
            "{ return entry.name < name; });",
            "    return found != end && found->name == definition && found->check(value);",
            "}", "",
            "bool KAPContract::validate(const json& message) { "
            f"return {message}(message); }}", ""]
    for kind, name, target in entries:
        method = snake_case(name)
        if kind == "checks":
            out.append(f"bool KAPContract::{method}(const json& value) {{ return {target}(value); }}")
        else:
            out += [f"bool KAPContract::{method}(std::string_view text) {{",
                    f"    return std::find(std::begin({target}), std::end({target}), text) !=",
                    f"           std::end({target});", "}"]
        out.append("")
    out += records.enum_definitions()
    return render_part(out, detail=False)


def render_sources(generator, table, message, entries, records):
    """Every generated source file but the public header, by file name."""
    files = {DETAIL_HEADER: render_detail_header(generator, records),
             "kap_contract.cpp": render_table_source(table, message, entries, records)}
    for part, definitions in enumerate(split_evenly(generator.definitions, CHECK_PARTS), 1):
        files[f"kap_contract_checks_{part}.cpp"] = render_part([d + "\n" for d in definitions])
    # A record's field reader travels with its public functions.
    texts = ["\n".join(records.reader(name)) + "\n" + "\n".join(records.record_definitions(name))
             for name in records.order]
    for part, run in enumerate(split_evenly(texts, RECORD_PARTS), 1):
        files[f"kap_contract_records_{part}.cpp"] = render_part(run, detail=False)
    return files


def write_if_changed(path, text):
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--schema")
    parser.add_argument("--out", help="directory that receives the C++ files")
    parser.add_argument("--list-outputs", action="store_true",
                        help="print the names of the generated files, one a line, and stop")
    args = parser.parse_args(argv)
    if args.list_outputs:
        print("\n".join(output_names()))
        return 0
    if not args.schema or not args.out:
        parser.error("--schema and --out are required")
    try:
        schema = load_schema(args.schema)
        generator = Generator(schema)
        table, message, entries = generator.run()
        records = Records(generator)
        records.collect()
        constants = generator.constants()
        files = {"kap_contract.h": render_header(constants, entries, records)}
        files.update(render_sources(generator, table, message, entries, records))
    except (SchemaError, json.JSONDecodeError) as error:
        print(f"generate.py: {args.schema}: {error}", file=sys.stderr)
        return 1
    assert sorted(files) == sorted(output_names())
    os.makedirs(args.out, exist_ok=True)
    for name in output_names():
        write_if_changed(os.path.join(args.out, name), files[name])
    # Parts that an earlier generation wrote and this one does not would otherwise linger.
    for name in sorted(os.listdir(args.out)):
        if name.startswith("kap_contract") and name not in files:
            os.remove(os.path.join(args.out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
