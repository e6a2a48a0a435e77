"""Tests of the test WOPI host: its proof verifier against published vectors, and the host
as a running program over HTTPS — proofs and key rotation, tokens, locks, files and
folders, forced answers, and the library page's forms."""

import html.parser
import importlib.util
import json
import os
import socket
import time
import unittest
import urllib.parse

from wopifix import HostCase, Keys, VECTORS, WOPIHOST, discovery_xml, now_ticks

MINUTE_MS = 60 * 1000


def load_host_module():
    spec = importlib.util.spec_from_file_location("wopihost", WOPIHOST)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


class ProofVectors(unittest.TestCase):
    """The verifier on its own, against the published sample keys and requests."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(VECTORS):
            raise unittest.SkipTest("vectors not found: " + VECTORS)
        with open(VECTORS) as f:
            cls.v = json.load(f)
        cls.w = load_host_module()
        d = cls.v["discovery"]
        cls.cur = cls.w.key_from_modulus_exponent(d["modulus"], d["exponent"])
        cls.old = cls.w.key_from_modulus_exponent(d["oldmodulus"], d["oldexponent"])

    def check(self, case, proof=None, proof_old=None):
        return self.w.proof_check(case["access_token"], case["url"], case["timestamp"],
                                  case["proof"] if proof is None else proof,
                                  case["proof_old"] if proof_old is None else proof_old,
                                  self.cur, self.old)

    def test_cases_accepted_and_refused_as_published(self):
        expected_rule = {"test_proof_current_key": "proof-current-key",
                         "test_old_proof_current_key": "proofold-current-key",
                         "test_proof_old_key": "proof-old-key"}
        for case in self.v["cases"]:
            with self.subTest(case["name"]):
                got = self.check(case)
                if case["valid"]:
                    self.assertEqual(got, expected_rule[case["name"].rstrip("12")])
                else:
                    self.assertIsNone(got)

    def test_value_blob_carries_the_same_key(self):
        d = self.v["discovery"]
        for prefix, key in (("", self.cur), ("old", self.old)):
            blob = self.w.key_from_value_blob(d[prefix + "value"])
            self.assertEqual((blob.n, blob.e), (key.n, key.e))

    def test_any_changed_input_breaks_the_signature(self):
        case = next(c for c in self.v["cases"] if c["name"] == "test_proof_current_key1")
        for field, value in (("url", case["url"] + "x"), ("access_token", "x"),
                             ("timestamp", case["timestamp"] + 1)):
            with self.subTest(field):
                self.assertIsNone(self.check(dict(case, **{field: value})))
        # The host upper-cases the address itself: a lower-case one verifies the same.
        self.assertEqual(self.check(dict(case, url=case["url"].lower())), "proof-current-key")

    def test_discovery_with_mismatched_value_is_refused(self):
        d = self.v["discovery"]
        xml = ('<wopi-discovery><proof-key oldvalue="%s" oldmodulus="%s" oldexponent="AQAB" '
               'value="%s" modulus="%s" exponent="AQAB"/></wopi-discovery>'
               % (d["oldvalue"], d["oldmodulus"], d["oldvalue"], d["modulus"]))
        with self.assertRaisesRegex(ValueError, "does not match"):
            self.w.Discovery(xml.encode(), "test")


class Proofs(HostCase):
    def test_signatures_and_timestamps(self):
        a, b = self.key_a, self.key_b
        c = Keys(self.tmp, "c")
        cases = [  # name, (proof key, old proof key), ticks shift in minutes, status, result
            ("current", (a, b), 0, 200, "proof-current-key"),
            ("rotated once: new current, host's current as old", (c, a), 0, 200,
             "proofold-current-key"),
            ("host's old key as current proof", (b, c), 0, 200, "proof-old-key"),
            ("old key only as old proof", (c, b), 0, 500, "invalid"),
            ("unknown keys", (c, c), 0, 500, "invalid"),
            ("19 minutes old", (a, b), -19, 200, "proof-current-key"),
            ("21 minutes old", (a, b), -21, 500, "stale"),
        ]
        for name, keys, shift, status, result in cases:
            with self.subTest(name):
                r = self.file("GET", "report.docx", keys=keys,
                              ticks=now_ticks() + shift * MINUTE_MS * 10000)
                self.assertEqual(r.status, status)
                self.assertEqual(self.last_request()["proof"], result)
                if status == 500:
                    self.assertTrue(r.header("X-WOPI-ServerError"))

    def test_missing_or_garbled_headers(self):
        r = self.file("GET", "report.docx", sign=False)
        self.assertEqual((r.status, self.last_request()["proof"]), (500, "missing"))
        ticks = now_ticks()
        for name, hdr in (("timestamp not a number", {"X-WOPI-TimeStamp": "12a"}),
                          ("proof not base64", {"X-WOPI-Proof": "!!!"}),
                          ("timestamp other than signed", {"X-WOPI-TimeStamp": str(ticks + 1)})):
            with self.subTest(name):
                r = self.file("GET", "report.docx", ticks=ticks, headers=hdr)
                self.assertEqual(r.status, 500)

    def test_host_clock_makes_a_fresh_request_stale(self):
        self.control("POST", "clock", {"shift_ms": 21 * MINUTE_MS})
        r = self.file("GET", "report.docx", ticks=now_ticks())
        self.assertEqual((r.status, self.last_request()["proof"]), (500, "stale"))

    def test_rotation_seen_after_rereading_discovery(self):
        c = Keys(self.tmp, "c2")
        try:
            self.disco.xml = discovery_xml("https://dovrel.test", c, self.key_a)
            # Before the host rereads, the rotated service still verifies (old proof).
            self.assertEqual(self.file("GET", "report.docx", keys=(c, self.key_a)).status, 200)
            r = self.control("POST", "discovery/reload")
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(self.file("GET", "report.docx", keys=(c, self.key_a)).status, 200)
            self.assertEqual(self.last_request()["proof"], "proof-current-key")
            # The key dropped by the rotation no longer verifies anything.
            self.assertEqual(self.file("GET", "report.docx",
                                       keys=(self.key_b, self.key_b)).status, 500)
        finally:
            self.disco.xml = discovery_xml("https://dovrel.test", self.key_a, self.key_b)
            self.control("POST", "discovery/reload")

    def test_failed_reread_keeps_the_keys(self):
        raw = self.disco.xml.replace("&lt;", "<").replace("&amp;", "&").replace("&gt;", ">")
        for body, why in (({"url": "https://127.0.0.1:1"}, "unreachable"),
                          ({"xml": "<wopi-discovery>"}, "not XML"),
                          ({"xml": raw}, "placeholders not escaped"),
                          ({"xml": "<wopi-discovery/>"}, "no proof-key")):
            with self.subTest(why):
                r = self.control("POST", "discovery/reload", body)
                self.assertEqual(r.status, 502)
                self.assertFalse(r.json()["ok"])
                self.assertEqual(self.file("GET", "report.docx").status, 200)

    def test_discovery_tls_must_chain_to_the_given_ca(self):
        # The discovery server's certificate is signed by the test CA; the system's trust
        # store does not know it, so a host without --ca-file must refuse it.
        w = load_host_module()
        with self.assertRaises(Exception):
            w.fetch_discovery(self.disco.url, None)
        d = w.fetch_discovery(self.disco.url, self.pki.ca)
        self.assertEqual([z["name"] for z in d.zones], ["internal-https", "external-https"])


class Tokens(HostCase):
    def test_token_checks(self):
        expired = self.mint(ttl_ms=1000)
        other = self.mint(file="scan.pdf")
        forever = self.mint(ttl_ms=0)
        self.control("POST", "clock", {"shift_ms": 2000})
        cases = [("valid", self.token, {}, 200, "ok"),
                 ("never expires", forever, {}, 200, "ok"),
                 ("unknown", "nope", {}, 401, "unknown"),
                 ("expired", expired, {}, 401, "expired"),
                 ("for another file", other, {}, 401, "other-item"),
                 ("bearer differs from query", self.token,
                  {"Authorization": "Bearer " + forever}, 401, "authorization-differs")]
        for name, token, hdr, status, result in cases:
            with self.subTest(name):
                r = self.file("GET", "report.docx", token=token, headers=hdr)
                self.assertEqual(r.status, status)
                self.assertEqual(self.last_request()["token"], result)

    def test_token_with_reserved_characters_survives_encoding(self):
        token = self.mint(token="a+b/c=d%e")
        r = self.file("GET", "report.docx", token=token)
        self.assertEqual(r.status, 200)
        self.assertIn("access_token=a%2Bb%2Fc%3Dd%25e", self.last_request()["target"])

    def test_expiry_follows_the_host_clock(self):
        r = self.control("POST", "token", {"ttl_ms": 10 * MINUTE_MS}).json()
        now = self.control("POST", "clock", {}).json()["now_ms"]
        self.assertAlmostEqual(r["access_token_ttl"], now + 10 * MINUTE_MS, delta=5000)
        self.control("POST", "clock", {"now_ms": r["access_token_ttl"] - 1000})
        self.assertEqual(self.file("GET", "report.docx", token=r["access_token"]).status, 200)
        self.control("POST", "clock", {"now_ms": r["access_token_ttl"]})
        self.assertEqual(self.file("GET", "report.docx", token=r["access_token"]).status, 401)


class Locks(HostCase):
    def lock(self, override, lock, path="report.docx", old=None):
        h = {"X-WOPI-Override": override, "X-WOPI-Lock": lock}
        if old is not None:
            h["X-WOPI-OldLock"] = old
        return self.file("POST", path, headers=h)

    def setUp(self):
        super().setUp()
        self.control("POST", "lock", {"file": "report.docx", "action": "drop"})

    def assertConflict(self, r, current):
        self.assertEqual(r.status, 409)
        self.assertEqual(r.header("X-WOPI-Lock"), current)
        self.assertTrue(r.header("X-WOPI-LockFailureReason"))

    def test_lock_sequence(self):
        self.assertConflict(self.lock("REFRESH_LOCK", "L1"), "")
        self.assertConflict(self.lock("UNLOCK", "L1"), "")
        self.assertEqual(self.lock("LOCK", "L1").status, 200)
        self.assertEqual(self.lock("LOCK", "L1").status, 200)  # same id: a refresh
        self.assertConflict(self.lock("LOCK", "L2"), "L1")
        self.assertConflict(self.lock("REFRESH_LOCK", "L2"), "L1")
        self.assertConflict(self.lock("UNLOCK", "L2"), "L1")
        r = self.lock("GET_LOCK", "")
        self.assertEqual((r.status, r.header("X-WOPI-Lock")), (200, "L1"))
        self.assertConflict(self.lock("LOCK", "L3", old="L2"), "L1")
        self.assertEqual(self.lock("LOCK", "L3", old="L1").status, 200)
        self.assertEqual(self.lock("UNLOCK", "L3").status, 200)
        self.assertEqual(self.lock("GET_LOCK", "").header("X-WOPI-Lock"), "")

    def test_expiry_after_thirty_minutes(self):
        self.assertEqual(self.lock("LOCK", "L1").status, 200)
        self.control("POST", "clock", {"shift_ms": 29 * MINUTE_MS})
        self.assertEqual(self.lock("REFRESH_LOCK", "L1").status, 200)  # lifetime restarts
        self.control("POST", "clock", {"shift_ms": 29 * MINUTE_MS})
        self.assertConflict(self.lock("LOCK", "L2"), "L1")
        self.control("POST", "clock", {"shift_ms": MINUTE_MS + 1000})  # 30 min 1 s
        self.assertConflict(self.lock("REFRESH_LOCK", "L1"), "")
        self.assertEqual(self.lock("LOCK", "L2").status, 200)

    def test_another_application_drops_or_takes_the_lock(self):
        self.assertEqual(self.lock("LOCK", "dvs-mine").status, 200)
        self.control("POST", "lock", {"file": "report.docx", "action": "drop"})
        self.assertConflict(self.lock("REFRESH_LOCK", "dvs-mine"), "")
        self.assertEqual(self.lock("LOCK", "dvs-mine").status, 200)
        self.control("POST", "lock", {"file": "report.docx", "action": "take",
                                      "lock": "word-desktop"})
        self.assertConflict(self.lock("REFRESH_LOCK", "dvs-mine"), "word-desktop")
        held = self.control("GET", "lock?file=report.docx").json()["lock"]
        self.assertEqual((held["lock"], held["by"]), ("word-desktop", "another application"))

    def test_put_file_honours_the_lock(self):
        before = self.file("GET", "report.docx").json()["Version"]
        self.assertConflict(self.file("POST", "report.docx", "/contents", body=b"new",
                                      headers={"X-WOPI-Override": "PUT"}), "")
        self.assertEqual(self.lock("LOCK", "L1").status, 200)
        self.assertConflict(self.file("POST", "report.docx", "/contents", body=b"new",
                                      headers={"X-WOPI-Override": "PUT",
                                               "X-WOPI-Lock": "L2"}), "L1")
        body = b"PK\x03\x04 saved by the test"
        r = self.file("POST", "report.docx", "/contents", body=body,
                      headers={"X-WOPI-Override": "PUT", "X-WOPI-Lock": "L1"})
        self.assertEqual(r.status, 200)
        after = self.file("GET", "report.docx").json()
        self.assertEqual(after["Size"], len(body))
        self.assertEqual(int(after["Version"]), int(before) + 1)
        self.assertEqual(r.header("X-WOPI-ItemVersion"), after["Version"])
        self.assertEqual(self.file("GET", "report.docx", "/contents").body, body)
        # An empty file may be written without a lock.
        r = self.file("POST", "empty.docx", "/contents", body=b"first",
                      headers={"X-WOPI-Override": "PUT"})
        self.assertEqual(r.status, 200)

    def test_refusals_by_file_flags(self):
        cases = [({"SupportsLocks": False}, "LOCK", 501),
                 ({"UserCanWrite": False}, "LOCK", 401),
                 ({"ReadOnly": True}, "PUT", 401),
                 ({"SupportsUpdate": False}, "PUT", 501)]
        for flags, what, status in cases:
            with self.subTest(flags):
                self.control("POST", "flags", {"file": "scan.pdf", "reset": True, "set": flags})
                if what == "LOCK":
                    r = self.lock("LOCK", "L1", path="scan.pdf")
                else:
                    r = self.file("POST", "scan.pdf", "/contents", body=b"x",
                                  headers={"X-WOPI-Override": "PUT", "X-WOPI-Lock": "L1"})
                self.assertEqual(r.status, status)
        self.control("POST", "flags", {"file": "scan.pdf", "reset": True})
        r = self.lock("LOCK", "x" * 1025, path="scan.pdf")
        self.assertEqual(r.status, 400)


class Files(HostCase):
    def test_check_file_info_and_flags(self):
        info = self.file("GET", "report.docx").json()
        self.assertEqual(info["BaseFileName"], "report.docx")
        self.assertEqual(info["Size"], 100)
        self.assertEqual((info["UserId"], info["UserFriendlyName"]), ("alice", "Alice Example"))
        for flag in ("UserCanWrite", "SupportsLocks", "SupportsUpdate", "SupportsGetLock"):
            self.assertIs(info[flag], True)
        self.assertIs(info["ReadOnly"], False)
        self.assertIn("/open?file=%s&action=edit" % self.ids["report.docx"], info["HostEditUrl"])
        self.assertNotIn("HostEditUrl", self.file("GET", "scan.pdf").json())
        self.control("POST", "flags", {"file": "report.docx",
                                       "set": {"DisablePrint": True, "UserCanWrite": "true",
                                               "HostEditUrl": None, "Size": 12.5}})
        try:
            info = self.file("GET", "report.docx").json()
            self.assertIs(info["DisablePrint"], True)
            self.assertEqual(info["UserCanWrite"], "true")
            self.assertEqual(info["Size"], 12.5)
            self.assertNotIn("HostEditUrl", info)
        finally:
            self.control("POST", "flags", {"file": "report.docx", "reset": True})
        bob = self.mint(user="bob")
        self.assertEqual(self.file("GET", "report.docx", token=bob).json()["UserFriendlyName"],
                         "Bob Example")

    def test_version_follows_changes_behind_the_host(self):
        v1 = int(self.file("GET", "scan.pdf").json()["Version"])
        path = os.path.join(self.root, "scan.pdf")
        with open(path, "ab") as f:
            f.write(b"more")
        os.utime(path, ns=(time.time_ns(), time.time_ns() + 10 ** 9))
        self.assertEqual(int(self.file("GET", "scan.pdf").json()["Version"]), v1 + 1)

    def test_get_file_size_limit(self):
        size = 100
        for limit, status in ((size, 200), (size - 1, 412), (None, 200), ("ten", 400)):
            with self.subTest(limit=limit):
                hdr = {} if limit is None else {"X-WOPI-MaxExpectedSize": str(limit)}
                r = self.file("GET", "report.docx", "/contents", headers=hdr)
                self.assertEqual(r.status, status)
                if status == 200:
                    self.assertEqual(len(r.body), size)

    def test_unknown_items_and_operations(self):
        r = self.request("GET", "/wopi/files/nosuch?access_token=" + self.token)
        self.assertEqual(r.status, 500)  # unsigned: the proof is checked first
        self.assertEqual(self.file("POST", "report.docx",
                                   headers={"X-WOPI-Override": "PUT_RELATIVE"}).status, 501)
        self.ids["gone"] = "0" * 24
        self.assertEqual(self.file("GET", "gone").status, 404)

    def test_folders_and_children(self):
        info = self.wopi("GET", "folders", "Notes").json()
        self.assertEqual(info["FolderName"], "Notes")
        kids = self.wopi("GET", "folders", "Notes", "/children").json()["Children"]
        self.assertEqual([k["Name"] for k in kids], ["Café+", "Section.one"])
        url = urllib.parse.urlsplit(kids[1]["Url"])
        self.assertEqual(url.path, "/wopi/files/" + self.ids["Notes/Section.one"])
        self.assertEqual(urllib.parse.parse_qs(url.query)["access_token"], [self.token])
        self.assertTrue(kids[0]["Url"].startswith(self.base + "/wopi/folders/"))
        # The service writes a relative path in UTF-7: "Café+" is "Caf+AOkAKw-".
        r = self.wopi("GET", "folders", "", "/children",
                      headers={"X-WOPI-RelativeTarget": "Notes/Caf+AOkAKw-"})
        self.assertEqual([k["Name"] for k in r.json()["Children"]], ["Deep.one"])
        for target, status in (("Notes/Nope", 404), ("../Notes", 400)):
            with self.subTest(target):
                r = self.wopi("GET", "folders", "", "/children",
                              headers={"X-WOPI-RelativeTarget": target})
                self.assertEqual(r.status, status)

    def test_record_of_requests(self):
        self.control("DELETE", "requests")
        self.file("POST", "report.docx", "/contents", body=b"12345",
                  headers={"X-WOPI-Override": "PUT", "X-WOPI-Lock": "zz"})
        self.file("GET", "report.docx")
        recs = self.control("GET", "requests").json()["requests"]
        self.assertEqual([r["op"] for r in recs], ["PutFile", "CheckFileInfo"])
        put = recs[0]
        self.assertEqual((put["method"], put["body_length"], put["status"]), ("POST", 5, 409))
        self.assertEqual(put["path"], "/wopi/files/%s/contents" % self.ids["report.docx"])
        names = [h[0] for h in put["headers"]]
        self.assertLess(names.index("X-WOPI-Proof"), names.index("X-WOPI-Override"))
        since = self.control("GET", "requests?since=%d" % put["seq"]).json()["requests"]
        self.assertEqual(len(since), 1)


class Forced(HostCase):
    def test_forced_statuses(self):
        for status in (401, 403, 404, 409, 500):
            with self.subTest(status):
                self.control("POST", "force", {"op": "CheckFileInfo", "status": status,
                                               "headers": [["X-WOPI-ServerError", "forced"]]})
                r = self.file("GET", "report.docx")
                self.assertEqual((r.status, r.header("X-WOPI-ServerError")), (status, "forced"))
                self.assertEqual(self.file("GET", "report.docx").status, 200)

    def test_redirect_count_and_scope(self):
        self.control("POST", "force", {"op": "GetFile", "status": 302, "count": 2,
                                       "location": "https://elsewhere.test/x",
                                       "file": "report.docx"})
        self.assertEqual(self.file("GET", "scan.pdf", "/contents").status, 200)
        for _ in range(2):
            r = self.file("GET", "report.docx", "/contents")
            self.assertEqual((r.status, r.header("Location")), (302, "https://elsewhere.test/x"))
        self.assertEqual(self.file("GET", "report.docx", "/contents").status, 200)

    def test_body_of_given_size_and_raw_body(self):
        self.control("POST", "force", {"op": "GetFile", "status": 200, "body_size": 300000})
        r = self.file("GET", "report.docx", "/contents")
        self.assertEqual((r.status, len(r.body)), (200, 300000))
        self.control("POST", "force", {"op": "CheckFileInfo", "status": 200, "body": "{nope"})
        self.assertEqual(self.file("GET", "report.docx").body, b"{nope")

    def test_slow_and_never(self):
        self.control("POST", "force", {"op": "CheckFileInfo", "delay_ms": 1500})
        with self.assertRaises(socket.timeout):
            self.file("GET", "report.docx", timeout=0.5)
        self.control("POST", "force", {"op": "CheckFileInfo", "never": True})
        with self.assertRaises(socket.timeout):
            self.file("GET", "report.docx", timeout=1)
        self.assertEqual(self.file("GET", "report.docx").status, 200)
        recs = self.control("GET", "requests").json()["requests"]
        self.assertIn("never", [r["status"] for r in recs])

    def test_bad_control_requests(self):
        self.assertEqual(self.control("POST", "force", {"op": "Nope"}).status, 400)
        self.assertEqual(self.request("POST", "/_test/force", body=b"[").status, 400)
        self.assertEqual(self.control("POST", "flags", {"file": "missing"}).status, 404)
        self.assertEqual(self.control("POST", "lock", {"file": "report.docx",
                                                       "action": "steal"}).status, 400)


class Forms(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.forms, self.iframes = [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a["action"], "target": a.get("target"), "fields": {}})
        elif tag == "input":
            self.forms[-1]["fields"][a["name"]] = a["value"]
        elif tag == "button":
            self.forms[-1]["label"] = None
        elif tag == "iframe":
            self.iframes.append(a.get("name"))

    def handle_data(self, data):
        if self.forms and self.forms[-1].get("label", 0) is None:
            self.forms[-1]["label"] = data


class LibraryPage(HostCase):
    def page(self, query=""):
        r = self.request("GET", "/" + query)
        self.assertEqual(r.status, 200)
        p = Forms()
        p.feed(r.body.decode())
        return p

    def test_forms_follow_discovery(self):
        p = self.page()
        by = {(urllib.parse.parse_qs(urllib.parse.urlsplit(f["action"]).query)["WOPISrc"][0],
               f["label"]): f for f in p.forms}
        src = lambda path, kind="files": "%s/wopi/%s/%s" % (self.base, kind, self.ids[path])
        labels = sorted(label for s, label in by if s == src("report.docx"))
        self.assertEqual(labels, ["Edit", "Embedded view", "View"])
        self.assertEqual([l for s, l in by if s == src("scan.pdf")], ["View"])
        self.assertEqual([l for s, l in by if s == src("Notes", "folders")], ["View notebook"])
        edit = by[(src("report.docx"), "Edit")]
        # Known placeholders filled, the unknown one dropped, WOPISrc appended.
        self.assertEqual(edit["action"].split("WOPISrc=")[0],
                         "https://dovrel.test/dv/edit?ui=en-US&rs=en-US&")
        embed = by[(src("report.docx"), "Embedded view")]
        self.assertTrue(embed["action"].startswith(
            "https://dovrel.test/dv/view?embed=1&ui=en-US&rs=en-US&WOPISrc="))
        self.assertEqual(edit["target"], "docframe")
        self.assertEqual(p.iframes, ["docframe"])
        self.assertEqual(set(edit["fields"]), {"access_token", "access_token_ttl"})
        tokens = {f["fields"]["access_token"] for f in p.forms}
        self.assertEqual(len(tokens), 1)  # one token per page view
        ttl = int(edit["fields"]["access_token_ttl"])
        self.assertAlmostEqual(ttl, time.time() * 1000 + 10 * 3600 * 1000, delta=60000)
        info = self.file("GET", "report.docx", token=tokens.pop()).json()
        self.assertEqual(info["UserId"], "alice")

    def test_whole_page_and_other_user(self):
        p = self.page("?open=page&user=bob")
        self.assertEqual(p.iframes, [])
        self.assertEqual({f["target"] for f in p.forms}, {"_top"})
        token = p.forms[0]["fields"]["access_token"]
        self.assertEqual(self.file("GET", "report.docx", token=token).json()["UserId"], "bob")

    def test_host_edit_page_posts_at_once(self):
        r = self.request("GET", "/open?file=%s&action=edit" % self.ids["report.docx"])
        p = Forms()
        p.feed(r.body.decode())
        self.assertEqual(len(p.forms), 1)
        self.assertIn("/dv/edit?", p.forms[0]["action"])
        self.assertIn(b"submit()", r.body)
        self.assertEqual(self.request("GET", "/open?file=%s&action=edit"
                                      % self.ids["scan.pdf"]).status, 404)


class PlainHttp(HostCase):
    """Plain HTTP, discovery from a file, a SharePoint-like WOPI path."""

    https = False
    prefix = "/_vti_bin/wopi.ashx"

    def test_signed_over_http_with_another_prefix(self):
        r = self.file("GET", "report.docx")
        self.assertEqual(r.status, 200, r.header("X-WOPI-ServerError"))
        rec = self.last_request()
        self.assertEqual(rec["proof_url"][:len(self.base)], self.base)
        self.assertEqual(rec["proof"], "proof-current-key")
        # A proof made over the https form of the same address does not verify.
        target = rec["target"]
        token = self.token
        ticks = now_ticks()
        h = {"X-WOPI-Proof": self.key_a.sign(token, "https" + self.base[4:] + target, ticks),
             "X-WOPI-ProofOld": self.key_b.sign(token, "https" + self.base[4:] + target, ticks),
             "X-WOPI-TimeStamp": str(ticks)}
        self.assertEqual(self.request("GET", target, h).status, 500)
        page = Forms()
        page.feed(self.request("GET", "/").body.decode())
        src = urllib.parse.parse_qs(urllib.parse.urlsplit(page.forms[0]["action"]).query)
        self.assertTrue(src["WOPISrc"][0].startswith(self.base + "/_vti_bin/wopi.ashx/"))


if __name__ == "__main__":
    unittest.main()
