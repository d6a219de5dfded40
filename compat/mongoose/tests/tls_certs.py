"""Certificates the TLS client tests need beside the build's test certificates: a server
certificate whose validity ended long ago (openssl ca with fixed dates) and an unrelated
authority. Usage: tls_certs.py TEST_CERTS_DIR OUT_DIR."""

import os
import subprocess
import sys


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def main(certs, out):
    os.makedirs(out, exist_ok=True)
    open(os.path.join(out, "index.txt"), "w").close()
    with open(os.path.join(out, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(out, "ca.cnf"), "w") as f:
        f.write(f"""[ca]
default_ca = test
[test]
dir = {out}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
certificate = {certs}/root.crt
private_key = {certs}/root.key
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
x509_extensions = server
[any]
organizationName = optional
commonName = supplied
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
""")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            "expired.key", cwd=out)
    openssl("req", "-new", "-key", "expired.key", "-subj", "/O=ZOLT test/CN=localhost", "-out",
            "expired.csr", cwd=out)
    openssl("ca", "-batch", "-config", "ca.cnf", "-in", "expired.csr", "-out", "expired.crt",
            "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-notext", cwd=out)
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "other.key", "-out", "other.crt", "-days", "30", "-subj",
            "/CN=Some other CA", cwd=out)
    # For the device's own clock: an authority valid for a century, a server certificate valid
    # only from 2039 to 2041 (in the future by the host's clock) and one valid from 2020 to
    # 2030 (expired by a device clock in 2040).
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "century.key", "-out", "century.crt", "-days", "36500", "-subj",
            "/CN=ZOLT test century CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=out)
    with open(os.path.join(out, "ca.cnf")) as f:
        century = f.read().replace(f"certificate = {certs}/root.crt", f"certificate = {out}/century.crt")
        century = century.replace(f"private_key = {certs}/root.key", f"private_key = {out}/century.key")
    with open(os.path.join(out, "century.cnf"), "w") as f:
        f.write(century)
    for name, start, end in (("later", "20390101000000Z", "20410101000000Z"),
                             ("current", "20200101000000Z", "20300101000000Z")):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                name + ".key", cwd=out)
        openssl("req", "-new", "-key", name + ".key", "-subj", "/O=ZOLT test/CN=localhost", "-out",
                name + ".csr", cwd=out)
        openssl("ca", "-batch", "-config", "century.cnf", "-in", name + ".csr", "-out", name + ".crt",
                "-startdate", start, "-enddate", end, "-notext", cwd=out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
