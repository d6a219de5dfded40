"""Test certificates: the device chain verifies through the intermediate, the server certificate
names the local test hosts, and the install puts the bridge's files where it reads them."""

import os
import shutil
import subprocess
import tempfile
import unittest

import assetcheck  # noqa: F401  (puts the generator on the path)
from zoltassets import certs


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, input=stdin)


@unittest.skipIf(shutil.which("openssl") is None, "openssl is not installed")
class CertsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        prebuilt = os.environ.get("ZOLT_TEST_CERTS_DIR")
        if prebuilt and os.path.isfile(os.path.join(prebuilt, "device.crt")):
            cls.dir = prebuilt
        else:
            cls.tmp = tempfile.TemporaryDirectory(prefix="zolt-certs-")
            cls.dir = cls.tmp.name
            certs.make(cls.dir)

    def p(self, name):
        return os.path.join(self.dir, name)

    def test_device_chain_verifies_only_through_the_intermediate(self):
        ok = openssl("verify", "-CAfile", self.p("ca_bundle.crt"), "-untrusted",
                     self.p("signing-ca.crt"), "-purpose", "sslclient", self.p("device.crt"))
        self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
        alone = openssl("verify", "-CAfile", self.p("ca_bundle.crt"), self.p("device.crt"))
        self.assertNotEqual(alone.returncode, 0)

    def test_server_certificate_names_local_hosts(self):
        for host in ("-verify_hostname", "localhost"), ("-verify_ip", "127.0.0.1"):
            with self.subTest(host=host):
                r = openssl("verify", "-CAfile", self.p("ca_bundle.crt"), "-purpose", "sslserver",
                            *host, self.p("server.crt"))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_keys_match_their_certificates(self):
        for cert, key in (("device.crt", "device.key"), ("server.crt", "server.key")):
            with self.subTest(cert=cert):
                a = openssl("x509", "-in", self.p(cert), "-noout", "-pubkey").stdout
                b = openssl("pkey", "-in", self.p(key), "-pubout").stdout
                self.assertTrue(a.strip())
                self.assertEqual(a, b)
                self.assertEqual(os.stat(self.p(key)).st_mode & 0o077, 0)

    def test_install_places_the_bridge_files(self):
        with tempfile.TemporaryDirectory() as ext:
            certs.install(self.dir, ext)
            folder = os.path.join(ext, "apps_assets", "mqtt_client")
            self.assertEqual(sorted(os.listdir(folder)), sorted(certs.MQTT_FILES))
            with open(os.path.join(ext, "apps_assets", "ca", "cacert.pem")) as f:
                self.assertIn("BEGIN CERTIFICATE", f.read())


if __name__ == "__main__":
    unittest.main()
