"""The verdict as people read it: what was found and noted, what was
compared and trusted, what the release only claims, and last the
verdict line; and the status it gives the run.
"""
from typing import TYPE_CHECKING, Callable

from . import exits, verdict
from .display import VERDICT_PREFIX, shown

if TYPE_CHECKING:
    from .toolroot import Made

# The statuses a verdict ends the run with (exits' table).
MATCH, DIFFERENT = exits.OK, exits.FOUND


def report(facts: verdict.Facts, decided: verdict.Verdict, say: Callable[[str], None]) -> int:
    """The verdict, as people read it: what was found and noted, what was
    compared and trusted, what the release only claims, and last the
    verdict line."""
    launcher = facts.launcher
    for note in decided.notes:
        say("  " + note)
    for finding in decided.findings:
        say(f"DIFFERENT ({finding.kind.value}): {finding.text}")
        for detail in finding.details:
            say("    " + detail)
    if facts.rebuilt is None:
        say("  Not rebuilt: the evidence is not in envelopes signed with the given "
            "certificate, so nothing it names was run.")
    else:
        who = (f"as a user of its own (uid {facts.rebuild_user[0]}, which no account has), "
               "not root" if facts.rebuild_user else "as you")
        where = (f"in a sandbox {who} (no network, the system read-only, only its own folder "
                 "writable)" if facts.confined else
                 f"UNCONFINED, as --no-sandbox asked, {who}: the commit's code could reach "
                 "everything that user can")
        say(f"  Compared: {shown(facts.shipped_name)} with launcher {shown(launcher.target)} "
            f"rebuilt from {_built(facts)} of this clone, {where}, with the provenance's "
            "settings and the commit's own flags.")
        say(f"  The commit is trusted through {facts.trust}.")
        if facts.icon_source:
            say(f"  The icon: {facts.icon_source}.")
        if facts.toolchain is not None:
            count = len(facts.toolchain.taken)
            say(f"  The toolchain: {made_words(facts.toolchain)} "
                f"({count} package{'s' if count != 1 else ''}: "
                f"{facts.toolchain.said()}), unpacked by dpkg-deb with no package script run; "
                "nothing of this machine's toolchain was in the sandbox.")
        for line in verdict.claimed(facts):
            say("  " + line)
    if facts.toolchain is not None:
        taken = facts.toolchain.taken
        said = ("this machine's bubblewrap, setpriv, prlimit, git, openssl, cmake (for the "
                "settings' rules alone), dpkg-deb" +
                (f" and gpgv, with the keyring {shown(facts.toolchain_keyring)} for Debian's "
                 "index" if facts.toolchain_keyring and any(item.archive for item in taken)
                 else ""))
        if any(not item.archive for item in taken):
            said += ("; the folders of .debs you named, for the files of the digests the "
                     "provenance records" +
                     (" and, by their names alone, of the packages you accepted without one"
                      if any(not item.checked for item in taken) else ""))
    else:
        said = "this machine's toolchain, bubblewrap, setpriv, prlimit and openssl"
    say("  Trusted: this clone's code; the ref or keys you named for the source; the "
        "certificates you named, and for a signature's time the timestamp signers that "
        f"chain to --tsa-ca-file (else --ca-file); {said}; the icon, by its SHA-256.")
    if decided.findings:
        say(f"{VERDICT_PREFIX}DIFFERENT ({', '.join(decided.kinds)}): {shown(facts.shipped_name)} "
            f"is not shown to be launcher {shown(launcher.target)} of {_built(facts)}.")
        return DIFFERENT
    say(f"{VERDICT_PREFIX}MATCH: {shown(facts.shipped_name)} is launcher "
        f"{shown(launcher.target)} of {_built(facts)}, trusted through {facts.trust}, byte for "
        f"byte (signature aside){'' if facts.confined else ', rebuilt unconfined'}"
        f"{', with a toolchain ' + made_words(facts.toolchain) if facts.toolchain else ''}.")
    return MATCH


def _built(facts: verdict.Facts) -> str:
    """What was built: the commit, and its folder when it is not the top."""
    folder = facts.claim.source_folder
    return (f"the folder {shown(folder)} of commit {facts.claim.commit}" if folder else
            f"commit {facts.claim.commit}")


# How the verdict names a toolchain made from the evidence.
TOOLCHAIN_MADE = "made from the packages the provenance names, each checked by its digest"


def made_words(made: "Made") -> str:
    """How the verdict names a made toolchain: TOOLCHAIN_MADE, but for
    the packages taken by their names alone, which it names."""
    unchecked = [shown(item.package.name) for item in made.taken if not item.checked]
    if not unchecked:
        return TOOLCHAIN_MADE
    return (f"{TOOLCHAIN_MADE} but {', '.join(unchecked)}, taken by "
            f"{'its name' if len(unchecked) == 1 else 'their names'} alone as you accepted")
