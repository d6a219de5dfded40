"""The MQTT bridge end to end in a network namespace the test makes and removes: the device joins
the Wi-Fi link's TAP interface, dnsmasq gives the lease and answers "broker.test" with the access
point, where a mosquitto with the test certificates requires the device's client certificate on
port 8883. Requests are published with mosquitto_pub on the broker's plain listener on the
namespace's loopback and the answers read with mosquitto_sub. Nothing leaves the namespace.
Needs root; skipped otherwise."""

import json
import os
import re
import subprocess
import tempfile
import time
import unittest

from tap_lan import TapLan, run, skip_reason, stop
from test_wifi_tap import WIFI_SETTINGS
from zoltsim import BUILD, Simulator, limit, prepare_data, wait_for

CERTS = os.path.join(BUILD, "test-certs")
ASSETS_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "assets",
                           "zolt_assets.py")
TLS_PORT = 8883  # the bridge's fixed port
PLAIN_PORT = 1883  # on the namespace's own loopback
TAP = "zmqtt0"
AP = "10.0.7.1"
DEVICE = "10.0.7.23"
KEY_PATH = "/ext/apps_assets/mqtt_client/device.key"
# The device's clock three times the host's: TCP keep-alive's minute and a half takes 30 s.
SPEED = 3
# The bridge's TCP keep-alive on the device's clock: idle, then three probes 10 s apart.
KEEPALIVE_S = 60 + 3 * 10
FORBIDDEN = '{"error":"Forbidden"}\n'
# Above the receive limit (262144 bytes) of the bridge's loopback client and of its broker link.
BIG = 300000

REASON = skip_reason("mosquitto", "mosquitto_pub", "mosquitto_sub", "openssl")


class Broker:
    """mosquitto in the namespace: TLS on 8883 with a client certificate required (the
    certificate is the gate, so anonymous clients are allowed), plain on the loopback."""

    def __init__(self, nsexec, folder, cert=None, key=None):
        self.nsexec = nsexec
        self.log = os.path.join(folder, "mosquitto.log")
        # A broker started again in the same folder is waited for in its own log.
        if os.path.exists(self.log):
            os.remove(self.log)
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("per_listener_settings false\nallow_anonymous true\npersistence false\nuser root\n"
                    "log_type all\nlog_dest file %s\n" % self.log
                    + "listener %d 127.0.0.1\nlistener %d\n" % (PLAIN_PORT, TLS_PORT)
                    + "cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\n"
                    % (os.path.join(CERTS, "root.crt"), cert or os.path.join(CERTS, "server.crt"),
                       key or os.path.join(CERTS, "server.key")))
        self.proc = subprocess.Popen([*nsexec, "mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + limit(20)
        while time.time() < deadline and "Opening ipv4 listen socket on port %d" % TLS_PORT not in self.text():
            if self.proc.poll() is not None:
                raise AssertionError("mosquitto ended:\n" + self.text())
            time.sleep(0.05)
        if "Opening ipv4 listen socket on port %d" % TLS_PORT not in self.text():
            raise AssertionError("mosquitto did not start:\n" + self.text())

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def device_connections(self):
        return self.text().count("u'device_test'")

    def device_subscribed(self, start=0):
        """True once the broker has acknowledged the subscription of a connection of the device
        that came in after log offset `start`."""
        text = self.text()[start:]
        found = list(re.finditer(r"New client connected from %s:\d+ as (\S+) .*u'device_test'"
                                 % re.escape(DEVICE), text))
        return bool(found) and "Sending SUBACK to " + found[-1].group(1) in text[found[-1].end():]

    def mark(self):
        """The log's length so far: pass it to device_subscribed to look only at what follows."""
        return len(self.text())

    def device_publishes_open(self, start=0):
        """The most QoS-2 messages of the device the broker held at once since log offset
        `start` (received, their PUBREL not yet), and how many it dropped over its quota."""
        text = self.text()
        device = re.findall(r"New client connected from %s:\d+ as (\S+) .*u'device_test'" % re.escape(DEVICE),
                            text)[-1]
        open_now = peak = dropped = 0
        for line in text[start:].splitlines():
            if "Received PUBLISH from %s " % device in line:
                open_now += 1
                peak = max(peak, open_now)
            elif "Received PUBREL from %s " % device in line:
                open_now -= 1
            elif "Sending PUBREC to %s " % device in line and ", rc0)" not in line:
                dropped += 1
        return peak, dropped

    def stop(self):
        stop(self.proc)


@unittest.skipIf(REASON, REASON or "")
class MqttBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.lan = cls.sim = cls.broker = None
        cls.asked = 0
        try:
            d = cls.tmp.name
            cls.lan = TapLan("zolt-mqtt-%d" % os.getpid(), TAP, AP, DEVICE, d)
            cls.nsexec = cls.lan.nsexec
            cls.broker_dir = os.path.join(d, "broker")
            os.makedirs(cls.broker_dir)
            cls.broker = Broker(cls.nsexec, cls.broker_dir)
            data = prepare_data({"ext/apps_data/wifi/settings.json": WIFI_SETTINGS},
                                data=os.path.join(d, "data"))
            run("/usr/bin/python3", ASSETS_TOOL, "--install-test-certs", CERTS, os.path.join(data, "ext"))
            with open(KEY_PATH.replace("/ext", os.path.join(data, "ext"), 1), "rb") as f:
                cls.key = f.read()
            with open(os.path.join(data, "ext", "big.bin"), "wb") as f:
                f.write(b"b" * BIG)
            cls.sim = Simulator("--no-default-forwards", "--wifi-tap", TAP, "--speed", str(SPEED), prefix=cls.nsexec,
                                data=data, timeout=60)
            cls.sim.wait_line("TLS handshake done!", timeout=120)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.sim:
            cls.sim.close()
            cls.sim = None
        if cls.broker:
            cls.broker.stop()
        if cls.lan:
            cls.lan.close()
        cls.tmp.cleanup()

    def subscribe(self, topic, count=1, wait=20):
        """mosquitto_sub for `count` messages on `topic` within `wait` seconds (each payload in
        hex on a line), once the broker has acknowledged its subscription."""
        type(self).asked += 1
        me = "ask%d" % self.asked
        sub = subprocess.Popen([*self.nsexec, "mosquitto_sub", "-h", "127.0.0.1", "-p", str(PLAIN_PORT),
                                "-i", me, "-q", "2", "-t", topic, "-C", str(count), "-W", str(int(limit(wait))),
                                "-F", "%x"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        deadline = time.time() + limit(20)
        while "Sending SUBACK to " + me not in self.broker.text():
            if time.time() > deadline:
                stop(sub)
                raise AssertionError("no SUBACK from the test broker:\n" + self.broker.text()[-2000:])
            time.sleep(0.02)
        return sub

    def publish(self, topic, qos=2, *payload, lines=None):
        r = subprocess.run([*self.nsexec, "mosquitto_pub", "-h", "127.0.0.1", "-p", str(PLAIN_PORT), "-q", str(qos),
                            "-t", topic, *(payload or ("-n",))], input=lines, capture_output=True,
                           timeout=limit(60))
        self.assertEqual(r.returncode, 0, r.stderr)

    def ask(self, topic, qos=2, payload_file=None, wait=20):
        """Publishes on a request topic (an empty payload unless `payload_file`) and returns the
        payload that arrives on its response topic within `wait` seconds, or None."""
        sub = self.subscribe(topic.split("request", 1)[0] + "response", wait=wait)
        try:
            self.publish(topic, qos, *(("-f", payload_file) if payload_file else ()))
            try:
                out, _ = sub.communicate(timeout=limit(wait) + 20)
            except subprocess.TimeoutExpired:
                return None
            return bytes.fromhex(out.decode().strip()) if sub.returncode == 0 else None
        finally:
            stop(sub)

    def wait_subscribed(self, timeout=30, broker_mark=0):
        """The version answer, asked once the broker has acknowledged the subscription of the
        device's connection (one that came in after `broker_mark`)."""
        if not wait_for(lambda: self.broker.device_subscribed(broker_mark), timeout=timeout):
            self.fail("the device did not subscribe:\n" + self.broker.text()[-2000:]
                      + self.sim.stderr()[-3000:])
        answer = self.ask("api/version/get/request")
        self.assertIsNotNone(answer, "the bridge did not answer:\n" + self.sim.stderr()[-3000:])
        return answer

    def test_1_version_request_is_answered(self):
        self.assertEqual(self.wait_subscribed(), b'{"api_semver":"0.0.0"}\n')
        self.assertIn("query[A] broker.test from " + DEVICE, self.lan.dnsmasq_text())

    def test_2_storage_list_of_ext(self):
        self.wait_subscribed()
        answer = self.ask("api/storage/list/get/request?path=/ext")
        self.assertIsNotNone(answer)
        names = [entry["name"] for entry in json.loads(answer)["list"]]
        self.assertIn("apps_assets", names)
        self.assertIn("big.bin", names)

    # The requests that must go unanswered use topics of their own, apart from the version
    # request that wait_subscribed makes.
    def test_3_qos1_request_gets_no_answer(self):
        self.wait_subscribed()
        self.assertIsNone(self.ask("api/status/get/request", qos=1, wait=3))

    def test_4_unsafe_query_is_not_bridged(self):
        self.wait_subscribed()
        mark = self.sim.mark()
        self.assertIsNone(self.ask("api/status/power/get/request?a b", wait=3))
        self.assertTrue(self.sim.has_line("Unknown topic api/status/power/get/request?a b", start=mark))

    def test_5_secrets_are_not_read_through_the_bridge(self):
        self.wait_subscribed()
        for path in (KEY_PATH, "/ext/apps_data/wifi/settings.json"):
            with self.subTest(path):
                answer = self.ask("api/storage/read/get/request?path=" + path)
                self.assertEqual(answer, FORBIDDEN.encode())
                self.assertNotIn(self.key.strip(), answer)

    def test_6_answers_and_packets_over_the_receive_limit(self):
        self.wait_subscribed()
        # A loopback response that cannot be held whole is not published.
        mark = self.sim.mark()
        self.assertIsNone(self.ask("api/storage/read/get/request?path=/ext/big.bin", wait=5))
        self.sim.wait_line("No response published on api/storage/read/get/response: MG_MAX_RECV_SIZE",
                           start=mark)
        # A packet from the broker that cannot be held whole ends the link; the bridge comes back.
        big = os.path.join(self.tmp.name, "big-payload")
        with open(big, "wb") as f:
            f.write(b"p" * BIG)
        mark = self.sim.mark()
        broker_mark = self.broker.mark()
        self.assertIsNone(self.ask("api/status/get/request", payload_file=big, wait=3))
        self.sim.wait_line("MQTT error: MG_MAX_RECV_SIZE", start=mark)
        self.sim.wait_line("MQTT Connection close", start=mark)
        self.assertEqual(self.wait_subscribed(broker_mark=broker_mark), b'{"api_semver":"0.0.0"}\n')

    def test_7_a_burst_gets_one_answer_per_request(self):
        # More requests at once than are let in flight and queued: none vanishes; those beyond
        # the queue get the busy reply.
        self.wait_subscribed()
        count = 40
        mark = self.sim.mark()
        broker_mark = len(self.broker.text())
        sub = self.subscribe("api/display/brightness/get/response", count=count, wait=60)
        try:
            self.publish("api/display/brightness/get/request", 2, "-l", lines=b"{}\n" * count)
            out, _ = sub.communicate(timeout=limit(60) + 20)
        finally:
            stop(sub)
        answers = [bytes.fromhex(line) for line in out.decode().split()]
        self.assertEqual(len(answers), count, answers)
        busy = [a for a in answers if a == b'{"error":"Service Unavailable"}\n']
        for answer in answers:
            if answer not in busy:
                self.assertEqual(sorted(json.loads(answer)), ["back", "front"], answer)
        warned = sum("Too many requests in flight" in l for l in self.sim.lines[mark:])
        self.assertEqual(warned, len(busy))
        # The busy replies go out at once: beyond the broker's quota of a client's QoS-2
        # messages (20 here) it would drop them, so the device keeps at most 10 open.
        peak, dropped = self.broker.device_publishes_open(broker_mark)
        self.assertEqual(dropped, 0)
        self.assertLessEqual(peak, 10)

    def test_8_broker_restart_is_followed(self):
        self.wait_subscribed()
        mark = self.sim.mark()
        type(self).broker.stop()
        self.sim.wait_line("MQTT Connection close", timeout=30, start=mark)
        type(self).broker = Broker(self.nsexec, self.broker_dir)
        start = time.time()
        self.assertEqual(self.wait_subscribed(timeout=60), b'{"api_semver":"0.0.0"}\n')
        self.assertLess(time.time() - start, limit(10))

    def test_8b_a_broker_gone_without_a_fin_is_noticed(self):
        # Keep-alive 0 on the wire: only TCP's own keep-alive can tell the link is dead.
        self.wait_subscribed()
        mark = self.sim.mark()
        broker_mark = self.broker.mark()
        start = time.time()
        run(*self.nsexec, "ip", "link", "set", TAP, "down")
        try:
            self.sim.wait_line("MQTT Connection close", timeout=KEEPALIVE_S / SPEED + 60, start=mark)
        finally:
            run(*self.nsexec, "ip", "link", "set", TAP, "up")
        self.assertGreater(time.time() - start, 0.8 * 60 / SPEED, "closed before the link was idle")
        self.assertEqual(self.wait_subscribed(timeout=90, broker_mark=broker_mark),
                         b'{"api_semver":"0.0.0"}\n')

    def test_9_broker_of_another_authority_gets_no_subscription(self):
        self.wait_subscribed()
        other = os.path.join(self.tmp.name, "other")
        os.makedirs(other, exist_ok=True)
        run("openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", os.path.join(other, "k.pem"), "-out", os.path.join(other, "c.pem"),
            "-days", "30", "-subj", "/CN=broker.test", "-addext", "subjectAltName=DNS:broker.test")
        type(self).broker.stop()
        mark = self.sim.mark()
        type(self).broker = Broker(self.nsexec, other, os.path.join(other, "c.pem"), os.path.join(other, "k.pem"))
        # Two reconnect rounds fail their handshake; the device never logs in.
        deadline = time.time() + limit(40)
        failures = 0
        while time.time() < deadline and failures < 2:
            failures = sum("TLS handshake" in l and "MqttClient" in l for l in self.sim.lines[mark:])
            time.sleep(0.2)
        self.assertGreaterEqual(failures, 2, self.sim.stderr()[-3000:])
        self.assertEqual(type(self).broker.device_connections(), 0)
        self.assertIsNone(self.ask("api/version/get/request", wait=3))


class WithoutCertificates(unittest.TestCase):
    def test_a_default_medium_leaves_the_bridge_off(self):
        with Simulator("--no-default-forwards") as sim:
            line = sim.wait_line("Certificates load error", timeout=60)
            self.assertIn("MqttClient", line)
            self.assertTrue(sim.has_line("CA bundle file error: "))
            self.assertFalse(sim.has_line("TLS handshake"))


if __name__ == "__main__":
    unittest.main()
