#!/usr/bin/env python3
"""Checks JSON lines printed by owlery and sync_prompt_doctor against their schemas.

usage: json_schema_check.py SCHEMA_DIR LINES_DIR

SCHEMA_DIR holds the schemas (*.schema.json): owlery-<event>.schema.json for
each kind of line `owlery listen|drain --format json` prints, and
doctor.schema.json for the document of `sync_prompt_doctor --format json`.
LINES_DIR holds files named <program>-<anything>.jsonl, program being owlery
or doctor, with one JSON document per line (the doctor's compacted onto one
line). An owlery line is checked against the schema its "event" member names
(an event without a schema is a failure), a doctor line against
doctor.schema.json.

Prints one line per failure (file, line number, the path of the failing
member, the message) and a summary; exits with 1 when a line is not JSON or
does not validate, when a file is named for no known program, or when a
schema was checked against no line at all (so that the check never passes
vacuously); 2 for a bad command line or a schema that is not one; else 0.
"""

import json
import pathlib
import re
import sys

SCHEMA_SUFFIX = ".schema.json"
DOCTOR_SCHEMA = "doctor" + SCHEMA_SUFFIX
LINES_FILE = re.compile(r"^(owlery|doctor)-.+\.jsonl$")
EVENT_NAME = re.compile(r"^[a-z][a-z0-9_-]*$")
MESSAGE_LIMIT = 300


def fail_setup(text):
    print("json_schema_check: " + text, file=sys.stderr)
    sys.exit(2)


try:
    import jsonschema
    from jsonschema.exceptions import best_match
    from jsonschema.validators import validator_for
except ImportError:
    fail_setup("the Python module jsonschema is missing (Debian: apt-get install python3-jsonschema)")


def load_schemas(schema_dir):
    """Every *.schema.json of the folder, each checked against its own metaschema."""
    validators = {}
    for path in sorted(schema_dir.glob("*" + SCHEMA_SUFFIX)):
        try:
            schema = json.loads(path.read_text(encoding="utf-8"))
            cls = validator_for(schema)
            cls.check_schema(schema)
        except (ValueError, jsonschema.exceptions.SchemaError) as e:
            fail_setup(f"{path.name} is not a usable schema: {str(e).splitlines()[0]}")
        validators[path.name] = cls(schema)
    if not validators:
        fail_setup(f"no *{SCHEMA_SUFFIX} in {schema_dir}")
    return validators


def no_duplicate_members(pairs):
    names = [name for name, _ in pairs]
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        raise ValueError("duplicate member " + ", ".join(json.dumps(d) for d in duplicates))
    return dict(pairs)


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_line(raw):
    """The document of one line, or raises ValueError with the reason."""
    text = raw.decode("utf-8")  # UnicodeDecodeError is a ValueError
    if not text.strip():
        raise ValueError("an empty line")
    return json.loads(text, object_pairs_hook=no_duplicate_members, parse_constant=refuse_constant)


def member_path(error):
    path = "$"
    for step in error.absolute_path:
        path += f"[{step}]" if isinstance(step, int) else "." + str(step)
    return path


def described(error):
    """The error's message, an object or array it quotes whole named instead."""
    message = error.message
    if isinstance(error.instance, (dict, list)):
        message = message.replace(repr(error.instance), "the object" if isinstance(error.instance, dict) else "the array")
    return message


def shortened(text):
    text = " ".join(text.split())
    return text if len(text) <= MESSAGE_LIMIT else text[: MESSAGE_LIMIT - 3] + "..."


def main(argv):
    if len(argv) != 3:
        print("usage: json_schema_check.py SCHEMA_DIR LINES_DIR", file=sys.stderr)
        return 2
    schema_dir, lines_dir = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    for folder in (schema_dir, lines_dir):
        if not folder.is_dir():
            fail_setup(f"not a folder: {folder}")
    validators = load_schemas(schema_dir)
    checked = {name: 0 for name in validators}
    valid = invalid = 0
    failures = []

    for path in sorted(lines_dir.glob("*.jsonl")):
        named = LINES_FILE.match(path.name)
        if not named:
            failures.append(f"{path.name}: not named owlery-*.jsonl or doctor-*.jsonl")
            continue
        program = named.group(1)
        lines = path.read_bytes().split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()  # the line feed that ends the last line
        for number, raw in enumerate(lines, start=1):
            where = f"{path.name}:{number}"
            try:
                document = parse_line(raw)
            except ValueError as e:
                failures.append(f"{where}: $: not JSON: {shortened(str(e))}")
                invalid += 1
                continue
            if program == "doctor":
                schema = DOCTOR_SCHEMA
            else:
                event = document.get("event") if isinstance(document, dict) else None
                schema = f"owlery-{event}{SCHEMA_SUFFIX}" if isinstance(event, str) and EVENT_NAME.match(event) else None
                if schema not in validators:
                    failures.append(f"{where}: $.event: no schema for the event {json.dumps(event)}")
                    invalid += 1
                    continue
            if schema not in validators:
                failures.append(f"{where}: $: {schema} is missing from {schema_dir}")
                invalid += 1
                continue
            checked[schema] += 1
            error = best_match(validators[schema].iter_errors(document))
            if error is None:
                valid += 1
            else:
                failures.append(f"{where}: {member_path(error)}: {shortened(described(error))}")
                invalid += 1

    for name, count in checked.items():
        if count == 0:
            failures.append(f"{name}: no line was checked against it")
    for line in failures:
        print(line)
    by_schema = ", ".join(f"{name} {count}" for name, count in checked.items())
    print(f"json lines: {valid} valid, {invalid} invalid, by schema: {by_schema}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
