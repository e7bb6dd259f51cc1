"""Helpers of the Python tests."""
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib


def snapshot(source, destination):
    """A git repository at `destination` whose one commit is the source tree
    as it stands: every file git would take (tracked, or new and not
    ignored), so no build folder comes along. A release built from it names
    a commit that holds exactly what was built, committed or not."""
    shutil.rmtree(destination, ignore_errors=True)
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, capture_output=True).stdout
    for name in sorted(set(listed.decode("utf-8").split("\0")) - {""}):
        if not os.path.isfile(os.path.join(source, name)):
            continue  # deleted, not yet committed
        os.makedirs(os.path.dirname(os.path.join(destination, name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(destination, name))
    identity = ["-c", "user.name=Release Test", "-c", "user.email=release-test@example.invalid"]
    for command in [["init", "-q", "-b", "main"], ["add", "-A"],
                    [*identity, "commit", "-q", "-m", "snapshot"]]:
        subprocess.run(["git", "-C", destination, *command], check=True, capture_output=True)
    return subprocess.run(["git", "-C", destination, "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()


def chunk(kind, data):
    """A PNG chunk of that type and data, with its CRC."""
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width=256, height=256, depth=8, colour=2, interlace=0, level=9, shade=0x40):
    """A PNG of one flat colour in the given format (colour type 2 is RGB)."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    row = b"\x00" + bytes([shade]) * (width * channels * depth // 8)

    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(row * height, level)) + chunk(b"IEND", b""))


def write_icon(path, shade):
    """A valid launcher icon of one shade, at `path`."""
    with open(path, "wb") as file:
        file.write(png(shade=shade))


def toolchain(source):
    return os.path.join(source, "cmake", "mingw-w64-x86_64.cmake")


def run(*command, **options):
    """Runs a command; gives its result with the output as text."""
    return subprocess.run(command, capture_output=True, text=True, **options)


def check_image(exe, icon, product, company, reader, prefix):
    """tests/image/check_image.py on a built launcher: a PE image for
    x86-64 Windows carrying this icon and these names, read under Wine with
    `reader` in `prefix`."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return run(sys.executable, os.path.join(root, "tests", "image", "check_image.py"),
               "--exe", exe, "--icon", icon, "--product", product, "--company", company,
               "--reader", reader, "--prefix", prefix,
               "--wine-run", os.path.join(root, "tools", "wine-run"))


def node_major():
    """The major version of the Node.js the validators run on."""
    version = subprocess.run(["node", "--version"], capture_output=True, text=True, check=True)
    return int(version.stdout.strip().lstrip("v").split(".")[0])


def validate_schemas(modules, *documents):
    """Runs the schema validator (tests/release/schema/validate.js) on
    ("--sbom" | "--provenance", path) pairs, with its npm packages from
    `modules` (a folder that tests/release/schema/install filled)."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "release", "schema",
                          "validate.js")
    arguments = [item for pair in documents for item in pair]
    return subprocess.run(["node", script, *arguments], capture_output=True, text=True,
                          env=dict(os.environ, NODE_PATH=os.path.join(modules, "node_modules")))


def make_signing_keys(folder):
    """A throwaway code-signing certificate and key (PEM, no password) in
    `folder`, as cert.pem and key.pem; and an unrelated one, other.pem."""
    os.makedirs(folder, exist_ok=True)
    for name, subject in [("cert.pem", "/CN=Throwaway"), ("other.pem", "/CN=Unrelated")]:
        key = "key.pem" if name == "cert.pem" else "other.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                        "-keyout", key, "-out", name, "-subj", subject,
                        "-addext", "extendedKeyUsage=codeSigning"],
                       cwd=folder, check=True, capture_output=True)
    return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")


class Verified:
    """What verify-release said: its exit status, its output, and its
    verdict line read into a result (MATCH, DIFFERENT or NOT VERIFIED) and
    the kinds it names."""

    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout, self.stderr = completed.stdout, completed.stderr
        lines = [line for line in self.stdout.splitlines() if line.startswith("VERDICT: ")]
        self.verdict_lines = lines
        verdict = lines[-1] if lines else ""
        match = re.match(r"VERDICT: (MATCH|DIFFERENT|NOT VERIFIED)(?: \(([a-z, ]+)\))?", verdict)
        self.result = match.group(1) if match else None
        self.kinds = set(match.group(2).split(", ")) if match and match.group(2) else set()

    @property
    def said(self):
        return self.stdout + self.stderr


def ssh_signer(folder, name):
    """An SSH signing key made in `folder` (its private key's path), and an
    allowed-signers file that names it for `name`."""
    os.makedirs(folder, exist_ok=True)
    key = os.path.join(folder, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key],
                   check=True)
    with open(key + ".pub", encoding="ascii") as file:
        kind, blob = file.read().split()[:2]
    signers = os.path.join(folder, name + ".allowed_signers")
    with open(signers, "w", encoding="ascii") as file:
        file.write(f"{name} namespaces=\"git\" {kind} {blob}\n")
    return key, signers


def signed_tag(repo, name, key):
    """A release tag signed with the SSH key `key`, as a vendor makes one."""
    subprocess.run(["git", "-C", repo, "-c", "user.name=Release Test",
                    "-c", "user.email=release-test@example.invalid", "-c", "gpg.format=ssh",
                    "-c", "user.signingkey=" + key, "tag", "-s", name, "-m", "Release " + name],
                   check=True, capture_output=True)


def verify_release(tool, provenance, executable, *options, **run_options):
    """Runs verify-release (the `tool` of a snapshot) with the tests' own
    Python, Debian's, as the tests run every tool, and reads its verdict."""
    return Verified(subprocess.run([sys.executable, tool, provenance, executable, *options],
                                   capture_output=True, text=True, errors="replace",
                                   **run_options))


def openpgp_signer(folder, user, faked_time=None, expires="never"):
    """An OpenPGP signing key made in a keyring of its own in `folder`
    (GNUPGHOME), and the public key exported beside it: (the keyring's
    folder, the key's fingerprint, the exported key's path). With
    `faked_time` (gpg's form, e.g. 20250101T000000) and `expires` (a date
    or "never"), made at that time to expire then."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    environment = dict(os.environ, GNUPGHOME=folder)
    at = ["--faked-system-time", faked_time] if faked_time else []
    try:
        subprocess.run(["gpg", "--batch", "--passphrase", "", *at, "--quick-gen-key", user,
                        "ed25519", "sign", expires], check=True, capture_output=True,
                       env=environment)
        listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys", user],
                                check=True, capture_output=True, text=True,
                                env=environment).stdout
        fingerprint = next(line.split(":")[9] for line in listed.splitlines()
                           if line.startswith("fpr:"))
        exported = os.path.join(folder, "public.asc")
        with open(exported, "wb") as file:
            file.write(subprocess.run(["gpg", "--batch", "--export", "--armor", fingerprint],
                                      check=True, capture_output=True, env=environment).stdout)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=environment, capture_output=True)
    return folder, fingerprint, exported


def openpgp_tag(repo, name, keyring, fingerprint, faked_time=None, tagger_date=None):
    """A release tag signed with an OpenPGP key of `keyring` (a GNUPGHOME);
    signed at `faked_time` (gpg's form) and dated `tagger_date` when given.
    The keyring's agent is ended afterwards."""
    program = os.path.join(keyring, "gpg-at")
    with open(program, "w", encoding="ascii") as file:
        at = f" --faked-system-time {faked_time}" if faked_time else ""
        file.write(f"#!/bin/sh\nexec gpg{at} \"$@\"\n")
    os.chmod(program, 0o700)
    environment = dict(os.environ, GNUPGHOME=keyring)
    if tagger_date:
        environment["GIT_COMMITTER_DATE"] = tagger_date
    try:
        subprocess.run(["git", "-C", repo, "-c", "user.name=Release Test",
                        "-c", "user.email=release-test@example.invalid",
                        "-c", "gpg.program=" + program, "-c", "user.signingkey=" + fingerprint,
                        "tag", "-s", name, "-m", "Release " + name], check=True,
                       capture_output=True, env=environment)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=environment, capture_output=True)


def ssh_signed_tag_at(repo, name, key, tagger_date):
    """An SSH-signed tag whose tagger date, which its signer writes, is
    `tagger_date`."""
    subprocess.run(["git", "-C", repo, "-c", "user.name=Release Test",
                    "-c", "user.email=release-test@example.invalid", "-c", "gpg.format=ssh",
                    "-c", "user.signingkey=" + key, "tag", "-s", name, "-m", "Release " + name],
                   check=True, capture_output=True,
                   env=dict(os.environ, GIT_COMMITTER_DATE=tagger_date))
