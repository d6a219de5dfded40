"""Test certificates for the MQTT bridge and HTTPS downloads, made with the openssl tool.

They are a test deployment's secrets, never part of the default medium: a root CA, an
intermediate ("signing") CA, a device certificate signed by the intermediate, and a server
certificate for local test servers (broker, HTTPS) signed by the root. EC P-256 with SHA-256,
which Mbed TLS 2.28 verifies. They are valid from 2024-01-01, before the real-time clock's
first-start date (2025-01-01): a simulated device whose clock was never set judges them valid,
as the TLS client judges certificate dates by the device's clock.
"""

import datetime
import os
import shutil
import subprocess
import tempfile

# Files the MQTT bridge reads from its asset folder, and the CA bundle of the downloader.
MQTT_FILES = ("ca_bundle.crt", "device.crt", "signing-ca.crt", "device.key")
# Both relative to the root of the "/ext" volume.
MQTT_FOLDER = "apps_assets/mqtt_client"
CA_BUNDLE = "apps_assets/ca/cacert.pem"

SERVER_NAMES = ("localhost", "broker.test", "files.test")
SERVER_ADDRESSES = ("127.0.0.1", "10.0.2.2")


def _openssl(*args, cwd):
    subprocess.run(
        ["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )


def _key(name, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", name, cwd=cwd)


def _ext_file(cwd, name, lines):
    path = os.path.join(cwd, name)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return name


VALID_FROM = "20240101000000Z"


def _ca_config(cwd):
    """A minimal configuration of `openssl ca`, the one tool of OpenSSL 3.0 that sets a start
    date."""
    path = os.path.join(cwd, "ca.cnf")
    if not os.path.exists(path):
        open(os.path.join(cwd, "index.txt"), "w").close()
        with open(os.path.join(cwd, "serial"), "w") as f:
            f.write("1000\n")
        with open(path, "w") as f:
            f.write(f"""[ca]
default_ca = test
[test]
dir = {cwd}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
organizationName = optional
commonName = supplied
""")
    return "ca.cnf"


def _sign(csr, ca, ca_key, out, ext, days, cwd):
    """Signs `csr` with the CA (None: self-signed with `ca_key`), valid from VALID_FROM for
    `days` days from now."""
    until = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    args = ["ca", "-batch", "-notext", "-config", _ca_config(cwd), "-in", csr, "-out", out,
            "-keyfile", ca_key, "-startdate", VALID_FROM, "-enddate", until.strftime("%Y%m%d%H%M%SZ"),
            "-extfile", ext]
    args += ["-selfsign"] if ca is None else ["-cert", ca]
    _openssl(*args, cwd=cwd)


def make(out_dir, device_cn="zolt-bar-test-device", days=3650):
    """Writes root.crt, root.key, signing-ca.crt, signing-ca.key, device.crt, device.key,
    server.crt, server.key and ca_bundle.crt (the root) into out_dir."""
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        _key("root.key", tmp)
        _openssl("req", "-new", "-key", "root.key", "-subj", "/O=ZOLT test/CN=ZOLT test root CA",
                 "-out", "root.csr", cwd=tmp)
        root_ext = _ext_file(tmp, "root.ext", [
            "basicConstraints=critical,CA:TRUE",
            "keyUsage=critical,keyCertSign,cRLSign",
            "subjectKeyIdentifier=hash",
        ])
        _sign("root.csr", None, "root.key", "root.crt", root_ext, days, tmp)
        ca_ext = _ext_file(tmp, "ca.ext", [
            "basicConstraints=critical,CA:TRUE,pathlen:0",
            "keyUsage=critical,keyCertSign,cRLSign",
            "subjectKeyIdentifier=hash",
            "authorityKeyIdentifier=keyid",
        ])
        _key("signing-ca.key", tmp)
        _openssl("req", "-new", "-key", "signing-ca.key", "-subj",
                 "/O=ZOLT test/CN=ZOLT test signing CA", "-out", "signing-ca.csr", cwd=tmp)
        _sign("signing-ca.csr", "root.crt", "root.key", "signing-ca.crt", ca_ext, days, tmp)

        client_ext = _ext_file(tmp, "client.ext", [
            "basicConstraints=CA:FALSE",
            "keyUsage=critical,digitalSignature",
            "extendedKeyUsage=clientAuth",
        ])
        _key("device.key", tmp)
        _openssl("req", "-new", "-key", "device.key", "-subj", f"/O=ZOLT test/CN={device_cn}",
                 "-out", "device.csr", cwd=tmp)
        _sign("device.csr", "signing-ca.crt", "signing-ca.key", "device.crt", client_ext, days, tmp)

        alt = ",".join([f"DNS:{n}" for n in SERVER_NAMES] + [f"IP:{a}" for a in SERVER_ADDRESSES])
        server_ext = _ext_file(tmp, "server.ext", [
            "basicConstraints=CA:FALSE",
            "keyUsage=critical,digitalSignature",
            "extendedKeyUsage=serverAuth",
            f"subjectAltName={alt}",
        ])
        _key("server.key", tmp)
        _openssl("req", "-new", "-key", "server.key", "-subj", "/O=ZOLT test/CN=localhost",
                 "-out", "server.csr", cwd=tmp)
        _sign("server.csr", "root.crt", "root.key", "server.crt", server_ext, days, tmp)

        shutil.copyfile(os.path.join(tmp, "root.crt"), os.path.join(tmp, "ca_bundle.crt"))
        for name in ("root.crt", "root.key", "signing-ca.crt", "signing-ca.key", "device.crt",
                     "device.key", "server.crt", "server.key", "ca_bundle.crt"):
            dst = os.path.join(out_dir, name)
            shutil.copyfile(os.path.join(tmp, name), dst)
            if name.endswith(".key"):
                os.chmod(dst, 0o600)


def install(cert_dir, ext_dir, ca_bundle=True):
    """Copies the bridge's four files into the "/ext" volume's folder ext_dir, and with
    ca_bundle the test root as the downloader's CA bundle as well."""
    folder = os.path.join(ext_dir, MQTT_FOLDER)
    os.makedirs(folder, exist_ok=True)
    for name in MQTT_FILES:
        dst = os.path.join(folder, name)
        shutil.copyfile(os.path.join(cert_dir, name), dst)
        if name.endswith(".key"):
            os.chmod(dst, 0o600)
    if ca_bundle:
        dst = os.path.join(ext_dir, CA_BUNDLE)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(os.path.join(cert_dir, "ca_bundle.crt"), dst)
