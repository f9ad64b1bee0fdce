#!/usr/bin/env python3
"""The client's schema download over HTTPS against the same over HTTP and
against curl over HTTPS, on loopback, in one run.

Usage: schema_download_https.py BUILD_DIR [REPETITIONS] [SCHEMA_MIB]

Two test servers (testserver/halvserver.py) serve the same schema of
SCHEMA_MIB MiB (default 16), one over HTTP and one over HTTPS (an RSA 2048
certificate made by testserver/make-tls-fixtures.sh; the suite is the
server's choice among those both sides offer). Measured, fastest of
REPETITIONS runs in wall-clock time, and for halvcmd also the least CPU time
of its process (its own work, without the test server's):
  - halvcmd cold over HTTP and over HTTPS (-ssl accept, nothing stored):
    login with the whole schema, one listing, logout;
  - curl (the system's, with OpenSSL) making the same three requests over
    HTTPS in one process on one connection, with the fixture CA.
Targets: HTTPS at most 1.2x HTTP for halvcmd, and halvcmd over HTTPS at
most 1.2x of curl's requests over HTTPS plus halvcmd's own work (what the
HTTP run takes beyond curl's three requests over HTTP).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_download as base  # noqa: E402

TOP = base.TOP
SERVER = base.SERVER
FIXTURES = os.path.join(TOP, "testserver", "make-tls-fixtures.sh")


def start(password, extra):
    server = subprocess.Popen([sys.executable, SERVER, "--password", password] + extra, stdout=subprocess.PIPE,
                              text=True)
    return server, int(server.stdout.readline().split()[1])


def three_requests(scheme, port, password, jar, extra):
    url = "%s://127.0.0.1:%d/api/rest" % (scheme, port)
    return (["curl", "-s"] + extra + ["-c", jar, "-u", "admin:" + password, "-o", "/dev/null", url + "/openapi.json",
             "--next", "-s"] + extra + ["-b", jar, "-o", "/dev/null", "-H", "Range: 0-99",
             url + "/volume?select=id,name,description", "--next", "-s"] + extra +
            ["-b", jar, "-o", "/dev/null", "-X", "POST", "-d", "", url + "/logout"])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    halvcmd = os.path.join(build, "src", "halvcmd")
    if not os.access(halvcmd, os.X_OK):
        sys.exit("no halvcmd in " + build)
    work = tempfile.mkdtemp(prefix="halv-bench-tls-")
    servers = []
    try:
        tls = os.path.join(work, "tls")
        subprocess.check_call(["bash", FIXTURES, tls])
        password = "bench-" + base.secrets.token_hex(8)
        http, http_port = start(password, [])
        servers.append(http)
        https, https_port = start(password, ["--tls-cert", os.path.join(tls, "leaf-chain.crt"),
                                             "--tls-key", os.path.join(tls, "leaf-chain.key")])
        servers.append(https)
        text = base.padded_schema(mib)
        for port in (http_port,):
            control = urllib.request.Request("http://127.0.0.1:%d/test/control" % port, method="POST",
                                             data=json.dumps({"schema_body": text,
                                                              "schema_last_modified": base.LAST_MODIFIED}).encode())
            urllib.request.urlopen(control).read()
        # the HTTPS server takes its settings over HTTPS
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", os.path.join(tls, "ca.crt"), "-X", "POST",
                        "--data-binary", "@-", "https://127.0.0.1:%d/test/control" % https_port], check=True,
                       input=json.dumps({"schema_body": text, "schema_last_modified": base.LAST_MODIFIED}).encode())
        size = len(text.encode("utf-8"))

        def fresh(i):
            path = os.path.join(work, "home")
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(os.path.join(path, "data"))
            return dict(os.environ, HOME=path, XDG_DATA_HOME=os.path.join(path, "data"))

        jar = os.path.join(work, "cookies")
        ca = ["--cacert", os.path.join(tls, "ca.crt"), "--tlsv1.2"]
        curl_http, _, _, _ = base.best(three_requests("http", http_port, password, jar, []), repetitions,
                                       lambda i: None)
        curl_https, _, _, _ = base.best(three_requests("https", https_port, password, jar, ca), repetitions,
                                        lambda i: None)
        ours_http, http_codes, _, ours_http_cpu = base.best(
            [halvcmd, "-d", "http://127.0.0.1", "-port", str(http_port), "-u", "admin", "-p", password, "volume",
             "show"], repetitions, fresh)
        ours_https, https_codes, _, ours_https_cpu = base.best(
            [halvcmd, "-d", "127.0.0.1", "-port", str(https_port), "-u", "admin", "-p", password, "-ssl", "accept",
             "volume", "show"], repetitions, fresh)

        own_work = max(0.0, ours_http - curl_http)
        print("load: %s, %d processors; schema %.1f MiB; fastest of %d runs"
              % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count(), size / (1024 * 1024),
                 repetitions))
        print("%-30s %8.1f ms" % ("curl 3 requests, HTTP", curl_http * 1000))
        print("%-30s %8.1f ms" % ("curl 3 requests, HTTPS", curl_https * 1000))
        print("%-30s %8.1f ms" % ("halvcmd cold, HTTP", ours_http * 1000))
        print("%-30s %8.1f ms   %.2fx HTTP (target at most 1.2x)"
              % ("halvcmd cold, HTTPS", ours_https * 1000, ours_https / ours_http))
        print("%-30s %8.1f ms" % ("halvcmd cold, HTTP, CPU", ours_http_cpu * 1000))
        print("%-30s %8.1f ms   %.2fx HTTP (target at most 1.2x)"
              % ("halvcmd cold, HTTPS, CPU", ours_https_cpu * 1000, ours_https_cpu / ours_http_cpu))
        print("%-30s %8.1f ms   halvcmd HTTPS %.2fx of it (target at most 1.2x)"
              % ("curl HTTPS + halvcmd's own", (curl_https + own_work) * 1000, ours_https / (curl_https + own_work)))
        for name, codes in (("HTTP", http_codes), ("HTTPS", https_codes)):
            if codes != {0}:
                print("note: the %s runs ended with exit codes %s" % (name, sorted(codes)))
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
