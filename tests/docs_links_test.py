#!/usr/bin/env python3
"""The pages (README.md, ARCHITECTURE.md and docs/*.md) against the tree
they describe: links, paths, names and the settings table.

usage: docs_links_test.py --source DIR [--exe LAUNCHER.exe --objdump LLVM-OBJDUMP]

What the checks take to be what:

- A link is an inline Markdown link or image, [text](target), outside code.
  A target with a scheme (https:, mailto:) is not checked. Any other is a
  path relative to its page, which must name a file or folder of the
  repository; its #anchor, if any, must be a heading of that Markdown file
  by GitHub's slugs (lower case; every character but letters, digits, "_",
  "-" and spaces dropped; spaces become "-"; a repeated heading gets -1,
  -2...). A bare #anchor names a heading of its own page.
- Code is an inline code span (`like this`); fenced blocks are examples
  and are not read.
- A path is a word of a code span that holds a "/" and whose first part is
  one of the repository's top-level entries (launcher/, tools/, .ci/...):
  it must exist, relative to the repository's root. Other words with a
  "/" are not paths of the repository and are not checked: what the build
  or an install makes (build/..., dist/..., bin/...: build/ is no entry of
  the repository, as git ignores it), addresses, absolute paths, media
  types and git refs. A word with a placeholder (<, >, *, $) is a pattern
  and is not checked either. A code span that is one bare file name with a
  source or doc extension (SOURCE_EXTENSIONS) must be the name of a file of
  the repository; bare names of other kinds (sbom.cdx.json) are the
  release's files, not the repository's.
- A name is a code span that is one identifier with an underscore, in
  lower case, optionally followed by "()" or ".exe" (e2e_tests,
  add_site_launcher(), _site_launcher_image, launcher_faults.exe): a
  target, test, function, fuzz target or program. It must occur as a word,
  or as a word of a file's path, in a file of the repository other than the
  pages and this test, so that a renamed target, test or function fails.
- A setting is a cache entry that the build reads and whoever configures it
  may set:
    * set(NAME ... CACHE TYPE ...) in CMakeLists.txt, cmake/*.cmake,
      tests/CMakeLists.txt and fuzz/CMakeLists.txt, except INTERNAL and
      FORCE entries (values the build computes, or forces on a
      dependency); a name made in a foreach() loop (SIGN_${setting})
      stands for each of the loop's items;
    * option(NAME ...) in those files;
    * a cache variable that a configure preset of CMakePresets.json sets;
    * a -DNAME=... that the quick-start scripts, tools/run and tools/test,
      pass to cmake (BUILD_TESTING).
  Not settings: what find_program() caches (tool paths the build finds
  for itself, such as SITE_LAUNCHER_WINDRES), and tests/vendor/, a
  vendor's project that a test builds. Every setting must be named, in a
  code span, in the first table under the README's "Settings" heading.

The cheap invariants of ARCHITECTURE.md are held against the code as well:

- The fault seam's slots: every function of launcher/win32/kernel32.def
  has a SEAM_SLOT(name) in tests/faults/seam.cc or is in the page's list
  of imports without a slot (the bullets after the line that names
  "imports of `launcher/win32/kernel32.def` without a slot"), never both,
  and the seam has no slot for a function the list of imports lacks.
- The rules stay pure: a file directly under launcher/, but main.cc,
  includes only the standard library (<name>, no ".h") and the rules'
  own headers ("launcher/<file>", never one of a folder below it).
- The layers include downward only: a file of launcher/win32/ includes
  headers in angle brackets (the system's and the standard library's),
  the rules' and its own layer's, never the runtime shim's
  (launcher/runtime/) nor the entry; a file of the shim includes headers
  in angle brackets and its own, nothing else of the launcher; and the
  entry, launcher/main.cc, includes <windows.h>, the shim's hardening.h
  and the layer's run.h, and nothing else.
- Text turns into wchar_t only in launcher/win32/wide.h: no other file
  under launcher/ casts to a wchar_t or char16_t pointer (a C++ cast or a
  C-style one) or to one of Windows' wide-string pointer types.

And the release tools' (tools/launcher_release/, and the files directly
in tools/ that import it):

- The package's table: a row for each module, and each test file it
  names exists.
- Only `processes` starts a program (imports subprocess, pty or
  multiprocessing, or calls os.system, os.exec*, os.spawn*, os.fork*,
  os.posix_spawn*); `verdict` imports only what VERDICT_IMPORTS names (an
  import under `if TYPE_CHECKING:` is the type checker's alone) and opens
  no file.
- Each tool is a thin entry: its docstring, `import sys`, one main from
  the package, and `sys.exit` of it; no module whose main a tool calls
  imports another such module; each such main ends through exits.run
  (in its body, or in that of a function of its module it calls).
- The statuses each tool ends with, in docs/releasing.md's table under
  "How the tools end" (a column per status, "—" for none), are those of
  exits.STATUSES, for the same tools; and each tool run with no argument
  ends with status 2 and says why on standard error (verify-release with
  its verdict line, NOT VERIFIED (usage), last).

Given the launcher's image (--exe, with --objdump, in the Windows build),
two claims about it too (TheImageHolds; without --exe it is skipped):

- The size figure: the page's "under N KiB without the icon (M bytes
  today)" holds (the image less its icon is at most N KiB), and M is the
  image less its icon to within less than one step of the file's
  alignment, so that a step more or less makes the figure stale.
- The run's calls are direct: no instruction calls through the guard's
  dispatch pointer (the load configuration's GuardCFDispatchFunctionPointer),
  which every indirect call the compiler guards would, a virtual call that
  the link did not turn into a direct one among them.

The repository's files are those git lists (tracked, or new and not
ignored); without git, every file outside .git/ and build/.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import unittest

ARGS = None
PAGES_FOLDER = "docs"
TOP_PAGES = ["README.md", "ARCHITECTURE.md"]
THIS_TEST = "tests/docs_links_test.py"
SOURCE_EXTENSIONS = (".cc", ".h", ".c", ".cmake", ".py", ".sh", ".def", ".in", ".md", ".txt",
                     ".js")
SETTING_SOURCES = ["CMakeLists.txt", "tests/CMakeLists.txt", "fuzz/CMakeLists.txt"]
QUICK_START = ["tools/run", "tools/test"]

FENCE = re.compile(r"^ {0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
NAME = re.compile(r"^_*[a-z][a-z0-9]*(?:_[a-z0-9]+)+$")
WORD = re.compile(r"[A-Za-z0-9_]+")


def repository_files(root):
    """Relative paths, with "/", of the repository's files."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], check=True, capture_output=True).stdout
        names = listed.decode("utf-8").split("\0")
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, subfolders, files in os.walk(root):
            relative = os.path.relpath(folder, root)
            if relative == ".":
                subfolders[:] = [s for s in subfolders if s not in (".git", "build")]
            names += [os.path.normpath(os.path.join(relative, f)).replace(os.sep, "/")
                      for f in files]
    return sorted(n for n in set(names) if n and os.path.isfile(os.path.join(root, n)))


def pages(files):
    return [p for p in TOP_PAGES if p in files] + sorted(
        f for f in files if f.startswith(PAGES_FOLDER + "/") and f.endswith(".md")
        and "/" not in f[len(PAGES_FOLDER) + 1:])


def read(root, name):
    with open(os.path.join(root, name), encoding="utf-8", errors="replace") as file:
        return file.read()


def without_fences(text):
    """The text with every fenced block's lines blanked, so that offsets
    and line numbers stay as they were."""
    lines, fenced = text.split("\n"), None
    for index, line in enumerate(lines):
        match = FENCE.match(line)
        if fenced is None and match:
            fenced, lines[index] = match.group(1), ""
        elif fenced is not None:
            if line.strip().startswith(fenced):
                fenced = None
            lines[index] = ""
    return "\n".join(lines)


def code_spans(text):
    """(line number, content) of each inline code span."""
    text = without_fences(text)
    return [(text.count("\n", 0, m.start()) + 1, m.group(2).strip())
            for m in CODE_SPAN.finditer(text)]


def links(text):
    """(line number, target) of each inline link, code left out."""
    text = without_fences(text)
    text = CODE_SPAN.sub(lambda m: "x" * len(m.group(0)) if "\n" not in m.group(0)
                         else re.sub(r"[^\n]", "x", m.group(0)), text)
    return [(text.count("\n", 0, m.start()) + 1, m.group(2)) for m in LINK.finditer(text)]


def slug(heading):
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "").lower()
    text = "".join(c for c in text if c.isalnum() or c in "_- ")
    return text.replace(" ", "-")


def anchors(text):
    found, seen = set(), {}
    for line in without_fences(text).split("\n"):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


# --- the build's settings --------------------------------------------------

def cmake_commands(text):
    """(name, [(argument, quoted)]) of each command invocation, in order,
    with comments dropped and quoted and bracket arguments kept whole."""
    commands, at, length = [], 0, len(text)
    while at < length:
        c = text[at]
        if c == "#":
            bracket = re.match(r"#\[(=*)\[", text[at:])
            if bracket:
                end = text.find("]" + bracket.group(1) + "]", at)
                at = length if end < 0 else end + len(bracket.group(1)) + 2
            else:
                end = text.find("\n", at)
                at = length if end < 0 else end
            continue
        match = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(").match(text, at)
        if not match or (at > 0 and (text[at - 1].isalnum() or text[at - 1] == "_")):
            at += 1
            continue
        name, at, depth, arguments = match.group(1).lower(), match.end(), 0, []
        while at < length:
            c = text[at]
            if c.isspace():
                at += 1
            elif c == "#":
                end = text.find("\n", at)
                at = length if end < 0 else end
            elif c == "(":
                depth, at = depth + 1, at + 1
            elif c == ")":
                at += 1
                if depth == 0:
                    break
                depth -= 1
            elif c == '"':
                end = at + 1
                while end < length and text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                arguments.append((text[at + 1:end], True))
                at = end + 1
            elif text.startswith("[", at) and re.match(r"\[=*\[", text[at:]):
                equals = re.match(r"\[(=*)\[", text[at:]).group(1)
                end = text.find("]" + equals + "]", at)
                arguments.append((text[at + len(equals) + 2:end], True))
                at = end + len(equals) + 2
            else:
                word = re.compile(r'(?:[^\s()"#\\]|\\.)+').match(text, at)
                arguments.append((word.group(0), False))
                at = word.end()
        commands.append((name, arguments))
    return commands


def cache_settings(root, sources):
    """{setting: where} from set(... CACHE ...) and option() in `sources`."""
    found = {}
    for source in sources:
        loops = []
        for name, arguments in cmake_commands(read(root, source)):
            words = [a for a, quoted in arguments if not quoted]
            if name == "foreach" and arguments:
                items = [a for a, _ in arguments[1:]]
                if items[:1] == ["IN"] and items[1:2] == ["ITEMS"]:
                    items = items[2:]
                elif items[:1] in (["IN"], ["RANGE"]):
                    items = None  # lists and ranges are not expanded
                loops.append((arguments[0][0], items))
            elif name == "endforeach" and loops:
                loops.pop()
            elif name == "option" and arguments:
                found[arguments[0][0]] = source
            elif name == "set" and "CACHE" in words and arguments:
                kind = words[words.index("CACHE") + 1] if words.index("CACHE") + 1 < len(
                    words) else ""
                if kind == "INTERNAL" or "FORCE" in words:
                    continue
                for setting in expand(arguments[0][0], loops, source):
                    found[setting] = source
    return found


def expand(name, loops, source):
    names = [name]
    for variable, items in reversed(loops):
        if "${" + variable + "}" not in name:
            continue
        if items is None:
            raise AssertionError(f"{source}: cannot tell the settings {name} stands for")
        names = [n.replace("${" + variable + "}", item) for n in names for item in items]
    for n in names:
        if "${" in n:
            raise AssertionError(f"{source}: cannot tell the setting {n} stands for")
    return names


def build_settings(root):
    """{setting: where the build reads it}, by the rules above."""
    sources = SETTING_SOURCES + sorted(
        "cmake/" + f for f in os.listdir(os.path.join(root, "cmake")) if f.endswith(".cmake"))
    found = cache_settings(root, sources)
    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as file:
        for preset in json.load(file).get("configurePresets", []):
            for setting in preset.get("cacheVariables", {}):
                found.setdefault(setting, "CMakePresets.json")
    for script in QUICK_START:
        for setting in re.findall(r"-D([A-Za-z_][A-Za-z0-9_]*)=", read(root, script)):
            found.setdefault(setting, script)
    return found


def table_under(text, heading):
    """The lines of the first table under the heading `heading`, or None
    when the text has no such heading."""
    lines = without_fences(text).split("\n")
    at = next((i for i, line in enumerate(lines)
               if HEADING.match(line) and HEADING.match(line).group(2) == heading), None)
    if at is None:
        return None
    rows = []
    for line in lines[at + 1:]:
        if HEADING.match(line):
            break
        if line.lstrip().startswith("|"):
            rows.append(line)
        elif rows:
            break
    return rows


def settings_table(readme):
    """The code spans of the first table under the "Settings" heading."""
    rows = table_under(readme, "Settings")
    if rows is None:
        return None
    return {m.group(2).strip() for row in rows for m in CODE_SPAN.finditer(row)}


# --- the checks ------------------------------------------------------------

class DocsMatchTheTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.abspath(ARGS.source)
        cls.files = repository_files(cls.root)
        cls.file_set = set(cls.files)
        cls.folders = {"/".join(f.split("/")[:i]) for f in cls.files
                       for i in range(1, f.count("/") + 1)}
        cls.top_level = {f.split("/")[0] for f in cls.files}
        cls.pages = pages(cls.files)
        cls.texts = {page: read(cls.root, page) for page in cls.pages}

    def exists(self, relative):
        relative = relative.rstrip("/")
        return relative in self.file_set or relative in self.folders or relative == ""

    def test_the_pages_are_there(self):
        self.assertIn("README.md", self.pages)
        self.assertIn("ARCHITECTURE.md", self.pages)
        self.assertTrue(any(p.startswith(PAGES_FOLDER + "/") for p in self.pages))

    def test_every_relative_link_leads_to_a_file_and_heading_that_exist(self):
        problems = []
        for page, text in self.texts.items():
            for line, target in links(text):
                if not target or SCHEME.match(target):
                    continue
                path, _, anchor = target.partition("#")
                if path:
                    joined = os.path.normpath(os.path.join(os.path.dirname(page), path))
                    relative = joined.replace(os.sep, "/")
                    if relative.startswith("../") or not self.exists(relative):
                        problems.append(f"{page}:{line}: {target}: no such file")
                        continue
                else:
                    relative = page
                if anchor:
                    if not relative.endswith(".md") or relative not in self.file_set:
                        problems.append(f"{page}:{line}: {target}: an anchor into a file "
                                        "that has no headings")
                    elif anchor not in anchors(read(self.root, relative)):
                        problems.append(f"{page}:{line}: {target}: no heading "
                                        f"#{anchor} in {relative}")
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_every_path_named_in_code_exists(self):
        problems = []
        for page, text in self.texts.items():
            for line, span in code_spans(text):
                words = span.split()
                for word in words:
                    word = word.strip("'\",;()")
                    if "/" not in word or re.search(r"[<>*$]", word):
                        continue
                    if word.split("/")[0] not in self.top_level:
                        continue
                    if not self.exists(word):
                        problems.append(f"{page}:{line}: `{span}`: {word} does not exist")
                if (len(words) == 1 and "/" not in span and span.endswith(SOURCE_EXTENSIONS)
                        and not re.search(r"[<>*$]", span)
                        and not any(f.split("/")[-1] == span for f in self.files)):
                    problems.append(f"{page}:{line}: `{span}`: no file of that name")
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_every_target_test_and_function_named_in_code_exists(self):
        words = set()
        for name in self.files:
            words.update(WORD.findall(name))
            if name in self.texts or name == THIS_TEST:
                continue
            words.update(WORD.findall(read(self.root, name)))
        problems = []
        for page, text in self.texts.items():
            for line, span in code_spans(text):
                name = re.sub(r"(\(\)|\.exe)$", "", span)
                if NAME.match(name) and name not in words:
                    problems.append(f"{page}:{line}: `{span}`: {name} is named nowhere in "
                                    "the repository")
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_every_setting_the_build_reads_is_in_the_readmes_table(self):
        settings = build_settings(self.root)
        # The rule must find what it is there to find.
        for known in ["SITE_ADDRESS", "FILE_NAME", "SITE_LAUNCHER_SIGN_PKCS12",
                      "CMAKE_BUILD_TYPE", "LAUNCHER_FUZZ", "BUILD_TESTING", "FUZZ_SECONDS"]:
            self.assertIn(known, settings)
        for not_a_setting in ["SITE_LAUNCHER_WINDRES", "SITE_LAUNCHER_LIBGCC", "INSTALL_GTEST"]:
            self.assertNotIn(not_a_setting, settings)
        table = settings_table(self.texts["README.md"])
        self.assertIsNotNone(table, "README.md has no table under a \"Settings\" heading")
        missing = [f"{setting} (read in {where})" for setting, where in sorted(settings.items())
                   if setting not in table]
        self.assertEqual(missing, [], "settings missing from the README's table:\n" +
                         "\n".join(missing))


# --- claims of the architecture page held against the code ---------------

KERNEL32_DEF = "launcher/win32/kernel32.def"
SEAM = "tests/faults/seam.cc"
SEAM_SLOT = re.compile(r"^SEAM_SLOT\((\w+)\);", re.M)
NO_SLOT_LIST = "imports of `" + KERNEL32_DEF + "` without a"
WIDE_HEADER = "launcher/win32/wide.h"
TEXT_POINTER = r"(?:const\s+)?(?:wchar_t|char16_t)\s*\*|L?PC?WSTR"
TEXT_CAST = re.compile(r"_cast\s*<\s*(?:" + TEXT_POINTER + r")\s*>|\(\s*(?:" + TEXT_POINTER +
                       r")\s*\)\s*[\w(]")
INCLUDE = re.compile(r"^\s*#\s*include\s*([<\"])([^>\"]+)[>\"]", re.M)
ENTRY = "launcher/main.cc"
ENTRY_INCLUDES = [("<", "windows.h"), ('"', "launcher/runtime/hardening.h"),
                  ('"', "launcher/win32/run.h")]
LAYERS = ["launcher/win32/", "launcher/runtime/"]
SIZE_FIGURE = re.compile(r"under (\d+) KiB without the icon\*\*\s+\(([\d,]+)\s+bytes\s+today\)")
RELEASE_PACKAGE = "tools/launcher_release"
RELEASE_UNIT_TESTS = "tests/release/unit"
MODULE_ROW = re.compile(r"^\| `(\w+)` \|.*\| ([^|]*) \|$", re.M)
# What starts a program in Python; only `processes` may.
STARTS_PROGRAM = re.compile(r"^\s*(?:import|from)\s[^#\n]*\b(?:subprocess|pty|multiprocessing)\b|"
                            r"\bos\.(?:system|popen|exec\w*|spawn\w*|posix_spawn\w*|fork\w*)\(|"
                            r"\bcreate_subprocess_\w+\(", re.M)
# What the verdict may import: the shared forms, escaping, hashes, errors,
# and the PE reader, which works on bytes in memory; and what its types
# are made of. The types of the facts, imported for the type checker
# alone (under `if TYPE_CHECKING:`), are no import of the running code.
VERDICT_IMPORTS = {"dataclasses", "datetime", "typing", ".formats", ".display", ".documents",
                   ".errors", ".pe"}
TYPE_CHECKING_BLOCK = re.compile(r"^if TYPE_CHECKING:.*\n(?:(?:[ \t]+.*)?\n)*", re.M)
IMPORTS = re.compile(r"^\s*(?:from\s+(\S+)\s+import\s+(\([^)]*\)|[\w ,]+)|import\s+([\w., ]+))",
                     re.M)


def imported_modules(text):
    """The modules a Python file imports when it runs, a package's own as
    ".name"."""
    text = TYPE_CHECKING_BLOCK.sub("", text)
    modules = set()
    for source, names, module in IMPORTS.findall(text):
        if source == ".":
            modules |= {"." + name.split(" as ")[0].strip()
                        for name in names.strip("()").replace("\n", " ").split(",")
                        if name.strip()}
        elif source:
            modules.add(source)
        else:
            modules |= {name.split(" as ")[0].strip() for name in module.split(",")}
    return modules


def def_exports(text):
    """The names after EXPORTS in a module-definition file."""
    names, exporting = [], False
    for line in text.split("\n"):
        line = line.split(";")[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            exporting = True
        elif exporting:
            names.append(line.split()[0])
    return names


def unslotted_imports(architecture):
    """The functions named in the bullets after the line that opens the
    list of imports without a seam slot; None when there is no such line."""
    lines = without_fences(architecture).split("\n")
    opening = [i for i, line in enumerate(lines) if NO_SLOT_LIST in line]
    if len(opening) != 1:
        return None
    names, index = [], opening[0] + 1
    # The rest of the sentence that opens the list, then its bullets.
    while index < len(lines) and lines[index].strip() and not re.match(r"^\s+- ",
                                                                       lines[index]):
        index += 1
    while index < len(lines) and re.match(r"^\s+- ", lines[index]):
        item = lines[index]
        index += 1
        while index < len(lines) and re.match(r"^\s{4,}\S", lines[index]):
            item += " " + lines[index].strip()
            index += 1
        names += [m.group(2) for m in CODE_SPAN.finditer(item.split(":")[0])]
    return names


def layer_include_problems(name, text):
    """The includes of a file of the Win32 layer, the runtime shim or the
    entry that break the layers' rule."""
    layer = name.split("/")[1] if name.count("/") == 2 else None
    includes = [(bracket, header, text.count("\n", 0, match.start()) + 1)
                for match in INCLUDE.finditer(text) for bracket, header in [match.groups()]]
    problems = []
    if name == ENTRY:
        found = [(bracket, header) for bracket, header, _ in includes]
        if sorted(found) != sorted(ENTRY_INCLUDES):
            problems.append(f"{name}: includes {found}, not {ENTRY_INCLUDES}")
        return problems
    for bracket, header, line in includes:
        if bracket == "<":
            continue
        rules = header.startswith("launcher/") and header.count("/") == 1 and header != ENTRY
        own = header.startswith(f"launcher/{layer}/")
        allowed = own or (rules and layer == "win32")
        if not allowed:
            problems.append(f"{name}:{line}: includes \"{header}\"")
    return problems


def rules_files(files):
    return [f for f in files if f.startswith("launcher/") and f.count("/") == 1
            and f.endswith((".cc", ".h")) and f != "launcher/main.cc"]


def impure_includes(name, text):
    """The includes of a rules file other than the standard library's
    headers and the rules' own."""
    problems = []
    for match in INCLUDE.finditer(text):
        bracket, header = match.groups()
        line = text.count("\n", 0, match.start()) + 1
        standard = bracket == "<" and "." not in header and "/" not in header
        own = (bracket == '"' and header.startswith("launcher/") and header.count("/") == 1
               and header != ENTRY)
        if not (standard or own):
            problems.append(f"{name}:{line}: includes {bracket}{header}")
    return problems


class ArchitectureHolds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.abspath(ARGS.source)
        cls.files = repository_files(cls.root)

    def test_every_import_has_a_seam_slot_or_is_listed_without_one(self):
        imports = def_exports(read(self.root, KERNEL32_DEF))
        slots = SEAM_SLOT.findall(read(self.root, SEAM))
        unslotted = unslotted_imports(read(self.root, "ARCHITECTURE.md"))
        self.assertIn("CreateProcessW", imports)
        self.assertIn("CreateProcessW", slots)
        self.assertIsNotNone(unslotted, f"ARCHITECTURE.md has no one line naming the "
                             f"\"{NO_SLOT_LIST}\" slot")
        self.assertTrue(unslotted, "the list of imports without a slot is empty")
        self.assertEqual(sorted(set(slots) & set(unslotted)), [],
                         "listed as without a slot, yet the seam has one")
        self.assertEqual(sorted(set(imports) - set(slots) - set(unslotted)), [],
                         f"in {KERNEL32_DEF}, with no seam slot and not listed as without one")
        self.assertEqual(sorted((set(slots) | set(unslotted)) - set(imports)), [],
                         f"a slot or a listed import that {KERNEL32_DEF} does not have")

    def test_the_rules_include_only_the_standard_library_and_each_other(self):
        files = rules_files(self.files)
        self.assertIn("launcher/launch.cc", files)
        self.assertNotIn("launcher/win32/run.cc", files)
        problems = [p for name in files for p in impure_includes(name, read(self.root, name))]
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_the_layers_include_downward_only(self):
        # The rule must find what it is there to find.
        self.assertEqual(layer_include_problems("launcher/win32/x.cc",
                                                '#include <windows.h>\n#include "launcher/launch.h"\n'
                                                '#include "launcher/win32/wide.h"\n'), [])
        for bad in ['#include "launcher/runtime/hardening.h"', '#include "launcher/main.cc"']:
            self.assertTrue(layer_include_problems("launcher/win32/x.cc", bad), bad)
        self.assertTrue(layer_include_problems("launcher/runtime/x.cc",
                                               '#include "launcher/text.h"'))
        self.assertTrue(layer_include_problems(ENTRY, '#include <windows.h>\n'))
        files = [f for f in self.files if f.endswith((".cc", ".h"))
                 and (f == ENTRY or any(f.startswith(layer) for layer in LAYERS))]
        self.assertIn("launcher/win32/run.cc", files)
        self.assertIn("launcher/runtime/hardening.cc", files)
        problems = [p for name in files
                    for p in layer_include_problems(name, read(self.root, name))]
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_text_turns_into_wchar_t_only_in_the_wide_header(self):
        # The rule must find what it is there to find.
        self.assertTrue(TEXT_CAST.search(read(self.root, WIDE_HEADER)))
        for cast in ["reinterpret_cast<wchar_t*>(x)", "static_cast<LPCWSTR>(x)",
                     "(const char16_t *)x", "const_cast<char16_t*>(x)"]:
            self.assertTrue(TEXT_CAST.search(cast), cast)
        problems = []
        for name in self.files:
            if (not name.startswith("launcher/") or not name.endswith((".cc", ".h"))
                    or name == WIDE_HEADER):
                continue
            text = read(self.root, name)
            problems += [f"{name}:{text.count(chr(10), 0, m.start()) + 1}: {m.group(0)}"
                         for m in TEXT_CAST.finditer(text)]
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def release_modules(self):
        return sorted(os.path.basename(f)[:-3] for f in self.files
                      if os.path.dirname(f) == RELEASE_PACKAGE and f.endswith(".py")
                      and not f.endswith("__init__.py"))

    def test_the_release_packages_table_names_each_module_and_its_tests(self):
        architecture = without_fences(read(self.root, "ARCHITECTURE.md"))
        rows = dict(MODULE_ROW.findall(architecture.split("## The release tools")[1]
                                       .split("\n\n**")[0]))
        modules = self.release_modules()
        self.assertIn("verdict", modules)
        self.assertEqual(sorted(rows), modules, "the table's modules are not the package's")
        problems = []
        for module, tests in rows.items():
            named = [m.group(2) for m in CODE_SPAN.finditer(tests)]
            if not named and not tests.startswith("none: no logic"):
                problems.append(f"{module}: no test file, and not said to have no logic")
            for name in named:
                path = name if "/" in name else f"{RELEASE_UNIT_TESTS}/{name}"
                if path not in self.files:
                    problems.append(f"{module}: {path} does not exist")
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_only_processes_starts_a_program(self):
        for text in ["import subprocess", "from subprocess import run", "os.system(x)",
                     "os.execv(x)", "import os, subprocess", "import pty",
                     "await asyncio.create_subprocess_exec(x)"]:
            self.assertTrue(STARTS_PROGRAM.search(text), text)
        self.assertTrue(STARTS_PROGRAM.search(read(self.root,
                                                   f"{RELEASE_PACKAGE}/processes.py")))
        starting = [module for module in self.release_modules() if module != "processes" and
                    STARTS_PROGRAM.search(read(self.root, f"{RELEASE_PACKAGE}/{module}.py"))]
        self.assertEqual(starting, [], "these start programs not through processes")

    def test_the_verdict_reads_and_runs_nothing(self):
        text = read(self.root, f"{RELEASE_PACKAGE}/verdict.py")
        self.assertEqual(imported_modules("from . import a, b as c\nimport os, sys\n"
                                          "from . import (d,\n    e)\n"),
                         {".a", ".b", ".d", ".e", "os", "sys"})
        self.assertEqual(imported_modules("if TYPE_CHECKING:\n    from .claims import A\n\n"
                                          "    import b\nimport c\n"), {"c"})
        imported = imported_modules(text)
        self.assertIn(".errors", imported)
        self.assertEqual(sorted(imported - VERDICT_IMPORTS), [], "the verdict imports these")
        self.assertNotRegex(text, r"\bopen\(", "the verdict opens a file")


# The release tools: each a thin entry into the package, and how each ends.
TOOLS = "tools"
TOOL_ENTRY = re.compile(r'\A#!/usr/bin/python3\n""".*?"""\nimport sys\n\n'
                        r'from launcher_release\.(\w+) import (\w+)\n\n'
                        r'if __name__ == "__main__":\n    sys\.exit\(\2\(\)\)\n\Z', re.S)
STATUS_PAGE = "docs/releasing.md"
STATUS_HEADING = "How the tools end"
NO_STATUS = "—"
WRAPPER = "exits.run("


def release_tools(root, files):
    """{name: text} of the release tools: the files directly in tools/ that
    import the package."""
    return {name.split("/")[1]: read(root, name) for name in files
            if name.count("/") == 1 and name.startswith(TOOLS + "/")
            and "launcher_release" in read(root, name)}


def status_table(text):
    """{tool: the statuses its row gives a meaning} of the table under the
    page's heading on how the tools end: a column per status, "—" for
    none."""
    lines = table_under(text, STATUS_HEADING)
    if lines is None:
        return None
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")] for line in lines]
    statuses = [int(cell) for cell in rows[0][1:]]
    return {row[0].strip("`").split("/")[-1]: {status for status, cell in zip(statuses, row[1:])
                                               if cell != NO_STATUS}
            for row in rows[2:]}


class TheToolsHold(unittest.TestCase):
    """The release tools are thin entries, none of whose modules imports
    another's, and each ends with the statuses the table gives it."""

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.abspath(ARGS.source)
        cls.tools = release_tools(cls.root, repository_files(cls.root))

    def entries(self):
        return {name: TOOL_ENTRY.match(text) for name, text in self.tools.items()}

    def test_each_tool_is_a_thin_entry_into_the_package(self):
        self.assertIn("verify-release", self.tools)
        self.assertIsNone(TOOL_ENTRY.match(self.tools["verify-release"] + "main()\n"))
        thick = [name for name, entry in self.entries().items() if entry is None]
        self.assertEqual(thick, [], "these tools do more than call their main")

    def test_no_entry_module_imports_another(self):
        modules = {entry.group(1) for entry in self.entries().values() if entry}
        self.assertIn("verify", modules)
        problems = []
        for module in sorted(modules):
            imported = imported_modules(read(self.root, f"{RELEASE_PACKAGE}/{module}.py"))
            problems += [f"{module} imports {other}" for other in sorted(modules - {module})
                         if "." + other in imported]
        self.assertEqual(problems, [], "an entry imports another")

    def test_each_tools_main_ends_through_the_one_wrapper(self):
        def body(text, function):
            found = re.search(rf"^def {function}\(.*?(?=^\S|\Z)", text, re.M | re.S)
            return found.group(0) if found else ""

        problems = []
        for name, entry in sorted(self.entries().items()):
            if entry is None:
                continue
            text = read(self.root, f"{RELEASE_PACKAGE}/{entry.group(1)}.py")
            main = body(text, entry.group(2))
            # Its own body, or that of a function of its module it calls.
            bodies = [main] + [body(text, called) for called in re.findall(r"\b(\w+)\(", main)]
            if not any(WRAPPER in part for part in bodies):
                problems.append(f"{name}: {entry.group(1)}.{entry.group(2)} does not end "
                                f"through {WRAPPER}")
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_each_tool_ends_with_the_statuses_its_row_gives(self):
        table = status_table(read(self.root, STATUS_PAGE))
        self.assertIsNotNone(table, f"{STATUS_PAGE} has no table under \"{STATUS_HEADING}\"")
        self.assertEqual(table["verify-release"], {0, 1, 2})
        sys.path.insert(0, os.path.join(self.root, TOOLS))
        try:
            from launcher_release import exits
        finally:
            sys.path.pop(0)
        self.assertEqual(sorted(table), sorted(self.tools), "the table's tools are not tools/'s")
        self.assertEqual({tool: set(statuses) for tool, statuses in exits.STATUSES.items()},
                         table, "the table's statuses are not the code's")

    def test_a_mistake_on_a_command_line_ends_with_status_2(self):
        for name in sorted(self.tools):
            with self.subTest(name):
                ended = subprocess.run([sys.executable, os.path.join(self.root, TOOLS, name)],
                                       capture_output=True, text=True, timeout=120,
                                       env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
                self.assertEqual(ended.returncode, 2, ended.stdout + ended.stderr)
                self.assertTrue(ended.stderr.strip(), "nothing says why")
                if name == "verify-release":
                    self.assertEqual(ended.stdout.splitlines()[-1:],
                                     ["VERDICT: NOT VERIFIED (usage)"])


class TheImageHolds(unittest.TestCase):
    """The page's claims about the built image; the Windows build's test
    (docs_image) gives it."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.exe:
            raise unittest.SkipTest("no image given (--exe): the Windows build's docs_image "
                                    "test holds these")
        import pefile  # the Windows build's Python has it; the pages' checks need it not
        cls.pe = pefile.PE(ARGS.exe)
        cls.pefile = pefile
        cls.architecture = without_fences(read(os.path.abspath(ARGS.source), "ARCHITECTURE.md"))

    def without_icon(self):
        icons = [entry for entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries
                 if entry.id == self.pefile.RESOURCE_TYPE["RT_ICON"]]
        icon = sum(language.data.struct.Size for entry in icons
                   for name in entry.directory.entries for language in name.directory.entries)
        return os.path.getsize(ARGS.exe) - icon

    def test_the_size_figure_holds(self):
        figures = SIZE_FIGURE.findall(self.architecture)
        self.assertEqual(len(figures), 1, "ARCHITECTURE.md states no one size figure")
        limit, today = int(figures[0][0]) * 1024, int(figures[0][1].replace(",", ""))
        size = self.without_icon()
        step = self.pe.OPTIONAL_HEADER.FileAlignment
        self.assertLessEqual(size, limit)
        self.assertLess(abs(size - today), step,
                             f"the image is {size} bytes without its icon; the page says {today}")

    def test_no_call_goes_through_the_dispatch_pointer(self):
        dispatch = self.pe.DIRECTORY_ENTRY_LOAD_CONFIG.struct.GuardCFDispatchFunctionPointer
        self.assertNotEqual(dispatch, 0)
        listing = subprocess.run([ARGS.objdump, "-d", "--no-show-raw-insn", ARGS.exe],
                                 capture_output=True, text=True, check=True).stdout
        calls = [line.strip() for line in listing.splitlines()
                 if re.search(r"\bcall", line) and "(%rip)" in line
                 and re.search(r"#\s*0x0*%x\s*$" % dispatch, line)]
        self.assertTrue(any(re.search(r"\bcall", line) for line in listing.splitlines()))
        self.assertEqual(calls, [], "calls through the dispatch pointer")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--exe")
    parser.add_argument("--objdump")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
