#!/usr/bin/python3
"""What a verification costs with a toolchain made from the evidence's
packages, against one on this machine's toolchain: its time, and the
peak size of its private folder on disk (sampled as it runs).

A benchmark, not a test: it asserts nothing and is run by hand, as root
or not, on a Debian 12 machine where tools/bootstrap has run and whose
package index is fresh (apt-get update). It builds the release twice: on
this machine, for the verification on this machine's toolchain, and in a
root made from the current .debs of the packages that build uses (as
tests/release/made_toolchain.py does for the release test), for the
verifications with a made toolchain: from apt's cache folder, and from
Debian's signed indexes and that folder served on 127.0.0.1 by pool path.

usage: bench/made_toolchain.py [--runs N] [--work DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(TOP, "tools"), os.path.join(TOP, "tests"),
                os.path.join(TOP, "tests", "release")]
import made_toolchain  # noqa: E402
import support  # noqa: E402

SETTINGS = {"SITE_ADDRESS": "https://bench.example.org/", "PRODUCT_NAME": "Bench",
            "COMPANY_NAME": "Bench Ltd.", "FILE_NAME": "bench.exe"}


def folder_bytes(top):
    """The bytes on disk of what `top` holds now (blocks, not sizes), its
    links not followed; what vanishes while it is walked is passed over."""
    total = 0
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except OSError:
                pass
    return total


def measured(command, work_in):
    """Runs `command` (a verify-release run whose private folder is made in
    the empty folder `work_in`); gives (its seconds, the peak bytes on disk
    of `work_in`, its verdict line)."""
    peak, done = [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], folder_bytes(work_in))
            done.wait(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    seconds = time.monotonic() - started
    done.set()
    sampler.join()
    verdict = [line for line in result.stdout.splitlines() if line.startswith("VERDICT: ")]
    return seconds, peak[0], (verdict or [result.stderr.strip()[-200:]])[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default=None)
    arguments = parser.parse_args()
    work = arguments.work or tempfile.mkdtemp(prefix="made-toolchain-bench-", dir="/tmp")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    repo = os.path.join(work, "repository")
    support.snapshot(TOP, repo)
    subprocess.run(["git", "-C", repo, "tag", "v1.0.0"], check=True)
    icon = os.path.join(work, "icon.png")
    support.write_icon(icon, 0x30)
    host_build = os.path.join(work, "host build")
    for step in [["cmake", "-S", repo, "-B", host_build, "-G", "Ninja", "--toolchain",
                  support.toolchain(repo), "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                  "-DICON_FILE=" + icon, *("-D%s=%s" % item for item in SETTINGS.items())],
                 ["cmake", "--build", host_build]]:
        subprocess.run(step, check=True, capture_output=True)
    provenance = os.path.join(host_build, "release", "provenance.intoto.json")
    packages = made_toolchain.current(made_toolchain.build_packages(provenance))
    folder = made_toolchain.debs_folder(os.path.join(work, "debs"))
    made_toolchain.fetch(packages, folder)
    made = os.path.join(work, "made build")
    made_toolchain.build(repo, icon, SETTINGS, packages, folder, made, "/tmp")
    served = os.path.join(work, "served")
    made_toolchain.archive_tree(served)
    server, address = made_toolchain.serve(served, packages, folder)
    debs = sum(os.path.getsize(os.path.join(folder, made_toolchain.toolroot.folder_names(p)[-1]))
               for p in packages)
    verify = [os.path.join(repo, "tools", "verify-release")]
    trust = ["--trust-ref", "refs/tags/v1.0.0", "--icon", icon]
    cases = [
        ("this machine's toolchain", os.path.join(host_build, "release", "provenance.intoto.json"),
         os.path.join(host_build, "bin", "bench.exe"), []),
        ("made, from apt's cache folder", os.path.join(made, "release", "provenance.intoto.json"),
         os.path.join(made, "bin", "bench.exe"), ["--toolchain-folder", folder]),
        ("made, from Debian's signed index on 127.0.0.1",
         os.path.join(made, "release", "provenance.intoto.json"),
         os.path.join(made, "bin", "bench.exe"),
         ["--toolchain-archive", address + "debian/",
          "--toolchain-archive", address + "debian-security/"]),
    ]
    print(f"{len(packages)} packages, {debs / 1e6:.0f} MB of .debs; {len(os.sched_getaffinity(0))} cores; "
          f"{arguments.runs} runs each, the median")
    try:
        for name, provenance, exe, options in cases:
            times, peaks, verdicts = [], [], set()
            for _ in range(arguments.runs):
                work_in = tempfile.mkdtemp(dir=work)
                os.chmod(work_in, 0o755)
                seconds, peak, verdict = measured(
                    [*verify, provenance, exe, *trust, "--work-in", work_in, *options], work_in)
                shutil.rmtree(work_in, ignore_errors=True)
                times.append(seconds)
                peaks.append(peak)
                verdicts.add(verdict.split(": ")[1] if verdict.startswith("VERDICT: ")
                             else verdict)
            print(f"{name}: {statistics.median(times):.1f} s, "
                  f"peak {statistics.median(peaks) / 1e6:.0f} MB on disk; "
                  f"{', '.join(sorted(verdicts))}")
    finally:
        server.shutdown()
        if not arguments.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
