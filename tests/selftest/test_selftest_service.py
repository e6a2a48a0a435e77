"""The self-test inside a running dovrelsvc, with the real worker, LibreOffice and
sandbox: the round right after the start (selftest.txt line by line, fonts.txt, the log
lines), a request by SIGUSR1 that comes while a round runs and makes another follow right
after, and a stop during a round that ends the service at once and writes nothing.

The instance (configuration, keys, data folder, a free port on 127.0.0.1) is the service
tests' own.
"""
import os
import re
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import kit  # noqa: E402
import test_service  # noqa: E402

ROUND_WAIT = 240  # seconds a round may take on a busy machine


def tearDownModule():
    test_service.tearDownModule()


class SelfTest(unittest.TestCase):
    def start(self):
        inst = test_service.Instance()
        self.addCleanup(inst.close)
        inst.start()
        inst.wait_running()
        return inst

    def result(self, inst):
        path = os.path.join(inst.data, "logs", "selftest.txt")
        with open(path, "rb") as f:
            return f.read().decode("utf-8")

    def rounds(self, inst):
        return inst.log().count("INFO  self-test passed: ")

    def wait_rounds(self, inst, n):
        deadline = time.monotonic() + ROUND_WAIT * n
        while time.monotonic() < deadline:
            if self.rounds(inst) >= n and os.path.exists(
                    os.path.join(inst.data, "logs", "selftest.txt")) and (
                    inst.log().count("network block of the worker") >= n):
                return
            self.assertNotIn("ERROR self-test FAILED", inst.log())
            time.sleep(0.2)
        self.fail("no %d rounds in time: %s" % (n, inst.log()))

    def test_round_at_start_and_on_request(self):
        inst = self.start()
        self.wait_rounds(inst, 1)
        text = self.result(inst)
        self.assertTrue(text.endswith("\r\n"))
        lines = text[:-2].split("\r\n")
        fonts_dir = os.path.join(inst.data, "fonts")
        fonts_txt = os.path.join(inst.data, "logs", "fonts.txt")
        self.assertEqual(lines[0], "Dovrel %s (local)" % kit.VERSION)
        self.assertRegex(lines[1], r"^fonts: [1-9][0-9]* font files are installed for all users "
                                   r"of this server; the workers can use them$")
        self.assertEqual(lines[2], "fonts: no font files in %s; a font file put there goes to "
                                   "every worker from the next document on" % fonts_dir)
        self.assertTrue(os.path.isdir(fonts_dir))
        m = re.match(r"^fonts: LibreOffice has ([0-9]+) fonts in a worker, and fontconfig "
                     r"offers the worker ([0-9]+) font families; their names are in (.*)$",
                     lines[3])
        self.assertTrue(m, lines[3])
        self.assertEqual(m.group(3), fonts_txt)
        self.assertRegex(lines[4], r"^self-test passed: inside the sandbox LibreOffice converted "
                                   r"the test document in \d+ ms, the test spreadsheet in \d+ "
                                   r"ms, the test Excel workbook in \d+ ms and the test "
                                   r"PowerPoint presentation in \d+ ms$")
        self.assertTrue(lines[5].startswith("network block of the worker "), lines[5])
        verdict = "result: FAILED" if " NOT in effect: " in lines[5] else "result: passed"
        self.assertEqual(lines[6:], [verdict])
        with open(fonts_txt, "rb") as f:
            fonts = f.read().decode("utf-8")
        self.assertIn("\r\nLibreOffice has these %s, by the names documents ask for them:\r\n"
                      % m.group(1), fonts)
        log = inst.log()
        self.assertIn("INFO  " + lines[3] + "\r\n", log)
        self.assertIn("INFO  " + lines[4] + "\r\n", log)
        self.assertEqual(len(os.listdir(os.path.join(inst.data, "jobs"))), 0)

        # Two requests at once: the first starts a round, the second comes while it runs
        # and makes one more follow right after it.
        before = os.stat(os.path.join(inst.data, "logs", "selftest.txt")).st_ino
        inst.proc.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        inst.proc.send_signal(signal.SIGUSR1)
        self.wait_rounds(inst, 3)
        time.sleep(1)
        self.assertEqual(self.rounds(inst), 3)
        self.assertNotEqual(os.stat(os.path.join(inst.data, "logs", "selftest.txt")).st_ino,
                            before)
        self.assertFalse(os.path.exists(os.path.join(inst.data, "logs", "selftest.tmp")))
        code, _ = inst.stop(signal.SIGINT)
        self.assertEqual(code, 0)

    def test_stop_during_a_round_writes_nothing(self):
        inst = self.start()
        # The first conversion is under way within a moment of the start.
        deadline = time.monotonic() + 30
        jobs = os.path.join(inst.data, "jobs")
        while time.monotonic() < deadline and not os.listdir(jobs):
            time.sleep(0.02)
        code, took = inst.stop(signal.SIGINT)
        self.assertEqual(code, 0)
        self.assertLess(took, test_service.STOP_WAIT)
        self.assertFalse(os.path.exists(os.path.join(inst.data, "logs", "selftest.txt")))
        self.assertNotIn("self-test", inst.log())


if __name__ == "__main__":
    unittest.main()
