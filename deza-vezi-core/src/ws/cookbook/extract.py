R"PY(" # kit extractor; the program carries this text and runs it with python3 -I -c
import sys

if sys.version_info < (3, 10):
    sys.exit(78)

import json
import os
import stat
import zipfile

MAX_ENTRIES = 5000
MAX_TOTAL = 64 * 1024 * 1024
MAX_ENTRY = 8 * 1024 * 1024
RESERVED = {"CON", "PRN", "AUX", "NUL"} | {p + str(d) for p in ("COM", "LPT") for d in range(10)}


class Refused(Exception):
    pass


def check_name(stored, top, seen):
    name = stored.rstrip("/")
    if not name or "\\" in name or ":" in name or "\0" in name:
        raise Refused("unsafe_archive")
    if name.startswith("/"):
        raise Refused("unsafe_archive")
    parts = name.split("/")
    for part in parts:
        if part in ("", ".", ".."):
            raise Refused("unsafe_archive")
        if part.endswith(".") or part.endswith(" "):
            raise Refused("unsafe_archive")
        if part.split(".", 1)[0].upper() in RESERVED:
            raise Refused("unsafe_archive")
    if parts[0] != top:
        raise Refused("unsafe_archive")
    folded = name.casefold()
    if folded in seen:
        raise Refused("unsafe_archive")
    seen.add(folded)


def main():
    execution_dir, top = sys.argv[1], sys.argv[2]
    os.umask(0o077)
    package = os.path.join(execution_dir, "package")
    os.mkdir(package, 0o700)
    with zipfile.ZipFile(os.path.join(execution_dir, "archive.zip")) as archive:
        entries = archive.infolist()
        if len(entries) > MAX_ENTRIES or sum(e.file_size for e in entries) > MAX_TOTAL:
            raise Refused("archive_too_large")
        seen = set()
        for entry in entries:
            # The reader cuts a stored name at a NUL; the name checked is the
            # one stored, and a name the reader changed is refused.
            if entry.orig_filename != entry.filename:
                raise Refused("unsafe_archive")
            check_name(entry.orig_filename, top, seen)
            kind = stat.S_IFMT(entry.external_attr >> 16)
            if kind not in (0, stat.S_IFREG, stat.S_IFDIR):
                raise Refused("unsafe_archive")
            if entry.file_size > MAX_ENTRY:
                raise Refused("unsafe_archive")
            if entry.flag_bits & 0x1:
                raise Refused("unsafe_archive")
        for entry in entries:
            target = os.path.join(package, entry.filename)
            if entry.filename.endswith("/"):
                os.makedirs(target, 0o700, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), 0o700, exist_ok=True)
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            with os.fdopen(fd, "wb") as out, archive.open(entry) as src:
                while True:
                    block = src.read(1 << 20)
                    if not block:
                        break
                    out.write(block)
            mode = (entry.external_attr >> 16) & 0o777
            os.chmod(target, 0o700 if mode & 0o111 else 0o600)
    root = os.path.join(package, top)
    with open(os.path.join(root, "native-install.json"), "rb") as f:
        descriptor = json.loads(f.read().decode("utf-8"))
    cookbook = descriptor["cookbook"]
    if descriptor["protocol"] != 1 or not isinstance(cookbook, dict):
        raise Refused("invalid_descriptor")
    if "%s-%s" % (cookbook["name"], cookbook["version"]) != top:
        raise Refused("invalid_descriptor")
    try:
        installer = os.lstat(os.path.join(root, "scripts", "install.py"))
    except OSError:
        raise Refused("invalid_descriptor")
    if not stat.S_ISREG(installer.st_mode):
        raise Refused("invalid_descriptor")


main()
#)PY"
