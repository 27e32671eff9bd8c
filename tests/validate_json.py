#!/usr/bin/env python3
"""Validates zelk-host's JSON documents against the schemas in docs/.

    validate_json.py --schemas DOCS FILE...   each FILE one document; the
                                              schema is the one its
                                              "command" names
    validate_json.py --schemas DOCS --check   the schemas themselves: each a
                                              valid schema, and the
                                              definitions they share alike

Prints one line per problem and exits 1 when there is any.
"""
import argparse
import json
import pathlib
import sys

import jsonschema

COMMANDS = ("probe", "open", "run")


def load_schemas(folder):
    return {c: json.loads((folder / f"{c}.schema.json").read_text()) for c in COMMANDS}


def check_schemas(schemas):
    problems = []
    for command, schema in schemas.items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.exceptions.SchemaError as e:
            problems.append(f"{command}.schema.json: {e.message}")
    # A definition the schemas share must say the same in each.
    first = schemas[COMMANDS[0]]["$defs"]
    for command in COMMANDS[1:]:
        for name, definition in schemas[command]["$defs"].items():
            if name in first and first[name] != definition:
                problems.append(f"{command}.schema.json: $defs/{name} differs from {COMMANDS[0]}.schema.json's")
    return problems


def validate(schemas, path):
    try:
        document = json.loads(pathlib.Path(path).read_text())
    except (OSError, ValueError) as e:
        return [f"{path}: not a JSON document: {e}"]
    command = document.get("command") if isinstance(document, dict) else None
    if command not in schemas:
        return [f"{path}: \"command\" is {command!r}, none of {', '.join(COMMANDS)}"]
    validator = jsonschema.Draft202012Validator(schemas[command])
    return [f"{path}: {'/'.join(map(str, e.absolute_path)) or '(document)'}: {e.message}"
            for e in sorted(validator.iter_errors(document), key=lambda e: list(map(str, e.absolute_path)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schemas", required=True, type=pathlib.Path)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    schemas = load_schemas(args.schemas)
    problems = check_schemas(schemas) if args.check else []
    for path in args.files:
        problems += validate(schemas, path)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
