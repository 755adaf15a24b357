#!/usr/bin/env python3
"""Checks one HTTP answer against an OpenAPI 3.1 description with Debian's python3-jsonschema.

For answers that cannot pass a validating proxy (a request the proxy itself would re-frame, a
connection the service refuses before it reads a request). Usage:

    validate_answer.py DESCRIPTION ANSWER

DESCRIPTION is the service's /openapi.json; ANSWER a JSON file {"method", "path" (the described
path template), "status", "headers" (lower-case names), "body"}. Prints a JSON array of what is
wrong, each {"location", "message"}; an empty array when the answer matches its description.
"""
import json
import sys

import jsonschema


def schema_violations(document, schema, instance, location):
    # The schema is checked as the root of the whole description, so that its references to
    # "#/components/schemas/..." resolve there; the description's other members are no keywords.
    validator = jsonschema.Draft202012Validator({"components": document.get("components", {}), **schema})
    return [{"location": location + "".join(f".{part}" for part in error.absolute_path), "message": error.message}
            for error in validator.iter_errors(instance)]


def header_value(text, schema):
    """A header's text as the instance its schema describes: a number where it declares one."""
    if schema.get("type") in ("integer", "number"):
        try:
            return json.loads(text)
        except ValueError:
            return text
    return text


def violations(document, answer):
    operation = document["paths"].get(answer["path"], {}).get(answer["method"].lower())
    if operation is None:
        return [{"location": "request", "message": f"{answer['method']} {answer['path']} is not described"}]
    responses = operation["responses"]
    response = responses.get(str(answer["status"]), responses.get("default"))
    if response is None:
        return [{"location": "response.status", "message": f"status {answer['status']} is not described"}]
    found = []
    headers = answer["headers"]
    for name, declared in response.get("headers", {}).items():
        value = headers.get(name.lower())
        if value is None:
            if declared.get("required"):
                found.append({"location": f"response.header.{name}", "message": "required header is missing"})
            continue
        schema = declared.get("schema", {})
        found += schema_violations(document, schema, header_value(value, schema), f"response.header.{name}")
    content = response.get("content", {})
    media = headers.get("content-type", "").split(";")[0].strip().lower()
    if not content:
        if answer["body"]:
            found.append({"location": "response.body", "message": "a body where none is described"})
        return found
    if media not in content:
        found.append({"location": "response.header.content-type",
                      "message": f"{media or 'no media type'} is not one of {sorted(content)}"})
        return found
    if media == "application/json" or media.endswith("+json"):
        try:
            body = json.loads(answer["body"])
        except ValueError as error:
            return found + [{"location": "response.body", "message": f"not JSON: {error}"}]
        found += schema_violations(document, content[media].get("schema", {}), body, "response.body")
    return found


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        document = json.load(file)
    with open(sys.argv[2], encoding="utf-8") as file:
        answer = json.load(file)
    json.dump(violations(document, answer), sys.stdout)


if __name__ == "__main__":
    main()
