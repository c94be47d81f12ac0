#!/usr/bin/python3
"""Writes the installer's SPDX 2.3 document (JSON), run by package.cmake:

    sbom.py --out <file.spdx.json> --msi <package.msi> --stage <staged install folder>
            --components <file written by notices.cmake> --epoch <seconds since 1970>
            --name <product name> --version <version text> --publisher <name> --copyright <text>

What it describes:
  - the package (the .msi: its SHA-1 and SHA-256) and every file it installs
    (path in the install folder, SHA-1 and SHA-256), CONTAINS each;
  - each third-party component found in a binary (notices.cmake), as the Debian
    package the build took it from: name, version, a pkg:deb package URL, and
    the licence its copyright file gives it; each binary that contains it
    STATIC_LINKs it.

The licence of a component ("licenseDeclared"):
  - from a machine-readable copyright file (DEP-5: its first paragraph has a
    Format field naming copyright-format/1.0): the Files paragraphs that cover
    the component's folders of the source package, as DEP-5 reads them (the
    last paragraph whose pattern covers a whole folder, and every later one
    inside it), joined with AND. DEP-5 names that are SPDX licences map to
    their SPDX identifiers (STANDARD_NAMES); every other name becomes a
    LicenseRef- with the file's text for it;
  - from a copyright file that is not machine-readable: the expression that
    STATED below gives for the component, used only while the file still says
    so in the words given there; else NOASSERTION. licenseComments says which.
"licenseConcluded" is NOASSERTION throughout: no one here has analysed which
files of a component end up in a binary.

Two runs on the same inputs write the same bytes: no time but SOURCE_DATE_EPOCH,
and the document namespace is a name-based UUID of the rest of the document.
Exit status 1 with a message when an input is not as expected."""

import argparse
import datetime
import fnmatch
import hashlib
import json
import os
import re
import sys
import urllib.parse
import uuid

# DEP-5 short names (case-insensitive) that are SPDX licence identifiers,
# directly or under another name (DEP-5's Expat is SPDX's MIT; "+" is
# "or any later version").
STANDARD_NAMES = {
    "apache-2.0": "Apache-2.0", "artistic-2.0": "Artistic-2.0", "bsl-1.0": "BSL-1.0", "cc0-1.0": "CC0-1.0",
    "bsd-2-clause": "BSD-2-Clause", "bsd-3-clause": "BSD-3-Clause", "bsd-4-clause": "BSD-4-Clause",
    "expat": "MIT", "isc": "ISC", "zlib": "Zlib", "zpl-2.1": "ZPL-2.1", "mpl-2.0": "MPL-2.0",
    "gpl-2": "GPL-2.0-only", "gpl-2+": "GPL-2.0-or-later", "gpl-3": "GPL-3.0-only", "gpl-3+": "GPL-3.0-or-later",
    "lgpl-2": "LGPL-2.0-only", "lgpl-2+": "LGPL-2.0-or-later", "lgpl-2.1": "LGPL-2.1-only",
    "lgpl-2.1+": "LGPL-2.1-or-later", "lgpl-3": "LGPL-3.0-only", "lgpl-3+": "LGPL-3.0-or-later",
}

# Copyright files that are not machine-readable: per component, the SPDX
# expression and the words of the file that state it (whitespace aside).
GCC_RUNTIME = ("The following runtime libraries are licensed under the terms of the GNU General Public License "
               "(v3 or later) with version 3.1 of the GCC Runtime Library Exception (included in this file):")
STATED = {
    "libstdc++": ("GPL-3.0-or-later WITH GCC-exception-3.1", [GCC_RUNTIME, "- libstdc++-v3"]),
    "libgcc": ("GPL-3.0-or-later WITH GCC-exception-3.1", [GCC_RUNTIME, "- libgcc (libgcc/,"]),
}

DEP5_FORMAT = re.compile(r"^Format:\s*\S*copyright-format/1\.0/?\s*$", re.M | re.I)


def fail(text):
    sys.exit("sbom.py: " + text)


def digests(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha1.update(block)
            sha256.update(block)
    return sha1.hexdigest(), sha256.hexdigest()


def checksums(sha1, sha256):
    return [{"algorithm": "SHA1", "checksumValue": sha1}, {"algorithm": "SHA256", "checksumValue": sha256}]


def spdx_id(text):
    """An SPDX element id part: letters, digits, "." and "-" only."""
    return re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


# --- DEP-5 -----------------------------------------------------------------------

def paragraphs(text):
    """[{field (lower case): value}] of a control-style file; continuation lines
    keep their text, a lone "." is an empty line."""
    found = []
    for block in re.split(r"\n[ \t]*\n", text.strip("\n")):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and name is not None:
                line = line.strip()
                fields[name] += "\n" + ("" if line == "." else line)
            elif ":" in line:
                name, value = line.split(":", 1)
                name = name.strip().lower()
                fields[name] = value.strip()
        if fields:
            found.append(fields)
    return found


def covers_folder(pattern, folder):
    """True when every file below `folder` matches the Files pattern."""
    if not pattern.endswith("*"):
        return False
    head = pattern[:-1]
    return not any(c in head for c in "*?") and folder.startswith(head)


def inside_folder(pattern, folder):
    return pattern.startswith(folder)


def select_paragraphs(files_paragraphs, folders):
    """The Files paragraphs that give the licences of the files below `folders`."""
    chosen = []
    for folder in folders:
        covering = None
        for index, paragraph in enumerate(files_paragraphs):
            if any(covers_folder(p, folder) for p in paragraph["patterns"]):
                covering = index
        if covering is None:
            fail("no Files paragraph covers %s" % folder)
        for index, paragraph in enumerate(files_paragraphs):
            if index == covering or (index > covering and
                                     any(inside_folder(p, folder) for p in paragraph["patterns"])):
                if index not in chosen:
                    chosen.append(index)
    return [files_paragraphs[i] for i in sorted(chosen)]


class Licences:
    """The document's licence expressions and the texts of its LicenseRefs."""

    def __init__(self):
        self.extracted = {}

    def dep5_expression(self, expression, texts, package, copyright_path):
        """SPDX terms of a DEP-5 License line ("A and B", "A or B", "A, and B"), to
        be joined with AND."""
        words = re.split(r"\s+", expression.strip())
        out, name = [], []

        def flush():
            if name:
                out.append(self.licence(" ".join(name), texts, package, copyright_path))
                name.clear()

        for word in words:
            bare = word.rstrip(",")
            if bare.lower() in ("and", "or"):
                flush()
                out.append(bare.upper())
            else:
                name.append(bare)
                if word.endswith(","):
                    flush()
        flush()
        if not out or out[0] in ("AND", "OR") or out[-1] in ("AND", "OR"):
            fail("%s: cannot read the License line '%s'" % (copyright_path, expression))
        text = " ".join(out)
        # Terms joined with AND, each a licence or a parenthesised choice.
        return ["(%s)" % text] if "OR" in out else [t for t in out if t != "AND"]

    def licence(self, name, texts, package, copyright_path):
        standard = STANDARD_NAMES.get(name.lower())
        if standard:
            return standard
        licence_id = "LicenseRef-%s-%s" % (spdx_id(package), spdx_id(name))
        text = texts.get(name.lower(), "").strip()
        if not text:
            fail("%s: no text for the licence '%s'" % (copyright_path, name))
        self.extracted[licence_id] = {
            "licenseId": licence_id, "name": name, "extractedText": text,
            "comment": "The licence '%s' of %s, as the Debian package %s names it; its text is that file's." % (
                name, copyright_path, package)}
        return licence_id

    def from_copyright(self, component, package, copyright_path, folders):
        """(licenseDeclared, licenseComments) of a component."""
        with open(copyright_path, encoding="utf-8") as f:
            text = f.read()
        found = paragraphs(text)
        if found and DEP5_FORMAT.search("Format: " + found[0].get("format", "")):
            return self.from_dep5(found, package, copyright_path, folders)
        stated = STATED.get(component)
        flat = " ".join(text.split())
        if stated and all(" ".join(words.split()) in flat for words in stated[1]):
            return stated[0], ("%s is not machine-readable (no DEP-5 Format field); the expression is what it states "
                               "for this component: \"%s\"" % (copyright_path, stated[1][0]))
        return "NOASSERTION", ("%s is not machine-readable (no DEP-5 Format field), and does not state this "
                               "component's licence in words known here: see the file" % copyright_path)

    def from_dep5(self, found, package, copyright_path, folders):
        texts = {}
        files_paragraphs = []
        for paragraph in found[1:]:
            if "license" not in paragraph:
                continue
            first, _, body = paragraph["license"].partition("\n")
            if "files" in paragraph:
                files_paragraphs.append({"patterns": paragraph["files"].split(), "licence": first.strip(),
                                         "body": body})
                if body.strip():
                    texts.setdefault(first.strip().lower(), body)
            else:
                texts[first.strip().lower()] = body
        if not folders:
            fail("%s: no folders of the source package given for its component" % copyright_path)
        selected = select_paragraphs(files_paragraphs, folders)
        parts = []
        for paragraph in selected:
            for term in self.dep5_expression(paragraph["licence"], texts, package, copyright_path):
                if term not in parts:
                    parts.append(term)
        expression = " AND ".join(parts)
        used = ", ".join("Files: %s (%s)" % (" ".join(p["patterns"]), p["licence"]) for p in selected)
        return expression, ("From the machine-readable %s: the Files paragraphs that cover %s in the source package: "
                            "%s." % (copyright_path, " ".join(folders), used))


# --- the document ------------------------------------------------------------------

def read_components(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            fields = line.split("\t")
            if len(fields) != 10:
                fail("%s: malformed line '%s'" % (path, line))
            keys = ("name", "kind", "package", "version", "arch", "source", "source_version", "copyright",
                    "folders", "binaries")
            row = dict(zip(keys, fields))
            row["folders"] = row["folders"].split()
            row["binaries"] = row["binaries"].split("/") if row["binaries"] else []
            rows.append(row)
    return rows


def purl(name, version, arch):
    return "pkg:deb/debian/%s@%s?arch=%s" % (urllib.parse.quote(name, safe=""),
                                              urllib.parse.quote(version, safe=""), arch)


def main():
    parser = argparse.ArgumentParser()
    for name in ("out", "msi", "stage", "components", "epoch", "name", "version", "publisher", "copyright"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    created = datetime.datetime.fromtimestamp(int(args.epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    package_name = os.path.splitext(os.path.basename(args.msi))[0]
    package_id = "SPDXRef-Package-" + spdx_id(package_name)

    files, relationships = [], []
    file_ids = {}
    for root, dirs, names in os.walk(args.stage):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            relative = os.path.relpath(path, args.stage).replace(os.sep, "/")
            file_ids[relative] = "SPDXRef-File-%d" % (len(files) + 1)
            sha1, sha256 = digests(path)
            files.append({"fileName": "./" + relative, "SPDXID": file_ids[relative],
                          "checksums": checksums(sha1, sha256),
                          "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
    files.sort(key=lambda f: f["fileName"])
    # The verification code: the SHA-1 of the files' SHA-1s, sorted.
    verification = hashlib.sha1("".join(sorted(f["checksums"][0]["checksumValue"] for f in files))
                                .encode("ascii")).hexdigest()
    msi_sha1, msi_sha256 = digests(args.msi)
    packages = [{
        "SPDXID": package_id, "name": args.name, "versionInfo": args.version,
        "packageFileName": os.path.basename(args.msi), "supplier": "Organization: " + args.publisher,
        "downloadLocation": "NOASSERTION", "filesAnalyzed": True,
        "packageVerificationCode": {"packageVerificationCodeValue": verification},
        "checksums": checksums(msi_sha1, msi_sha256), "primaryPackagePurpose": "INSTALL",
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
        "copyrightText": args.copyright,
        "comment": "The Windows installer; its files are those it installs, by their paths in the install folder.",
    }]
    relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                          "relatedSpdxElement": package_id})
    for f in files:
        relationships.append({"spdxElementId": package_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": f["SPDXID"]})

    licences = Licences()
    for component in read_components(args.components):
        component_id = "SPDXRef-Component-" + spdx_id(component["name"])
        if component["kind"] == "source":
            name, version, arch = component["source"], component["source_version"], "source"
            info = ("Built here for MinGW-w64 from the Debian source package %s %s; its copyright file as installed "
                    "with %s." % (name, version, component["package"]))
        else:
            name, version, arch = component["package"], component["version"], component["arch"]
            info = "The Debian package %s %s (source package %s %s)." % (
                name, version, component["source"], component["source_version"])
        declared, comment = licences.from_copyright(component["name"], component["package"],
                                                    component["copyright"], component["folders"])
        packages.append({
            "SPDXID": component_id, "name": component["name"], "versionInfo": version,
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "sourceInfo": info,
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl(name, version, arch)}],
            "licenseConcluded": "NOASSERTION", "licenseDeclared": declared, "licenseComments": comment,
            "copyrightText": "NOASSERTION", "primaryPackagePurpose": "LIBRARY",
        })
        for binary in component["binaries"]:
            if binary not in file_ids:
                fail("%s: the component %s is in %s, which the package does not install" % (
                    args.components, component["name"], binary))
            relationships.append({"spdxElementId": file_ids[binary], "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": component_id})

    document = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": package_name, "documentNamespace": "",
        "creationInfo": {"created": created, "creators": ["Organization: " + args.publisher,
                                                          "Tool: Orvani packaging/sbom.py"]},
        "packages": packages, "files": files, "relationships": relationships,
    }
    if licences.extracted:
        document["hasExtractedLicensingInfos"] = [licences.extracted[k] for k in sorted(licences.extracted)]
    content = json.dumps(document, sort_keys=True, ensure_ascii=False)
    name_uuid = uuid.uuid5(uuid.UUID("D06C523A-351D-4800-A4AF-90AB0F68FBA3"),
                           hashlib.sha256(content.encode("utf-8")).hexdigest())
    document["documentNamespace"] = "urn:uuid:%s" % name_uuid
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
