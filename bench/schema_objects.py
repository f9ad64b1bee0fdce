#!/usr/bin/env python3
"""A one-object command of the client against schemas with few and many objects.

Usage: schema_objects.py BUILD_DIR [REPETITIONS] [MANY] [FEW]
       schema_objects.py --print OBJECTS     (writes the schema to stdout)

The test server's schema (testserver/halvserver.py, objects named by their
paths) is given OBJECTS more objects (default: MANY 10000, FEW 10). Each
object is a path with a listing, a tag named after the path and a 22-field
definition. The same command, "volume show"
(login, schema, one listing, logout), runs against both schemas, cold (an
empty settings folder: the whole schema is read and cached) and warm (the
cache in place, the server answering 304). Printed, fastest of REPETITIONS
runs in wall-clock time: the time of each run, the ratio many / few (target
at most 2.5x), and the peak resident size of the many-object runs against
5 MiB + 1.5 x the schema's size. The parse alone of the many-object schema
(bench/schema_parse of the same build, as the client parses it, fastest
repetition in CPU time) is the part of a run that reading the schema's bytes
costs: what the many-object run takes beyond the few-object run and it is
the work that grows with the objects a command does not touch.
"""
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from schema_download import LAST_MODIFIED, SERVER, best, parse_alone, timed  # noqa: E402

FIELD_KINDS = [
    {"type": "integer", "format": "int64"},
    {"type": "string"},
    {"type": "integer", "format": "uint64", "x-units": "bytes"},
    {"type": "string", "enum": ["Ready", "Busy", "Failed", "Unknown"]},
    {"type": "boolean"},
    {"type": "string", "format": "date-time"},
    {"type": "number", "format": "double"},
    {"type": "array", "items": {"type": "string"}},
]
FIELDS = 22


def object_definition(name):
    properties = {"id": {"type": "integer", "format": "int64", "readOnly": True, "description": "Identifier"},
                  "name": {"type": "string", "description": "Name of the " + name}}
    for number in range(FIELDS - len(properties)):
        field = dict(FIELD_KINDS[number % len(FIELD_KINDS)])
        if number % 4 == 0:
            field["description"] = "Attribute %d" % number
        properties["attr_%02d" % number] = field
    return {"type": "object", "description": "An object of kind " + name, "properties": properties}


def add_object(schema, name):
    ref = {"$ref": "#/definitions/%s_instance" % name}
    err = {"default": {"description": "Error", "schema": {"$ref": "#/definitions/error"}}}
    tag = "/" + name
    schema["definitions"][name + "_instance"] = object_definition(name)
    schema["paths"]["/" + name] = {
        "get": {"tags": [tag], "description": "Lists the %s objects." % name,
                "responses": dict(err, **{"200": {"description": "OK", "schema": {"type": "array", "items": ref}}})},
    }
    schema["tags"].append({"name": tag, "description": "Objects of kind " + name})
    schema["x-categories"]["Storage"]["tags"].append(tag)


def object_schema(objects):
    """The test server's schema with `objects` generated objects, as text."""
    schema = json.loads(subprocess.check_output([sys.executable, SERVER, "--print-schema", "3.6.0"]))
    schema["tags"] = [{"name": "/volume", "description": "Volumes of the system"}]
    schema["x-categories"] = {"Storage": {"description": "Storage objects", "tags": ["/volume"]}}
    for number in range(objects):
        add_object(schema, "object%05d" % number)
    return json.dumps(schema, separators=(",", ":"))


def measure(halvcmd, port, password, text, homes, repetitions):
    """(cold time, cold peak KiB, warm time, warm peak KiB, exit codes) of "volume show" on `text`."""
    control = urllib.request.Request("http://127.0.0.1:%d/test/control" % port, method="POST",
                                     data=json.dumps({"schema_body": text,
                                                      "schema_last_modified": LAST_MODIFIED}).encode())
    urllib.request.urlopen(control).read()
    client = [halvcmd, "-d", "http://127.0.0.1", "-port", str(port), "-u", "admin", "-p", password,
              "volume", "show"]

    def home(name):
        path = os.path.join(homes, name)
        os.makedirs(os.path.join(path, "data"), exist_ok=True)
        return dict(os.environ, HOME=path, XDG_DATA_HOME=os.path.join(path, "data"))

    def fresh(i):
        shutil.rmtree(os.path.join(homes, "cold"), ignore_errors=True)
        return home("cold")

    shutil.rmtree(os.path.join(homes, "warm"), ignore_errors=True)
    cold_time, cold_codes, cold_peak, _ = best(client, repetitions, fresh)
    timed(client, home("warm"))  # fills the cache
    warm_time, warm_codes, warm_peak, _ = best(client, repetitions, lambda i: home("warm"))
    return cold_time, cold_peak, warm_time, warm_peak, cold_codes | warm_codes


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--print":
        sys.stdout.write(object_schema(int(sys.argv[2])))
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    many = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    few = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    halvcmd = os.path.join(build, "src", "halvcmd")
    if not os.access(halvcmd, os.X_OK):
        sys.exit("no halvcmd in " + build)
    password = "bench-" + secrets.token_hex(8)
    server = subprocess.Popen([sys.executable, SERVER, "--password", password], stdout=subprocess.PIPE, text=True)
    homes = tempfile.mkdtemp(prefix="halv-bench-")
    try:
        port = int(server.stdout.readline().split()[1])
        few_text = object_schema(few)
        many_text = object_schema(many)
        few_run = measure(halvcmd, port, password, few_text, homes, repetitions)
        many_run = measure(halvcmd, port, password, many_text, homes, repetitions)

        mib = 1024 * 1024
        print("load: %s, %d processors; fastest of %d runs of \"volume show\""
              % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count(), repetitions))
        for label, objects, text, run in (("few", few, few_text, few_run), ("many", many, many_text, many_run)):
            print("%-5s %6d objects, schema %6.2f MiB: cold %7.1f ms, %6.1f MiB; warm %7.1f ms, %6.1f MiB"
                  % (label, objects, len(text.encode("utf-8")) / mib, run[0] * 1000, run[1] / 1024,
                     run[2] * 1000, run[3] / 1024))
        for index, name in ((0, "cold"), (2, "warm")):
            print("time ratio %s: %d / %d objects = %.2fx (target at most 2.5x)"
                  % (name, many, few, many_run[index] / few_run[index]))
        parses = parse_alone(build, many_text, repetitions)
        if "definitions_as_text" in parses:
            parse = parses["definitions_as_text"]
            for index, name in ((0, "cold"), (2, "warm")):
                print("%s: %d objects %.1f ms = %d objects %.1f ms + parse alone %.1f ms + %.1f ms other"
                      % (name, many, many_run[index] * 1000, few, few_run[index] * 1000, parse * 1000,
                         (many_run[index] - few_run[index] - parse) * 1000))
        size = len(many_text.encode("utf-8"))
        for index, name in ((1, "cold"), (3, "warm")):
            peak = many_run[index] * 1024
            base = few_run[index] * 1024
            print("peak memory %s, %d objects: %.1f MiB = 5 MiB + %.2f x schema (target at most 1.5);"
                  " = the %d-object run's %.1f MiB + %.2f x schema"
                  % (name, many, peak / mib, (peak - 5 * mib) / size, few, base / mib, (peak - base) / size))
        for label, run in (("few", few_run), ("many", many_run)):
            if run[4] != {0}:
                print("note: the %s-object runs ended with exit codes %s" % (label, sorted(run[4])))
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(homes, ignore_errors=True)


if __name__ == "__main__":
    main()
