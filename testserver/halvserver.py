#!/usr/bin/env python3
"""A small stand-in for a storage system's REST management interface.

It serves what the client needs to talk to: the Swagger 2.0 schema with
Last-Modified / If-Modified-Since, the login banner, Basic login answered
with the session cookie "auth_cookie" and the token header "VARN-KELO-TOKEN",
logout, one object type ("volume") with GET (Range / Content-Range paging,
select=, order=, filters), POST, PATCH and DELETE, "?is_async=true" jobs,
features (GET, PATCH and the attach action), downloads of the files it has
with Content-Disposition (404 for any other name), a multipart upload, and
error replies {"messages":[{"code","severity","message_l10n"}]}.

Its tags name the objects by their paths ("/volume"), as a real system's do,
so help lists categories and -gendocs documents the objects; --plain-tags (or
the setting "object_tags": false) gives the older form of plain words.

It listens on a loopback port chosen at start (of 127.0.0.1, or of ::1 with
--ipv6) and prints "PORT <n>" as its first line. The demo user's password is a setting: --password, or the
environment variable HALV_TESTSERVER_PASSWORD; without either a random one
is made and printed as "PASSWORD <text>".

Tests change its behaviour at run time with POST /test/control (a JSON
object merged into the settings below; "populate": n adds n volumes;
"close_idle": true ends every connection that waits for its next request,
as a server that closes idle connections does, and answers the client ports
of those it ended with {"closed": [port]};
"long_listing": {"records": n, "record_bytes": b} lists n volumes of about b
bytes each instead, made page by page and never held; "page_size": n pages
the volume listing at n records whatever the Range asks; "range_ignored_after":
n answers its Range n times, then 200 with the whole listing; "window_status":
n answers each window of the volume listing (its records and its
Content-Range) with that status instead of 206; "page_answers":
{"<first>": {"status": n, "records": [a, b], "content_range": text}} answers
a Range of the volume listing that starts at <first> with that status (206
when absent), the listing's records a to b - 1 (none when absent) and that
Content-Range (none when absent), as a server whose pages go wrong would;
"schema_file": path serves that file, gzip-compressed when it ends in ".gz",
as the schema) and read what it received from the
--log file (one JSON object per request, with the client's port of its
connection and the number of connections open when it came).

It serves each connection in a thread of its own; with --serial it serves one
connection at a time, as a single-threaded HTTP/1.1 server does: the next
connection is taken only once the one served ended, so a client that keeps one
connection idle while it makes another waits on it. With --one-connection it
closes at once any connection that comes while another one is open, as a
server that allows one connection per client does.

Over HTTPS (--tls-cert and --tls-key) the TLS handshake runs in the
connection's worker thread and must end within --tls-handshake-timeout
seconds; the suites (--tls-ciphers), the DH parameters of the DHE suites
(--tls-dhparams) and a CA for client certificates (--tls-client-ca) are
optional; with --tls-client-cert-required a client without a certificate of
that CA is refused in the handshake. A request over a connection whose
client certificate the CA issued is logged in without Basic credentials, and
the log record names that certificate's common name ("client_cert"). Only TLS 1.2 is served. Each connection ends with close_notify.
The setting "tls_stall_handshake": true leaves every new connection
without a handshake, reading what the client sends until it gives up.

Hostile behaviours, for tests only (each keyed by the request path without
its query):
  "redirect": {path: URL}  answer 302 to URL, before any login; a URL given
      as {"status": n, "location": URL} is answered with that status, and
      with "endless": true in chunks of a body that never ends;
  "redirect_once": {path: URL}  answer 302 to URL once, then as usual;
  "override": {path: {"status": n, "body": text, "body_b64": bytes, "nest": n, "headers": [[name, value]],
                      "chunked_at": [n], "framing": [[name, value]],
                      "interim": [{"status": n, "headers": [[name, value]]}],
                      "raw_b64": bytes, "keep_open": true, "anonymous": true, "endless": true,
                      "drip": true,
                      "drips": n, "drip_header": "status" | "field" | "fields",
                      "conditional_status": n}}
      after the login, answer with that status, body (or the bytes "body_b64"
      gives in base64) and headers; "nest" wraps
      the body in n levels of "[" ... "]"; "chunked_at" sends the body in
      chunks cut at those byte offsets, announced by "Transfer-Encoding:
      chunked" or by the "framing" header lines instead; "interim" sends
      those 1xx replies first; "raw_b64" sends those bytes (in base64) as the
      whole reply, whatever they are, and closes the connection ("keep_open":
      waits for the next request on it instead);
      "anonymous" answers so before any login (without a session);
      "endless" sends the body without a length and then more bytes that
      never end, "drip" the same two bytes each half second ("drips": n
      ends that body after n of them, closing the connection);
      "drip_header" sends the reply's header block two bytes each half
      second inside its status line ("status") or inside one field line
      ("field"), or a field line of its own each half second ("fields"),
      never ending it, or ("drips": n) after n of them, with the body after
      it;
      "conditional_status" answers a request with If-Modified-Since with
      that status instead (and the error body it has, none for 304);
  "hang": [path]     accept the request and never answer;
  "drop": {path: n}  carry out the next n requests to path (after the login) as
      ever, and end each one's connection before any byte of its reply, as a
      proxy or a server that restarts does: at once, or with "drop_tidily":
      true as the server ends any connection (over TLS with close_notify);
  "stall": [path]    send the headers and a few bytes of the body, then nothing;
  "cut": [path]      send the headers and a few bytes of the body, then close;
  "endless": [path]  answer 200 with a body that never ends.
"""

import argparse
import base64
import email.parser
import email.policy
import email.utils
import gzip
import io
import json
import os
import re
import secrets
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API = "/api/rest"


def make_schema(version):
    string = {"type": "string"}
    volume = {
        "type": "object",
        "properties": {
            "id": {"type": "integer", "format": "int64", "readOnly": True},
            "name": {"type": "string"},
            "size": {"type": "integer", "format": "int64"},
            "state": {"type": "string", "enum": ["Ready", "Error", "Offline"]},
            "tags": {"type": "array", "items": string},
            "description": string,
        },
    }
    error = {
        "type": "object",
        "properties": {"messages": {"type": "array", "items": {"$ref": "#/definitions/message"}}},
    }
    message = {
        "type": "object",
        "properties": {"code": string, "severity": string, "message_l10n": string},
    }
    job = {"type": "object", "properties": {"id": string}}
    banner = {"type": "object", "properties": {"banner_text": string, "is_enabled": {"type": "boolean"}}}
    err = {"default": {"description": "Error", "schema": {"$ref": "#/definitions/error"}}}

    def responses(ok):
        r = dict(err)
        r.update(ok)
        return r

    id_param = {"name": "id", "in": "path", "required": True, "type": "integer", "format": "int64"}
    async_param = {"name": "is_async", "in": "query", "type": "boolean"}
    body_param = {"name": "body", "in": "body", "required": True, "schema": {"$ref": "#/definitions/volume"}}
    schema = {
        "swagger": "2.0",
        "info": {"title": "Halvora storage system REST API", "version": version},
        "basePath": API,
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "tags": [{"name": "storage", "description": "Storage objects"}],
        "paths": {
            "/volume": {
                "get": {"tags": ["storage"], "operationId": "volume_collection_query",
                        "responses": responses({"200": {"description": "OK", "schema": {
                            "type": "array", "items": {"$ref": "#/definitions/volume"}}}})},
                "post": {"tags": ["storage"], "operationId": "volume_create",
                         "parameters": [body_param, async_param],
                         "responses": responses({"201": {"description": "Created", "schema": {
                             "$ref": "#/definitions/volume"}}, "202": {"description": "Job",
                                                                     "schema": {"$ref": "#/definitions/job"}}})},
            },
            "/volume/{id}": {
                "get": {"tags": ["storage"], "operationId": "volume_instance_query", "parameters": [id_param],
                        "responses": responses({"200": {"description": "OK", "schema": {
                            "$ref": "#/definitions/volume"}}})},
                "patch": {"tags": ["storage"], "operationId": "volume_modify",
                          "parameters": [id_param, body_param, async_param],
                          "responses": responses({"204": {"description": "Modified"},
                                                  "202": {"description": "Job",
                                                          "schema": {"$ref": "#/definitions/job"}}})},
                "delete": {"tags": ["storage"], "operationId": "volume_delete",
                           "parameters": [id_param, async_param],
                           "responses": responses({"204": {"description": "Deleted"},
                                                   "202": {"description": "Job",
                                                           "schema": {"$ref": "#/definitions/job"}}})},
            },
            "/file/{name}/download": {
                "get": {"tags": ["storage"], "operationId": "file_download",
                        "produces": ["application/octet-stream"],
                        "parameters": [{"name": "name", "in": "path", "required": True, "type": "string"},
                                       {"name": "format", "in": "query", "type": "string"}],
                        "responses": responses({"200": {"description": "The file", "schema": {"type": "file"}}})},
            },
            "/upload": {
                "post": {"tags": ["storage"], "operationId": "upload", "consumes": ["multipart/form-data"],
                         "parameters": [{"name": "file", "in": "formData", "type": "file"},
                                        {"name": "note", "in": "formData", "type": "string"}],
                         "responses": responses({"200": {"description": "Parts received"}})},
            },
            "/login_banner/{id}": {
                "get": {"tags": ["storage"], "operationId": "login_banner_query",
                        "parameters": [{"name": "id", "in": "path", "required": True, "type": "integer"}],
                        "responses": responses({"200": {"description": "OK", "schema": {
                            "$ref": "#/definitions/login_banner"}}})},
            },
        },
        "definitions": {"volume": volume, "error": error, "message": message, "job": job,
                        "login_banner": banner},
    }
    grow_schema(schema)
    return schema


def name_objects(schema):
    """Tags and categories as a real system names them: one tag per object path ("/volume")."""
    schema["tags"] = [{"name": "/volume", "description": "Volumes of the system"},
                      {"name": "/file", "description": "Files to download"},
                      {"name": "/feature", "description": "Model features\n"},
                      {"name": "/system/report", "description": "System reports"},
                      {"name": "/retired", "description": "An object the system no longer has"}]
    schema["x-categories"] = {
        "Storage": {"description": "Volumes and files", "tags": ["/volume", "/file", "/retired"]},
        "Model": {"description": "Model features", "tags": ["/feature"]},
        "Retired": {"description": "Objects no longer served", "tags": ["/retired"]},
    }


def grow_schema(schema):
    """Adds the members and forms the client's model reads and the server never serves."""
    string = {"type": "string"}
    formats = {
        "i8": {"type": "integer", "format": "int8", "minimum": -5, "maximum": 5},
        "i16": {"type": "integer", "format": "int16"},
        "i32": {"type": "integer", "format": "int32"},
        "i64": {"type": "integer", "format": "int64"},
        "u8": {"type": "integer", "format": "uint8"},
        "u16": {"type": "integer", "format": "uint16"},
        "u32": {"type": "integer", "format": "uint32"},
        "u64": {"type": "integer", "format": "uint64"},
        "unint64": {"type": "integer", "format": "unint64"},
        "plain_integer": {"type": "integer", "format": "integer"},
        "bigint": {"type": "integer", "format": "bigint"},
        "ratio": {"type": "number", "format": "float"},
        "weight": {"type": "number", "format": "double", "minimum": 0.5, "maximum": 2},
        "created": {"type": "string", "format": "date-time"},
        "changed": {"type": "string", "format": "datetime"},
        "stamped": {"type": "string", "format": "$date-time"},
        "seen": {"type": "string", "format": "Datetime"},
        "start_time": {"type": "string", "format": "timestamp"},
        "secret": {"type": "string", "format": "password"},
        "uuid": {"type": "string", "format": "uuid"},
        "capacity": {"type": "integer", "format": "uint64", "x-units": "bytes"},
        "level": {"type": "string", "enum": ["low", "high", "low"],
                  "x-added_value": {"3.1": ["high"]}},
        "nothing": {"type": "string", "enum": []},
        "hidden": {"type": "string", "description": "Internal @novis"},
        "volume_id": {"type": "integer", "format": "int64", "x-ref": "volume", "x-nullable": True,
                      "x-added": "3.0", "x-deprecated": "3.5"},
        "enabled": {"type": "boolean"},
    }
    feature = {"type": "object", "x-select_cli": ["name", "size"], "required": ["name"],
               "properties": dict({"id": {"type": "integer", "format": "int64"}, "name": string,
                                   "size": {"type": "integer", "format": "int64"}}, **formats)}
    schema["definitions"].update({
        "feature": feature,
        # Version notes that only the REST change log reads: which of them
        # it lists depends on the schema's own version.
        "volume_instance": {"type": "object", "x-added": "2.5",
                            "properties": {"id": {"type": "integer", "format": "int64"},
                                           "name": {"type": "string", "x-deprecated": "3.2", "x-removed": "3.6"},
                                           "state": {"type": "string", "enum": ["up", "down", "lost"],
                                                     "x-added_value": {"3.0": ["lost"]},
                                                     "x-removed_value": {"4.0": ["down"]}}}},
    })
    schema["tags"] += [{"name": "feature", "description": "Model features"},
                       {"name": "system", "description": "Uncategorised objects"}]
    schema["x-categories"] = {
        "Storage objects": {"description": "Volumes and what they hold", "tags": ["storage", "feature", "gone"]},
        "Empty one": {"description": "Names no known tag", "tags": ["gone"]},
    }
    feature_ref = {"$ref": "#/definitions/feature"}
    err = {"default": {"description": "Error", "schema": {"$ref": "#/definitions/error"}}}
    formats_query = [
        {"name": "tags_" + fmt, "in": "query", "type": "array", "items": string, "collectionFormat": fmt}
        for fmt in ("csv", "ssv", "tsv", "pipes", "multi")]
    schema["paths"].update({
        "/feature/{id}": {
            "parameters": [{"name": "id", "in": "path", "required": True, "type": "integer", "format": "int64",
                            "description": "The feature"},
                           {"name": "trace_id", "in": "header", "type": "string"}],
            "x-added": "3.0",
            "get": {"tags": ["feature"], "x-simple_get": True, "x-format_cli": False,
                    "description": "Shows one feature.\nname:{name} can be used instead of {id}.",
                    "parameters": formats_query + [
                        {"name": "key", "in": "query", "type": "string", "format": "password"},
                        {"name": "level", "in": "query", "type": "string", "enum": ["low", "high"]},
                        {"name": "invisible", "in": "query", "type": "string", "description": "@novis"}],
                    "responses": dict(err, **{"200": {"description": "OK", "schema": feature_ref}})},
            "patch": {"tags": ["feature"], "x-format_cli": True,
                      "parameters": [{"name": "body", "in": "body", "required": True, "schema": feature_ref}],
                      "responses": dict(err, **{"204": {"description": "Modified"}})},
            "delete": {"tags": ["feature"], "description": "@novis", "responses": {"204": {"description": "Gone"}}},
        },
        "/feature/{id}/attach": {
            "post": {"tags": ["feature"], "consumes": ["multipart/form-data", "application/json"],
                     "produces": ["application/json", "text/plain"],
                     "parameters": [{"name": "id", "in": "path", "required": True, "type": "string"},
                                    {"name": "file", "in": "formData", "type": "file"},
                                    {"name": "label", "in": "formData", "type": "string"},
                                    {"name": "secret", "in": "formData", "type": "string", "format": "password"}],
                     "responses": dict(err, **{"200": {"description": "Attached"}})},
        },
        "/system/report": {
            "get": {"tags": ["system"], "produces": ["text/csv", "application/json"],
                    "responses": {"200": {"description": "Report", "schema": {"type": "array", "items": string}},
                                  "201": {"description": "Lost", "schema": {"$ref": "#/definitions/missing"}}}},
            "post": {"tags": ["system"], "consumes": ["application/octet-stream"],
                     "responses": {"200": {"description": "Never served"}}},
        },
    })


class State:
    def __init__(self, args, password):
        self.lock = threading.Lock()
        self.user = args.user
        self.password = password
        self.sessions = {}  # cookie value -> token
        self.next_id = 1
        self.volumes = {}
        # Listings answered by their Range since the last control request.
        self.ranged_answers = 0
        self.jobs = 0
        # The connections that wait for their next request.
        self.idle = set()
        self.log_path = args.log
        self.settings = {
            "banner_text": args.banner,
            "banner_enabled": not args.banner_disabled,
            "schema_version": "3.6.0",
            "schema_last_modified": email.utils.formatdate(time.time() - 60, usegmt=True),
            "schema_status": 0,  # answer the schema with this status instead
            "schema_conditional_status": 0,  # answer a conditional schema request with this status instead
            "schema_body": None,  # answer the schema with this text instead
            "schema_chunked": False,  # send the schema in chunks, without its length
            "schema_cut_at": None,  # announce the whole schema, send this many bytes of it and close
            "banner_status": 0,
            "object_tags": not args.plain_tags,  # tags named after the object paths, as a real system has them
            "files": ["a.txt", "log bundle.tgz", "other.txt", "report.txt"],  # names a download finds
            "redirect": {},  # path -> URL answered with 302, or {"status": n, "location": URL}
            "mfa": False,  # the login needs the one-time passcode
            "passcode": "",
            "issue_session": True,
            "delay_ms": 0,
            "redirect_once": {},
            "override": {},
            "hang": [],
            "drop": {},  # path -> how many of its next requests are carried out and their connections ended
            "drop_tidily": False,  # a dropped connection ends as any other does, not at once
            "stall": [],
            "cut": [],
            "endless": [],
            "long_listing": None,  # {"records": n, "record_bytes": b}: the volume listing, made page by page
            "page_size": None,  # n: a Range of the volume listing is answered with n records at most
            "range_ignored_after": None,  # n: the volume listing's Range is honoured n times, then answered 200 whole
            "window_status": 206,  # n: the status of a window of the volume listing
            "page_answers": {},  # first record of a Range of the volume listing -> how that page is answered instead
            "tls_stall_handshake": False,
        }
        for i, (name, size, state) in enumerate(
                [("vol%02d" % n, n * 1024 * 1024, ["Ready", "Error", "Offline"][n % 3]) for n in range(1, 13)]):
            self.volumes[self.next_id] = {"id": self.next_id, "name": name, "size": size, "state": state,
                                          "tags": ["t%d" % (i % 2)], "description": ""}
            self.next_id += 1
        self.features = {}
        for number, (name, size) in enumerate([("dedup", 10), ("compression", 20), ("replication", 30)], 1):
            self.features[number] = {"id": number, "name": name, "size": size, "level": "low", "enabled": True,
                                     "capacity": size * 1024 * 1024, "created": "2024-01-02T03:04:05Z"}

    def log(self, record):
        if not self.log_path:
            return
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(record) + "\n")


def error_body(code, text, severity="error"):
    return {"messages": [{"code": code, "severity": severity, "message_l10n": text}]}


ERRORS = {
    400: ("0x1001", "Bad request."),
    401: ("0x1002", "Authentication failed."),
    403: ("0x1003", "Access is forbidden."),
    404: ("0x1004", "The requested object does not exist."),
    416: ("0x1005", "Range not satisfiable."),
    500: ("0x1006", "Internal server error."),
    503: ("0x1007", "The service is not available."),
}


def parse_value(text):
    """An operand: a double-quoted one loses its quotes and its backslash escapes."""
    text = urllib.parse.unquote(text)
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return re.sub(r"\\(.)", r"\1", text[1:-1], flags=re.S)
    return text


def split_top(text):
    """Splits at commas outside brackets and quotes (a backslash in quotes escapes)."""
    parts, depth, quote, cur, escaped = [], 0, False, "", False
    for ch in text:
        if escaped:
            escaped = False
        elif quote and ch == "\\":
            escaped = True
        elif ch == '"':
            quote = not quote
        elif not quote and ch in "({":
            depth += 1
        elif not quote and ch in ")}":
            depth -= 1
        if ch == "," and depth == 0 and not quote:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur:
        parts.append(cur)
    return parts


def compare(record, field, op, raw):
    value = record.get(field)
    negate = False
    if op.startswith("not."):
        negate, op = True, op[4:]
    if op == "is":
        result = (value is None) if raw == "null" else (value == (raw == "true"))
    elif op in ("in", "cs", "cd"):
        items = [parse_value(v) for v in split_top(raw.strip("(){}"))]
        if op == "in":
            result = str(value) in items
        elif op == "cs":
            result = all(i in [str(v) for v in (value or [])] for i in items)
        else:
            result = all(str(v) in items for v in (value or []))
    elif op in ("like", "ilike"):
        pattern = "^" + re.escape(parse_value(raw)).replace("\\*", ".*").replace("%", ".*") + "$"
        result = re.match(pattern, str(value or ""), re.I if op == "ilike" else 0) is not None
    else:
        want = parse_value(raw)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            try:
                want = float(want)
                have = float(value)
            except ValueError:
                return False
        else:
            have = "" if value is None else str(value)
        result = {"eq": have == want, "neq": have != want, "gt": have > want, "gte": have >= want,
                  "lt": have < want, "lte": have <= want}.get(op)
        if result is None:
            raise ValueError("unknown operator " + op)
    return result != negate


def condition(text, sep):
    """One condition "field<sep>op.value" or a nested group "and(...)"."""
    for group in ("and", "or"):
        if text.startswith(group + "(") and text.endswith(")"):
            members = [condition(m, ".") for m in split_top(text[len(group) + 1:-1])]
            return (lambda r, g=group, ms=members: all(m(r) for m in ms) if g == "and" else any(m(r) for m in ms))
    field, rest = text.split(sep, 1)
    field = urllib.parse.unquote(field)
    m = re.match(r"^((?:not\.)?[a-z]+)\.(.*)$", rest, re.S)
    if not m:
        raise ValueError("bad condition " + text)
    op, raw = m.group(1), m.group(2)
    return lambda r: compare(r, field, op, raw)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HalvoraTest/1.0"
    # A reply goes out as its header block and then its body: without this a
    # small body waits for the client's delayed acknowledgement of the header
    # block (some 40 ms per reply).
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet
        pass

    # ---- plumbing ----
    def handle_one_request(self):
        # The connection is idle until the next request's line came.
        state = self.server.state
        with state.lock:
            state.idle.add(self.connection)
        try:
            super().handle_one_request()
        finally:
            with state.lock:
                state.idle.discard(self.connection)

    def parse_request(self):
        with self.server.state.lock:
            self.server.state.idle.discard(self.connection)
        return super().parse_request()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
            return data
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=None, headers=None, content_type="application/json"):
        data = b""
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
        self.send_response(status)
        for name, value in (headers or []):
            self.send_header(name, value)
        if status != 304 and status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(data)

    def reply_cut(self, data, headers, cut_at):
        """200 announcing all of `data` but sending its first `cut_at` bytes, then closing the connection."""
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:cut_at])
        self.wfile.flush()
        self.close_connection = True

    def reply_chunked(self, data, headers):
        """200 with `data` in chunks of 64 KiB: the client learns no length in advance."""
        self.reply_in_chunks(200, data, headers, range(65536, len(data), 65536))

    def reply_in_chunks(self, status, data, headers, cuts, framing=(("Transfer-Encoding", "chunked"),)):
        """`status` with `data` in chunks cut at the byte offsets `cuts`, without its length; the
        `framing` header lines announce the chunks."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        for name, value in framing:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            bounds = [0] + sorted(set(cut for cut in cuts if 0 < cut < len(data))) + [len(data)]
            for start, end in zip(bounds, bounds[1:]):
                self.wfile.write(b"%x\r\n" % (end - start) + data[start:end] + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")

    def reply_without_end(self, status, data, headers, drip, drips=0):
        """`status` with `data` and then a body without a length that never ends: as fast as the
        client reads it, or with `drip` two bytes each half second (`drips` times, when not 0)."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = b"0," if drip else b"0," * (512 * 1024)
        try:
            self.wfile.write(data)
            self.wfile.flush()
            self.send_pieces(piece, drips, 0.5 if drip else 0)
        except OSError:
            pass

    def send_pieces(self, piece, count, pause):
        """`piece` `count` times (without end when 0), each sent at once and followed by a pause of
        `pause` seconds."""
        sent = 0
        while not count or sent < count:
            self.wfile.write(piece)
            self.wfile.flush()
            sent += 1
            if pause:
                time.sleep(pause)

    def reply_after_dripping_header(self, status, data, headers, where, drips):
        """`status` with `headers` and `data`, its header block sent slowly: two bytes each half second
        inside its status line (`where` "status") or inside one field line ("field"), or a field line
        of its own each half second ("fields"); after `drips` of them (never when 0) the block ends and
        the body follows with its length."""
        self.log_request(status)
        self.close_connection = True
        piece = b"X-Drip: 0\r\n" if where == "fields" else b"0,"
        try:
            self.wfile.write(b"HTTP/1.1 %d " % status)
            if where != "status":
                self.wfile.write(b"Slow\r\n")
            if where == "field":
                self.wfile.write(b"X-Drip: ")
            self.wfile.flush()
            self.send_pieces(piece, drips, 0.5)
            if where != "fields":
                self.wfile.write(b"\r\n")
            for name, value in headers + [("Content-Type", "application/json"), ("Content-Length", str(len(data))),
                                          ("Connection", "close")]:
                self.wfile.write(("%s: %s\r\n" % (name, value)).encode("latin-1"))
            self.wfile.write(b"\r\n" + data)
            self.wfile.flush()
        except OSError:
            pass

    def fail(self, status, headers=None):
        code, text = ERRORS.get(status, ("0x1000", "Request failed."))
        self.reply(status, error_body(code, text), headers)

    def handle_any(self):
        state = self.server.state
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        # "peer_port" tells the client's connections apart; "open_connections"
        # counts those open as the request came, its own included.
        record = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                  "body_b64": base64.b64encode(body).decode("ascii"), "peer_port": self.client_address[1],
                  "client_cert": self.client_certificate(), "open_connections": self.server.open_connections()}
        state.log(record)
        with state.lock:
            settings = dict(state.settings)
        if settings["delay_ms"]:
            time.sleep(settings["delay_ms"] / 1000.0)
        if url.path == "/test/control":
            changes = json.loads(body or b"{}")
            if changes.pop("close_idle", False):
                with state.lock:
                    idle = list(state.idle)
                    state.idle.clear()
                closed = []
                for connection in idle:
                    try:
                        port = connection.getpeername()[1]
                        # The socket itself, under any TLS: no close_notify.
                        socket.socket.shutdown(connection, socket.SHUT_RDWR)
                        closed.append(port)
                    except OSError:
                        pass
                return self.reply(200, {"closed": closed})
            with state.lock:
                # "populate": n adds n more volumes (for listings longer than a page).
                for _ in range(int(changes.pop("populate", 0))):
                    number = state.next_id
                    state.volumes[number] = {"id": number, "name": "bulk%04d" % number, "size": number,
                                             "state": "Ready", "tags": [], "description": ""}
                    state.next_id += 1
                # "schema_file": a schema served from a file (".gz": compressed with gzip), as "schema_body".
                source = changes.pop("schema_file", None)
                if source:
                    opener = gzip.open if source.endswith(".gz") else open
                    with opener(source, "rb") as data:
                        changes["schema_body"] = data.read()
                # A schema text is kept encoded: large ones are served as they are.
                if isinstance(changes.get("schema_body"), str):
                    changes["schema_body"] = changes["schema_body"].encode("utf-8")
                state.settings.update(changes)
                state.ranged_answers = 0
            return self.reply(200, {"ok": True})
        if url.path in settings["hang"]:
            return self.never_answer()
        if url.path in settings["redirect"]:
            target = settings["redirect"][url.path]
            status = 302
            if isinstance(target, dict):
                if target.get("endless"):
                    return self.endless_redirect(int(target.get("status", 302)), target["location"])
                status, target = int(target.get("status", 302)), target["location"]
            return self.reply(status, None, [("Location", target)])
        if url.path in settings["redirect_once"]:
            with state.lock:
                target = state.settings["redirect_once"].pop(url.path, None)
            if target is not None:
                return self.reply(302, None, [("Location", target)])
        override = settings["override"].get(url.path)
        if override is not None and override.get("anonymous"):
            return self.serve_override(override, [])
        if not url.path.startswith(API + "/"):
            return self.fail(404)
        extra = []
        if not self.authenticate(settings, extra):
            return
        if self.take_drop(url.path):
            return self.drop(url, body, settings, extra)
        if url.path in settings["stall"]:
            return self.stall(extra)
        if url.path in settings["cut"]:
            return self.cut(extra)
        if url.path in settings["endless"]:
            return self.endless(settings, extra)
        if override is not None:
            return self.serve_override(override, extra)
        self.route(url, body, settings, extra)

    def serve_override(self, override, extra):
        if "raw_b64" in override:
            self.wfile.write(base64.b64decode(override["raw_b64"]))
            self.wfile.flush()
            self.close_connection = not override.get("keep_open", False)
            return
        nest = int(override.get("nest", 0))
        # "body_b64" gives the body as bytes, which a JSON text cannot
        # carry when they are no UTF-8.
        if "body_b64" in override:
            body = base64.b64decode(override["body_b64"])
        else:
            body = override.get("body", "").encode("utf-8")
        data = b"[" * nest + body + b"]" * nest
        headers = extra + [tuple(h) for h in override.get("headers", [])]
        conditional = int(override.get("conditional_status", 0))
        if conditional and self.headers.get("If-Modified-Since") is not None:
            return self.fail(conditional, headers)
        for interim in override.get("interim", []):
            self.send_response_only(int(interim["status"]))
            for name, value in interim.get("headers", []):
                self.send_header(name, value)
            self.end_headers()
        if override.get("drip_header"):
            return self.reply_after_dripping_header(int(override.get("status", 200)), data, headers,
                                                    override["drip_header"], int(override.get("drips", 0)))
        if override.get("endless") or override.get("drip"):
            return self.reply_without_end(int(override.get("status", 200)), data, headers, bool(override.get("drip")),
                                          int(override.get("drips", 0)))
        if "chunked_at" in override:
            framing = [tuple(h) for h in override.get("framing", [("Transfer-Encoding", "chunked")])]
            return self.reply_in_chunks(int(override.get("status", 200)), data, headers,
                                        [int(cut) for cut in override["chunked_at"]], framing)
        return self.reply(int(override.get("status", 200)), data, headers)

    # ---- hostile answers ----
    def take_drop(self, path):
        """Whether this request to `path` is one of those "drop" counts; counts it."""
        state = self.server.state
        with state.lock:
            left = int(state.settings["drop"].get(path, 0))
            if left <= 0:
                return False
            state.settings["drop"][path] = left - 1
            return True

    def drop(self, url, body, settings, extra):
        """Carries the request out, its reply going nowhere, and ends the connection before any byte of it."""
        wfile = self.wfile
        self.wfile = io.BytesIO()
        try:
            self.route(url, body, settings, extra)
        finally:
            self.wfile = wfile
        self.close_connection = True
        if settings["drop_tidily"]:
            return
        try:
            socket.socket.shutdown(self.connection, socket.SHUT_RDWR)
        except OSError:
            pass

    def never_answer(self):
        while True:
            time.sleep(3600)

    def begin_long_reply(self, extra):
        """Headers announcing 100000 bytes, then only the first few."""
        self.send_response(200)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b'{"swagger": ')
        self.wfile.flush()

    def stall(self, extra):
        self.begin_long_reply(extra)
        self.never_answer()

    def cut(self, extra):
        self.begin_long_reply(extra)
        self.close_connection = True

    def endless(self, settings, extra):
        self.send_response(200)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Last-Modified", settings["schema_last_modified"])
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b"0," * (512 * 1024)
        try:
            self.wfile.write(b"[")
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    def endless_redirect(self, status, location):
        """`status` to `location` with a body in chunks that never end."""
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Type", "text/html")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        piece = b"moved " * 1024
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    def client_certificate(self):
        """The common name of the connection's verified client certificate, None without one."""
        getpeercert = getattr(self.connection, "getpeercert", None)
        if getpeercert is None:
            return None
        try:
            cert = getpeercert()
        except ValueError:
            return None
        if not cert:
            return None
        for rdn in cert.get("subject", ()):
            for name, value in rdn:
                if name == "commonName":
                    return value
        return ""

    def authenticate(self, settings, extra):
        state = self.server.state
        cookies = {}
        for part in self.headers.get("Cookie", "").split(";"):
            if "=" in part:
                name, value = part.strip().split("=", 1)
                cookies[name] = value
        with state.lock:
            if cookies.get("auth_cookie") in state.sessions:
                return True
        auth = self.headers.get("Authorization", "")
        if cookies.get("auth_cookie"):
            # A session that ended or never existed.
            self.fail(401)
            return False
        if not auth and self.client_certificate() is not None:
            # the certificate the CA issued identifies the user
            pass
        elif not auth.startswith("Basic "):
            self.fail(401, [("WWW-Authenticate", 'Basic realm="halvora"')])
            return False
        else:
            try:
                user, password = base64.b64decode(auth[6:]).decode("utf-8").split(":", 1)
            except Exception:
                self.fail(401)
                return False
            if user != state.user or password != state.password:
                self.fail(401)
                return False
        if settings["mfa"] and self.headers.get("X-VARN-MFA-FACTOR-TOKEN", "") != settings["passcode"]:
            info = json.dumps({"valid_factor_types": ["tallock"]})
            self.reply(200, {}, [("X-VARN-MFA-INFO", info)])
            return False
        if settings["issue_session"]:
            cookie = secrets.token_hex(16)
            token = secrets.token_hex(16)
            with state.lock:
                state.sessions[cookie] = token
            extra.append(("Set-Cookie", "auth_cookie=%s; Path=/; HttpOnly" % cookie))
            extra.append(("VARN-KELO-TOKEN", token))
        return True

    # ---- resources ----
    def route(self, url, body, settings, extra):
        state = self.server.state
        path = url.path[len(API):]
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if path in ("/openapi.json", "/openapidev.json"):
            return self.schema(settings, extra, path == "/openapidev.json")
        if path == "/logout":
            cookie = None
            for part in self.headers.get("Cookie", "").split(";"):
                if part.strip().startswith("auth_cookie="):
                    cookie = part.strip().split("=", 1)[1]
            with state.lock:
                state.sessions.pop(cookie, None)
            return self.reply(204, None, extra)
        m = re.match(r"^/login_banner/(\d+)$", path)
        if m:
            if settings["banner_status"]:
                return self.fail(settings["banner_status"], extra)
            return self.reply(200, {"banner_text": settings["banner_text"],
                                    "is_enabled": settings["banner_enabled"]}, extra)
        m = re.match(r"^/fail/(\d+)$", path)
        if m:
            return self.fail(int(m.group(1)), extra)
        if path == "/upload" and self.command == "POST":
            return self.upload(body, extra)
        m = re.match(r"^/file/([^/]+)/download$", path)
        if m and self.command == "GET":
            name = urllib.parse.unquote(m.group(1))
            if name not in settings["files"]:
                return self.fail(404, extra)
            data = ("contents of %s\n" % name).encode("utf-8") * 100
            return self.reply(200, data, extra + [("Content-Disposition", 'attachment; filename="%s"' % name)],
                              "application/octet-stream")
        if path == "/volume":
            if self.command == "GET" and settings["long_listing"]:
                return self.long_listing(settings["long_listing"], query, extra)
            if self.command == "GET":
                return self.list_volumes(query, extra)
            if self.command == "POST":
                return self.create_volume(query, body, extra)
        m = re.match(r"^/volume/(\d+)$", path)
        if m:
            return self.volume(int(m.group(1)), query, body, extra)
        m = re.match(r"^/feature/([^/]+)(/attach)?$", path)
        if m:
            return self.feature(urllib.parse.unquote(m.group(1)), m.group(2) is not None, query, body, extra)
        return self.fail(404, extra)

    def schema(self, settings, extra, service):
        if settings["schema_status"]:
            return self.fail(settings["schema_status"], extra)
        if settings["schema_conditional_status"] and self.headers.get("If-Modified-Since") is not None:
            return self.fail(settings["schema_conditional_status"], extra)
        if service and self.headers.get("VARN-VISIBILITY") != "Internal":
            return self.fail(403, extra)
        last = settings["schema_last_modified"]
        since = self.headers.get("If-Modified-Since")
        if last and since:
            try:
                if email.utils.parsedate_to_datetime(since) >= email.utils.parsedate_to_datetime(last):
                    return self.reply(304, None, extra + [("Last-Modified", last)])
            except (TypeError, ValueError):
                pass
        headers = list(extra)
        if last:
            headers.append(("Last-Modified", last))
        if settings["schema_body"] is not None:
            if settings["schema_cut_at"] is not None:
                return self.reply_cut(settings["schema_body"], headers, settings["schema_cut_at"])
            if settings["schema_chunked"]:
                return self.reply_chunked(settings["schema_body"], headers)
            return self.reply(200, settings["schema_body"], headers)
        schema = make_schema(settings["schema_version"])
        if settings["object_tags"]:
            name_objects(schema)
        if service:
            schema["info"]["title"] += " (service)"
        return self.reply(200, schema, headers)

    def upload(self, body, extra):
        ctype = self.headers.get("Content-Type", "")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + body)
        if not message.is_multipart():
            return self.fail(400, extra)
        parts = []
        for part in message.iter_parts():
            parts.append({
                "name": part.get_param("name", header="content-disposition"),
                "filename": part.get_param("filename", header="content-disposition"),
                "content_type": part.get_content_type(),
                "content_b64": base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii"),
            })
        return self.reply(200, {"parts": parts, "defects": [str(d) for d in message.defects]}, extra)

    def job(self, extra):
        state = self.server.state
        with state.lock:
            state.jobs += 1
            number = state.jobs
        return self.reply(202, {"id": "job-%d" % number}, extra)

    def list_volumes(self, query, extra):
        state = self.server.state
        with state.lock:
            records = [dict(v) for v in state.volumes.values()]
        try:
            for key, values in query.items():
                if key in ("select", "order", "is_async"):
                    continue
                for value in values:
                    if key in ("and", "or"):
                        test = condition(key + value, "=")
                    else:
                        test = condition(key + "=" + value, "=")
                    records = [r for r in records if test(r)]
        except (ValueError, KeyError) as e:
            return self.reply(400, error_body("0x1001", "Invalid filter: %s" % e), extra)
        for entry in reversed(",".join(query.get("order", [""])).split(",")):
            if not entry:
                continue
            field, _, direction = entry.rpartition(".")
            if direction not in ("asc", "desc"):
                field, direction = entry, "asc"
            records.sort(key=lambda r: (r.get(field) is None, r.get(field)), reverse=direction == "desc")
        if "select" in query:
            fields = [f.split("(")[0] for f in ",".join(query["select"]).split(",") if f]
            records = [{k: r[k] for k in fields if k in r} for r in records]
        total = len(records)
        wanted = self.headers.get("Range")
        with state.lock:
            page_size = state.settings["page_size"]
            ignored_after = state.settings["range_ignored_after"]
            window_status = int(state.settings["window_status"])
            if wanted and ignored_after is not None:
                if state.ranged_answers >= int(ignored_after):
                    wanted = None
                else:
                    state.ranged_answers += 1
        if wanted:
            m = re.match(r"^(?:items=)?(\d+)-(\d+)$", wanted.strip())
            if not m:
                return self.fail(400, extra)
            first, last = int(m.group(1)), int(m.group(2))
            if self.answer_page(first, lambda a, b: records[a:b], extra):
                return None
            if first >= total:
                return self.reply(416, error_body(*ERRORS[416]), extra + [("Content-Range", "*/%d" % total)])
            last = min(last, total - 1)
            if page_size:
                last = min(last, first + int(page_size) - 1)
            return self.reply(window_status, records[first:last + 1],
                              extra + [("Content-Range", "%d-%d/%d" % (first, last, total))])
        return self.reply(200, records, extra)

    def long_listing(self, listing, query, extra):
        """A listing of listing["records"] volumes, each about listing["record_bytes"] long, none of them kept:
        each page is made when asked for, and the total is never told, as by a server that cannot count."""
        wanted = re.match(r"^(?:items=)?(\d+)-(\d+)$", self.headers.get("Range", "").strip())
        if not wanted:
            return self.fail(400, extra)
        count = int(listing["records"])
        first, last = int(wanted.group(1)), min(int(wanted.group(2)), count - 1)
        filler = "d" * int(listing.get("record_bytes", 0))
        fields = [f.split("(")[0] for f in ",".join(query["select"]).split(",") if f] if "select" in query else None

        def made(a, b):
            """The records a to b - 1 of the listing."""
            records = [{"id": n + 1, "name": "long%08d" % (n + 1), "size": n + 1, "state": "Ready", "tags": [],
                        "description": filler} for n in range(a, min(b, count))]
            return records if fields is None else [{k: r[k] for k in fields if k in r} for r in records]

        if self.answer_page(first, made, extra):
            return None
        if first > last:
            return self.reply(416, error_body(*ERRORS[416]), extra + [("Content-Range", "*/*")])
        with self.server.state.lock:
            window_status = int(self.server.state.settings["window_status"])
        return self.reply(window_status, made(first, last + 1),
                          extra + [("Content-Range", "%d-%d/*" % (first, last))])

    def answer_page(self, first, records_between, extra):
        """Answers a page of the volume listing that starts at `first` as "page_answers" says, if it says;
        `records_between(a, b)` gives the listing's records a to b - 1. True when it answered."""
        with self.server.state.lock:
            answer = self.server.state.settings["page_answers"].get(str(first))
        if answer is None:
            return False
        a, b = answer.get("records", [0, 0])
        headers = list(extra)
        if "content_range" in answer:
            headers.append(("Content-Range", answer["content_range"]))
        self.reply(int(answer.get("status", 206)), records_between(int(a), int(b)), headers)
        return True

    def create_volume(self, query, body, extra):
        state = self.server.state
        try:
            values = json.loads(body or b"{}")
        except ValueError:
            return self.fail(400, extra)
        if not isinstance(values, dict) or not values.get("name"):
            return self.reply(400, error_body("0x1001", "A volume needs a name."), extra)
        with state.lock:
            record = {"id": state.next_id, "name": values["name"], "size": values.get("size", 0),
                      "state": values.get("state", "Ready"), "tags": values.get("tags", []),
                      "description": values.get("description", "")}
            state.volumes[state.next_id] = record
            state.next_id += 1
        if query.get("is_async") == ["true"]:
            return self.job(extra)
        return self.reply(201, record, extra)

    def read_or_update(self, record, query, body, extra, fixed, as_job):
        """GET answers the record (only the fields named by select= when given); PATCH changes
        its fields but the fixed ones and answers 204, or a job when as_job; anything else is 400."""
        if self.command == "GET":
            if "select" in query:
                fields = ",".join(query["select"]).split(",")
                record = {k: record[k] for k in fields if k in record}
            return self.reply(200, record, extra)
        if self.command == "PATCH":
            try:
                values = json.loads(body or b"{}")
            except ValueError:
                return self.fail(400, extra)
            if not isinstance(values, dict) or not values:
                return self.fail(400, extra)
            with self.server.state.lock:
                record.update({k: v for k, v in values.items() if k not in fixed})
            return self.job(extra) if as_job else self.reply(204, None, extra)
        return self.fail(400, extra)

    def volume(self, number, query, body, extra):
        state = self.server.state
        with state.lock:
            record = state.volumes.get(number)
        if record is None:
            return self.fail(404, extra)
        if self.command == "DELETE":
            with state.lock:
                state.volumes.pop(number, None)
            return self.job(extra) if query.get("is_async") == ["true"] else self.reply(204, None, extra)
        return self.read_or_update(record, query, body, extra, ("id",), query.get("is_async") == ["true"])

    def find_feature(self, key):
        """A feature by its number, or by "name:<name>" as the schema allows."""
        state = self.server.state
        with state.lock:
            if key.startswith("name:"):
                found = [f for f in state.features.values() if f["name"] == key[5:]]
                return found[0] if found else None
            return state.features.get(int(key)) if key.isdigit() else None

    def feature(self, key, attach, query, body, extra):
        record = self.find_feature(key)
        if record is None:
            return self.fail(404, extra)
        if attach:
            if self.command != "POST":
                return self.fail(400, extra)
            ctype = self.headers.get("Content-Type", "")
            if ctype.startswith("multipart/form-data"):
                message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + body)
                names = [part.get_param("name", header="content-disposition") for part in message.iter_parts()] \
                    if message.is_multipart() else []
            else:
                try:
                    values = json.loads(body or b"{}")
                except ValueError:
                    return self.fail(400, extra)
                names = sorted(values) if isinstance(values, dict) else []
            return self.reply(200, {"id": record["id"], "attached": [n for n in names if n != "secret"]}, extra)
        return self.read_or_update(record, query, body, extra, ("id", "secret"), False)

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = do_HEAD = handle_any


def still_open(fd):
    """Whether neither end closed the connection of the socket `fd`."""
    poller = select.poll()
    poller.register(fd, select.POLLIN | select.POLLRDHUP)
    ended = select.POLLRDHUP | select.POLLHUP | select.POLLERR | select.POLLNVAL
    return not any(events & ended for _, events in poller.poll(0))


class HttpServer(ThreadingHTTPServer):
    """The server, which follows the connections it holds open: those it took that neither end closed yet."""

    # One connection at a time (--serial), and none while another is open (--one-connection).
    serial = False
    one_connection = False

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Each connection taken, with a descriptor of its own for its socket: it is looked at whatever
        # wraps the socket, and its number is not reused before the connection is forgotten.
        self.watched = {}
        self.watch_lock = threading.Lock()

    def open_connections(self):
        with self.watch_lock:
            descriptors = list(self.watched.values())
        return sum(1 for fd in descriptors if still_open(fd))

    def process_request(self, request, client_address):
        if self.one_connection and self.open_connections() > 0:
            self.shutdown_request(request)
            return
        with self.watch_lock:
            self.watched[request] = os.dup(request.fileno())
        if self.serial:
            socketserver.BaseServer.process_request(self, request, client_address)
        else:
            super().process_request(request, client_address)

    def shutdown_request(self, request):
        super().shutdown_request(request)
        with self.watch_lock:
            fd = self.watched.pop(request, None)
        if fd is not None:
            os.close(fd)


class Http6Server(HttpServer):
    """The server on the IPv6 loopback address."""

    address_family = socket.AF_INET6


class TlsServer(HttpServer):
    """The same server with each connection wrapped in TLS by its worker."""

    def __init__(self, address, handler, context, handshake_timeout):
        super().__init__(address, handler)
        self.tls_context = context
        self.handshake_timeout = handshake_timeout

    def _stalled_handshake(self, request):
        with self.state.lock:
            stall = self.state.settings.get("tls_stall_handshake", False)
        if not stall:
            return False
        try:
            request.settimeout(self.handshake_timeout)
            while request.recv(4096):
                pass
        except OSError:
            pass
        return True

    def finish_request(self, request, client_address):
        if self._stalled_handshake(request):
            return
        request.settimeout(self.handshake_timeout)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        except (OSError, ssl.SSLError):
            return
        try:
            tls.do_handshake()
        except (OSError, ssl.SSLError) as e:
            sys.stderr.write("TLS handshake with %s:%d failed: %s\n" % (client_address[0], client_address[1], e))
            tls.close()
            return
        tls.settimeout(None)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                # close_notify; the client may be gone already
                tls.settimeout(1.0)
                plain = tls.unwrap()
                plain.close()
            except (OSError, ssl.SSLError, ValueError):
                pass
            tls.close()


class Tls6Server(TlsServer):
    """The HTTPS server on the IPv6 loopback address."""

    address_family = socket.AF_INET6


def tls_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.tls_cert, args.tls_key)
    if args.tls_ciphers:
        context.set_ciphers(args.tls_ciphers)
    if args.tls_dhparams:
        context.load_dh_params(args.tls_dhparams)
    if args.tls_client_ca:
        context.load_verify_locations(args.tls_client_ca)
        context.verify_mode = ssl.CERT_REQUIRED if args.tls_client_cert_required else ssl.CERT_OPTIONAL
    return context


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: chosen at start)")
    parser.add_argument("--ipv6", action="store_true", help="listen on ::1 instead of 127.0.0.1")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default=None,
                        help="the demo user's password (default: $HALV_TESTSERVER_PASSWORD, else random)")
    parser.add_argument("--banner", default="Authorised use only.\nActivity on this system is logged.")
    parser.add_argument("--banner-disabled", action="store_true")
    parser.add_argument("--log", default=None, help="append one JSON line per request to this file")
    parser.add_argument("--print-schema", metavar="VERSION", default=None,
                        help="write the schema of this version to standard output and exit")
    parser.add_argument("--plain-tags", action="store_true",
                        help="name the schema's tags by plain words instead of the objects' paths")
    parser.add_argument("--tls-cert", default=None, help="serve HTTPS with this PEM certificate (chain)")
    parser.add_argument("--tls-key", default=None, help="the PEM private key of --tls-cert")
    parser.add_argument("--tls-ciphers", default=None, help="the only suites served (OpenSSL cipher list)")
    parser.add_argument("--tls-dhparams", default=None, help="PEM DH parameters for the DHE suites")
    parser.add_argument("--tls-client-ca", default=None, help="PEM CA that client certificates are checked against")
    parser.add_argument("--tls-client-cert-required", action="store_true",
                        help="refuse clients without a certificate of --tls-client-ca")
    parser.add_argument("--tls-handshake-timeout", type=float, default=10.0,
                        help="seconds a TLS handshake may take")
    parser.add_argument("--serial", action="store_true",
                        help="serve one connection at a time, taking the next once the one served ended")
    parser.add_argument("--one-connection", action="store_true",
                        help="close at once any connection that comes while another one is open")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.print_schema is not None:
        schema = make_schema(args.print_schema)
        if not args.plain_tags:
            name_objects(schema)
        json.dump(schema, sys.stdout, indent=1)
        sys.stdout.write("\n")
        return 0

    password = args.password or os.environ.get("HALV_TESTSERVER_PASSWORD")
    print_password = False
    if not password:
        password = secrets.token_urlsafe(12)
        print_password = True
    host = "::1" if args.ipv6 else "127.0.0.1"
    if args.tls_cert:
        server = (Tls6Server if args.ipv6 else TlsServer)((host, args.port), Handler, tls_context(args),
                                                          args.tls_handshake_timeout)
    else:
        server = (Http6Server if args.ipv6 else HttpServer)((host, args.port), Handler)
    server.daemon_threads = True
    server.serial = args.serial
    server.one_connection = args.one_connection
    server.state = State(args, password)
    print("PORT %d" % server.server_address[1], flush=True)
    if print_password:
        print("PASSWORD %s" % password, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
