#!/usr/bin/env python3
"""The client's schema path against curl on the same test server.

Usage: schema_download.py BUILD_DIR [REPETITIONS] [SCHEMA_MIB] [OBJECTS]

Two schemas are served by testserver/halvserver.py in turn: one of
SCHEMA_MIB MiB (default 16: the bundled schema and padding definitions,
few objects) and one with OBJECTS objects (default 10000; 0 leaves it out),
each a definition and two paths with a listing, a creation, a show, a
change and a deletion and their responses, where what a run costs beyond
the download lies in the objects it does not touch. Measured for each,
fastest of REPETITIONS runs in wall-clock time:
  - curl: one plain GET of the schema with Basic credentials, and the same
    GET carrying the schema's date (the server answers 304);
  - curl 3 requests: the requests of a client run (the schema with the
    login, one listing, the logout) by one curl process over one
    connection, with and without the schema's date (answered 304): the
    part of a run that is the server's and the network's;
  - cold: halvcmd with an empty settings folder: login, the whole schema
    (written to the cache), one listing, logout;
  - warm: the same with the cache in place, the server answering 304.
Peak memory is the largest resident size of a halvcmd run (getrusage of
children). The ratios are ours / curl's, so smaller is better here. The
parse alone (bench/schema_parse of the same build, fastest repetition in
CPU time) is the reference of the warm run: the schema parsed into a whole
tree, and with the definitions left as text as the client parses it.
"""
import json
import os
import re
import resource
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(TOP, "testserver", "halvserver.py")
LAST_MODIFIED = "Sat, 12 Dec 2026 10:00:00 GMT"


def padded_schema(mib):
    schema = json.loads(subprocess.check_output([sys.executable, SERVER, "--print-schema", "3.6.0"]))
    target = mib * 1024 * 1024
    definitions = schema["definitions"]
    number = 0
    text = json.dumps(schema)
    while len(text) < target:
        missing = target - len(text)
        # About 1 KiB per padding definition.
        for _ in range(max(1, missing // 1024)):
            definitions["padding_%06d" % number] = {
                "type": "object",
                "description": "Padding definition %d of the benchmark schema." % number,
                "properties": {
                    "id": {"type": "integer", "format": "int64", "description": "Identifier"},
                    "name": {"type": "string", "description": "Name of the padding record %d" % number},
                    "state": {"type": "string", "enum": ["Ready", "Busy", "Failed", "Unknown"]},
                    "size": {"type": "integer", "format": "uint64", "x-units": "bytes"},
                    "notes": {"type": "array", "items": {"type": "string"},
                              "description": "Free text " + "x" * 640},
                },
            }
            number += 1
        text = json.dumps(schema)
    return text


def object_schema(objects):
    """The test server's schema with `objects` more objects, as text: each a
    definition, a listing and a creation on /<name>, and a show, a change and
    a deletion on /<name>/{id}, with their responses, tags in a category."""
    schema = json.loads(subprocess.check_output([sys.executable, SERVER, "--print-schema", "3.6.0"]))
    schema["tags"] = [{"name": "/volume", "description": "Volumes of the system"}]
    schema["x-categories"] = {"Storage": {"description": "Storage objects", "tags": ["/volume"]}}
    error = {"default": {"description": "Error", "schema": {"$ref": "#/definitions/error"}}}
    for number in range(objects):
        name = "object%05d" % number
        ref = {"$ref": "#/definitions/%s_instance" % name}
        properties = {"id": {"type": "integer", "format": "int64", "readOnly": True, "description": "Identifier"},
                      "name": {"type": "string", "description": "Name of the " + name},
                      "size": {"type": "integer", "format": "uint64", "x-units": "bytes"},
                      "state": {"type": "string", "enum": ["Ready", "Busy", "Failed", "Unknown"]}}
        schema["definitions"][name + "_instance"] = {"type": "object", "description": "An object of kind " + name,
                                                     "properties": properties}
        tag = "/" + name
        id_param = {"name": "id", "in": "path", "required": True, "type": "integer", "format": "int64"}
        body = {"name": "body", "in": "body", "required": True, "schema": ref}
        schema["paths"][tag] = {
            "get": {"tags": [tag], "description": "Lists the %s objects." % name,
                    "responses": dict(error, **{"200": {"description": "OK",
                                                        "schema": {"type": "array", "items": ref}}})},
            "post": {"tags": [tag], "description": "Creates a %s object." % name, "parameters": [body],
                     "responses": {"201": {"description": "Created", "schema": ref}}},
        }
        schema["paths"][tag + "/{id}"] = {
            "get": {"tags": [tag], "description": "Shows a %s object." % name, "parameters": [id_param],
                    "responses": dict(error, **{"200": {"description": "OK", "schema": ref}})},
            "patch": {"tags": [tag], "description": "Changes a %s object." % name, "parameters": [id_param, body],
                      "responses": {"200": {"description": "OK", "schema": ref}}},
            "delete": {"tags": [tag], "description": "Deletes a %s object." % name, "parameters": [id_param],
                       "responses": {"204": {"description": "Deleted"}}},
        }
        schema["tags"].append({"name": tag, "description": "Objects of kind " + name})
        schema["x-categories"]["Storage"]["tags"].append(tag)
    return json.dumps(schema, separators=(",", ":"))


def timed(command, env=None):
    """Wall time of one run, its exit code, the peak resident size (KiB) and the CPU time."""
    probe = ("import resource, subprocess, sys, time\n"
             "start = time.perf_counter()\n"
             "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,"
             " stdin=subprocess.DEVNULL).returncode\n"
             "spent = time.perf_counter() - start\n"
             "usage = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
             "print(spent, code, usage.ru_maxrss, usage.ru_utime + usage.ru_stime)\n")
    out = subprocess.check_output([sys.executable, "-c", probe] + command, env=env, text=True)
    spent, code, peak, cpu = out.split()
    return float(spent), int(code), int(peak), float(cpu)


def best(command, repetitions, env_for_run):
    """Fastest wall time, the exit codes, the largest peak and the least CPU time."""
    runs = [timed(command, env_for_run(i)) for i in range(repetitions)]
    return min(r[0] for r in runs), {r[1] for r in runs}, max(r[2] for r in runs), min(r[3] for r in runs)


def parse_alone(build, text, repetitions):
    """Fastest CPU time (s) of each schema_parse line, or {} without the program."""
    program = os.path.join(build, "bench", "schema_parse")
    if not os.access(program, os.X_OK):
        return {}
    with tempfile.NamedTemporaryFile(prefix="halv-schema-", suffix=".json") as schema:
        schema.write(text.encode("utf-8"))
        schema.flush()
        out = subprocess.check_output([program, schema.name, "--benchmark_format=json",
                                       "--benchmark_repetitions=%d" % repetitions], text=True)
    fastest = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        name = re.sub(r"/repeats:\d+$", "", run["run_name"]).split("/", 1)[1]
        seconds = run["cpu_time"] / {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1.0}[run["time_unit"]]
        fastest[name] = min(fastest.get(name, seconds), seconds)
    return fastest


def measure(build, halvcmd, port, password, label, text, homes, repetitions):
    """Runs curl and the client on `text` and prints the figures."""
    control = urllib.request.Request("http://127.0.0.1:%d/test/control" % port, method="POST",
                                     data=json.dumps({"schema_body": text,
                                                      "schema_last_modified": LAST_MODIFIED}).encode())
    urllib.request.urlopen(control).read()
    size = len(text.encode("utf-8"))

    curl = ["curl", "-s", "-o", "/dev/null", "-u", "admin:" + password,
            "http://127.0.0.1:%d/api/rest/openapi.json" % port]
    curl_304 = curl[:1] + ["-H", "If-Modified-Since: " + LAST_MODIFIED] + curl[1:]
    client = [halvcmd, "-d", "http://127.0.0.1", "-port", str(port), "-u", "admin", "-p", password,
              "volume", "show"]

    def home(name):
        path = os.path.join(homes, name)
        os.makedirs(os.path.join(path, "data"), exist_ok=True)
        env = dict(os.environ, HOME=path, XDG_DATA_HOME=os.path.join(path, "data"))
        return env

    def fresh(i):
        shutil.rmtree(os.path.join(homes, "cold"), ignore_errors=True)
        return home("cold")

    # The same three requests as a run of the client (the schema with the
    # login, the listing, the logout) made by curl in one process on one
    # connection: what the server's replies cost any client.
    jar = os.path.join(homes, "cookies")
    base = "http://127.0.0.1:%d/api/rest" % port
    curl_three = ["curl", "-s", "-c", jar, "-u", "admin:" + password, "-o", "/dev/null",
                  base + "/openapi.json", "--next", "-s", "-b", jar, "-o", "/dev/null", "-H", "Range: 0-99",
                  base + "/volume?select=id,name,description", "--next", "-s", "-b", jar, "-o", "/dev/null",
                  "-X", "POST", "-d", "", base + "/logout"]
    curl_three_304 = curl_three[:1] + ["-H", "If-Modified-Since: " + LAST_MODIFIED] + curl_three[1:]

    shutil.rmtree(os.path.join(homes, "warm"), ignore_errors=True)
    curl_time, _, _, _ = best(curl, repetitions, lambda i: None)
    curl_304_time, _, _, _ = best(curl_304, repetitions, lambda i: None)
    three_time, _, _, _ = best(curl_three, repetitions, lambda i: None)
    three_304_time, _, _, _ = best(curl_three_304, repetitions, lambda i: None)
    cold_time, cold_codes, cold_peak, cold_cpu = best(client, repetitions, fresh)
    timed(client, home("warm"))  # fills the cache
    warm_time, warm_codes, warm_peak, warm_cpu = best(client, repetitions, lambda i: home("warm"))
    parses = parse_alone(build, text, repetitions)

    mb = 1024 * 1024
    print("== %s: schema %.1f MiB; load %s, %d processors; fastest of %d runs"
          % (label, size / mb, " ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count(), repetitions))
    print("%-26s %8.1f ms" % ("curl GET", curl_time * 1000))
    print("%-26s %8.1f ms   (the same GET with the schema's date)" % ("curl GET, 304", curl_304_time * 1000))
    print("%-26s %8.1f ms   (the client's three requests by one curl process)"
          % ("curl 3 requests", three_time * 1000))
    print("%-26s %8.1f ms   (the same, the schema answered 304)" % ("curl 3 requests, 304", three_304_time * 1000))
    print("%-26s %8.1f ms   %.2fx curl GET (target at most 2.0x), %.2fx curl 3 requests; CPU %.1f ms"
          % ("halvcmd cold", cold_time * 1000, cold_time / curl_time, cold_time / three_time, cold_cpu * 1000))
    print("%-26s %8.1f ms   %.2fx curl GET 304, %.2fx curl 3 requests 304 (target at most 1.5x); CPU %.1f ms"
          % ("halvcmd warm (304)", warm_time * 1000, warm_time / curl_304_time, warm_time / three_304_time,
             warm_cpu * 1000))
    for name, seconds in sorted(parses.items()):
        print("%-26s %8.1f ms   warm run %.2fx of it; warm CPU %.2fx"
              % ("parse alone, " + name.replace("_", " "), seconds * 1000, warm_time / seconds, warm_cpu / seconds))
    for name, peak in (("peak memory cold", cold_peak), ("peak memory warm", warm_peak)):
        print("%-26s %8.1f MiB  = 5 MiB + %.2f x schema (target at most 1.5)"
              % (name, peak / 1024, (peak * 1024 - 5 * mb) / size))
    for name, codes in (("cold", cold_codes), ("warm", warm_codes)):
        if codes != {0}:
            print("note: the %s runs ended with exit codes %s" % (name, sorted(codes)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    objects = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    halvcmd = os.path.join(build, "src", "halvcmd")
    if not os.access(halvcmd, os.X_OK):
        sys.exit("no halvcmd in " + build)
    password = "bench-" + secrets.token_hex(8)
    server = subprocess.Popen([sys.executable, SERVER, "--password", password], stdout=subprocess.PIPE, text=True)
    homes = tempfile.mkdtemp(prefix="halv-bench-")
    try:
        port = int(server.stdout.readline().split()[1])
        measure(build, halvcmd, port, password, "%d MiB, few objects" % mib, padded_schema(mib), homes,
                repetitions)
        if objects > 0:
            measure(build, halvcmd, port, password, "%d objects" % objects, object_schema(objects), homes,
                    repetitions)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(homes, ignore_errors=True)


if __name__ == "__main__":
    main()
