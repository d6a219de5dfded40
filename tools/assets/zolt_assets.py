#!/usr/bin/python3
"""Makes the files a new medium needs: pictures, frame animations, sounds, Lottie animations,
the web UI and the CA bundle, under "<out>/ext/" with "<out>/manifest.json".

  zolt_assets.py --out DIR               write (or bring up to date) the asset tree
  zolt_assets.py --readme-table          print the asset table in Markdown
  zolt_assets.py --test-certs DIR        make test certificates (openssl) into DIR
  zolt_assets.py --install-test-certs CERT_DIR EXT_DIR
                                         copy the MQTT bridge's files and the test CA bundle
                                         onto a medium's "/ext" volume folder
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zoltassets import certs, generate, table  # noqa: E402


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--out", help="output folder of the asset tree")
    p.add_argument("--ca-bundle", default=table.SYSTEM_CA_BUNDLE,
                   help="PEM bundle, or folder of *.crt files, installed as the downloader's CA bundle\n(default: the public roots of the ca-certificates package)")
    p.add_argument("--readme-table", action="store_true")
    p.add_argument("--test-certs", metavar="DIR")
    p.add_argument("--install-test-certs", nargs=2, metavar=("CERT_DIR", "EXT_DIR"))
    p.add_argument("-q", "--quiet", action="store_true")
    args = p.parse_args(argv)

    if not (args.out or args.readme_table or args.test_certs or args.install_test_certs):
        p.error("nothing to do")
    if args.out:
        manifest, written = generate.generate(args.out, args.ca_bundle)
        if not args.quiet:
            print("assets: %d files, %d updated, in %s" % (
                len(manifest["assets"]), len(written), args.out))
    if args.readme_table:
        manifest, _ = generate.build_manifest(args.ca_bundle)
        sys.stdout.write(generate.readme_table(manifest))
    if args.test_certs:
        certs.make(args.test_certs)
    if args.install_test_certs:
        certs.install(*args.install_test_certs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
