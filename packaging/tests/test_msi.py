#!/usr/bin/python3
"""The Orvani installer under Wine, in a Wine prefix of its own made afresh:

  Inputs       building a package from a bundle that lacks a plugin library,
               the engine or data/, from no bundle, or without the allowed
               program fails naming the setting (and the file).
  Binaries     the packaged programs are stripped; their symbols are kept in
               debug files that the binaries link to, enough to turn a crash
               address into a function and a source line.
  Release      the package installs the licence texts of what each program
               contains; SHA256SUMS lists it, its SBOM and its files; a second
               run in another folder and time zone gives the same bytes, and
               the product and package codes change with the content only.
  Descriptions the winget manifests and the SPDX SBOM follow their schemas
               and describe this very package: its hashes, codes, version,
               files and the components in each binary.
  Signing      with a throwaway certificate every program, library and the
               package verify, a flipped byte fails, two runs are the same
               bytes; without a certificate nothing is signed.
  Lifecycle    an install folder outside Program Files refused; install,
               service, API, desktop program, upgrade, refused downgrade,
               removal: one order, each step building on the last.

Talks to 127.0.0.1:47890: the build's own service is stopped first, and any
other program that holds the port ends the test at once."""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse

import jsonschema
import olefile
import pefile
import yaml
from license_expression import get_spdx_licensing

from hubtest import processes
from hubtest.clients import request_once
from hubtest.targets import PORT, SERVICE, free_service_port, port_open
from hubtest.waits import wait_until

WINDOW_CLASS = "FLUTTER_RUNNER_WIN32_WINDOW"
WM_CLOSE = 0x0010
INSTALL_DIR_WINDOWS = r"C:\Program Files\Orvani"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
DOWNGRADE_MESSAGE = ("A newer version of Orvani is already installed. "
                     "Uninstall it before installing this older version.")
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\%s" % SERVICE
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application\%s" % SERVICE
SC_ACTION_NONE, SC_ACTION_RESTART = 0, 1


def failure_actions(reset_seconds, actions):
    """SERVICE_FAILURE_ACTIONS as the service manager stores it in the service's
    FailureActions value: five 32-bit fields (dwResetPeriod, lpRebootMsg,
    lpCommand, cActions, lpsaActions, the last the actions' offset 20), then
    one SC_ACTION {Type, Delay in ms} per action."""
    head = struct.pack("<5I", reset_seconds, 0, 0, len(actions), 20)
    return head + b"".join(struct.pack("<2I", kind, delay) for kind, delay in actions)

args = None


# --- helpers -----------------------------------------------------------------

def request(method, path, body=None, headers=None):
    reply = request_once(PORT, method, path, body=body, headers=headers)
    return reply.status, reply.text


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def coff_symbol_count(path):
    """NumberOfSymbols of a PE file's COFF header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    assert data[pe_offset:pe_offset + 4] == b"PE\0\0", path
    (count,) = struct.unpack_from("<I", data, pe_offset + 4 + 12)
    return count


def debuglink(path):
    """The file name in the .gnu_debuglink section (name, NUL, padding, CRC-32)."""
    objdump = re.sub(r"objcopy$", "objdump", settings_value("PKG_OBJCOPY"))
    dump = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], capture_output=True, text=True)
    data = b""
    for line in dump.stdout.splitlines():
        fields = line.split()
        if len(fields) > 1 and re.fullmatch(r"[0-9a-f]+", fields[0]) and line.startswith(" "):
            data += bytes.fromhex("".join(f for f in fields[1:5] if re.fullmatch(r"[0-9a-f]{2,8}", f)))
    return data.split(b"\0")[0].decode()


def settings_value(name, settings=None):
    with open(settings or args.settings, encoding="utf-8") as f:
        match = re.search(r'set\(%s "([^"]*)"\)' % name, f.read())
    return match.group(1)


def build_is_signed():
    """True when the build was configured with a certificate."""
    return settings_value("SIGN_CERT", settings_value("PKG_SIGN_SETTINGS")) != ""


def pe_certificate_size(path):
    """Size of a PE file's certificate table (data directory 4); 0: unsigned."""
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    optional = pe_offset + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    return struct.unpack_from("<I", data, directories + 4 * 8 + 4)[0]


def pe_checksum_offset(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    return struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64


def osslsigncode(*arguments):
    return subprocess.run(["osslsigncode", *arguments], capture_output=True, text=True)


def verify_signature(path, ca_file=None):
    """osslsigncode verify; without a CA file, against the signer's own
    certificate taken from the signature (the bytes' integrity, not trust)."""
    if ca_file is None:
        signature = os.path.join(args.work, "signature.pem")
        ca_file = os.path.join(args.work, "signer.pem")
        if os.path.exists(signature):
            os.remove(signature)  # osslsigncode writes no existing file
        extracted = osslsigncode("extract-signature", "-pem", "-in", path, "-out", signature)
        if extracted.returncode != 0:
            return extracted
        subprocess.run(["openssl", "pkcs7", "-in", signature, "-print_certs", "-out", ca_file], check=True,
                       capture_output=True)
        os.remove(signature)
    return osslsigncode("verify", "-CAfile", ca_file, "-in", path)


def msi_summary(path):
    """(package code, creation time, last-save time) of an installer."""
    with olefile.OleFileIO(path) as ole:
        meta = ole.get_metadata()
    return meta.revision_number.decode(), meta.create_time, meta.last_saved_time


def msi_product_code(path):
    table = subprocess.run(["msiinfo", "export", path, "Property"], capture_output=True, text=True,
                           check=True).stdout
    return re.search(r"^ProductCode\t(\S+)", table, re.M).group(1)


def files_below(folder):
    """{relative path: SHA-256} of every file below `folder` (digests, so that
    a failed comparison prints briefly)."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = sha256(path)
    return found


def flip_byte(source, target, offset):
    with open(source, "rb") as f:
        data = bytearray(f.read())
    data[offset] ^= 0x01
    with open(target, "wb") as f:
        f.write(data)


def test_package():
    return settings_value("PKG_TEST_PACKAGE").upper() in ("TRUE", "ON", "1", "YES")


def product_name():
    return "Orvani (test package)" if test_package() else "Orvani"


class Package:
    """One run of package.cmake with overrides; keeps its output and status."""

    def __init__(self, label, env=None, **overrides):
        self.dist = os.path.join(args.work, "dist-" + label)
        self.stage_root = os.path.join(args.work, "stage-" + label)
        for folder in (self.dist, self.stage_root):
            shutil.rmtree(folder, ignore_errors=True)
        overrides.setdefault("PKG_DIST_DIR", self.dist)
        overrides.setdefault("PKG_RELEASE_URL", args.release_url)
        overrides.setdefault("PKG_WORK_DIR", self.stage_root)
        command = [args.cmake, "-DSETTINGS=" + args.settings]
        command += ["-D%s=%s" % item for item in overrides.items()]
        command += ["-P", args.package_script]
        result = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
        self.status = result.returncode
        self.output = result.stdout + result.stderr
        self.version = overrides.get("PKG_VERSION", settings_value("PKG_VERSION"))
        text = overrides.get("PKG_VERSION_TEXT", settings_value("PKG_VERSION_TEXT"))
        # With the stand-in bundle or the sample program it is a test package.
        self.name = "Orvani-%s-x64%s" % (text, "-test" if test_package() else "")
        self.msi = os.path.join(self.dist, self.name + ".msi")
        self.stage = os.path.join(self.stage_root, self.name)
        self.debug = os.path.join(self.dist, self.name + "-debug")
        self.sums = os.path.join(self.dist, "SHA256SUMS")
        self.sbom = os.path.join(self.dist, self.name + ".spdx.json")
        self.manifests = os.path.join(self.dist, "winget")

    def require(self, test):
        test.assertEqual(self.status, 0, self.output)
        test.assertTrue(os.path.isfile(self.msi), self.output)


_packages = {}


def package(label):
    """The package builds shared by the test classes, each made once."""
    if label not in _packages:
        if label == "base":
            _packages[label] = Package("base")
        elif label == "next":
            # The same binaries under a higher version: a.b.(c+1).d.
            parts = [int(p) for p in settings_value("PKG_VERSION").split(".")]
            parts[2] += 1
            version = ".".join(str(p) for p in parts)
            _packages[label] = Package("next", PKG_VERSION=version, PKG_VERSION_TEXT=version + "-next")
        elif label == "again":
            # The same inputs in other folders, another time zone and locale.
            _packages[label] = Package("again-in-another-folder",
                                       env={"TZ": "Pacific/Kiritimati", "LC_ALL": "C.UTF-8"})
    return _packages[label]


class Wine:
    """The test's own prefix: made afresh, with its own persistent wineserver."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ)
        self.env["WINEPREFIX"] = prefix
        # No menu entries or file associations on the host for what gets installed.
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
        self.env.pop("ORVANI_WINE_ENV_ONLY", None)
        self.kill()
        shutil.rmtree(prefix, ignore_errors=True)
        script = os.path.join(args.repo, "scripts", "wine-env.sh")
        subprocess.run([script, "init"], env=self.env, check=True, stdout=subprocess.DEVNULL, timeout=300)
        dump = subprocess.run(["bash", "-c", 'source "$0"; env -0', script], env=self.env, check=True,
                              capture_output=True).stdout
        self.env = dict(item.split("=", 1) for item in dump.decode().split("\0") if "=" in item)
        self.install_dir = os.path.join(prefix, "drive_c", "Program Files", "Orvani")

    def kill(self):
        if os.path.isdir(self.prefix):
            subprocess.run(["wineserver", "-k"], env=self.env, check=False, timeout=60)
            subprocess.run(["wineserver", "-w"], env=self.env, check=False, timeout=60)

    def run(self, *command, timeout=180, debug=None):
        env = dict(self.env, WINEDEBUG=debug) if debug else self.env
        return subprocess.run(["wine", *command], env=env, capture_output=True, text=True,
                              errors="replace", timeout=timeout, stdin=subprocess.DEVNULL)

    def windows_path(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def msiexec(self, action, msi, log_name, *properties):
        log = os.path.join(args.work, log_name)
        result = self.run("msiexec", action, self.windows_path(msi), "/qn", "/l*v", self.windows_path(log),
                          *properties)
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                raw = f.read()
            text = raw.decode("utf-16" if raw[:2] == b"\xff\xfe" else "utf-8", errors="replace")
        return result.returncode, text

    def processes(self, image):
        """Linux pids of Wine processes of this prefix running `image`."""
        return sorted(processes.wine_image_pids(image, self.prefix))

    def registry_values(self, key):
        """{value name: data} of `key` itself ({} when it does not exist)."""
        return self.registry_keys(key).get("HKEY_LOCAL_MACHINE" + key[4:], {})

    def registry_keys(self, key):
        """{subkey path: {value name: data}} of `key` and everything below it.
        A query that fails for another reason than a missing key is asked
        again: under load Wine's reg.exe now and then ends with nothing
        printed."""
        for _ in range(3):
            result = self.run("reg", "query", key, "/s")
            if result.returncode == 0 or "unable to find" in (result.stdout + result.stderr).lower():
                break
            print(f"reg query {key} ended with {result.returncode} and printed nothing known; asking again",
                  flush=True)
            time.sleep(1)
        out = result.stdout
        keys = {}
        current = None
        for line in out.splitlines():
            if line.startswith("HKEY_"):
                current = keys.setdefault(line.strip(), {})
            elif current is not None and line.startswith("    "):
                parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
                if len(parts) == 3:
                    current[parts[0]] = parts[2]
        return keys

    def uninstall_entries(self):
        return [values for values in self.registry_keys(UNINSTALL_KEY).values()
                if values.get("DisplayName") == product_name()]

    def shortcuts(self):
        found = []
        for root, _, files in os.walk(os.path.join(self.prefix, "drive_c")):
            found += [os.path.join(root, f) for f in files if f.lower() == "orvani.lnk"]
        return found


# --- inputs ------------------------------------------------------------------

class PackageInputs(unittest.TestCase):
    """A package is built only from complete inputs; the failure names the setting."""

    def bundle_copy(self, name, drop):
        source = settings_value("PKG_BUNDLE_DIR")
        copy = os.path.join(args.work, name)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(source, copy)
        path = os.path.join(copy, drop)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
        return copy

    def changed_allowed_program(self):
        source = settings_value("PKG_ALLOWED_PROGRAM")
        copy = os.path.join(args.work, "changed", os.path.basename(source))
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        flip_byte(source, copy, os.path.getsize(source) // 2)
        return copy

    def test_incomplete_inputs_fail_naming_the_setting(self):
        missing = os.path.join(args.work, "no-such-dir")
        rows = [
            ({"PKG_BUNDLE_DIR": self.bundle_copy("bundle-no-plugin", "tray_manager_plugin.dll")},
             ["ORVANI_BUNDLE_DIR", "lacks the plugin library tray_manager_plugin.dll"]),
            ({"PKG_BUNDLE_DIR": self.bundle_copy("bundle-no-engine", "flutter_windows.dll")},
             ["ORVANI_BUNDLE_DIR", "lacks the engine library flutter_windows.dll"]),
            ({"PKG_BUNDLE_DIR": self.bundle_copy("bundle-no-data", "data")},
             ["ORVANI_BUNDLE_DIR", "lacks data/"]),
            ({"PKG_BUNDLE_DIR": missing}, ["ORVANI_BUNDLE_DIR", "is not a directory"]),
            ({"PKG_ALLOWED_PROGRAM": os.path.join(missing, "core.exe")},
             ["ORVANI_HELPER_ALLOWED_PROGRAM", "is not an existing file"]),
            ({"PKG_ALLOWED_PROGRAM": ""}, ["ORVANI_HELPER_ALLOWED_PROGRAM", "ORVANI_HELPER_DIGEST names no file"]),
            # Another program than the one hashed into helper.exe, as a program
            # signed after its digest was taken would be.
            ({"PKG_ALLOWED_PROGRAM": self.changed_allowed_program()},
             ["ORVANI_HELPER_ALLOWED_PROGRAM", "helper.exe does not carry the SHA-256 of"]),
        ]
        for overrides, expected in rows:
            with self.subTest(overrides=overrides):
                built = Package("invalid", **overrides)
                self.assertNotEqual(built.status, 0, built.output)
                message = " ".join(built.output.split())  # CMake wraps its messages
                for text in expected:
                    self.assertIn(text, message)
                self.assertFalse(os.path.exists(built.msi))


# --- release binaries --------------------------------------------------------

class ReleaseBinaries(unittest.TestCase):
    """Our programs and libraries ship stripped, their symbols kept beside the package."""

    @classmethod
    def setUpClass(cls):
        cls.base = package("base")

    def test_programs_are_stripped_with_a_link_to_their_symbols(self):
        self.base.require(self)
        for name in ["Orvani.exe", "helper.exe", "flutter_windows.dll", "window_manager_plugin.dll"]:
            with self.subTest(name=name):
                staged = os.path.join(self.base.stage, name)
                debug = os.path.join(self.base.debug, name + ".debug")
                self.assertEqual(coff_symbol_count(staged), 0)
                self.assertTrue(os.path.isfile(debug))
                self.assertGreater(coff_symbol_count(debug), 0)
                self.assertEqual(debuglink(staged), name + ".debug")
        self.assertLess(os.path.getsize(os.path.join(self.base.stage, "helper.exe")), 2 * 1024 * 1024)

    def test_a_crash_address_is_symbolised_from_the_debug_file(self):
        self.base.require(self)
        tools = re.sub(r"objcopy$", "", settings_value("PKG_OBJCOPY"))
        debug = os.path.join(self.base.debug, "Orvani.exe.debug")
        symbols = subprocess.run([tools + "nm", debug], capture_output=True, text=True, check=True).stdout
        match = re.search(r"^([0-9a-f]+) T wWinMain$", symbols, re.M)
        self.assertIsNotNone(match, "no wWinMain in the symbols")
        # An address inside the function, as a crash would report it.
        address = "0x%x" % (int(match.group(1), 16) + 8)
        where = subprocess.run([tools + "addr2line", "-f", "-e", debug, address],
                               capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertEqual(where[0], "wWinMain")
        self.assertRegex(where[1], r"runner/main\.cpp:\d+")

    def test_the_allowed_program_ships_unchanged(self):
        self.base.require(self)
        allowed = settings_value("PKG_ALLOWED_PROGRAM")
        staged = os.path.join(self.base.stage, os.path.basename(allowed))
        self.assertEqual(sha256(staged), sha256(allowed))


# --- release files -----------------------------------------------------------

NOTICE_SECTION = re.compile(r"^==== (.+): Debian package (\S+) (\S+), (\S+) ====$", re.M)


class ReleaseFiles(unittest.TestCase):
    """What lets anyone check a release: notices, checksums, the same bytes again."""

    @classmethod
    def setUpClass(cls):
        cls.base = package("base")
        cls.again = package("again")

    def notices(self):
        with open(os.path.join(self.base.stage, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as f:
            return f.read()

    def test_notices_list_each_programs_components(self):
        self.base.require(self)
        text = self.notices()
        contents = dict(re.findall(r"^  (\S+): (.*)$", text, re.M))
        rows = [
            ("helper.exe", ["Boost", "nghttp2", "MinGW-w64 runtime", "GCC runtime libraries"], []),
            ("Orvani.exe", ["MinGW-w64 runtime", "GCC runtime libraries"], ["Boost", "nghttp2"]),
        ]
        for binary, present, absent in rows:
            with self.subTest(binary=binary):
                for component in present:
                    self.assertIn(component, contents.get(binary, ""))
                for component in absent:
                    self.assertNotIn(component, contents.get(binary, ""))
        # Every shipped program or library is accounted for.
        for name in os.listdir(self.base.stage):
            if name.lower().endswith((".exe", ".dll")):
                self.assertIn(name, contents)

    def test_notices_are_the_debian_copyright_files_unchanged(self):
        self.base.require(self)
        text = self.notices()
        sections = NOTICE_SECTION.findall(text)
        self.assertEqual({name.split(" ")[0] for name, *_ in sections}, {"Boost", "nghttp2", "MinGW-w64", "GCC"})
        for name, debian_package, version, path in sections:
            with self.subTest(component=name):
                self.assertEqual(path, "/usr/share/doc/%s/copyright" % debian_package)
                with open(path, encoding="utf-8") as f:
                    copyright_text = f.read()
                header = "==== %s: Debian package %s %s, %s ====" % (name, debian_package, version, path)
                self.assertIn(header + "\n\n" + copyright_text, text)
        for licence in ["Boost Software License - Version 1.0", "GCC RUNTIME LIBRARY EXCEPTION",
                        "Permission is hereby granted, free of charge"]:
            self.assertIn(licence, text)

    def test_sha256sums_lists_the_package_and_every_file_it_installs(self):
        self.base.require(self)
        with open(self.base.sums, encoding="utf-8") as f:
            lines = [line.split("  ", 1) for line in f.read().splitlines()]
        listed = {name: digest for digest, name in lines}
        expected = {self.base.name + ".msi": self.base.msi, self.base.name + ".spdx.json": self.base.sbom}
        for relative in files_below(self.base.stage):
            expected[self.base.name + "/" + relative] = os.path.join(self.base.stage, relative)
        self.assertEqual(set(listed), set(expected))
        for name, path in expected.items():
            self.assertEqual(listed[name], sha256(path), name)

    def test_a_second_run_elsewhere_gives_the_same_bytes(self):
        self.base.require(self)
        self.again.require(self)
        first, second = files_below(self.base.dist), files_below(self.again.dist)
        self.assertEqual(sorted(first), sorted(second))
        differing = [name for name in first if first[name] != second[name]]
        self.assertEqual(differing, [])
        self.assertEqual(files_below(self.base.stage), files_below(self.again.stage))

    def test_codes_change_with_the_content_and_only_then(self):
        self.base.require(self)
        bundle = os.path.join(args.work, "bundle-changed")
        shutil.rmtree(bundle, ignore_errors=True)
        shutil.copytree(settings_value("PKG_BUNDLE_DIR"), bundle)
        with open(os.path.join(bundle, "data", "app.so"), "ab") as f:
            f.write(b"\0")
        changed = Package("changed-data", PKG_BUNDLE_DIR=bundle)
        changed.require(self)
        codes = lambda built: (msi_product_code(built.msi), msi_summary(built.msi)[0])
        rows = [(self.again, True), (package("next"), False), (changed, False)]
        for other, same in rows:
            with self.subTest(package=other.dist):
                other.require(self)
                ours, theirs = codes(self.base), codes(other)
                for code in ours + theirs:
                    self.assertRegex(code, r"^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$")
                if same:
                    self.assertEqual(ours, theirs)
                else:
                    self.assertNotEqual(ours[0], theirs[0])
                    self.assertNotEqual(ours[1], theirs[1])

    def test_summary_times_are_the_commit_time(self):
        self.base.require(self)
        epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
            ["git", "-C", args.repo, "log", "-1", "--format=%ct"], capture_output=True, text=True,
            check=True).stdout.strip()
        expected = datetime.datetime.utcfromtimestamp(int(epoch))
        _, created, saved = msi_summary(self.base.msi)
        self.assertEqual((created, saved), (expected, expected))

    def test_nothing_is_signed_without_a_certificate(self):
        if build_is_signed():
            self.skipTest("the build is configured with a certificate")
        self.base.require(self)
        for name in os.listdir(self.base.stage):
            if name.lower().endswith((".exe", ".dll")):
                self.assertEqual(pe_certificate_size(os.path.join(self.base.stage, name)), 0, name)
        with olefile.OleFileIO(self.base.msi) as ole:
            self.assertFalse(ole.exists("\x05DigitalSignature"))


# --- release descriptions ------------------------------------------------------

WINGET_FILES = {"version": "Orvani.Orvani.yaml", "installer": "Orvani.Orvani.installer.yaml",
                "defaultLocale": "Orvani.Orvani.locale.en-US.yaml"}


def schema_validator(*parts):
    path = os.path.join(args.schemas, *parts)
    if not os.path.isfile(path):
        raise AssertionError("no schema %s: the schemas lie in shared/schemas beside the repository "
                             "(ORVANI_SCHEMAS_DIR)" % path)
    with open(path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.validators.validator_for(schema)
    validator.check_schema(schema)
    return validator(schema, format_checker=validator.FORMAT_CHECKER)


def schema_errors(validator, document):
    return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path), e.message)
            for e in validator.iter_errors(document)]


def msi_properties(path):
    table = subprocess.run(["msiinfo", "export", path, "Property"], capture_output=True, text=True,
                           check=True).stdout
    return dict(line.split("\t", 1) for line in table.splitlines()[3:] if "\t" in line)


def version_strings(path):
    """The StringFileInfo of a PE file's version record."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    strings = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def sha1(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def dpkg_field(package, field):
    return subprocess.run(["dpkg-query", "-W", "-f=${%s}" % field, package], capture_output=True, text=True,
                          check=True).stdout


class ReleaseDescriptions(unittest.TestCase):
    """The winget manifests and the SBOM: valid, and about this very package."""

    @classmethod
    def setUpClass(cls):
        cls.base = package("base")

    def manifests(self):
        self.base.require(self)
        self.assertEqual(sorted(os.listdir(self.base.manifests)), sorted(WINGET_FILES.values()))
        found = {}
        for kind, name in WINGET_FILES.items():
            with open(os.path.join(self.base.manifests, name), encoding="utf-8") as f:
                found[kind] = yaml.safe_load(f)
        return found

    def sbom(self):
        self.base.require(self)
        with open(self.base.sbom, encoding="utf-8") as f:
            return json.load(f)

    def test_winget_manifests_follow_their_schemas(self):
        for kind, manifest in self.manifests().items():
            with self.subTest(manifest=kind):
                validator = schema_validator("winget-1.10.0", "manifest.%s.1.10.0.json" % kind)
                self.assertEqual(schema_errors(validator, manifest), [])
                self.assertEqual((manifest["ManifestType"], manifest["ManifestVersion"]), (kind, "1.10.0"))

    def test_winget_manifests_are_the_packages_own(self):
        manifests = self.manifests()
        properties = msi_properties(self.base.msi)
        installer = manifests["installer"]
        (entry,) = installer["Installers"]
        (listed,) = entry["AppsAndFeaturesEntries"]
        for manifest in manifests.values():
            self.assertEqual((manifest["PackageIdentifier"], manifest["PackageVersion"]),
                             ("Orvani.Orvani", properties["ProductVersion"]))
        rows = [
            (entry["InstallerSha256"], sha256(self.base.msi).upper()),
            (entry["InstallerUrl"], args.release_url.rstrip("/") + "/" + os.path.basename(self.base.msi)),
            (entry["ProductCode"], properties["ProductCode"]),
            (listed["ProductCode"], properties["ProductCode"]),
            (listed["UpgradeCode"], properties["UpgradeCode"]),
            (listed["DisplayVersion"], properties["ProductVersion"]),
            (listed["DisplayName"], properties["ProductName"]),
            (listed["Publisher"], properties["Manufacturer"]),
            ((entry["Architecture"], installer["InstallerType"], installer["Scope"]), ("x64", "wix", "machine")),
            (installer["ElevationRequirement"], "elevationRequired"),
            (sorted(installer["InstallModes"]), ["interactive", "silent", "silentWithProgress"]),
            (manifests["version"]["DefaultLocale"], manifests["defaultLocale"]["PackageLocale"]),
        ]
        for found, expected in rows:
            with self.subTest(expected=expected):
                self.assertEqual(found, expected)

    def test_winget_locale_is_the_version_records_and_the_readmes(self):
        locale = self.manifests()["defaultLocale"]
        record = version_strings(os.path.join(self.base.stage, "Orvani.exe"))
        with open(os.path.join(args.repo, "README.md"), encoding="utf-8") as f:
            summary = f.read().split("\n\n")[1].strip()
        rows = [("Publisher", record["CompanyName"]), ("Copyright", record["LegalCopyright"]),
                ("Description", record["FileDescription"]), ("PackageName", product_name()),
                ("ShortDescription", summary.rstrip(":"))]
        for field, expected in rows:
            with self.subTest(field=field):
                self.assertEqual(locale[field], expected)
        self.assertIn(locale["License"], record["LegalCopyright"])

    def test_without_a_release_url_no_manifest_is_written(self):
        self.base.require(self)
        # Manifests of an earlier build in the same folder go too: their hash
        # would name another package.
        dist = os.path.join(args.work, "dist-of-an-earlier-build")
        shutil.rmtree(dist, ignore_errors=True)
        shutil.copytree(self.base.manifests, os.path.join(dist, "winget"))
        built = Package("release-url", PKG_RELEASE_URL="", PKG_DIST_DIR=dist)
        self.assertEqual(built.status, 0, built.output)
        self.assertIn("winget manifests: not written: ORVANI_RELEASE_URL names no folder", built.output)
        self.assertFalse(os.path.exists(os.path.join(dist, "winget")))
        self.assertTrue(os.path.isfile(os.path.join(dist, os.path.basename(built.sbom))))
        # The Package Manager downloads over http and https only: another
        # URL is refused before anything is built.
        built = Package("release-url", PKG_RELEASE_URL="file:///srv/orvani/releases")
        self.assertNotEqual(built.status, 0, built.output)
        self.assertIn("ORVANI_RELEASE_URL: 'file:///srv/orvani/releases' is no http or https URL",
                      " ".join(built.output.split()))
        self.assertFalse(os.path.exists(built.msi))

    def test_sbom_follows_the_spdx_schema(self):
        document = self.sbom()
        self.assertEqual(schema_errors(schema_validator("spdx-2.3", "spdx-schema.json"), document), [])
        epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
            ["git", "-C", args.repo, "log", "-1", "--format=%ct"], capture_output=True, text=True,
            check=True).stdout.strip()
        created = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
        self.assertEqual(document["creationInfo"]["created"], created.strftime("%Y-%m-%dT%H:%M:%SZ"))
        ids = [e["SPDXID"] for e in document["packages"] + document["files"]]
        self.assertEqual(len(ids), len(set(ids)))
        for relation in document["relationships"]:
            self.assertIn(relation["relatedSpdxElement"], ids)

    def test_sbom_hashes_are_those_of_sha256sums(self):
        document = self.sbom()
        with open(self.base.sums, encoding="utf-8") as f:
            sums = {name: digest for digest, name in (line.split("  ", 1) for line in f.read().splitlines())}
        prefix = self.base.name + "/"
        installed = {name[len(prefix):]: digest for name, digest in sums.items() if name.startswith(prefix)}
        described = {f["fileName"][2:]: {c["algorithm"]: c["checksumValue"] for c in f["checksums"]}
                     for f in document["files"]}
        self.assertEqual(sorted(described), sorted(installed))
        for name, digests in described.items():
            with self.subTest(file=name):
                self.assertEqual(digests["SHA256"], installed[name])
                self.assertEqual(digests["SHA1"], sha1(os.path.join(self.base.stage, name)))
        (package_entry,) = [p for p in document["packages"] if p.get("packageFileName")]
        digests = {c["algorithm"]: c["checksumValue"] for c in package_entry["checksums"]}
        self.assertEqual(digests["SHA256"], sums[self.base.name + ".msi"])
        self.assertEqual(digests["SHA1"], sha1(self.base.msi))
        self.assertEqual(package_entry["versionInfo"], settings_value("PKG_VERSION_TEXT"))
        contained = {r["relatedSpdxElement"] for r in document["relationships"]
                     if r["spdxElementId"] == package_entry["SPDXID"] and r["relationshipType"] == "CONTAINS"}
        self.assertEqual(contained, {f["SPDXID"] for f in document["files"]})

    def test_sbom_components_are_the_debian_packages_in_each_binary(self):
        document = self.sbom()
        files = {f["SPDXID"]: f["fileName"][2:] for f in document["files"]}
        components = {p["SPDXID"]: p for p in document["packages"] if not p.get("packageFileName")}
        links = {}
        for relation in document["relationships"]:
            if relation["relationshipType"] == "STATIC_LINK":
                name = components[relation["relatedSpdxElement"]]["name"]
                links.setdefault(files[relation["spdxElementId"]], set()).add(name)
        runtime = {"MinGW-w64 CRT", "winpthreads", "libstdc++", "libgcc"}
        self.assertEqual(links.get("helper.exe"), {"Boost (Asio, Beast)", "nghttp2"} | runtime)
        self.assertEqual(links.get("Orvani.exe"), runtime)
        # The package URL names the Debian package and the version installed here.
        for component in components.values():
            with self.subTest(component=component["name"]):
                (ref,) = component["externalRefs"]
                match = re.fullmatch(r"pkg:deb/debian/([^@]+)@([^?]+)\?arch=(\S+)", ref["referenceLocator"])
                self.assertIsNotNone(match, ref["referenceLocator"])
                name, version, arch = (urllib.parse.unquote(g) for g in match.groups())
                if arch == "source":
                    # nghttp2, built here from Debian's source package.
                    self.assertEqual((name, version), (dpkg_field("libnghttp2-dev", "source:Package"),
                                                       dpkg_field("libnghttp2-dev", "source:Version")))
                else:
                    self.assertEqual((version, arch), (dpkg_field(name, "Version"), dpkg_field(name, "Architecture")))
                self.assertEqual(component["versionInfo"], version)

    def test_sbom_licences_are_spdx_expressions_from_the_copyright_files(self):
        document = self.sbom()
        licensing = get_spdx_licensing()
        refs = {e["licenseId"]: e for e in document.get("hasExtractedLicensingInfos", [])}
        declared = {p["name"]: p["licenseDeclared"] for p in document["packages"] if not p.get("packageFileName")}
        for name, expression in declared.items():
            with self.subTest(component=name):
                # Every identifier is on the SPDX licence list, or a LicenseRef
                # whose text the document carries.
                info = licensing.validate(expression, strict=True)
                self.assertEqual([e for e in info.errors if not e.startswith("Unknown license key(s)")], [])
                for key in info.invalid_symbols:
                    self.assertTrue(key.startswith("LicenseRef-"), key)
                    self.assertTrue(refs.get(key, {}).get("extractedText"), key)
        rows = [("nghttp2", "MIT"), ("libstdc++", "GPL-3.0-or-later WITH GCC-exception-3.1"),
                ("libgcc", "GPL-3.0-or-later WITH GCC-exception-3.1")]
        for name, expression in rows:
            self.assertEqual(declared[name], expression)
        self.assertTrue(declared["Boost (Asio, Beast)"].startswith("BSL-1.0"), declared)
        self.assertTrue(declared["winpthreads"].startswith("MIT"), declared)
        self.assertTrue(declared["MinGW-w64 CRT"].startswith("ZPL-2.1"), declared)
        # The text of a LicenseRef is the copyright file's own.
        for ref in refs.values():
            path = re.search(r" of (/usr/share/doc/\S+/copyright),", ref["comment"]).group(1)
            with open(path, encoding="utf-8") as f:
                flat = " ".join(f.read().split())
            self.assertIn(" ".join(ref["extractedText"].split()), flat.replace(" . ", " "))


DEP5_FIXTURE = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fixture

Files: *
Copyright: 2020 A
License: Expat

Files: src/*
Copyright: 2020 B
License: BSD-3-clause

Files: src/vendored/x.c
Copyright: 2020 C
License: GPL-2+

Files: src/*
 tools/*
Copyright: 2021 B
License: ISC

Files: src/extra/y.c
Copyright: 2021 D
License: Odd-Permissive or GPL-2+

Files: doc/*
Copyright: 2020 E
License: GPL-3+, and CC0-1.0

License: Odd-Permissive
 Do what you like with this file.
 .
 No warranty.
"""


class CopyrightFileReading(unittest.TestCase):
    """A machine-readable copyright file read as DEP-5 reads it: for each file
    the last Files paragraph that matches it counts."""

    def test_a_folders_licence_is_that_of_the_paragraphs_covering_it(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(args.package_script)))
        import sbom
        path = os.path.join(args.work, "copyright")
        with open(path, "w", encoding="utf-8") as f:
            f.write(DEP5_FIXTURE)
        odd = "LicenseRef-fixture-Odd-Permissive"
        rows = [
            (["lib/"], "MIT"),
            (["doc/"], "GPL-3.0-or-later AND CC0-1.0"),
            # The later src/* paragraph overrides the earlier one and the file before it.
            (["src/vendored/"], "ISC"),
            (["src/"], "ISC AND (%s OR GPL-2.0-or-later)" % odd),
            (["tools/", "lib/"], "MIT AND ISC"),  # in the order of the file
        ]
        for folders, expected in rows:
            with self.subTest(folders=folders):
                licences = sbom.Licences()
                declared, comment = licences.from_copyright("fixture", "fixture", path, folders)
                self.assertEqual(declared, expected)
                self.assertIn("machine-readable", comment)
                if odd in expected:
                    self.assertEqual(licences.extracted[odd]["extractedText"],
                                     "Do what you like with this file.\n\nNo warranty.")


# --- signing -----------------------------------------------------------------

class Signing(unittest.TestCase):
    """Packages signed with a throwaway self-signed certificate made here."""

    @classmethod
    def setUpClass(cls):
        keys = os.path.join(args.work, "keys")
        shutil.rmtree(keys, ignore_errors=True)
        os.makedirs(keys)
        cls.cert = os.path.join(keys, "cert.pem")
        key, p12, password = (os.path.join(keys, name) for name in ("key.pem", "cert.p12", "password"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cls.cert, "-days", "2", "-subj", "/CN=Orvani test signing",
                        "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
        with open(password, "w") as f:
            f.write("throwaway\n")
        subprocess.run(["openssl", "pkcs12", "-export", "-in", cls.cert, "-inkey", key, "-out", p12,
                        "-passout", "file:" + password], check=True, capture_output=True)
        # The settings file cmake/Authenticode.cmake writes for a configured build.
        settings = os.path.join(keys, "authenticode-settings.cmake")
        with open(settings, "w") as f:
            for name, value in [("SIGN_TOOL", shutil.which("osslsigncode")), ("SIGN_CERT", p12), ("SIGN_KEY", ""),
                                ("SIGN_PASSWORD_FILE", password), ("SIGN_TIMESTAMP_URL", ""),
                                ("SIGN_SOURCE_DIR", args.repo)]:
                f.write('set(%s "%s")\n' % (name, value))
        cls.signed = Package("signed", PKG_SIGN_SETTINGS=settings)
        cls.signed_again = Package("signed-again", env={"TZ": "Pacific/Kiritimati"}, PKG_SIGN_SETTINGS=settings)
        cls.base = package("base")

    def binaries(self):
        return sorted(name for name in os.listdir(self.signed.stage) if name.lower().endswith((".exe", ".dll")))

    def test_every_binary_and_the_package_verify(self):
        self.signed.require(self)
        allowed = os.path.basename(settings_value("PKG_ALLOWED_PROGRAM"))
        for name in self.binaries():
            with self.subTest(file=name):
                path = os.path.join(self.signed.stage, name)
                if name == allowed:
                    # Signed at build time (with the build's certificate), before
                    # its digest was taken, or not at all; the package copies it
                    # unchanged.
                    if build_is_signed():
                        result = verify_signature(path)
                        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    else:
                        self.assertEqual(pe_certificate_size(path), 0)
                    continue
                self.assertGreater(pe_certificate_size(path), 0)
                result = verify_signature(path, self.cert)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = verify_signature(self.signed.msi, self.cert)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_flipped_byte_fails_verification(self):
        self.signed.require(self)
        # A byte of the cabinet, the largest stream (stored in whole sectors;
        # sector n starts at (n + 1) * sector size): a byte of the compound
        # file that no stream uses would not count.
        with olefile.OleFileIO(self.signed.msi) as ole:
            cabinet = max((e for e in ole.direntries if e is not None and e.entry_type == olefile.STGTY_STREAM),
                          key=lambda e: e.size)
            cabinet_offset = (cabinet.isectStart + 1) * ole.sector_size + 1000
        helper = os.path.join(self.signed.stage, "helper.exe")
        rows = [(helper, os.path.getsize(helper) // 3), (self.signed.msi, cabinet_offset)]
        for path, offset in rows:
            with self.subTest(file=os.path.basename(path)):
                flipped = os.path.join(args.work, "flipped-" + os.path.basename(path))
                flip_byte(path, flipped, offset)
                result = verify_signature(flipped, self.cert)
                self.assertNotEqual(result.returncode, 0, result.stdout)

    def test_signed_twice_gives_the_same_bytes(self):
        self.signed.require(self)
        self.signed_again.require(self)
        self.assertEqual(files_below(self.signed.dist), files_below(self.signed_again.dist))
        self.assertEqual(files_below(self.signed.stage), files_below(self.signed_again.stage))

    def test_without_its_signature_a_binary_is_the_unsigned_one(self):
        if build_is_signed():
            self.skipTest("the build is configured with a certificate: no unsigned package to compare with")
        self.signed.require(self)
        self.base.require(self)
        for name in ["helper.exe", "Orvani.exe", "flutter_windows.dll"]:
            with self.subTest(file=name):
                unsigned = os.path.join(args.work, "unsigned-" + name)
                if os.path.exists(unsigned):
                    os.remove(unsigned)  # osslsigncode writes no existing file
                result = osslsigncode("remove-signature", "-in", os.path.join(self.signed.stage, name),
                                      "-out", unsigned)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                with open(unsigned, "rb") as f:
                    removed = bytearray(f.read())
                with open(os.path.join(self.base.stage, name), "rb") as f:
                    original = bytearray(f.read())
                # Signing sets the PE checksum and pads the file with zeros to
                # a multiple of 8 bytes; removing the signature keeps both.
                at = pe_checksum_offset(unsigned)
                removed[at:at + 4] = original[at:at + 4] = b"\0\0\0\0"
                padding = removed[len(original):]
                self.assertEqual(removed[:len(original)], original)
                self.assertEqual((len(padding) < 8, padding.strip(b"\0")), (True, b""))


# --- lifecycle ---------------------------------------------------------------

class InstallerLifecycle(unittest.TestCase):
    """Steps in order (test_1 ... test_7); a failed step fails the rest."""

    wine = None
    failed = False

    @classmethod
    def setUpClass(cls):
        cls.base = package("base")
        cls.next = package("next")
        cls.allowed_name = os.path.basename(settings_value("PKG_ALLOWED_PROGRAM"))
        free_service_port(args.repo)
        cls.wine = Wine(os.path.join(args.work, "prefix"))

    @classmethod
    def tearDownClass(cls):
        if cls.wine is not None:
            cls.wine.kill()

    def setUp(self):
        if InstallerLifecycle.failed:
            self.skipTest("an earlier step failed")

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            InstallerLifecycle.failed = True
        return outcome

    def installed(self, *parts):
        return os.path.join(self.wine.install_dir, *parts)

    def service_pids(self):
        return self.wine.processes("helper.exe")

    def assert_installed_from(self, built):
        for name in ["Orvani.exe", "helper.exe", self.allowed_name, "flutter_windows.dll", "THIRD-PARTY-NOTICES.txt",
                     *settings_value("PKG_PLUGIN_DLLS").split(";"), "data/icudtl.dat", "data/app.so"]:
            with self.subTest(file=name):
                self.assertTrue(os.path.isfile(self.installed(name)), name)
                self.assertEqual(sha256(self.installed(name)), sha256(os.path.join(built.stage, name)), name)
        self.assertTrue(os.path.isdir(self.installed("data", "flutter_assets")))

    def assert_service_answers(self):
        self.assertTrue(wait_until(port_open, 60), "nothing listens on 127.0.0.1:%d" % PORT)
        status, body = request("GET", "/ping")
        self.assertEqual((status, body), (200, sha256(self.installed(self.allowed_name))))

    def test_0_install_folder_outside_program_files_is_refused(self):
        self.base.require(self)
        # Only Program Files is known to be writable by administrators and the
        # system alone; the service starts programs from its own folder.
        for folder in [r"C:\Orvani", r"C:\Program Files\..\Users\Public\Orvani", r"C:\Program FilesX\Orvani"]:
            with self.subTest(folder=folder):
                status, log = self.wine.msiexec("/i", self.base.msi, "outside.log", "INSTALLDIR=" + folder)
                self.assertEqual(status, 1603 & 0xFF, log[-4000:])
                # Wine's installer logs that a launch condition failed (return
                # value 0), not its message; the message is in the package.
                self.assertRegex(log, r"Action ended [0-9:]+: LaunchConditions\. Return value 0\.")
                self.assertFalse(self.wine.uninstall_entries())
                self.assertFalse(self.service_pids())
                self.assertFalse(os.path.exists(self.installed()))
        conditions = subprocess.run(["msiinfo", "export", self.base.msi, "LaunchCondition"],
                                    capture_output=True, text=True, check=True).stdout
        self.assertIn("Orvani installs only below [ProgramFiles64Folder]: its service runs as the system", conditions)

    def test_1_install_places_files_and_shortcut(self):
        self.base.require(self)
        self.next.require(self)
        status, log = self.wine.msiexec("/i", self.base.msi, "install.log")
        self.assertEqual(status, 0, log[-4000:])
        self.assert_installed_from(self.base)
        self.assertEqual(len(self.wine.shortcuts()), 1, self.wine.shortcuts())
        entries = self.wine.uninstall_entries()
        self.assertEqual([e.get("DisplayVersion") for e in entries], [self.base.version])

    def test_2_service_is_registered_and_running(self):
        values = self.wine.registry_values(SERVICE_KEY)
        self.assertEqual(int(values.get("Type", "0"), 16) & 0xFF, 0x10)  # own process
        self.assertEqual(int(values.get("Start", "0"), 16), 2)  # automatic
        # Windows Installer builds ImagePath from the key file; Wine's msiexec
        # writes it unquoted (REG_SZ "C:\Program Files\Orvani\helper.exe").
        # Windows Installer's own form (quoted) is not checked here.
        self.assertEqual(values.get("ImagePath"), INSTALL_DIR_WINDOWS + r"\helper.exe")
        self.assertTrue(wait_until(lambda: "RUNNING" in self.wine.run("sc", "query", SERVICE).stdout, 60))
        self.assert_service_answers()

    def test_2b_service_recovers_and_has_an_event_source(self):
        # Wine's service manager stores these values but carries out no
        # failure action: what the bytes do is Windows's part.
        values = self.wine.registry_values(SERVICE_KEY)
        expected = failure_actions(86400, [(SC_ACTION_RESTART, 5000), (SC_ACTION_RESTART, 5000),
                                           (SC_ACTION_NONE, 0)])
        self.assertEqual(bytes.fromhex(values.get("FailureActions", "")), expected, values)
        self.assertEqual(int(values.get("FailureActionsOnNonCrashFailures", "0"), 16), 1, values)
        source = self.wine.registry_values(EVENT_SOURCE_KEY)
        self.assertEqual(source.get("EventMessageFile", "").lower(), (INSTALL_DIR_WINDOWS + r"\helper.exe").lower(),
                         source)
        self.assertEqual(int(source.get("TypesSupported", "0"), 16), 7, source)
        # wixl writes it as a plain string unless the package completes the row.
        self.assertIn("REG_EXPAND_SZ", self.wine.run("reg", "query", EVENT_SOURCE_KEY, "/v", "EventMessageFile").stdout)

    def test_3_start_runs_the_installed_program(self):
        program = INSTALL_DIR_WINDOWS + "\\" + self.allowed_name
        body = json.dumps({"path": program, "arg": "whoami"})
        self.assertEqual(request("POST", "/start", body, {"Content-Type": "application/json"}), (200, ""))
        logs = lambda: request("GET", "/logs")[1]
        self.assertTrue(wait_until(lambda: "image=" in logs(), 30), logs())
        lines = logs().splitlines()
        self.assertIn("arg=whoami", lines)
        image = [line for line in lines if line.startswith("image=")][0]
        self.assertEqual(image[len("image="):].lower(), program.lower())
        self.assertEqual(request("POST", "/stop"), (200, ""))
        if build_is_signed():
            # The signed program is the one whose digest the service carries.
            installed = self.installed(self.allowed_name)
            self.assertGreater(pe_certificate_size(installed), 0)
            result = verify_signature(installed)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(request("GET", "/ping"), (200, sha256(installed)))

    def test_4_desktop_program_opens_its_window(self):
        process = subprocess.Popen(["wine", INSTALL_DIR_WINDOWS + r"\Orvani.exe"], cwd=self.wine.install_dir,
                                   env=self.wine.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            winctl = self.wine.windows_path(args.winctl)
            found = self.wine.run(winctl, "wait", WINDOW_CLASS, "60000")
            self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
            self.wine.run(winctl, "post", WINDOW_CLASS, str(WM_CLOSE))
            self.assertEqual(process.wait(timeout=60), 0, process.stderr.read())
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    def test_5_higher_version_upgrades_in_place(self):
        before = self.service_pids()
        self.assertTrue(before)
        status, log = self.wine.msiexec("/i", self.next.msi, "upgrade.log")
        self.assertEqual(status, 0, log[-4000:])
        self.assert_installed_from(self.next)
        self.assert_service_answers()
        after = self.service_pids()
        self.assertTrue(after)
        self.assertFalse(set(before) & set(after), "the service was not restarted from the new binary")
        # The old product's removal took its registry values; the new one wrote them again.
        self.assertEqual(int(self.wine.registry_values(EVENT_SOURCE_KEY).get("TypesSupported", "0"), 16), 7)
        self.assertIn("FailureActions", self.wine.registry_values(SERVICE_KEY))
        entries = self.wine.uninstall_entries()
        self.assertEqual([e.get("DisplayVersion") for e in entries], [self.next.version])

    def test_6_lower_version_is_refused(self):
        pids = self.service_pids()
        status, log = self.wine.msiexec("/i", self.base.msi, "downgrade.log")
        # ERROR_INSTALL_FAILURE; a Linux exit status keeps the low 8 bits.
        self.assertEqual(status, 1603 & 0xFF, log[-4000:])
        # Refused by the downgrade rule, whose message a silent install only
        # reports through its exit status: the condition found the newer
        # product, and the package says so in its text.
        self.assertRegex(log, r"WIX_DOWNGRADE_DETECTED = \{[0-9A-F-]+\}")
        conditions = subprocess.run(["msiinfo", "export", self.base.msi, "LaunchCondition"],
                                    capture_output=True, text=True, check=True).stdout
        self.assertIn("NOT WIX_DOWNGRADE_DETECTED\t" + DOWNGRADE_MESSAGE, conditions)
        self.assert_installed_from(self.next)
        self.assertEqual(self.service_pids(), pids)
        self.assert_service_answers()
        entries = self.wine.uninstall_entries()
        self.assertEqual([e.get("DisplayVersion") for e in entries], [self.next.version])

    def test_7_removal_leaves_nothing(self):
        status, log = self.wine.msiexec("/x", self.next.msi, "remove.log")
        self.assertEqual(status, 0, log[-4000:])
        self.assertTrue(wait_until(lambda: not port_open(), 30), "the port is still open")
        self.assertTrue(wait_until(lambda: not self.service_pids(), 30), "helper.exe still runs")
        # Wine's sc prints the error of a failed query only on its error channel.
        query = self.wine.run("sc", "query", SERVICE, debug="err+sc")
        self.assertNotEqual(query.returncode, 0)
        self.assertIn("failed to open service 1060", query.stderr)  # ERROR_SERVICE_DOES_NOT_EXIST
        self.assertNotEqual(self.wine.run("reg", "query", SERVICE_KEY).returncode, 0)
        self.assertNotEqual(self.wine.run("reg", "query", EVENT_SOURCE_KEY).returncode, 0)
        self.assertFalse(os.path.exists(self.wine.install_dir), os.listdir(self.wine.install_dir)
                         if os.path.isdir(self.wine.install_dir) else "")
        self.assertEqual(self.wine.shortcuts(), [])
        self.assertEqual(self.wine.uninstall_entries(), [])


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--settings", required=True)
    parser.add_argument("--package-script", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--winctl", required=True)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--schemas", required=True, help="the folder of the winget and SPDX schemas")
    parser.add_argument("--release-url", required=True, help="ORVANI_RELEASE_URL of the test packages")
    parser.add_argument("-k", dest="pattern", action="append", help="only tests whose name contains this")
    args, _ = parser.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = ["*%s*" % p for p in args.pattern]
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                               for case in (PackageInputs, ReleaseBinaries, ReleaseFiles, ReleaseDescriptions,
                                            CopyrightFileReading, Signing, InstallerLifecycle))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
