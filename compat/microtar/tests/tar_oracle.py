"""Reference archives and listings for the tar reader's tests, made with Python's tarfile.

make OUT FORMAT SRC [NAME...]   archive SRC's entries (or the named ones) in ustar, gnu or pax
list TAR                        one line per member: "<type> <size> <name>"
"""
import os
import sys
import tarfile

FORMATS = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}


def make(out, fmt, src, names):
    with tarfile.open(out, "w", format=FORMATS[fmt]) as tar:
        if not names:
            names = []
            for root, dirs, files in os.walk(src):
                dirs.sort()
                rel = os.path.relpath(root, src)
                if rel != ".":
                    names.append(rel)
                names.extend(os.path.normpath(os.path.join(rel, f)) for f in sorted(files))
                names.extend(
                    os.path.normpath(os.path.join(rel, d))
                    for d in dirs
                    if os.path.islink(os.path.join(root, d))
                )
        for name in names:
            tar.add(os.path.join(src, name), arcname=name, recursive=False)


def listing(path):
    with tarfile.open(path, "r:") as tar:
        for m in tar.getmembers():
            print(m.type.decode("latin-1") or "0", m.size, m.name)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    else:
        listing(sys.argv[2])
