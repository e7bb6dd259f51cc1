#!/usr/bin/env python3
"""Checks the built launcher's image settings and resources.

Two views of the same executable: the raw bytes, parsed here with pefile and
by hand (what Windows' APIs do not show: key order, value lengths, header
fields), and what Windows itself reports, read under Wine by probe_resources.

usage: check_image.py --exe EXE --icon PNG --product NAME --company NAME
                      --reader READ_RESOURCES.exe --wine-run TOOL --prefix DIR
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import pefile

ARGS = None

VERSION_KEYS = ["Comments", "CompanyName", "FileDescription", "FileVersion", "InternalName",
                "LegalCopyright", "LegalTrademarks", "OriginalFilename", "PrivateBuild",
                "ProductName", "ProductVersion", "SpecialBuild"]


def expected_strings():
    return {
        "Comments": ARGS.company, "CompanyName": ARGS.product, "FileDescription": "1.0.0.0",
        "FileVersion": "1.0.0.0", "InternalName": "", "LegalCopyright": ARGS.company,
        "LegalTrademarks": ARGS.company, "OriginalFilename": "", "PrivateBuild": "",
        "ProductName": "", "ProductVersion": "", "SpecialBuild": "",
    }


def load_pe():
    return pefile.PE(ARGS.exe)


def raw_resources(pe):
    """(type, name, language, bytes) in directory order."""
    found = []
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        kind = type_entry.id if type_entry.name is None else str(type_entry.name)
        for name_entry in type_entry.directory.entries:
            name = name_entry.id if name_entry.name is None else str(name_entry.name)
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found.append((kind, name, language_entry.id,
                              pe.get_data(data.OffsetToData, data.Size)))
    return found


def resource(kind, name):
    matches = [r for r in raw_resources(load_pe()) if r[0] == kind and r[1] == name]
    assert len(matches) == 1, matches
    return matches[0]


class VersionNode:
    """One VS_VERSIONINFO-style node: length, value length, type, key, value, children."""

    def __init__(self, data, offset):
        self.length, self.value_length, self.type = struct.unpack_from("<HHH", data, offset)
        end = offset + 6
        while data[end:end + 2] != b"\0\0":
            end += 2
        self.key = data[offset + 6:end].decode("utf-16-le")
        at = (end + 2 + 3) & ~3
        value_bytes = self.value_length * 2 if self.type == 1 else self.value_length
        self.value = data[at:at + value_bytes]
        at = (at + value_bytes + 3) & ~3
        self.children = []
        while at < offset + self.length:
            child = VersionNode(data, at)
            self.children.append(child)
            at = (at + child.length + 3) & ~3


def run_reader():
    with tempfile.TemporaryDirectory() as folder:
        output = os.path.join(folder, "resources.json")
        windows = lambda path: "Z:" + os.path.abspath(path).replace("/", "\\")
        subprocess.run([ARGS.wine_run, ARGS.prefix, ARGS.reader, windows(ARGS.exe),
                        windows(output)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        with open(output, encoding="ascii") as file:
            return json.load(file)


def text(hex_text):
    return bytes.fromhex(hex_text).decode("utf-8")


class ImageSettings(unittest.TestCase):
    def test_headers(self):
        pe = load_pe()
        header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
        self.assertEqual(header.Machine, 0x8664)
        self.assertEqual(optional.Magic, 0x20B)  # PE32+
        self.assertEqual(optional.Subsystem, 3)  # console
        self.assertEqual((optional.MajorOperatingSystemVersion,
                          optional.MinorOperatingSystemVersion), (6, 1))
        self.assertEqual((optional.MajorSubsystemVersion, optional.MinorSubsystemVersion), (6, 1))
        for flag, name in [(0x0040, "dynamic base"), (0x0020, "high-entropy addresses"),
                           (0x0100, "NX compatible"), (0x8000, "terminal-server aware")]:
            self.assertTrue(optional.DllCharacteristics & flag, name)
        self.assertTrue(header.Characteristics & 0x0020, "large-address aware")

    def test_exports_nothing(self):
        pe = load_pe()
        export = pe.OPTIONAL_HEADER.DATA_DIRECTORY[0]
        self.assertEqual((export.VirtualAddress, export.Size), (0, 0))


class RawResources(unittest.TestCase):
    def test_exactly_the_four_resources(self):
        listed = [(kind, name, language) for kind, name, language, _ in raw_resources(load_pe())]
        self.assertEqual(listed, [(3, 1, 0), (14, "APP", 0), (16, 1, 1033), (24, 1, 1033)])

    def test_icon_is_the_png_file(self):
        with open(ARGS.icon, "rb") as file:
            png = file.read()
        icon = resource(3, 1)[3]
        self.assertEqual(icon, png)
        self.assertEqual(icon[:8], b"\x89PNG\r\n\x1a\n")
        width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", icon[16:29])
        self.assertEqual((width, height, depth, colour, interlace), (256, 256, 8, 2, 0))

    def test_group_icon_points_at_icon_one(self):
        group = resource(14, "APP")[3]
        icon = resource(3, 1)[3]
        self.assertEqual(group, struct.pack("<HHHBBBBHHIH", 0, 1, 1, 0, 0, 0, 0, 1, 32,
                                            len(icon), 1))

    def test_version_block_layout(self):
        root = VersionNode(resource(16, 1)[3], 0)
        self.assertEqual(root.key, "VS_VERSION_INFO")
        fixed = struct.unpack("<13I", root.value)
        self.assertEqual(fixed, (0xFEEF04BD, 0x00010000, 0x00010000, 0, 0x00010000, 0, 0x3F, 0,
                                 0x00040004, 1, 0, 0, 0))
        self.assertEqual([child.key for child in root.children],
                         ["StringFileInfo", "VarFileInfo"])
        tables = root.children[0].children
        self.assertEqual([table.key for table in tables], ["040904b0"])
        strings = tables[0].children
        self.assertEqual([s.key for s in strings], VERSION_KEYS)
        expected = expected_strings()
        for entry in strings:
            with self.subTest(key=entry.key):
                value = expected[entry.key]
                stored = (value + "\0").encode("utf-16-le")
                self.assertEqual(entry.type, 1)
                self.assertEqual(entry.value_length, len(stored) // 2)
                self.assertEqual(entry.value, stored)
        variables = root.children[1].children
        self.assertEqual([(v.key, v.value) for v in variables],
                         [("Translation", struct.pack("<HH", 0x0409, 0x04B0))])


class Manifest(unittest.TestCase):
    NS = {"asm1": "urn:schemas-microsoft-com:asm.v1",
          "asm3": "urn:schemas-microsoft-com:asm.v3",
          "compat": "urn:schemas-microsoft-com:compatibility.v1",
          "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
          "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}

    def tag(self, prefix, name):
        return "{%s}%s" % (self.NS[prefix], name)

    def manifest(self):
        return resource(24, 1)[3]

    def test_encoding_and_declaration(self):
        raw = self.manifest()
        self.assertFalse(raw.startswith(b"\xef\xbb\xbf"), "no byte-order mark")
        self.assertTrue(raw.decode("utf-8").startswith(
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'))

    def test_elements(self):
        root = ET.fromstring(self.manifest())
        self.assertEqual(root.tag, self.tag("asm1", "assembly"))
        self.assertEqual(root.attrib, {"manifestVersion": "1.0"})
        self.assertEqual([child.tag for child in root],
                         [self.tag("asm1", "description"), self.tag("compat", "compatibility"),
                          self.tag("asm3", "application"), self.tag("asm3", "trustInfo")])
        description, compatibility, application, trust = list(root)
        self.assertEqual(description.text, ARGS.product)

        (compat_application,) = list(compatibility)
        self.assertEqual(compat_application.tag, self.tag("compat", "application"))
        self.assertEqual([(os_entry.tag, os_entry.attrib) for os_entry in compat_application], [
            (self.tag("compat", "supportedOS"), {"Id": guid}) for guid in [
                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"]])

        (settings,) = list(application)
        self.assertEqual(settings.tag, self.tag("asm3", "windowsSettings"))
        self.assertEqual([(s.tag, s.text, s.attrib) for s in settings],
                         [(self.tag("ws2005", "dpiAware"), "true", {}),
                          (self.tag("ws2016", "dpiAwareness"), "system", {})])

        (security,) = list(trust)
        (privileges,) = list(security)
        (level,) = list(privileges)
        self.assertEqual([security.tag, privileges.tag, level.tag],
                         [self.tag("asm3", "security"), self.tag("asm3", "requestedPrivileges"),
                          self.tag("asm3", "requestedExecutionLevel")])
        self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})

    def test_nothing_excluded(self):
        text_form = self.manifest().decode("utf-8")
        for absent in ["assemblyIdentity", "dependency", "longPathAware", "activeCodePage",
                       "heapType", "gdiScaling", "requireAdministrator", "highestAvailable"]:
            self.assertNotIn(absent, text_form)


class AsWindowsReadsIt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.seen = run_reader()

    def test_resource_list(self):
        self.assertEqual([tuple(entry) for entry in self.seen["resources"]],
                         [(3, 1, 0), (14, "415050", 0), (16, 1, 1033), (24, 1, 1033)])

    def test_group_icon_and_png(self):
        group = bytes.fromhex(self.seen["group_icon"])
        icon = bytes.fromhex(self.seen["icon"])
        self.assertEqual(struct.unpack("<HHH", group[:6]), (0, 1, 1))
        self.assertEqual(struct.unpack("<BBBBHHIH", group[6:]), (0, 0, 0, 0, 1, 32, len(icon), 1))
        self.assertEqual(icon[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">IIBBBBB", icon[16:29]), (256, 256, 8, 2, 0, 0, 0))

    def test_version_values(self):
        fixed = struct.unpack("<13I", bytes.fromhex(self.seen["fixed"]))
        self.assertEqual(fixed[0], 0xFEEF04BD)
        self.assertEqual(fixed[2:6], (0x00010000, 0, 0x00010000, 0))  # 1.0.0.0 twice
        self.assertEqual(fixed[8:13], (0x00040004, 1, 0, 0, 0))
        self.assertEqual(self.seen["translation"], [0x0409, 0x04B0])
        strings = {text(key): text(value) if value is not None else None
                   for key, value in self.seen["strings"].items()}
        self.assertEqual(strings, expected_strings())

    def test_manifest_text(self):
        manifest = bytes.fromhex(self.seen["manifest"])
        self.assertEqual(manifest, resource(24, 1)[3])
        ET.fromstring(manifest)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--exe", "--icon", "--product", "--company", "--reader", "--wine-run",
                   "--prefix"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
