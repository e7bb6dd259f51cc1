"""An executable's Authenticode signatures judged: the image and every
signature in its certificate table read by the verifier's own readers,
and each signature's digests, its signer's and its timestamp's
signatures (python3-cryptography, in process), and its signer's
validity, chain (openssl, by exit status) and certificate at its
signing time, gathered as facts for the trust rules (verdict.py). The
verifier judges a release's executable with it;
the signing side judges what it signed with the same functions.
"""
import datetime
import hashlib
import os

from . import authenticode, documents, files, verdict
from .authenticode import AuthenticodeError
from .display import shown
from .errors import Kind, Refusal
from .openssl import OpenSsl
from .pe import PeFormatError, PeImage


class Executable:
    def __init__(self, name: str, image: PeImage, table_problem: str | None,
                 signatures: list[authenticode.Signature]) -> None:
        self.name = name
        self.image = image
        self.table_problem = table_problem
        self.signatures = signatures


# The largest PEM file of certificates a tool is named.
MAX_PEM_BYTES = 1 << 20


def read_certificate_file(path: str, what: str) -> tuple[str, authenticode.Certificate]:
    """A PEM file the user names (`what`, as the refusal says it): its text
    and its first certificate, read within MAX_PEM_BYTES and only if it is
    a regular file; refuses (Kind.USAGE) one that is not."""
    text = files.read_bounded(path, MAX_PEM_BYTES, what, Kind.USAGE).decode("ascii", "replace")
    try:
        return text, authenticode.read_pem_certificate(text)
    except AuthenticodeError as error:
        raise Refusal(Kind.USAGE, f"{what} is {error}") from None

def read_executable(path: str, data: bytes | None = None) -> Executable:
    """The PE image and, when it is signed, every signature in its
    certificate table: of the file at `path`, or of `data`, its bytes as
    the caller already read them (and will use them), named by `path`. A
    table that is not what signing writes is a difference, not a refusal:
    the image may still be compared."""
    name = os.path.basename(path)
    if data is None:
        data = files.read_bounded(path, documents.MAX_EXECUTABLE_BYTES,
                                      "the executable " + shown(path), Kind.IMAGE)
    try:
        image = PeImage(data)
    except PeFormatError as error:
        raise Refusal(Kind.IMAGE, f"{shown(name)} is not a PE image for x86-64 Windows: "
                                  f"{error}") from None
    problem: str | None = None
    signatures: list[authenticode.Signature] = []
    if image.signed:
        try:
            signatures = authenticode.read_signatures(image.certificate_table)
        except AuthenticodeError as error:
            problem = str(error)
    return Executable(name, image, problem, signatures)


def check_signatures(executable: Executable, openssl: OpenSsl,
                     certificate: authenticode.Certificate | None, ca_file: str | None,
                     tsa_ca_file: str | None = None,
                     now: datetime.datetime | None = None) -> list[verdict.SignatureCheck]:
    """Each signature's three checks; its timestamp's own (see
    check_timestamp); the signing time it is judged at (the timestamp's,
    when that holds, else `now`, the time of verifying); and, at that
    time, the signer's certificate's validity (read by the verifier), the
    signer against --certificate (the same certificate, byte for byte)
    and against --ca-file (a chain to it, every certificate of it valid
    then)."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    checks: list[verdict.SignatureCheck] = []
    image = executable.image
    for signature in executable.signatures:
        algorithm = signature.digest_algorithm
        signer = signature.signer
        stamp = None if signature.timestamp is None else check_timestamp(
            signature.signature, signature.timestamp, openssl, tsa_ca_file or ca_file, now)
        moment, timestamped = verdict.signing_time(stamp, now)
        checks.append(verdict.SignatureCheck(
            number=signature.number, nested=signature.nested, digest_algorithm=algorithm,
            signer=signer.subject, signer_sha256=signer.sha256,
            image_digest_holds=signature.image_digest == image.authenticode_digest(algorithm),
            content_digest_holds=signature.message_digest == hashlib.new(
                algorithm, signature.indirect_data).digest(),
            signature_holds=openssl.verifies(signer.pem(), algorithm,
                                             signature.signed_attributes, signature.signature),
            code_signing=signer.code_signing,
            is_given_certificate=(signer.encoded == certificate.encoded
                                  if certificate is not None else None),
            chains=(openssl.chains(signer.pem(), [c.pem() for c in signature.certificates],
                                   ca_file, moment) if ca_file is not None else None),
            timestamp=stamp, signing_time=moment, timestamped=timestamped,
            signer_valid=signer.valid_at(moment), signer_not_before=signer.not_before,
            signer_not_after=signer.not_after, revocation_lists=signature.revocation_lists))
    return checks


# How far a timestamp service's clock may run ahead of this machine's:
# a service a few seconds ahead must not fail a build that signs, nor
# its release's verification at once.
CLOCK_SKEW = datetime.timedelta(minutes=5)


def check_timestamp(stamped: bytes, stamp: authenticode.Timestamp, openssl: OpenSsl,
                    anchor: str | None, now: datetime.datetime) -> verdict.TimestampCheck:
    """A signature's timestamp: that it stamps this signature's value,
    `stamped` (its imprint, or a countersignature's messageDigest, is
    the value's digest), that its signer signed it and signed its
    content, that its signer's certificate allows time stamping and was
    valid at its time, which is not to come (but for the clocks'
    CLOCK_SKEW); and with a CA file (`anchor`), that the signer chains
    to it at that time."""
    signer = stamp.signer
    time = stamp.time
    return verdict.TimestampCheck(
        kind=stamp.kind, time=time, signer=signer.subject, signer_sha256=signer.sha256,
        imprint_holds=stamp.imprint == hashlib.new(stamp.imprint_algorithm,
                                                   stamped).digest(),
        content_digest_holds=stamp.content is None or stamp.message_digest == hashlib.new(
            stamp.digest_algorithm, stamp.content).digest(),
        signature_holds=openssl.verifies(signer.pem(), stamp.digest_algorithm,
                                         stamp.signed_attributes, stamp.signature),
        time_stamping=signer.time_stamping, signer_valid=signer.valid_at(time),
        not_to_come=time <= now + CLOCK_SKEW,
        chains=(openssl.chains(signer.pem(), [c.pem() for c in stamp.certificates], anchor,
                               time) if anchor is not None else None))
