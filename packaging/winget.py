#!/usr/bin/python3
"""Writes the Windows Package Manager manifest of the installer (schema 1.10.0,
multi-file: version, installer and defaultLocale), run by package.cmake:

    winget.py --out-dir <folder> --msi <package.msi> --url <release folder: http or https URL>
              --product-code <GUID> --upgrade-code <GUID> --version <a.b.c.d>
              --name <product name> --publisher <name> --copyright <text>
              --description <text> --readme <README.md>

Everything in it comes from the build: the version (the installer's
ProductVersion, which Windows lists as the installed version), the package's
SHA-256 and codes, and the strings of Orvani.exe's version record; the short
description is the README's one-line summary (the line under its title). The
version record names no licence: License is the rights statement of its
copyright string ("All rights reserved."); Description is its FileDescription.

The files are YAML; every string is written as a JSON string, which YAML reads
as the same double-quoted scalar. Exit status 1 with a message when an input is
not as expected."""

import argparse
import hashlib
import json
import os
import re
import sys

IDENTIFIER = "Orvani.Orvani"
LOCALE = "en-US"  # the version record's strings are its U.S. English block
MANIFEST_VERSION = "1.10.0"


def fail(text):
    sys.exit("winget.py: " + text)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest().upper()


def yaml(value, indent=""):
    """Block YAML of nested dicts and lists of strings."""
    lines = []
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, (dict, list)):
                lines.append("%s%s:" % (indent, key))
                lines.append(yaml(item, indent + "  "))
            else:
                lines.append("%s%s: %s" % (indent, key, json.dumps(item, ensure_ascii=False)))
    else:
        for item in value:
            if isinstance(item, dict):
                block = yaml(item, indent + "  ")
                lines.append(indent + "- " + block[len(indent) + 2:])
            else:
                lines.append("%s- %s" % (indent, json.dumps(item, ensure_ascii=False)))
    return "\n".join(lines)


def readme_summary(path):
    """The paragraph under the README's title, which must be one line."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not lines or not lines[0].startswith("# "):
        fail("%s does not start with a '# ' title" % path)
    rest = lines[1:]
    while rest and not rest[0].strip():
        rest.pop(0)
    if not rest or (len(rest) > 1 and rest[1].strip()):
        fail("%s: the paragraph under the title is not one line" % path)
    # It introduces the list below it.
    return rest[0].strip().rstrip(":.")


def rights_statement(copyright_text):
    """What the copyright string says after its "Copyright ... ." sentence."""
    match = re.match(r"^Copyright\b[^.]*\.\s*(\S.*)$", copyright_text)
    if not match:
        fail("the version record's LegalCopyright '%s' states no rights after its copyright sentence"
             % copyright_text)
    return match.group(1)


def main():
    parser = argparse.ArgumentParser()
    for name in ("out-dir", "msi", "url", "product-code", "upgrade-code", "version", "name", "publisher",
                 "copyright", "description", "readme"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    msi_name = os.path.basename(args.msi)
    if not re.fullmatch(r"[A-Za-z0-9._+-]+", msi_name):
        fail("%s: the file name needs escaping in a URL" % msi_name)
    product_code = "{%s}" % args.product_code.strip("{}").upper()
    upgrade_code = "{%s}" % args.upgrade_code.strip("{}").upper()
    head = {"PackageIdentifier": IDENTIFIER, "PackageVersion": args.version}
    tail = {"ManifestVersion": MANIFEST_VERSION}

    version = dict(head, DefaultLocale=LOCALE, ManifestType="version", **tail)
    installer = dict(head, **{
        "InstallerType": "wix",
        "Scope": "machine",
        "InstallModes": ["interactive", "silent", "silentWithProgress"],
        # The installer replaces an older version itself (its upgrade rule).
        "UpgradeBehavior": "install",
        # A per-machine package: installing it silently needs an elevated caller.
        "ElevationRequirement": "elevationRequired",
        "Installers": [{
            "Architecture": "x64",
            "InstallerUrl": args.url.rstrip("/") + "/" + msi_name,
            "InstallerSha256": sha256(args.msi),
            "ProductCode": product_code,
            "AppsAndFeaturesEntries": [{
                "DisplayName": args.name,
                "Publisher": args.publisher,
                "DisplayVersion": args.version,
                "ProductCode": product_code,
                "UpgradeCode": upgrade_code,
                "InstallerType": "wix",
            }],
        }],
        "ManifestType": "installer",
    }, **tail)
    locale = dict(head, PackageLocale=LOCALE, Publisher=args.publisher, PackageName=args.name,
                  License=rights_statement(args.copyright), Copyright=args.copyright,
                  ShortDescription=readme_summary(args.readme), Description=args.description,
                  ManifestType="defaultLocale", **tail)

    os.makedirs(args.out_dir, exist_ok=True)
    for suffix, content in (("", version), (".installer", installer), (".locale." + LOCALE, locale)):
        path = os.path.join(args.out_dir, IDENTIFIER + suffix + ".yaml")
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write("# Written by the Orvani package build (packaging/winget.py).\n")
            f.write(yaml(content) + "\n")


if __name__ == "__main__":
    main()
