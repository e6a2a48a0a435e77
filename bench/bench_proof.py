#!/usr/bin/env python3
"""Runs bench_proof: signing throughput against plain OpenSSL, and a CheckFileInfo round
trip over TLS against the test WOPI host against a bare libcurl GET of the same address
(the host runs with --proof off, so both requests get the same answer and the figure is
the client's own cost: address policy, signing, headers, JSON reading).

    bench/bench_proof.py BUILD_DIR     (a build made with -DDOVREL_BENCH=ON; as root)

Everything lives in a temporary folder: a CA and a certificate made with openssl, a
configuration with its proof keys, the host serving one file. The round trip runs in a
private mount namespace where the test CA is bound over the system trust store."""

import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True).stdout


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "bench")
    tool = os.path.join(build, "bin", "bench_proof")
    tmp = tempfile.mkdtemp(prefix="dovrel-bench-proof-")
    host = None
    try:
        ca, ca_key = os.path.join(tmp, "ca.pem"), os.path.join(tmp, "ca.key")
        cert, key = os.path.join(tmp, "srv.pem"), os.path.join(tmp, "srv.key")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "1", "-subj", "/CN=bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
            os.path.join(tmp, "srv.csr"), "-subj", "/CN=localhost")
        with open(os.path.join(tmp, "ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", os.path.join(tmp, "srv.csr"), "-CA", ca,
            "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "1",
            "-extfile", os.path.join(tmp, "ext"))
        conf = os.path.join(tmp, "dovrel.conf")
        with open(conf, "w") as f:
            f.write('ExternalUrl = "https://dovrel.test"\nAllowedHosts = "localhost"\n'
                    'AllowLoopbackHosts = 1\nDataDir = "%s"\n' % tmp)
        disco = os.path.join(tmp, "discovery.xml")
        run(tool, "prepare", conf, disco)
        print(run(tool, "sign", conf, "3").decode(), end="")

        root = os.path.join(tmp, "library")
        os.makedirs(root)
        with open(os.path.join(root, "report.docx"), "wb") as f:
            f.write(b"PK\x03\x04" + b"x" * 4096)
        port_file = os.path.join(tmp, "port")
        host = subprocess.Popen(
            [sys.executable, os.path.join(TOP, "tools", "wopihost", "wopihost.py"), "--root",
             root, "--port", "0", "--port-file", port_file, "--cert", cert, "--key", key,
             "--discovery-file", disco, "--proof", "off"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        port = int(open(port_file).read())
        ctx = ssl.create_default_context(cafile=ca)

        def control(method, path, body=None):
            c = http.client.HTTPSConnection("localhost", port, context=ctx)
            c.request(method, "/_test/" + path, json.dumps(body) if body else None)
            r = json.loads(c.getresponse().read())
            c.close()
            return r

        src = [i for i in control("GET", "files")["items"] if i["path"] == "report.docx"][0]
        token = control("POST", "token", {})["access_token"]
        script = 'mount --bind "%s" "%s" && exec "$@"' % (ca, TRUST_STORE)
        print(run("unshare", "-m", "sh", "-c", script, "sh", tool, "roundtrip", conf,
                  src["wopi_src"], token, "50").decode(), end="")
    finally:
        if host:
            host.terminate()
            host.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
