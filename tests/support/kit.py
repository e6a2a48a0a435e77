"""The tests' fixture kit: free ports of 127.0.0.1, proof keys made by the product's own
code, and a certificate authority with a server certificate for TLS. Every Python test
imports it (sys.path gets tests/support), and the browser tests and scripts/demo run it as
a script, so there is one maker of each (and one reader of the product's VERSION):

    python3 tests/support/kit.py certs DIR [--names N,N] [--ca-name TEXT] [--ca-days D]
                                           [--days D]
        makes DIR/ca.pem and ca.key when missing, and DIR/server.pem and server.key when
        missing or older than the authority; prints one JSON object with the paths, the
        SHA-1 thumbprint (upper-case hex, the bindings' form) and the base64 SHA-256 of
        the certificate's public key (what Chromium's SPKI list takes)
    python3 tests/support/kit.py keys CONFIG_DIR TOOL
        makes CONFIG_DIR/keys/proof-key-a.pem and -b.pem (and ProofKeyCurrent) the way
        the service does, by running the wopi_tool test driver's "ensure"

Private keys are 0600 from their first byte. Certificates are made by the openssl command;
the proof keys by proof_keys_ensure itself, so their form, modes and the value written into
the configuration are the product's."""

import base64
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))


def _version():
    with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(dovrel VERSION ([0-9.]+)", f.read(), re.M).group(1)


# The product's version, read from its one definition (the project line of CMakeLists.txt).
VERSION = _version()


def free_port():
    """A port of 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(*args, data=None):
    return subprocess.run(("openssl",) + args, input=data, check=True,
                          capture_output=True).stdout


def _private(path):
    """An empty file of mode 0600 for a key openssl is about to write."""
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    os.chmod(path, 0o600)


class Pki:
    """A certificate authority and a server certificate for 127.0.0.1 and the given DNS
    names, in folder: ca.pem, ca.key, server.pem, server.key. Files already there are kept
    (the server certificate is made anew when the authority is)."""

    def __init__(self, folder, names=("localhost",), ca_name="Dovrel test CA", ca_days=30,
                 days=30):
        self.ca = os.path.join(folder, "ca.pem")
        self.ca_key = os.path.join(folder, "ca.key")
        self.cert = os.path.join(folder, "server.pem")
        self.key = os.path.join(folder, "server.key")
        made_ca = False
        if not (os.path.getsize(self.ca) if os.path.exists(self.ca) else 0) or \
                not os.path.exists(self.ca_key) or not os.path.getsize(self.ca_key):
            _private(self.ca_key)
            _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", str(ca_days),
                     "-subj", "/CN=" + ca_name,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                     "-keyout", self.ca_key, "-out", self.ca)
            os.chmod(self.ca_key, 0o600)
            made_ca = True
        if made_ca or not os.path.exists(self.cert) or not os.path.getsize(self.cert) or \
                not os.path.exists(self.key) or not os.path.getsize(self.key):
            with tempfile.TemporaryDirectory(prefix="dovrel-kit-") as work:
                ext = os.path.join(work, "server.ext")
                csr = os.path.join(work, "server.csr")
                with open(ext, "w") as f:
                    f.write("subjectAltName=IP:127.0.0.1%s\n"
                            "basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            % "".join(",DNS:" + n for n in names))
                _private(self.key)
                _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                         "-keyout", self.key, "-out", csr)
                _openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
                         "-CAcreateserial", "-days", str(days), "-extfile", ext,
                         "-out", self.cert)
                os.chmod(self.key, 0o600)
        with open(self.cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        self.thumbprint = hashlib.sha1(der).hexdigest().upper()
        spki = _openssl("pkey", "-pubin", "-outform", "der",
                        data=_openssl("x509", "-in", self.cert, "-pubkey", "-noout"))
        self.spki = base64.b64encode(hashlib.sha256(spki).digest()).decode()

    def client_context(self):
        return ssl.create_default_context(cafile=self.ca)

    def as_json(self):
        return {"ca": self.ca, "ca_key": self.ca_key, "cert": self.cert, "key": self.key,
                "thumbprint": self.thumbprint, "spki": self.spki}


def tool_path(svc=None):
    """The wopi_tool test driver: DOVREL_WOPI_TOOL, else beside dovrelsvc."""
    named = os.environ.get("DOVREL_WOPI_TOOL")
    if named:
        return named
    svc = svc or os.environ.get("DOVREL_SVC", "")
    return os.path.join(os.path.dirname(svc), "wopi_tool") if svc else ""


def make_proof_keys(config_dir, tool=None):
    """The two proof keys in config_dir/keys, made by proof_keys_ensure through wopi_tool;
    a dovrel.conf there that has no ProofKeyCurrent gets "A"."""
    tool = tool or tool_path()
    if not tool or not os.path.exists(tool):
        raise RuntimeError("no wopi_tool to make proof keys with (%r)" % tool)
    conf = os.path.join(config_dir, "dovrel.conf")
    if not os.path.exists(conf):
        with open(conf, "w"):
            pass
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    env["DOVREL_CONF"] = conf
    r = subprocess.run([tool, "ensure"], env=env, capture_output=True, text=True, timeout=120)
    answer = json.loads(r.stdout or "{}")
    if r.returncode != 0 or not answer.get("ok"):
        raise RuntimeError("proof keys: %s %s" % (r.stdout, r.stderr))
    return os.path.join(config_dir, "keys")


class ProofKeys:
    """Proof keys made once (by the product's code) and copied into each instance's
    configuration folder."""

    def __init__(self, tool=None):
        self.tool = tool
        self.dir = None

    def copy_into(self, config_dir):
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="dovrel-kit-keys-")
            make_proof_keys(self.dir, self.tool)
        shutil.copytree(os.path.join(self.dir, "keys"), os.path.join(config_dir, "keys"))

    def close(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def main(argv):
    if len(argv) >= 2 and argv[0] == "certs":
        opts = {"--names": "localhost", "--ca-name": "Dovrel test CA", "--ca-days": "30",
                "--days": "30"}
        rest = argv[2:]
        while rest:
            if rest[0] not in opts or len(rest) < 2:
                return usage()
            opts[rest[0]] = rest[1]
            rest = rest[2:]
        os.makedirs(argv[1], exist_ok=True)
        pki = Pki(argv[1], names=tuple(n for n in opts["--names"].split(",") if n),
                  ca_name=opts["--ca-name"], ca_days=int(opts["--ca-days"]),
                  days=int(opts["--days"]))
        print(json.dumps(pki.as_json()))
        return 0
    if len(argv) == 3 and argv[0] == "keys":
        make_proof_keys(argv[1], argv[2])
        return 0
    return usage()


def usage():
    sys.stderr.write("usage: kit.py certs DIR [--names N,N] [--ca-name TEXT] [--ca-days D] "
                     "[--days D] | keys CONFIG_DIR TOOL\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
