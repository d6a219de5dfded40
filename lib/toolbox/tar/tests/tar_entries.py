"""Writes a tar archive entry by entry with Python's tarfile, names exactly as given (no
normalising), for archives a normal packer would not make.

tar_entries.py OUT FORMAT ENTRY...   FORMAT ustar or gnu; ENTRY is one of
  d:NAME            a folder
  f:NAME:TEXT       a regular file holding TEXT
  a:NAME:TEXT       the same with the old type byte NUL
  F:NAME:PATH       a regular file holding the host file PATH
  l:NAME:TARGET     a symbolic link
  h:NAME:TARGET     a hard link
"""
import io
import sys
import tarfile

FORMATS = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT}
TYPES = {"d": tarfile.DIRTYPE, "f": tarfile.REGTYPE, "a": tarfile.AREGTYPE, "F": tarfile.REGTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE}


def main(out, fmt, entries):
    with tarfile.open(out, "w", format=FORMATS[fmt]) as tar:
        for entry in entries:
            kind, name, *rest = entry.split(":", 2)
            info = tarfile.TarInfo(name)
            info.type = TYPES[kind]
            info.mtime = 1700000000
            info.mode = 0o755 if kind == "d" else 0o644
            data = None
            if kind in "fa":
                data = (rest[0] if rest else "").encode()
                info.size = len(data)
            elif kind == "F":
                with open(rest[0], "rb") as f:
                    data = f.read()
                info.size = len(data)
            elif kind in "lh":
                info.linkname = rest[0]
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
