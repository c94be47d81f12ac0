#!/usr/bin/python3
"""The resources carried by the built Orvani.exe, read back with pefile."""

import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

EXE = None
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def resources(pe, kind):
    """{id: data} of every resource of the given type (first language)."""
    out = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for item in entry.directory.entries:
            language = item.directory.entries[0]
            rva, size = language.data.struct.OffsetToData, language.data.struct.Size
            out[item.id if item.id is not None else str(item.name)] = pe.get_data(rva, size)
    return out


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def test_icon_group_101_holds_seven_32_bit_png_images(self):
        groups = resources(self.pe, RT_GROUP_ICON)
        self.assertIn(101, groups)
        group = groups[101]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 7))
        icons = resources(self.pe, RT_ICON)
        sizes = []
        for i in range(count):
            width, height, colors, _, planes, bits, size, icon_id = struct.unpack_from(
                "<BBBBHHIH", group, 6 + 14 * i)
            data = icons[icon_id]
            self.assertEqual(bits, 32)
            self.assertEqual(size, len(data))
            self.assertTrue(data.startswith(PNG_SIGNATURE), f"image {icon_id} is not PNG")
            png_width, png_height, depth, colour_type = struct.unpack_from(">IIBB", data, 16)
            self.assertEqual((depth, colour_type), (8, 6), "8-bit RGBA")
            self.assertEqual(png_width, png_height)
            self.assertEqual(width or 256, png_width)
            sizes.append(png_width)
        self.assertEqual(sorted(sizes), [16, 24, 32, 48, 64, 128, 256])

    def test_manifest_asks_for_invoker_per_monitor_v2_and_windows_10(self):
        manifest = resources(self.pe, RT_MANIFEST)[1]
        root = ElementTree.fromstring(manifest)
        level = root.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
        awareness = root.find(
            ".//{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")
        self.assertEqual(awareness.text.strip(), "PerMonitorV2")
        supported = [e.get("Id") for e in root.iter(
            "{urn:schemas-microsoft-com:compatibility.v1}supportedOS")]
        self.assertEqual(supported, ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])

    def test_version_record(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        version = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                   fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
        self.assertEqual(version, (0, 2, 3, 2026110501 & 0xFFFF))
        self.assertEqual(version, (0, 2, 3, 65061))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS),
                         (fixed.FileVersionMS, fixed.FileVersionLS))
        self.assertEqual(fixed.FileType, 1)  # VFT_APP
        tables = [table for info in self.pe.FileInfo[0] if info.Key == b"StringFileInfo"
                  for table in info.StringTable]
        self.assertEqual([t.LangID for t in tables], [b"040904e4"])
        strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        expected = {
            "CompanyName": "Orvani",
            "FileDescription": "Orvani",
            "ProductName": "Orvani",
            "InternalName": "Orvani",
            "OriginalFilename": "Orvani.exe",
            "FileVersion": "0.2.3+2026110501",
            "ProductVersion": "0.2.3+2026110501",
        }
        for key, value in expected.items():
            self.assertEqual(strings.get(key), value, key)
        self.assertTrue(strings.get("LegalCopyright"))

    def test_gui_subsystem(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, 2)  # IMAGE_SUBSYSTEM_WINDOWS_GUI


if __name__ == "__main__":
    EXE = os.path.join(sys.argv[1], "Orvani.exe") if len(sys.argv) > 1 else "Orvani.exe"
    unittest.main(argv=[sys.argv[0]], verbosity=2)
