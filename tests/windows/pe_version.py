#!/usr/bin/env python3
"""Reads the version resource back from a Windows binary's resource section
and checks it: the fixed file and product versions and their strings are
the project's version, the file type and original name are the file's, and
nothing in the resource carries a time (so the same sources give the same
bytes).

usage: pe_version.py VERSION FILE...   (VERSION as in CMakeLists.txt: 1.0.3)
Prints one line per good file; exit 1 when a file fails.
"""
import os
import struct
import sys

RT_VERSION = 16
VFT_APP, VFT_DLL = 1, 2
FIXED_SIGNATURE = 0xFEEF04BD


class PeError(Exception):
    pass


def u16(b, off):
    if off < 0 or off + 2 > len(b):
        raise PeError("read past the end at %#x" % off)
    return struct.unpack_from("<H", b, off)[0]


def u32(b, off):
    if off < 0 or off + 4 > len(b):
        raise PeError("read past the end at %#x" % off)
    return struct.unpack_from("<I", b, off)[0]


def sections_and_resources(data):
    """(resource section's file offset, its RVA, its size, is_dll)."""
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    coff = pe + 4
    nsections = u16(data, coff + 2)
    opt_size = u16(data, coff + 16)
    characteristics = u16(data, coff + 18)
    opt = coff + 20
    magic = u16(data, opt)
    if magic == 0x10B:
        ndirs_off, dirs_off = opt + 92, opt + 96
    elif magic == 0x20B:
        ndirs_off, dirs_off = opt + 108, opt + 112
    else:
        raise PeError("unknown optional header magic %#x" % magic)
    if u32(data, ndirs_off) <= 2:
        raise PeError("no resource directory entry")
    rsrc_rva, rsrc_size = u32(data, dirs_off + 16), u32(data, dirs_off + 20)
    if rsrc_rva == 0 or rsrc_size == 0:
        raise PeError("no resource section")
    sec = opt + opt_size
    for i in range(nsections):
        s = sec + 40 * i
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
        if va <= rsrc_rva < va + max(vsize, rawsize):
            return rawptr + (rsrc_rva - va), rsrc_rva, rsrc_size, bool(characteristics & 0x2000)
    raise PeError("resource directory outside every section")


def find_version(data):
    """The VS_VERSIONINFO bytes and every time stamp of the resource tree."""
    base, base_rva, size, is_dll = sections_and_resources(data)
    stamps = []

    def directory(off):
        stamps.append(u32(data, base + off + 4))
        named, ids = u16(data, base + off + 12), u16(data, base + off + 14)
        return [(u32(data, base + off + 16 + 8 * i), u32(data, base + off + 20 + 8 * i))
                for i in range(named + ids)]

    def first_leaf(entry_target, depth):
        if depth > 3:
            raise PeError("resource tree deeper than type/name/language")
        if entry_target & 0x80000000:
            entries = directory(entry_target & 0x7FFFFFFF)
            if not entries:
                raise PeError("empty resource directory")
            return first_leaf(entries[0][1], depth + 1)
        rva, length = u32(data, base + entry_target), u32(data, base + entry_target + 4)
        off = base + (rva - base_rva)
        if rva < base_rva or off + length > len(data) or rva - base_rva + length > size:
            raise PeError("resource data outside the section")
        return data[off:off + length]

    for ident, target in directory(0):
        if ident == RT_VERSION:
            return first_leaf(target, 1), stamps, is_dll
    raise PeError("no version resource")


def node(b, off):
    """One version block: (key, value bytes, value type, children, end)."""
    length, value_length, value_type = u16(b, off), u16(b, off + 2), u16(b, off + 4)
    end = off + length
    if length < 6 or end > len(b):
        raise PeError("version block of bad length at %#x" % off)
    k = off + 6
    while u16(b, k) != 0:
        k += 2
    key = b[off + 6:k].decode("utf-16-le")
    pos = (k + 2 + 3) & ~3
    nbytes = value_length * 2 if value_type == 1 else value_length  # text counts characters
    value = b[pos:pos + nbytes]
    pos = (pos + nbytes + 3) & ~3
    children = []
    while pos < end:
        child = node(b, pos)
        children.append(child)
        pos = (child[4] + 3) & ~3
    return key, value, value_type, children, end


def read_version(b):
    key, fixed, _, children, _ = node(b, 0)
    if key != "VS_VERSION_INFO":
        raise PeError("version resource named %r" % key)
    if len(fixed) != 52 or u32(fixed, 0) != FIXED_SIGNATURE:
        raise PeError("no VS_FIXEDFILEINFO")
    f = struct.unpack_from("<13I", fixed, 0)
    info = {
        "file": (f[2] >> 16, f[2] & 0xFFFF, f[3] >> 16, f[3] & 0xFFFF),
        "product": (f[4] >> 16, f[4] & 0xFFFF, f[5] >> 16, f[5] & 0xFFFF),
        "type": f[9],
        "date": (f[11], f[12]),
        "strings": {},
    }
    for ckey, _, _, tables, _ in children:
        if ckey != "StringFileInfo":
            continue
        for _, _, _, strings, _ in tables:
            for skey, svalue, _, _, _ in strings:
                info["strings"][skey] = svalue.decode("utf-16-le").rstrip("\0")
    return info


def check(path, version):
    want = tuple(int(x) for x in version.split(".")) + (0,)
    with open(path, "rb") as f:
        data = f.read()
    raw, stamps, is_dll = find_version(data)
    info = read_version(raw)
    problems = []
    for what in ("file", "product"):
        if info[what] != want:
            problems.append("%s version %s, not %s" % (what, ".".join(map(str, info[what])), version))
    for what in ("FileVersion", "ProductVersion"):
        if info["strings"].get(what) != version:
            problems.append("%s %r, not %r" % (what, info["strings"].get(what), version))
    name = os.path.basename(path)
    if info["strings"].get("OriginalFilename", "").lower() != name.lower():
        problems.append("OriginalFilename %r, not %r" % (info["strings"].get("OriginalFilename"), name))
    want_type = VFT_DLL if is_dll else VFT_APP
    if info["type"] != want_type:
        problems.append("file type %d, not %d" % (info["type"], want_type))
    if info["date"] != (0, 0) or any(stamps):
        problems.append("a time in the resource (file date %s, directory stamps %s)" % (info["date"], stamps))
    if problems:
        raise PeError("; ".join(problems))
    return "%s: version %s, %s" % (name, ".".join(map(str, info["file"])),
                                   ", ".join("%s=%s" % kv for kv in sorted(info["strings"].items())))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    fail = 0
    for path in argv[2:]:
        try:
            print("pe_version: " + check(path, argv[1]))
        except (PeError, OSError, struct.error, UnicodeDecodeError) as e:
            sys.stderr.write("pe_version: %s: %s\n" % (path, e))
            fail = 1
    return fail


if __name__ == "__main__":
    sys.exit(main(sys.argv))
