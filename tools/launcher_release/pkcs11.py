"""A key in a token or an HSM, named by an RFC 7512 URI, and the module
that reaches it, through Debian's PyKCS11 (python3-pykcs11).

The signing tools sign with the key themselves: `Token` loads the module,
finds the one token and the one private key the URI names, and logs in
once, after reading the token's flags: a token that says its next wrong
PIN locks it (CKF_USER_PIN_FINAL_TRY) or that it is locked is refused
before a PIN is tried. Every signature of the process is then made in
that one session, so a PIN is tried once per process, and a wrong one
stops the work with one line. A key that asks for its PIN at each
signature (CKA_ALWAYS_AUTHENTICATE) is given it again for each, once the
signature has begun, as the standard has it.

The PIN is never part of the URI: `pin-value` would put it in a build
setting, and `pin-source` would bypass the password settings that keep
it out of the cache and off every command line. Either is refused in any
place of the URI and in any case.
"""
import hashlib
import urllib.parse
from collections.abc import Callable
from typing import Any, NoReturn, TypeVar

from . import signed_data
from .errors import Kind, Refusal

try:
    import PyKCS11
except ImportError:  # reported when a token is used, not when the tools load
    PyKCS11 = None

Answer = TypeVar("Answer")

SCHEME = "pkcs11:"
# RFC 7512's path attributes: those that pick the token (matched here), the
# object, and those not matched.
TOKEN_ATTRIBUTES = ["token", "manufacturer", "model", "serial"]
OBJECT_ATTRIBUTES = {"object", "id", "type"}
OTHER_ATTRIBUTES = {"library-manufacturer", "library-description", "library-version",
                    "slot-manufacturer", "slot-description", "slot-id"}
REFUSED_QUERY = {
    "pin-value": "puts the PIN in a build setting; give it with the password settings",
    "pin-source": "names the PIN's place in the URI; give it with the password settings",
    "module-name": "names a module; the module is its own setting",
    "module-path": "names a module; the module is its own setting",
}
PIN_ATTRIBUTES = ("pin-value", "pin-source")


def holds_pin(text: str) -> bool:
    """Whether a URI names a PIN or its place anywhere (path or query, any
    case, percent-encoded or not): such a URI is refused and never shown."""
    try:
        decoded = urllib.parse.unquote(text, errors="strict")
    except UnicodeDecodeError:
        decoded = text
    folded = decoded.lower()
    return any(name in folded for name in PIN_ATTRIBUTES)


class KeyUri:
    """An RFC 7512 URI of a private key: its text as given, and its
    attributes, percent-decoded, as bytes."""

    def __init__(self, text: str, attributes: dict[str, bytes]) -> None:
        self.text = text
        self.attributes = attributes

    def __str__(self) -> str:
        return self.text


def parse_uri(text: str) -> KeyUri:
    """The URI, checked: the pkcs11 scheme, known attributes each once, an
    object named (by label or id), a private key if a type is given, and
    no PIN and no module in it."""
    def refuse(problem: str, shown: str = text) -> NoReturn:
        raise Refusal(Kind.SIGNING, f"the PKCS#11 URI \"{shown}\" {problem}")

    if holds_pin(text):
        # Not shown: it holds the PIN.
        refuse("names a PIN (pin-value or pin-source), which is never part of the key's name; "
               "give it with the password settings", shown=SCHEME + "...")
    if not text.lower().startswith(SCHEME):
        refuse("does not begin with \"pkcs11:\"")
    path, _, query = text[len(SCHEME):].partition("?")
    attributes: dict[str, bytes] = {}
    for part, separator, in_query in [(path, ";", False), (query, "&", True)]:
        for item in part.split(separator) if part else []:
            name, equals, value = item.partition("=")
            if not equals:
                refuse(f"has \"{item}\", which is no attribute=value")
            if name in REFUSED_QUERY:
                # Not shown: it may hold the PIN.
                refuse(f"has {name}, which {REFUSED_QUERY[name]}", shown=SCHEME + "...")
            known = set(TOKEN_ATTRIBUTES) | OBJECT_ATTRIBUTES | OTHER_ATTRIBUTES
            if name not in known or in_query:
                refuse(f"has the attribute \"{name}\", which the signing tools do not know")
            if name in attributes:
                refuse(f"has {name} twice")
            try:
                attributes[name] = urllib.parse.unquote_to_bytes(value)
            except ValueError:
                refuse(f"has a value of {name} that is not percent-encoded text")
    if "object" not in attributes and "id" not in attributes:
        refuse("names no object: give object= (the key's label) or id=")
    if attributes.get("type", b"private") != b"private":
        refuse(f"names a {attributes['type'].decode('ascii', 'replace')} object, not a "
               "private key (type=private)")
    return KeyUri(text, attributes)


def _require_pykcs11() -> None:
    if PyKCS11 is None:
        raise Refusal(Kind.SIGNING, "signing with a token needs PyKCS11 "
                                    "(apt-get install python3-pykcs11)")


def _field(value: str) -> bytes:
    return value.rstrip(" \0").encode("utf-8")


class Token:
    """One session with the token and the key a URI names, logged in once;
    `sign` makes every signature of the process in it. Use as a context
    manager, or `close` it."""

    def __init__(self, module_path: str, uri: KeyUri, pin: bytes | None) -> None:
        _require_pykcs11()
        self.module_path, self.uri = module_path, uri
        self.library = PyKCS11.PyKCS11Lib()
        try:
            self.library.load(module_path)
        except PyKCS11.PyKCS11Error as error:
            raise Refusal(Kind.SIGNING, f"the PKCS#11 module {module_path} does not load: "
                                        f"{error}") from None
        self.session: Any = None
        try:
            slot, self.label, flags = self._token()
            self.session = self._call(self.library.openSession, slot,
                                      PyKCS11.CKF_SERIAL_SESSION,
                                      problem=f"the token \"{self.label}\" opens no session")
            self.pin = pin
            self._login(flags, pin)
            self.key, self.key_type, self.always_authenticate = self._key()
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "Token":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def close(self) -> None:
        if self.session is not None:
            try:
                self.session.closeSession()
            except PyKCS11.PyKCS11Error:
                pass
            self.session = None
        self.pin = None

    @staticmethod
    def _call(function: Callable[..., Answer], *arguments: Any, problem: str) -> Answer:
        try:
            return function(*arguments)
        except PyKCS11.PyKCS11Error as error:
            raise Refusal(Kind.SIGNING, f"{problem} ({error})") from None

    def _token(self) -> tuple[Any, str, int]:
        """The one slot whose token matches the URI: (slot, label, flags)."""
        slots = self._call(self.library.getSlotList, True,
                           problem=f"the PKCS#11 module {self.module_path} lists no slots")
        wanted = {name: value for name, value in self.uri.attributes.items()
                  if name in TOKEN_ATTRIBUTES}
        wanted_slot = self.uri.attributes.get("slot-id")
        found: list[tuple[Any, str, int]] = []
        present: list[str] = []
        for slot in slots:
            try:
                info = self.library.getTokenInfo(slot)
            except PyKCS11.PyKCS11Error:
                continue
            if not info.flags & PyKCS11.CKF_TOKEN_INITIALIZED:
                continue
            fields = {"token": _field(info.label), "manufacturer": _field(info.manufacturerID),
                      "model": _field(info.model), "serial": _field(info.serialNumber)}
            label = fields["token"].decode("utf-8", "replace")
            present.append(label)
            if all(fields[name] == value for name, value in wanted.items()) and \
                    wanted_slot in (None, str(slot).encode("ascii")):
                found.append((slot, label, info.flags))
        if len(found) != 1:
            tokens = ", ".join(f"\"{name}\"" for name in present) or "none"
            raise Refusal(Kind.SIGNING, f"the PKCS#11 URI \"{self.uri}\" matches "
                                        f"{'no token' if not found else f'{len(found)} tokens'} "
                                        f"of the module {self.module_path} (its tokens: "
                                        f"{tokens})")
        return found[0]

    def _login(self, flags: int, pin: bytes | None) -> None:
        """One try of the PIN, and none when the token says a wrong one
        would lock it, or that it is locked."""
        label = self.label
        if flags & PyKCS11.CKF_USER_PIN_LOCKED:
            raise Refusal(Kind.SIGNING, f"the token \"{label}\" is locked (too many wrong PINs): "
                                        "no PIN is tried; unlock it with its own tools")
        if flags & PyKCS11.CKF_USER_PIN_FINAL_TRY:
            raise Refusal(Kind.SIGNING, f"the token \"{label}\" says its next wrong PIN locks it: "
                                        "no PIN is tried; check the PIN with the token's own "
                                        "tools first")
        if pin is None:
            if flags & PyKCS11.CKF_LOGIN_REQUIRED and \
                    not flags & PyKCS11.CKF_PROTECTED_AUTHENTICATION_PATH:
                raise Refusal(Kind.SIGNING, f"the token \"{label}\" needs a PIN: name its file "
                                            "or its environment variable with the password "
                                            "settings")
            if not flags & PyKCS11.CKF_PROTECTED_AUTHENTICATION_PATH:
                return
        try:
            self.session.login(pin)
        except PyKCS11.PyKCS11Error as error:
            status = error.value
            if status in (PyKCS11.CKR_PIN_INCORRECT, PyKCS11.CKR_PIN_LEN_RANGE):
                raise Refusal(Kind.SIGNING, f"the PIN of the token \"{label}\" is wrong; it was "
                                            "tried once, and nothing more tries it in this "
                                            "build") from None
            if status == PyKCS11.CKR_PIN_LOCKED:
                raise Refusal(Kind.SIGNING, f"the token \"{label}\" is locked: too many wrong "
                                            "PINs") from None
            if status != PyKCS11.CKR_USER_ALREADY_LOGGED_IN:
                raise Refusal(Kind.SIGNING, f"the token \"{label}\" refuses the login "
                                            f"({error})") from None

    def _key(self) -> tuple[Any, int, bool]:
        """Exactly one private key matches the URI's label and id: (its
        handle, its type, whether it asks for the PIN at each signature)."""
        template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]
        if "object" in self.uri.attributes:
            template.append((PyKCS11.CKA_LABEL,
                             self.uri.attributes["object"].decode("utf-8", "replace")))
        if "id" in self.uri.attributes:
            template.append((PyKCS11.CKA_ID, tuple(self.uri.attributes["id"])))
        keys = self._call(self.session.findObjects, template,
                          problem=f"the token \"{self.label}\" cannot be searched")
        if len(keys) != 1:
            what = "no private key" if not keys else "more than one private key"
            raise Refusal(Kind.SIGNING, f"the PKCS#11 URI \"{self.uri}\" names {what} on the "
                                        f"token \"{self.label}\"")
        key_type, = self._call(self.session.getAttributeValue, keys[0], [PyKCS11.CKA_KEY_TYPE],
                               problem=f"the key on the token \"{self.label}\" cannot be read")
        try:
            always, = self.session.getAttributeValue(keys[0], [PyKCS11.CKA_ALWAYS_AUTHENTICATE])
        except PyKCS11.PyKCS11Error:
            always = False  # a token of an older standard: it never asks again
        if key_type not in (PyKCS11.CKK_RSA, PyKCS11.CKK_EC):
            raise Refusal(Kind.SIGNING, f"the key \"{self.uri}\" is neither an RSA nor an EC "
                                        "key")
        return keys[0], key_type, bool(always)

    def sign(self, message: bytes) -> bytes:
        """A SHA-256 signature of `message` by the key: PKCS#1 v1.5 for an
        RSA key, ECDSA (DER, as X.509 and CMS write it) for an EC key."""
        if self.key_type == PyKCS11.CKK_RSA:
            mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
            data = message
        else:
            mechanism = PyKCS11.Mechanism(PyKCS11.CKM_ECDSA, None)
            data = hashlib.sha256(message).digest()
        problem = f"the key on the token \"{self.label}\" does not sign"
        if self.always_authenticate:
            signature = self._sign_with_pin_again(data, mechanism, problem)
        else:
            signature = bytes(self._call(self.session.sign, self.key, data, mechanism,
                                         problem=problem))
        return signature if self.key_type == PyKCS11.CKK_RSA else signed_data.ecdsa_der(signature)

    def _sign_with_pin_again(self, data: bytes, mechanism: Any, problem: str) -> bytes:
        """A signature by a key that asks for its PIN at each use: the
        operation begun (C_SignInit), the PIN given for it alone
        (CKU_CONTEXT_SPECIFIC, which PKCS#11 takes only once an operation
        is begun, and which a session logged in keeps asking for), then
        C_Sign, as PyKCS11's sign makes it."""
        session, library = self.session.session, self.session.lib

        def check(status: int) -> None:
            if status != PyKCS11.CKR_OK:
                raise Refusal(Kind.SIGNING, f"{problem} ({PyKCS11.PyKCS11Error(status)})")

        check(library.C_SignInit(session, mechanism.to_native(), self.key))
        self._call(self.session.login, self.pin, PyKCS11.CKU_CONTEXT_SPECIFIC,
                   problem=f"the key on the token \"{self.label}\" refuses its PIN")
        message, signature = PyKCS11.ckbytelist(data), PyKCS11.ckbytelist()
        check(library.C_Sign(session, message, signature))    # its length
        check(library.C_Sign(session, message, signature))    # the signature
        return bytes(signature)


def probe(module_path: str, uri: KeyUri, pin: bytes | None) -> None:
    """Whether the key is there and the PIN opens it: a Token opened and
    closed. Refuses naming what is wrong."""
    Token(module_path, uri, pin).close()
