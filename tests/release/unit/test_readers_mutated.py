"""The DER gate and the Authenticode reader on mutated inputs: whatever
bytes they are handed, they give a value or refuse with their own error,
within their bounds, and never fail in another way (an IndexError from
deep inside a library is a reader that did not say what it read).

The inputs are real signatures, doctored by hypothesis (python3-hypothesis)
in two ways: bytes changed, put in, cut out or copied anywhere, which the
gate mostly meets; and one part of the signature's tree changed while the
rest stays DER (its tag, its contents, a part dropped, copied or moved, a
small value of another type in its place), which reaches the structures
behind the gate. The runs are derandomized, so that every run tries the
same inputs; each must end within its deadline.
"""
import base64
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import images
from images import Tlv, signing_keys, tlv  # noqa: F401 (signing_keys is a fixture)
from launcher_release import authenticode, der

RUNS = settings(max_examples=400, derandomize=True, database=None, deadline=2000,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# Values of every kind a structure may be handed in place of its own: each
# DER, so that the gate passes them and the structures behind it meet them.
SMALL_VALUES = [
    tlv(0x05, b""), tlv(0x02, b"\x00"), tlv(0x02, b"\x01\x00"), tlv(0x02, b"\xff"),
    tlv(0x01, b"\xff"), tlv(0x01, b"\x00"), tlv(0x06, b"\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02"),
    tlv(0x06, b"\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04"), tlv(0x06, b"\x55\x04\x03"),
    tlv(0x30, b""), tlv(0x31, b""), tlv(0xA0, b""), tlv(0xA1, b""), tlv(0xA0, tlv(0x30, b"")),
    tlv(0x80, b""), tlv(0x04, b""), tlv(0x04, tlv(0x30, b"")), tlv(0x03, b"\x00"),
    tlv(0x03, b"\x00\x30\x00"), tlv(0x0C, b"text"), tlv(0x13, b"text"), tlv(0x1E, b"\x00t"),
    tlv(0x17, b"231114221320Z"), tlv(0x18, b"20231114221320Z"), tlv(0x18, b"00010101000000Z"),
    tlv(0x0A, b"\x01"), tlv(0x30, tlv(0x06, b"\x60\x86\x48\x01\x65\x03\x04\x02\x01") +
                                tlv(0x05, b"")),
]
TAGS = [0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A, 0x0C, 0x13, 0x17, 0x18, 0x30, 0x31, 0x80,
        0x81, 0xA0, 0xA1, 0xA2, 0xA3]


@pytest.fixture(scope="module")
def seeds(signing_keys, tmp_path_factory):  # noqa: F811
    """Honest certificate tables of every shape the reader takes, and a
    certificate."""
    copies = images.signed_copies(images.pe_image(), signing_keys,
                                  tmp_path_factory.mktemp("mutated-signing"))
    tables = Seeds(images.certificate_table(data) for data in copies.values())
    for table in tables:
        authenticode.read_signatures(table)
    return tables


class Seeds(list):
    """The honest tables, shown by their number alone when a run fails."""

    def __repr__(self):
        return f"<{len(self)} signed tables>"


def _nodes(root):
    """Every value of a tree, with the value holding it and its index there."""
    found, pending = [], [(root, None, None)]
    while pending:
        node, parent, index = pending.pop()
        found.append((node, parent, index))
        for at, child in enumerate(node.children or []):
            pending.append((child, node, at))
    return found


@st.composite
def bytes_mutated(draw, data):
    """`data` with a few bytes changed, put in, cut out, or a run copied."""
    data = bytearray(data)
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(data)))
        how = draw(st.sampled_from(["flip", "set", "insert", "delete", "copy", "cut"]))
        if how == "flip" and at < len(data):
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif how == "set" and at < len(data):
            data[at] = draw(st.integers(0, 255))
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=8))
        elif how == "delete":
            del data[at:at + draw(st.integers(1, 8))]
        elif how == "copy":
            size = draw(st.integers(1, 64))
            data[at:at] = data[at:at + size]
        elif how == "cut":
            del data[at:]
    return bytes(data)


@st.composite
def tree_mutated(draw, signature):
    """The signature (DER) with one or two of its values changed, the rest
    as it was and every length made right."""
    root = Tlv.parse(signature)
    for _ in range(draw(st.integers(1, 2))):
        nodes = _nodes(root)
        node, parent, index = nodes[draw(st.integers(0, len(nodes) - 1))]
        how = draw(st.sampled_from(["tag", "contents", "drop", "copy", "move", "value"]))
        if parent is None:
            how = "tag" if how in ("drop", "copy", "move") else how
        if how == "tag":
            tag = draw(st.sampled_from(TAGS))
            if tag & 0x20 and node.children is None:
                node.children = []                  # what it held is not DER
            elif not tag & 0x20 and node.children is not None:
                node.contents = b"".join(child.encode() for child in node.children)
                node.children = None
            node.tag = tag
        elif how == "contents":
            node.children, node.contents = None, draw(st.binary(max_size=24))
            node.tag &= ~0x20
        elif how == "drop":
            del parent.children[index]
        elif how == "copy":
            parent.children.insert(index, node)
        elif how == "move":
            to = draw(st.integers(0, len(parent.children) - 1))
            parent.children.insert(to, parent.children.pop(index))
        else:
            replacement = Tlv.parse(draw(st.sampled_from(SMALL_VALUES)))
            if parent is None:
                root = replacement
            else:
                parent.children[index] = replacement
    return root.encode()


def _reads_or_refuses(table):
    try:
        signatures = authenticode.read_signatures(table)
    except authenticode.AuthenticodeError:
        return
    assert all(isinstance(s, authenticode.Signature) for s in signatures)


@RUNS
@given(data=st.data())
def test_the_reader_on_bytes_changed(seeds, data):
    table = data.draw(st.sampled_from(seeds))
    _reads_or_refuses(data.draw(bytes_mutated(table)))


@RUNS
@given(data=st.data())
def test_the_reader_on_a_tree_changed(seeds, data):
    table = data.draw(st.sampled_from(seeds))
    signature = images.signature_root(table).encode()
    _reads_or_refuses(images.win_certificate(data.draw(tree_mutated(signature))))


@RUNS
@given(data=st.data())
def test_a_certificate_changed_is_read_or_refused(seeds, data):
    root = images.signature_root(data.draw(st.sampled_from(seeds)))
    certificates = images.part(root, *images.CERTIFICATES).children
    certificate = certificates[data.draw(st.integers(0, len(certificates) - 1))].encode()
    changed = data.draw(st.one_of(bytes_mutated(certificate), tree_mutated(certificate)))
    text = ("-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(changed).decode("ascii") +
            "-----END CERTIFICATE-----\n")
    try:
        assert isinstance(authenticode.read_pem_certificate(text), authenticode.Certificate)
    except authenticode.AuthenticodeError:
        pass


@RUNS
@given(data=st.data())
def test_the_gate_reads_or_refuses_within_its_count(seeds, data):
    signature = images.signature_root(data.draw(st.sampled_from(seeds))).encode()
    changed = data.draw(st.one_of(bytes_mutated(signature), tree_mutated(signature)))
    limit = data.draw(st.integers(1, 4000))
    reading = der.Reading(limit)
    try:
        der.walk(reading.read_one(changed))
    except der.DerError:
        pass
    # Refused at the value past the bound, never later.
    assert reading.values <= limit + 1


@settings(max_examples=40, derandomize=True, database=None, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.data())
def test_the_reader_holds_its_memory_on_a_tree_changed(seeds, data):
    # What the reader holds while it reads a table of a few KiB: its
    # structures' copies of their parts, and no more.
    table = data.draw(st.sampled_from(seeds))
    changed = images.win_certificate(data.draw(tree_mutated(
        images.signature_root(table).encode())))
    tracemalloc.start()
    try:
        _reads_or_refuses(changed)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 64 * len(changed) + (4 << 20)
