"""The MQTT bridge end to end: the device on the Wi-Fi link's slirp LAN reaches "broker.test"
(the host's loopback) at port 8883, where a mosquitto with the test certificates requires the
device's client certificate; requests published on a plain listener are answered on their
response topics."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from test_wifi import dhcp_connect, request, wait_api
from zoltsim import BUILD, Simulator, prepare_data, usb_forward_port

CERTS = os.path.join(BUILD, "test-certs")
ASSETS_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "assets",
                           "zolt_assets.py")
TLS_PORT = 8883  # the bridge's fixed port


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Broker:
    """mosquitto: TLS on 127.0.0.1:8883 with a client certificate required, plain on `plain`."""

    def __init__(self, folder, plain, cert=None, key=None):
        self.folder, self.plain = folder, plain
        self.log = os.path.join(folder, "mosquitto-%d.log" % plain)
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("per_listener_settings false\nallow_anonymous true\npersistence false\nuser root\n"
                    "log_type all\nlog_dest file %s\n" % self.log
                    + "listener %d 127.0.0.1\nlistener %d 127.0.0.1\n" % (plain, TLS_PORT)
                    + "cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\n"
                    % (os.path.join(CERTS, "root.crt"), cert or os.path.join(CERTS, "server.crt"),
                       key or os.path.join(CERTS, "server.key")))
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline and not (port_open(plain) and port_open(TLS_PORT)):
            time.sleep(0.05)
        assert port_open(plain) and port_open(TLS_PORT), "mosquitto did not start"

    def device_connections(self):
        try:
            with open(self.log) as f:
                return f.read().count("u'device_test'")
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)


def ask(port, topic, qos=2, payload=None, wait=20):
    """Publishes on a request topic and returns the payload that arrives on its response topic
    within `wait` seconds (None when nothing does)."""
    import paho.mqtt.client as mqtt
    response = topic.split("request", 1)[0] + "response"
    subscribed = threading.Event()
    got = []
    arrived = threading.Event()
    client = mqtt.Client(protocol=mqtt.MQTTv311)
    client.on_subscribe = lambda *a: subscribed.set()

    def on_message(_c, _u, msg):
        got.append(msg.payload.decode(errors="replace"))
        arrived.set()

    client.on_message = on_message
    client.connect("127.0.0.1", port, keepalive=60)
    client.loop_start()
    try:
        client.subscribe(response, qos=2)
        if not subscribed.wait(20):
            raise AssertionError("no SUBACK from the test broker")
        client.publish(topic, payload or b"", qos=qos).wait_for_publish(20)
        arrived.wait(wait)
    finally:
        client.loop_stop()
        client.disconnect()
    return got[0] if got else None


@unittest.skipUnless(shutil.which("mosquitto"), "mosquitto is not installed")
class MqttBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if port_open(TLS_PORT):
            raise unittest.SkipTest("port 8883 is taken")
        cls.tmp = tempfile.TemporaryDirectory()
        data = os.path.join(cls.tmp.name, "data")
        os.makedirs(os.path.join(data, "ext"))
        subprocess.run(["/usr/bin/python3", ASSETS_TOOL, "--install-test-certs", CERTS, os.path.join(data, "ext")],
                       check=True)
        cls.plain = free_port()
        cls.broker = Broker(cls.tmp.name, cls.plain)
        cls.sim = Simulator("--forward", "0:80", "--no-default-forwards", data=data)
        cls.port = usb_forward_port(cls.sim, 80)
        wait_api(cls.port)
        cls.sim.wait_line("Disabled in settings", timeout=60)
        assert request(cls.port, "POST", "wifi/enable")[0] == 200
        assert request(cls.port, "POST", "wifi/connect", dhcp_connect())[0] == 200
        cls.sim.wait_line("TLS handshake done!", timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()
        cls.broker.stop()
        cls.tmp.cleanup()

    def wait_subscribed(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            answer = ask(self.plain, "api/version/get/request", wait=10)
            if answer is not None:
                return answer
        self.fail("the bridge did not answer:\n" + self.sim.stderr()[-3000:])

    def test_1_version_request_is_answered(self):
        self.assertEqual(self.wait_subscribed(), '{"api_semver":"0.0.0"}\n')

    # The requests that must go unanswered use topics of their own: a version answer the loaded
    # device gives late to an earlier wait_subscribed would otherwise arrive in their window.
    def test_2_qos1_request_gets_no_answer(self):
        self.wait_subscribed()
        self.assertIsNone(ask(self.plain, "api/status/get/request", qos=1, wait=3))

    def test_3_unsafe_query_is_not_bridged(self):
        self.wait_subscribed()
        mark = len(self.sim.lines)
        self.assertIsNone(ask(self.plain, "api/status/power/get/request?a b", wait=3))
        self.assertTrue(any("Unknown topic api/status/power/get/request?a b" in l
                            for l in self.sim.lines[mark:]))

    def test_4_broker_restart_is_followed(self):
        self.wait_subscribed()
        type(self).broker.stop()
        self.sim.wait_line("MQTT Connection close", timeout=30, start=len(self.sim.lines) - 1)
        type(self).broker = Broker(self.tmp.name, self.plain)
        start = time.time()
        self.assertEqual(self.wait_subscribed(timeout=60), '{"api_semver":"0.0.0"}\n')
        self.assertLess(time.time() - start, 30)

    def test_5_broker_of_another_authority_gets_no_subscription(self):
        self.wait_subscribed()
        other = os.path.join(self.tmp.name, "other")
        os.makedirs(other, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", os.path.join(other, "k.pem"), "-out", os.path.join(other, "c.pem"),
                        "-days", "30", "-subj", "/CN=broker.test", "-addext", "subjectAltName=DNS:broker.test"],
                       check=True, capture_output=True)
        type(self).broker.stop()
        mark = len(self.sim.lines)
        type(self).broker = Broker(other, self.plain, os.path.join(other, "c.pem"), os.path.join(other, "k.pem"))
        # Two reconnect rounds fail their handshake; the device never logs in.
        deadline = time.time() + 40
        failures = 0
        while time.time() < deadline and failures < 2:
            failures = sum("TLS handshake" in l and "MqttClient" in l for l in self.sim.lines[mark:])
            time.sleep(0.2)
        self.assertGreaterEqual(failures, 2, self.sim.stderr()[-3000:])
        self.assertEqual(type(self).broker.device_connections(), 0)
        self.assertIsNone(ask(self.plain, "api/version/get/request", wait=3))


if __name__ == "__main__":
    unittest.main()
