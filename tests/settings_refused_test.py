#!/usr/bin/env python3
"""Every value the build cannot carry is refused, and refused the same way,
whether it comes through this project's own settings or through
add_site_launcher() in a vendor's project (tests/vendor, which takes this
project in with FetchContent): the configure step stops with a message that
names the setting and the rule.

usage: settings_refused_test.py --source DIR --work DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

ARGS = None
LATIN1 = b"Caf\xe9"  # not UTF-8
# The settings' names in this project's cache, and as add_site_launcher()
# arguments (the vendor project passes them on as EXTRA_...).
TOP_LEVEL = {"SITE_ADDRESS": "SITE_ADDRESS", "PRODUCT_NAME": "PRODUCT_NAME",
             "COMPANY_NAME": "COMPANY_NAME", "ICON_FILE": "ICON_FILE",
             "FILE_NAME": "FILE_NAME", "FLAGS": "FLAGS",
             "CONTACT": "SITE_LAUNCHER_VENDOR_CONTACT",
             "SOURCE_REPOSITORY": "SITE_LAUNCHER_SOURCE_REPOSITORY",
             "DOWNLOAD_URL": "SITE_LAUNCHER_DOWNLOAD_URL"}
VENDOR = {"SITE_ADDRESS": "EXTRA_ADDRESS", "PRODUCT_NAME": "EXTRA_PRODUCT",
          "COMPANY_NAME": "EXTRA_COMPANY", "ICON_FILE": "EXTRA_ICON",
          "FILE_NAME": "EXTRA_FILE_NAME", "FLAGS": "EXTRA_FLAGS", "CONTACT": "EXTRA_CONTACT",
          "SOURCE_REPOSITORY": "SITE_LAUNCHER_SOURCE_REPOSITORY",
          "DOWNLOAD_URL": "SITE_LAUNCHER_DOWNLOAD_URL"}
# How a refusal names the setting in a vendor's project: an argument of
# add_site_launcher(), or a release-wide setting of its own.
VENDOR_REFUSAL = {setting: f"add_site_launcher(extra): {setting}" for setting in VENDOR}
VENDOR_REFUSAL.update(SOURCE_REPOSITORY="SITE_LAUNCHER_SOURCE_REPOSITORY",
                      DOWNLOAD_URL="SITE_LAUNCHER_DOWNLOAD_URL")
GOOD = {"SITE_ADDRESS": b"https://extra.example.com/", "PRODUCT_NAME": b"Extra",
        "COMPANY_NAME": b"Extra Ltd.", "FILE_NAME": b"extra.exe", "FLAGS": b"-O2",
        "CONTACT": b"security@extra.example.com",
        "SOURCE_REPOSITORY": b"https://git.extra.example.com/launcher.git",
        "DOWNLOAD_URL": b"https://extra.example.com/downloads/"}


class SettingsRefused(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ARGS.work, ignore_errors=True)
        os.makedirs(ARGS.work)
        cls.icons = {}
        bad_icons = {
            "128 by 128": support.png(width=128, height=128),
            "with alpha": support.png(colour=6),
            "grey": support.png(colour=0),
            "grey with alpha": support.png(colour=4),
            "16-bit": support.png(depth=16),
            "interlaced": support.png(interlace=1),
            "not a png": b"GIF89a" + bytes(64),
        }
        # Broken past the header, which alone was once read.
        good = support.png()
        bad_icons.update({
            "first 100 bytes": good[:100],
            "a flipped byte": good[:60] + bytes([good[60] ^ 0x20]) + good[61:],
            "no IEND": good[:-12],
            "with tRNS": good[:33] + support.chunk(b"tRNS", bytes(6)) + good[33:],
        })
        for name, content in bad_icons.items():
            cls.icons[name] = os.path.join(ARGS.work, name + ".png")
            with open(cls.icons[name], "wb") as file:
                file.write(content)
        cls.icons["missing"] = os.path.join(ARGS.work, "missing.png")
        cls.icons["good"] = os.path.join(ARGS.work, "good.png")
        support.write_icon(cls.icons["good"], 0x50)
        cls.icons["latin-1 name"] = os.path.join(ARGS.work.encode(), LATIN1 + b".png")
        support.write_icon(cls.icons["latin-1 name"], 0x60)

    def configure(self, scope, setting, value, *more):
        """Configures one scope with `value` for `setting` and good values
        for the rest, and `more` -D settings; gives the exit status and the
        error, one line."""
        value = value if isinstance(value, bytes) else str(value).encode("utf-8")
        if scope == "top level":
            build = os.path.join(ARGS.work, "top level")
            command = [b"cmake", b"-S", ARGS.source.encode(), b"-B", build.encode(), b"-G",
                       b"Ninja", b"--toolchain", support.toolchain(ARGS.source).encode(),
                       b"-DBUILD_TESTING=OFF"]
            names = TOP_LEVEL
        else:
            build = os.path.join(ARGS.work, "vendor")
            command = [b"cmake", b"-S", os.path.join(ARGS.source, "tests", "vendor").encode(),
                       b"-B", build.encode(), b"-G", b"Ninja", b"--toolchain",
                       support.toolchain(ARGS.source).encode(),
                       b"-DSITE_LAUNCHER_SOURCE=" + ARGS.source.encode(),
                       b"-DREADER_ICON=" + self.icons["good"].encode(),
                       b"-DWRITER_ICON=" + self.icons["good"].encode(),
                       b"-DEXTRA_TARGET=" + (value if setting == "TARGET" else b"extra"),
                       # What only some cases set leaves the reused cache first.
                       b"-UEXTRA_DESTINATION", b"-UEXTRA_COMPONENT"]
            names = VENDOR
        settings = dict(GOOD, ICON_FILE=self.icons["good"].encode())
        if setting != "TARGET":
            settings[setting] = value
        for name, setting_value in settings.items():
            command.append(b"-D" + names.get(name, "EXTRA_" + name).encode() + b"=" +
                           setting_value)
        command += [item.encode() for item in more]
        result = subprocess.run(command, capture_output=True)
        said = " ".join(result.stderr.decode("utf-8", "replace").split())
        return result.returncode, said

    def test_each_refused_value_names_the_setting_and_the_rule_in_every_scope(self):
        icons = self.icons
        # (setting, value, what the refusal says)
        cases = [
            ("SITE_ADDRESS", "https://www.example.com/shop/", "path must be"),
            ("SITE_ADDRESS", "http://broken.example.org/", "absolute https address"),
            ("SITE_ADDRESS", "HTTPS://www.example.com/", 'begin with "https://" in lower case'),
            ("SITE_ADDRESS", "https://b\u00fccher.example/?q=\u00fc",
             'must be ASCII, as a URI is; write it as "https://xn--bcher-kva.example/?q=%C3%BC"'),
            ("SITE_ADDRESS", "https://user:pw@www.example.com:8443/", "user name or password"),
            ("SITE_ADDRESS", "https://www.example.com/?a=^", "write it percent-encoded, as %5E"),
            ("SITE_ADDRESS", "https://www.example.com/?a=`id`", "as %60"),
            ("SITE_ADDRESS", "https://www.example.com",
             'its path "/" (the home page) must follow the host; write it as '
             '"https://www.example.com/"'),
            ("SITE_ADDRESS", "https://www.example.com/?q=two words",
             'write it as "https://www.example.com/?q=two%20words"'),
            ("SITE_ADDRESS", "https://www.example.com/?installer=Setup.EXE",
             'must not hold ".exe" anywhere, in any case or percent-encoded: endpoint security'),
            ("SITE_ADDRESS", "https://www.example.com/?next=file%3A%2F%2F",
             'must not hold "file:" anywhere'),
            ("FLAGS", "-fplugin=/tmp/evil.so", "FLAGS takes only flags that change how"),
            ("FLAGS", "-Wl,--plugin=/tmp/evil.so", "cannot make it or the linker run"),
            ("FLAGS", "-fuse-ld=/tmp/evil", "FLAGS takes only"),
            ("FLAGS", "@/tmp/more-flags.rsp", "FLAGS takes only"),
            ("FLAGS", "-Xclang", "FLAGS takes only"),
            ("FLAGS", "-mllvm", "FLAGS takes only"),
            ("FLAGS", "-B/tmp/tools", "FLAGS takes only"),
            ("FLAGS", "-DX=$(id)", "FLAGS takes only"),
            ("ICON_FILE", "", "it is empty; name a PNG file"),
            ("PRODUCT_NAME", "Two\nlines", "must not hold control characters"),
            ("PRODUCT_NAME", "", "must not be empty"),
            ("PRODUCT_NAME", LATIN1, "must be UTF-8 text"),
            ("COMPANY_NAME", "Tab\tLtd.", "must not hold control characters"),
            ("COMPANY_NAME", b"Latin-1 \xe9", "must be UTF-8 text"),
            ("COMPANY_NAME", " Leading Ltd.", "must not begin or end with a space"),
            ("FILE_NAME", "a/b.exe", "cannot hold"),
            ("FILE_NAME", "what?.exe", "cannot hold"),
            ("FILE_NAME", "nul.exe", "reserved device name"),
            ("FILE_NAME", "trailing..exe", "end with a dot"),
            ("FILE_NAME", LATIN1 + b".exe", "must be UTF-8 text"),
            ("ICON_FILE", icons["128 by 128"], "is 128 by 128 pixels"),
            ("ICON_FILE", icons["with alpha"], "it has an alpha channel"),
            ("ICON_FILE", icons["grey"], "it is greyscale;"),
            ("ICON_FILE", icons["grey with alpha"], "it is greyscale with an alpha channel"),
            ("ICON_FILE", icons["16-bit"], "16 bits per channel"),
            ("ICON_FILE", icons["interlaced"], "interlaced"),
            ("ICON_FILE", icons["not a png"], "not a PNG file"),
            ("ICON_FILE", icons["missing"], "does not exist"),
            ("ICON_FILE", icons["first 100 bytes"], "it is cut short"),
            ("ICON_FILE", icons["a flipped byte"], "fails its CRC: the file is damaged"),
            ("ICON_FILE", icons["no IEND"], "it has no IEND chunk"),
            ("ICON_FILE", icons["with tRNS"], "it has a tRNS chunk (transparency)"),
            ("ICON_FILE", icons["latin-1 name"], "its file name: it must be UTF-8 text"),
            ("CONTACT", "call the help desk", "an email address (name@example.com) or an https"),
            ("CONTACT", "http://example.com/security", "an email address"),
            ("SOURCE_REPOSITORY", "git@git.example.com:vendor/launcher.git",
             "absolute https address"),
            ("SOURCE_REPOSITORY", "https://user:token@git.example.com/launcher.git",
             "user name or password"),
            ("DOWNLOAD_URL", "https://example.com/releases/launcher 1.0.zip",
             "what RFC 3986 allows in a URI"),
        ]
        for setting, value, message in cases:
            for scope in ["top level", "vendor"]:
                with self.subTest(scope=scope, setting=setting, value=value):
                    status, said = self.configure(scope, setting, value)
                    self.assertNotEqual(status, 0, said)
                    name = TOP_LEVEL[setting] if scope == "top level" else \
                        VENDOR_REFUSAL[setting]
                    # A refused flag is named by itself, after FLAGS.
                    self.assertIn(f'{name} "', said)
                    self.assertIn("is refused", said)
                    self.assertIn(message, said)
                    self.assertNotIn("Traceback", said)

    def test_the_short_names_still_set_their_settings(self):
        # (short name, the setting it sets, a value, the value's refusal):
        # the good value lands in the setting and the short name leaves the
        # cache; the bad one is refused under the setting's own name.
        cases = [
            ("LAUNCHER_FILE_NAME", "FILE_NAME", "Short.exe", "a/b.exe", "cannot hold"),
            ("VENDOR_CONTACT", "SITE_LAUNCHER_VENDOR_CONTACT", "short@example.com",
             "call the help desk", "an email address"),
            ("SOURCE_REPOSITORY", "SITE_LAUNCHER_SOURCE_REPOSITORY",
             "https://git.example.com/short.git", "git@git.example.com:short.git",
             "absolute https address"),
            ("DOWNLOAD_URL", "SITE_LAUNCHER_DOWNLOAD_URL", "https://example.com/short/",
             "https://example.com/a b/", "what RFC 3986 allows"),
            ("SIGN_PKCS12", "SITE_LAUNCHER_SIGN_PKCS12", None,
             os.path.join(ARGS.work, "absent.p12"), "does not exist"),
        ]
        build = os.path.join(ARGS.work, "short names")
        for alias, setting, good, bad, message in cases:
            with self.subTest(alias=alias):
                command = ["cmake", "-S", ARGS.source, "-B", build, "-G", "Ninja",
                           "--toolchain", support.toolchain(ARGS.source),
                           "-DBUILD_TESTING=OFF"]
                if good is not None:
                    shutil.rmtree(build, ignore_errors=True)
                    accepted = subprocess.run(command + [f"-D{alias}={good}"],
                                              capture_output=True, text=True)
                    self.assertEqual(accepted.returncode, 0, accepted.stderr)
                    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as file:
                        cache = dict(re.findall(r"(?m)^(\w+):[A-Z]+=(.*)$", file.read()))
                    self.assertEqual(cache.get(setting), good)
                    self.assertNotIn(alias, cache)
                shutil.rmtree(build, ignore_errors=True)
                refused = subprocess.run(command + [f"-D{alias}={bad}"], capture_output=True,
                                         text=True)
                said = " ".join(refused.stderr.split())
                self.assertNotEqual(refused.returncode, 0, said)
                self.assertIn(f'{setting} "{bad}" ', said)
                self.assertIn(message, said)

    def test_a_vendors_target_name_and_file_name_are_its_own(self):
        cases = [
            # Windows names ignore case, and every launcher installs to bin/.
            ("FILE_NAME", "PLAIN.exe", 'add_site_launcher(extra): FILE_NAME "PLAIN.exe" is '
             "refused: launcher plain has that file name already"),
            ("TARGET", "_site_launcher_image", 'add_site_launcher(_site_launcher_image): the '
             'target name "_site_launcher_image" is reserved'),
            ("TARGET", "_Site_Launcher_Mine", "is reserved"),
            ("TARGET", "reader", 'add_site_launcher(reader): a target named "reader" exists '
             "already"),
            # The vendor's own program is acme_app.exe, beside the launchers.
            ("FILE_NAME", "acme_app.exe", 'add_site_launcher(extra): FILE_NAME "acme_app.exe" '
             "is refused: the project's target acme_app makes "),
            ("DESTINATION", "../outside", 'add_site_launcher(extra): DESTINATION "../outside" '
             'is refused: it must not lead out of the install prefix'),
            ("DESTINATION", "/opt/acme", "relative to the install prefix"),
            # The launchers before it put the release at the prefix.
            ("DESTINATION", "tools", 'add_site_launcher(extra): DESTINATION "tools" is '
             'refused: launcher reader put the release (its launchers and evidence) at '
             'DESTINATION ""'),
            ("COMPONENT", "two words", 'add_site_launcher(extra): COMPONENT "two words" is '
             "refused: an install component is named"),
        ]
        for setting, value, message in cases:
            with self.subTest(setting=setting, value=value):
                status, said = self.configure("vendor", setting, value)
                self.assertNotEqual(status, 0, said)
                self.assertIn(message, said)

    def test_the_release_contact_is_named_as_the_vendor_set_it(self):
        # Refused, it is named as the release's setting, never as a CONTACT
        # the vendor did not write (writer has none of its own).
        status, said = self.configure("vendor", "SITE_ADDRESS", GOOD["SITE_ADDRESS"],
                                      "-DSITE_LAUNCHER_VENDOR_CONTACT=call the help desk")
        self.assertNotEqual(status, 0, said)
        self.assertIn('SITE_LAUNCHER_VENDOR_CONTACT "call the help desk" is refused: it must '
                      "be an email address", said)
        self.assertNotIn('CONTACT "call the help desk"', said.replace(
            'SITE_LAUNCHER_VENDOR_CONTACT "call the help desk"', ""))
        # set(... CACHE ...) before the launchers is taken, as -D is ...
        shutil.rmtree(os.path.join(ARGS.work, "vendor"), ignore_errors=True)
        status, said = self.configure("vendor", "SITE_ADDRESS", GOOD["SITE_ADDRESS"],
                                      "-DVENDOR_CACHE_CONTACT=cached@vendor.example.com")
        self.assertEqual(status, 0, said)
        with open(os.path.join(ARGS.work, "vendor", "release", "build.json"),
                  encoding="utf-8") as file:
            self.assertEqual(json.load(file)["vendor_contact"], "cached@vendor.example.com")
        # ... and one set after a launcher took it is refused, not lost.
        shutil.rmtree(os.path.join(ARGS.work, "vendor"), ignore_errors=True)
        status, said = self.configure("vendor", "SITE_ADDRESS", GOOD["SITE_ADDRESS"],
                                      "-DVENDOR_LATE_CONTACT=late@vendor.example.com")
        self.assertNotEqual(status, 0, said)
        self.assertIn('SITE_LAUNCHER_VENDOR_CONTACT was "" when add_site_launcher(writer) took '
                      'it as its contact, and is "late@vendor.example.com"', said)
        shutil.rmtree(os.path.join(ARGS.work, "vendor"), ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--source", "--work"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
