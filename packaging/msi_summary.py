#!/usr/bin/python3
"""Sets the dated and random fields of an installer's summary information:

    msi_summary.py <package.msi> <seconds since 1970> <package code>

wixl (msitools 0.101) writes the time it runs as the creation and last-save
times (PID_CREATE_DTM 12, PID_LASTSAVE_DTM 13) and a random package code
(PID_REVNUMBER 9), and takes neither from its source nor from
SOURCE_DATE_EPOCH. This rewrites the three values in place in the
\\005SummaryInformation stream (an OLE property set; the values keep their
sizes, so nothing else of the compound file moves). Exit status 1 with a
message when the stream is not laid out as expected."""

import struct
import sys
import uuid

import olefile

STREAM = "\x05SummaryInformation"
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64
# FILETIME counts 100 ns from 1601-01-01; Unix time from 1970-01-01.
FILETIME_1970 = 116444736000000000


def property_offsets(data):
    """{pid: (type, offset of the value)} of the first section."""
    (section,) = struct.unpack_from("<I", data, 28 + 16)
    _, count = struct.unpack_from("<II", data, section)
    found = {}
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * i)
        (kind,) = struct.unpack_from("<I", data, section + offset)
        found[pid] = (kind, section + offset + 4)
    return found


def main():
    path, epoch, package_code = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    code = "{%s}" % str(uuid.UUID(package_code)).upper()
    with olefile.OleFileIO(path, write_mode=True) as ole:
        data = bytearray(ole.openstream(STREAM).read())
        found = property_offsets(data)
        for pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM):
            kind, at = found.get(pid, (None, 0))
            if kind != VT_FILETIME:
                sys.exit("%s: summary property %d is no FILETIME" % (path, pid))
            struct.pack_into("<Q", data, at, FILETIME_1970 + epoch * 10_000_000)
        kind, at = found.get(PID_REVNUMBER, (None, 0))
        (length,) = struct.unpack_from("<I", data, at) if kind == VT_LPSTR else (0,)
        # The length counts the terminating NUL: a braced GUID is 38 + 1.
        if length != len(code) + 1:
            sys.exit("%s: summary property %d is no package code" % (path, PID_REVNUMBER))
        data[at + 4:at + 4 + len(code)] = code.encode("ascii")
        ole.write_stream(STREAM, bytes(data))


if __name__ == "__main__":
    main()
