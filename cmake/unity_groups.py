#!/usr/bin/env python3
"""Groups each target's source files into unity batches that do not clash.

Usage: unity_groups.py <request file> <batch size> <output file>
The request file has one line per target: "<target>\t<file>;<file>;...". The output has one line per source file:
"<target>\t<file>\t<group>", where the group name is unique per target.

Two files clash when they define the same name at namespace scope: a helper in an anonymous namespace (or a
static one) may exist once per file, but a batch compiles its files as one. Universal Ctags lists the names each
file defines; the names of anonymous namespaces are dropped from the scopes, so that such a helper also clashes
with a namesake in the named namespace around it. Macros count too. Files are packed in their listed order into
the first batch that has room and no clash.

Names reach a file through its headers as well, and a using-directive or an overload set can bring one
namespace's type or function next to another's of the same name: two files also clash when the project headers
they include (directly or not) or the files themselves declare types or functions of the same unqualified name in
different places.
"""
import json
import os
import re
import subprocess
import sys

# Macro calls at namespace scope that Ctags takes for function definitions (TEST(...), Q_DECLARE_...).
MACRO_CALL = re.compile(r"^[A-Z][A-Z0-9_]*$")
SKIPPED_KINDS = {"namespace", "alias", "using", "name", "header", "prototype", "externvar"}


def clean_scope(scope):
    if not scope:
        return ""
    return "::".join(part for part in scope.split("::") if not part.startswith("__anon"))


def names_by_file(files):
    names = {f: set() for f in files}
    if not files:
        return names
    process = subprocess.run(
        ["ctags", "--output-format=json", "--fields=+sKZ", "--kinds-C++=-pl", "--language-force=C++", "-o", "-",
         "-L", "-"],
        input="\n".join(files), capture_output=True, text=True, check=True)
    for line in process.stdout.splitlines():
        try:
            tag = json.loads(line)
        except ValueError:
            continue
        if tag.get("_type") != "tag" or tag.get("path") not in names:
            continue
        kind, name = tag.get("kind"), tag.get("name", "")
        if kind in SKIPPED_KINDS or name.startswith("__anon"):
            continue
        if kind == "macro":
            names[tag["path"]].add("#" + name)
            continue
        scope_kind = tag.get("scopeKind")
        if kind == "enumerator":
            # Unscoped enumerators land in the namespace around their enumeration.
            if scope_kind != "enum":
                continue
            scope = clean_scope(tag.get("scope", "").rpartition("::")[0])
        elif scope_kind in (None, "namespace"):
            if kind == "function" and MACRO_CALL.match(name):
                continue
            scope = clean_scope(tag.get("scope"))
        else:
            continue
        names[tag["path"]].add(scope + "::" + name)
    return names


TYPE_KINDS = {"class", "struct", "union", "enum", "typedef", "function", "prototype"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


# The checkout this script lies in (cmake/..): the folders around it may have any names, also "src" or "tests".
PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def included_headers(files):
    """Every project header each file includes, directly or through other project headers."""
    direct = {}

    def includes(path):
        if path not in direct:
            try:
                text = open(path, encoding="utf-8", errors="replace").read()
            except OSError:
                text = ""
            found = []
            bases = (os.path.dirname(path), os.path.join(PROJECT_ROOT, "src"), os.path.join(PROJECT_ROOT, "tests"))
            for name in INCLUDE.findall(text):
                for base in bases:
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            direct[path] = found
        return direct[path]

    closure = {}
    for f in files:
        seen, stack = set(), list(includes(f))
        while stack:
            header = stack.pop()
            if header in seen:
                continue
            seen.add(header)
            stack.extend(includes(header))
        closure[f] = seen
    return closure


def type_places(files):
    """{file: {unqualified type or function name: {declaring files}}} over the file and the project headers it
    includes."""
    closure = included_headers(files)
    sources = set(files)
    everything = sorted(set(files) | {h for headers in closure.values() for h in headers})
    defined = {f: set() for f in everything}
    process = subprocess.run(
        ["ctags", "--output-format=json", "--fields=+sKZ", "--kinds-C++=+p", "--language-force=C++", "-o", "-", "-L",
         "-"],
        input="\n".join(everything), capture_output=True, text=True, check=True)
    for line in process.stdout.splitlines():
        try:
            tag = json.loads(line)
        except ValueError:
            continue
        if tag.get("_type") != "tag" or tag.get("path") not in defined:
            continue
        name = tag.get("name", "")
        kind = tag.get("kind")
        if kind in ("function", "prototype") and tag["path"] in sources and "__anon" not in tag.get("scope", ""):
            continue  # a source file's own public functions reach no other file of its batch
        if (kind in TYPE_KINDS and tag.get("scopeKind") in (None, "namespace")
                and not name.startswith("__anon") and not MACRO_CALL.match(name)):
            defined[tag["path"]].add(name)
    places = {}
    for f in files:
        table = {}
        for source in [f, *closure[f]]:
            for name in defined[source]:
                table.setdefault(name, set()).add(source)
        places[f] = table
    return places


def type_clash(batch_types, file_types):
    for name, sources in file_types.items():
        known = batch_types.get(name)
        if known is not None and not (known >= sources or sources >= known):
            return True
    return False


def main():
    request, batch_size, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    targets = []
    for line in open(request, encoding="utf-8"):
        line = line.rstrip("\n")
        if line:
            target, _, files = line.partition("\t")
            targets.append((target, [f for f in files.split(";") if f]))
    everything = sorted({f for _, files in targets for f in files})
    names = names_by_file(everything)
    types = type_places(everything)
    with open(output, "w", encoding="utf-8") as out:
        for target, files in targets:
            batches = []  # [set of names, number of files, {type name: defining files}]
            for f in files:
                for index, batch in enumerate(batches):
                    if batch[1] < batch_size and not (batch[0] & names[f]) and not type_clash(batch[2], types[f]):
                        break
                else:
                    index = len(batches)
                    batches.append([set(), 0, {}])
                batches[index][0] |= names[f]
                batches[index][1] += 1
                for name, sources in types[f].items():
                    batches[index][2].setdefault(name, set()).update(sources)
                out.write(f"{target}\t{f}\t{target}_{index}\n")


if __name__ == "__main__":
    main()
