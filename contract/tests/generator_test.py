"""The generator refuses what it cannot translate faithfully, and translates patterns exactly."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import generate  # noqa: E402


def schema_with(definitions, nodes=None):
    schema = {"oneOf": [{"$ref": "#/$defs/" + next(iter(definitions))}], "$defs": definitions}
    if nodes is not None:
        schema["x-nodes"] = nodes
    return schema


def generate_from(schema):
    generator = generate.Generator(schema)
    table, message, entries = generator.run()
    records = generate.Records(generator)
    records.collect()
    files = generate.render_sources(generator, table, message, entries, records)
    files["kap_contract.h"] = generate.render_header(generator.constants(), entries, records)
    return files


def generate_text(schema):
    return "\n".join(text for _, text in sorted(generate_from(schema).items()))


class RefusesWhatItCannotTranslate(unittest.TestCase):
    def assert_refused(self, schema, fragment):
        with self.assertRaises(generate.SchemaError) as caught:
            generate_from(schema)
        self.assertIn(fragment, str(caught.exception))

    def test_unknown_keyword(self):
        self.assert_refused(schema_with({"a": {"type": "string", "maxlength": 3}}), "maxlength")

    def test_unknown_keyword_deep_inside(self):
        definition = {"type": "object", "properties": {"k": {"type": "array", "uniqueItems": True}}}
        self.assert_refused(schema_with({"a": definition}), "uniqueItems")

    def test_unused_shared_node(self):
        self.assert_refused(schema_with({"a": {"type": "string"}}, {"spare": {"type": "string"}}),
                            "spare")

    def test_unresolved_reference(self):
        self.assert_refused(schema_with({"a": {"$ref": "#/$defs/missing"}}), "missing")

    def test_closed_object_requiring_an_undeclared_key(self):
        definition = {"type": "object", "required": ["k"], "additionalProperties": False}
        self.assert_refused(schema_with({"a": definition}), "'k'")

    def test_uint64_needs_an_integer_node(self):
        self.assert_refused(schema_with({"a": {"type": "number", "x-integer": "uint64"}}),
                            "x-integer")

    def test_an_unbounded_count_without_uint64(self):
        self.assert_refused(schema_with({"a": {"type": "integer", "minimum": 0}}), "x-integer")
        self.assert_refused(
            schema_with({"a": {"type": "integer", "minimum": 1, "maximum": 18446744073709551615}}),
            "x-integer")

    def test_an_unbounded_integer_is_no_record_field(self):
        unbounded = {"type": "integer", "minimum": 0, "x-integer": "unbounded"}
        self.assert_refused(schema_with({"a": {**unbounded, "maximum": 5}}), "maximum")
        record = {"x-record": "KAPA", "type": "object", "properties": {"n": unbounded}}
        self.assert_refused(schema_with({"a": record}), "unclear")
        kept = {"x-record": "KAPA", "type": "object",
                "properties": {"n": {**unbounded, "x-field": "any"}}}
        self.assertIn("read_KAPA", generate_text(schema_with({"a": kept})))

    def test_unknown_format(self):
        self.assert_refused(schema_with({"a": {"type": "string", "format": "email"}}), "email")

    def test_numeric_literals(self):
        self.assert_refused(schema_with({"a": {"const": 1}}), "literal")

    def test_pure_reference_cycle(self):
        self.assert_refused(schema_with({"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}),
                            "cycle")

    def test_duplicate_keys_in_the_schema_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            f.write('{"$defs": {"a": {"type": "string", "type": "number"}}}')
        try:
            with self.assertRaises(generate.SchemaError):
                generate.load_schema(f.name)
        finally:
            os.unlink(f.name)

    def test_patterns_outside_the_subset(self):
        for pattern in ["^(ab)+\\z", "a|b", "^\\d+\\z", "^a+?\\z", "^.\\z", "^[[a]]\\z",
                        "^a\\zb", "^[a-\\x{110000}]\\z", "^[z-a]\\z", "^a{0}\\z", "^a$"]:
            with self.subTest(pattern=pattern):
                self.assert_refused(schema_with({"a": {"type": "string", "pattern": pattern}}),
                                    "pattern")


class RefusesRecordsItCannotMake(unittest.TestCase):
    def assert_refused(self, definitions, fragment):
        with self.assertRaises(generate.SchemaError) as caught:
            generate_from(schema_with(definitions))
        self.assertIn(fragment, str(caught.exception))

    def test_a_field_of_unclear_kind(self):
        record = {"x-record": "KAPThing", "type": "object",
                  "properties": {"value": {"oneOf": [{"type": "string"}, {"type": "integer"}]}}}
        self.assert_refused({"a": record}, "x-field")

    def test_an_enum_field_without_an_enumeration_name(self):
        record = {"x-record": "KAPThing", "type": "object",
                  "properties": {"mode": {"type": "string", "enum": ["a", "b"]}}}
        self.assert_refused({"a": record}, "unclear")

    def test_a_signed_integer_field(self):
        record = {"x-record": "KAPThing", "type": "object",
                  "properties": {"offset": {"type": "integer", "minimum": -5, "maximum": 5}}}
        self.assert_refused({"a": record}, "unclear")

    def test_a_field_named_like_a_keyword(self):
        record = {"x-record": "KAPThing", "type": "object",
                  "properties": {"register": {"type": "string"}}}
        self.assert_refused({"a": record}, "register")

    def test_literals_that_make_the_same_case(self):
        self.assert_refused({"a": {"x-enum": "KAPMode", "type": "string", "enum": ["a-b", "aB"]}},
                            "clashing")

    def test_a_record_that_holds_itself(self):
        record = {"x-record": "KAPNode", "type": "object",
                  "properties": {"child": {"$ref": "#/$defs/a"}}}
        self.assert_refused({"a": record}, "holds itself")

    def test_case_names(self):
        self.assertEqual(generate.case_name("rust-analyzer"), "rustAnalyzer")
        self.assertEqual(generate.case_name("continue"), "continue_")
        self.assertEqual(generate.case_name("inProgress"), "inProgress")


class MakesRecordsTheCoreCanUse(unittest.TestCase):
    NODE = {"x-record": "KAPNode", "type": "object", "required": ["name", "note", "span", "children"],
            "properties": {
                "name": {"type": "string"},
                "note": {"type": ["string", "null"], "maxLength": 8},
                "span": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/span"}]},
                "children": {"type": "array", "items": {"$ref": "#/$defs/node"}},
                "mode": {"x-enum": "KAPMode", "type": "string", "enum": ["plain", "rust-analyzer"]}}}
    SPAN = {"x-record": "KAPSpan", "type": "object", "required": ["start"],
            "properties": {"start": {"type": "integer", "minimum": 0, "x-integer": "uint64"}}}

    def test_nullable_fields_are_read_from_null_and_written_as_null(self):
        files = generate_from(schema_with({"node": self.NODE, "span": self.SPAN}))
        header = files["kap_contract.h"]
        records = "".join(files[f"kap_contract_records_{n}.cpp"]
                          for n in range(1, generate.RECORD_PARTS + 1))
        self.assertIn("    std::optional<std::string> note{};", header)
        self.assertIn("    std::optional<KAPSpan> span{};", header)
        self.assertIn('object["note"] = note ? json(*note) : json(nullptr);', records)
        self.assertIn('object["span"] = span ? json((*span).to_json()) : json(nullptr);', records)
        self.assertEqual(records.count("if (!it->is_null()) {"), 2)

    def test_a_record_may_hold_a_list_of_itself(self):
        header = generate_from(schema_with({"node": self.NODE, "span": self.SPAN}))["kap_contract.h"]
        self.assertIn("    std::vector<KAPNode> children{};", header)
        self.assertLess(header.index("struct KAPSpan {"), header.index("struct KAPNode {"))

    def test_enumerations_carry_their_raw_strings_in_case_order(self):
        header = generate_from(schema_with({"node": self.NODE, "span": self.SPAN}))["kap_contract.h"]
        self.assertIn("enum class KAPMode { plain, rustAnalyzer };", header)
        self.assertIn('std::array<std::string_view, 2> names{{"plain", "rust-analyzer"}};', header)

    def test_a_field_with_one_constant_literal_is_an_enumeration_of_one(self):
        record = {"x-record": "KAPThing", "type": "object", "required": ["state"],
                  "properties": {"state": {"x-enum": "KAPThingState", "const": "complete"}}}
        header = generate_from(schema_with({"a": record}))["kap_contract.h"]
        self.assertIn("enum class KAPThingState { complete };", header)
        self.assertIn("    KAPThingState state{};", header)

    def test_an_optional_nullable_field_is_refused(self):
        record = {"x-record": "KAPThing", "type": "object",
                  "properties": {"note": {"type": ["string", "null"]}}}
        with self.assertRaises(generate.SchemaError) as caught:
            generate_from(schema_with({"a": record}))
        self.assertIn("must be required", str(caught.exception))


class SplitsTheSource(unittest.TestCase):
    def test_every_check_is_defined_once_across_the_parts(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schema.json")
        files = generate_from(generate.load_schema(path))
        self.assertEqual(sorted(files), sorted(generate.output_names()))
        parts = [files[f"kap_contract_checks_{n}.cpp"] for n in range(1, generate.CHECK_PARTS + 1)]
        prototypes = [line for line in files[generate.DETAIL_HEADER].splitlines()
                      if line.startswith("bool ") and line.endswith(";")]
        for prototype in prototypes:
            opening = prototype[:-1].split("(")[0] + "("
            self.assertEqual(sum(part.count("\n" + opening) for part in parts), 1, prototype)
        sizes = [part.count("\n") for part in parts]
        self.assertLess(max(sizes), 2 * min(sizes))

    def test_writes_exactly_the_listed_files_and_removes_stale_parts(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schema.json")
        with tempfile.TemporaryDirectory() as out:
            for stale in ("kap_contract_checks_9.cpp", "notes.txt"):
                with open(os.path.join(out, stale), "w") as f:
                    f.write("old")
            self.assertEqual(generate.main(["--schema", path, "--out", out]), 0)
            self.assertEqual(sorted(os.listdir(out)),
                             sorted(generate.output_names() + ["notes.txt"]))

    def test_split_evenly_keeps_order_and_every_piece(self):
        texts = ["a\nb", "c", "d\ne\nf", "g", "h"]
        runs = generate.split_evenly(texts, 3)
        self.assertEqual(len(runs), 3)
        self.assertEqual([t for run in runs for t in run], texts)


class TranslatesPatterns(unittest.TestCase):
    def test_anchors_classes_and_repetition(self):
        self.assertEqual(
            generate.parse_pattern("^[a-z][a-z0-9-]{0,63}\\z"),
            (True, True, [([(0x61, 0x7A)], False, 1, 1),
                          ([(0x61, 0x7A), (0x30, 0x39), (0x2D, 0x2D)], False, 0, 63)]))

    def test_unanchored_negated_class_with_scalar_escapes(self):
        anchored_start, anchored_end, items = generate.parse_pattern(
            "[^\\x{9}-\\x{d}\\x{20}\\x{a0}\\x{2000}-\\x{200a}\\x{feff}]")
        self.assertEqual((anchored_start, anchored_end), (False, False))
        self.assertEqual(items, [([(0x9, 0xD), (0x20, 0x20), (0xA0, 0xA0), (0x2000, 0x200A),
                                   (0xFEFF, 0xFEFF)], True, 1, 1)])

    def test_prefix_and_escaped_literals(self):
        self.assertEqual(generate.parse_pattern("^file://"),
                         (True, False, [([(ord(c), ord(c))], False, 1, 1) for c in "file://"]))
        self.assertEqual(generate.parse_pattern("^a\\.b+\\z")[2][1], ([(0x2E, 0x2E)], False, 1, 1))
        self.assertEqual(generate.parse_pattern("^[ab-]{2,}\\z")[2],
                         [([(0x61, 0x61), (0x62, 0x62), (0x2D, 0x2D)], False, 2, None)])


class ContractSchema(unittest.TestCase):
    def test_the_contract_schema_generates(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schema.json")
        schema = generate.load_schema(path)
        source = generate_text(schema)
        for name in schema["$defs"]:
            self.assertIn(json.dumps(name) + "sv", source)

    def test_every_message_definition_is_an_alternative_of_the_whole_message_rule(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schema.json")
        schema = generate.load_schema(path)
        alternatives = [alternative["$ref"] for alternative in schema["oneOf"]]
        self.assertEqual(len(alternatives), len(set(alternatives)))
        messages = {"#/$defs/" + name for name in schema["$defs"]
                    if name.endswith(("Request", "Notification", "Response"))}
        self.assertEqual(set(alternatives), messages)


if __name__ == "__main__":
    unittest.main()
