"""ML-DSA levels, key pairs, signer, verifier and fallback notice (module pqsig)."""
import base64
import binascii
import dataclasses
import hashlib
import inspect
import types
from typing import Optional

import pytest

import corvane.core.pqc
from corvane.core.pqc import pqsig
from corvane.core.pqc.pqsig import (PQSIG_ALG_NAMES, PQSIG_ALGORITHMS, PqsigFallback, PqsigKeyPair,
                                    PqsigLevel, PqsigSigner, PqsigVerifier)

from pqc_vectors import ENGINE, SIZES, TEXTS, VECTOR_IDS, VECTORS

requires_engine = pytest.mark.requires_engine


def test_module_namespace(has_engine):
    # Without the engine the module has no `oqs`, and says so in OQS_AVAILABLE.
    names = {k for k in vars(pqsig) if not k.startswith("__")}
    assert names - {"oqs"} == {"base64", "hashlib", "dataclass", "Optional", "Tuple", "Union", "IntEnum",
                               "OQS_AVAILABLE", "PqsigLevel", "PQSIG_ALGORITHMS", "PQSIG_ALG_NAMES",
                               "PqsigKeyPair", "PqsigSigner", "PqsigVerifier", "PqsigFallback"}
    assert ("oqs" in names) is has_engine
    assert pqsig.OQS_AVAILABLE is has_engine
    if has_engine:
        assert pqsig.oqs.__name__ == ENGINE
    assert corvane.core.pqc.PqsigSigner is PqsigSigner
    assert corvane.core.pqc.PqsigVerifier is PqsigVerifier


@requires_engine
def test_module_doc_and_its_example():
    doc = pqsig.__doc__
    assert doc.startswith("ML-DSA (Module-Lattice Digital Signature Algorithm) Implementation\n")
    assert "FIPS 204 compliant digital signatures using CRYSTALS-Dilithium." in doc
    for line in ("ML-DSA-44: NIST Level 2 (128-bit classical security)",
                 "ML-DSA-65: NIST Level 3 (192-bit classical security) [DEFAULT]",
                 "ML-DSA-87: NIST Level 5 (256-bit classical security)"):
        assert line in doc
    example = inspect.cleandoc(doc.split("Usage:\n", 1)[1])
    assert "from corvane.core.pqc import PqsigSigner, PqsigVerifier" in example
    exec(example, {})


def test_levels_and_maps():
    assert [(m.name, m.value) for m in PqsigLevel] == [("LEVEL_44", 44), ("LEVEL_65", 65), ("LEVEL_87", 87)]
    assert PqsigLevel.__doc__ == "ML-DSA security levels per FIPS 204."
    assert PqsigLevel(65) is PqsigLevel.LEVEL_65 and PqsigLevel.LEVEL_65 == 65
    assert hash(PqsigLevel.LEVEL_44) == hash(44)
    with pytest.raises(ValueError):
        PqsigLevel(66)
    assert list(PQSIG_ALGORITHMS.items()) == [(PqsigLevel.LEVEL_44, "Dilithium2"),
                                             (PqsigLevel.LEVEL_65, "Dilithium3"),
                                             (PqsigLevel.LEVEL_87, "Dilithium5")]
    assert list(PQSIG_ALG_NAMES.values()) == ["ML-DSA-44", "ML-DSA-65", "ML-DSA-87"]
    assert PQSIG_ALG_NAMES[65] == "ML-DSA-65" and PQSIG_ALGORITHMS[PqsigLevel.LEVEL_87] == "Dilithium5"
    for bad in (66, "65", None):
        with pytest.raises(KeyError) as e:
            PQSIG_ALG_NAMES[bad]
        assert e.value.args == (bad,)


# ---------------------------------------------------------------------------
# PqsigKeyPair
# ---------------------------------------------------------------------------

def test_keypair_record():
    assert PqsigKeyPair.__doc__ == "ML-DSA key pair container."
    assert [f.name for f in dataclasses.fields(PqsigKeyPair)] == ["public_key", "private_key", "level", "key_id"]
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(PqsigKeyPair))
    a = PqsigKeyPair(b"pk", b"SECRET", 44, "kid")
    b = PqsigKeyPair(public_key=b"pk", private_key=b"SECRET", level=44, key_id="kid")
    assert a == b and a != PqsigKeyPair(b"pk", b"other", 44, "kid")
    with pytest.raises(TypeError):
        {a}
    assert repr(a) == "PqsigKeyPair(public_key=b'pk', level=44, key_id='kid')"
    assert a.algorithm == "ML-DSA-44"
    assert a.public_key_b64() == "cGs=" and a.private_key_b64() == "U0VDUkVU"
    a.public_key = b""
    assert a.public_key_b64() == ""
    odd = PqsigKeyPair("text", None, 66, 5)  # annotations are not enforced
    with pytest.raises(KeyError):
        odd.algorithm
    with pytest.raises(TypeError):
        odd.public_key_b64()
    with pytest.raises(TypeError):
        odd.private_key_b64()


# ---------------------------------------------------------------------------
# Operation metadata
# ---------------------------------------------------------------------------

L65 = PqsigLevel.LEVEL_65
METADATA = [
    (PqsigSigner, "__init__", "method", "(self, private_key: bytes, level: {L} = {D}, key_id: Optional[str] = None)",
     inspect.Signature.empty, "Initialize signer with private key."),
    (PqsigSigner, "generate", "classmethod", "(level: {L} = {D}, key_id: Optional[str] = None)", "PqsigSigner",
     "Generate new ML-DSA key pair and return signer."),
    (PqsigSigner, "_generate_key_id", "staticmethod", "(key_bytes: bytes)", str, "Generate key ID from key material."),
    (PqsigSigner, "public_key", "property", None, bytes, "Return public key bytes."),
    (PqsigSigner, "algorithm", "property", None, str, "Return algorithm identifier."),
    (PqsigSigner, "sign", "method", "(self, message: bytes)", bytes, "Sign a message."),
    (PqsigSigner, "sign_b64", "method", "(self, message: bytes)", str,
     "Sign a message and return base64-encoded signature."),
    (PqsigSigner, "export_keypair", "method", "(self)", PqsigKeyPair, "Export key pair for storage."),
    (PqsigVerifier, "__init__", "method", "(self, public_key: bytes, level: {L} = {D})", inspect.Signature.empty,
     "Initialize verifier with public key."),
    (PqsigVerifier, "from_b64", "classmethod", "(public_key_b64: str, level: {L} = {D})", "PqsigVerifier",
     "Create verifier from base64-encoded public key."),
    (PqsigVerifier, "algorithm", "property", None, str, "Return algorithm identifier."),
    (PqsigVerifier, "verify", "method", "(self, message: bytes, signature: bytes)", bool, "Verify a signature."),
    (PqsigVerifier, "verify_b64", "method", "(self, message: bytes, signature_b64: str)", bool,
     "Verify a base64-encoded signature."),
    (PqsigKeyPair, "algorithm", "property", None, str, "Return FIPS 204 algorithm name."),
    (PqsigKeyPair, "public_key_b64", "method", "(self)", str, "Return base64-encoded public key."),
    (PqsigKeyPair, "private_key_b64", "method", "(self)", str, "Return base64-encoded private key."),
    (PqsigFallback, "is_available", "staticmethod", "()", bool, "Check if real ML-DSA is available."),
    (PqsigFallback, "get_warning", "staticmethod", "()", str, "Return warning message about fallback mode."),
]


@pytest.mark.parametrize("owner, name, kind, sig, ret, doc", METADATA,
                         ids=[f"{t[0].__name__}.{t[1]}" for t in METADATA])
def test_operation_metadata(owner, name, kind, sig, ret, doc):
    raw = owner.__dict__[name]
    kinds = {"classmethod": classmethod, "staticmethod": staticmethod, "property": property}
    if kind in kinds:
        assert isinstance(raw, kinds[kind])
    fn = {"classmethod": lambda r: r.__func__, "staticmethod": lambda r: r.__func__,
          "property": lambda r: r.fget}.get(kind, lambda r: r)(raw)
    assert fn.__qualname__ == f"{owner.__name__}.{name}" and fn.__module__ == pqsig.__name__
    assert fn.__doc__.split("\n")[0] == doc
    signature = inspect.signature(fn if kind == "property" else getattr(owner, name))
    assert signature.return_annotation == ret
    if sig is not None:
        shown = str(signature.replace(return_annotation=inspect.Signature.empty)).replace("typing.", "")
        assert shown == sig.format(L=f"{PqsigLevel.__module__}.PqsigLevel", D=repr(L65))


def test_class_docs():
    assert PqsigSigner.__doc__.startswith(
        "ML-DSA Signer for license artifacts.\n\nUses CRYSTALS-Dilithium via liboqs for FIPS 204 compliant signatures.")
    assert PqsigVerifier.__doc__.startswith(
        "ML-DSA Verifier for license artifacts.\n\nVerifies FIPS 204 compliant signatures.")
    assert PqsigFallback.__doc__.startswith("Fallback implementation using classical cryptography.")
    assert PqsigSigner.__bases__ == (object,) and PqsigFallback.__bases__ == (object,)
    assert inspect.signature(PqsigSigner.__init__).parameters["key_id"].annotation == Optional[str]


# ---------------------------------------------------------------------------
# Signer and verifier
# ---------------------------------------------------------------------------

def key_id_of(secret_key):
    return "cv-pqsig-" + hashlib.sha256(secret_key).hexdigest()[:16]


@requires_engine
def test_generate_defaults():
    s = PqsigSigner.generate()
    assert s.level is PqsigLevel.LEVEL_65 and s.algorithm == "ML-DSA-65"
    assert len(s.key_id) == 25 and s.key_id == key_id_of(s._private_key)
    assert list(vars(s)) == ["level", "key_id", "_private_key", "_sig"]
    assert s._sig.method_name == "Dilithium3"
    assert (len(s.public_key), len(s._private_key)) == (1952, 4000)


@requires_engine
@pytest.mark.parametrize("key_id, derived", [(None, True), ("", True), ("my-key", False)])
def test_key_ids(key_id, derived):
    s = PqsigSigner.generate(44, key_id)
    assert s.key_id == (key_id_of(s._private_key) if derived else "my-key")
    again = PqsigSigner(s._private_key, 44)
    assert again.key_id == key_id_of(s._private_key)
    # Independent of the level, and the static method itself.
    assert PqsigSigner._generate_key_id(s._private_key) == key_id_of(s._private_key)
    assert PqsigSigner._generate_key_id(b"") == key_id_of(b"")


@requires_engine
def test_generate_at_plain_levels():
    s = PqsigSigner.generate(87)
    assert s.level == 87 and type(s.level) is int and s.algorithm == "ML-DSA-87"
    with pytest.raises(KeyError) as e:
        PqsigSigner.generate(66)
    assert e.value.args == (66,)


@requires_engine
@pytest.mark.parametrize("level", SIZES)
def test_sign_verify_round_trips(level, signers):
    s = signers[level]
    mech, pk_len, sk_len, sig_len = SIZES[level]
    pk = s.public_key
    assert pk == s.public_key == s.export_keypair().public_key == PqsigSigner(s._private_key, level).public_key
    assert (len(pk), len(s._private_key)) == (pk_len, sk_len)
    v = PqsigVerifier(pk, s.level)
    assert list(vars(v)) == ["level", "_public_key", "_sig"] and v._public_key is pk
    assert v.algorithm == s.algorithm == PQSIG_ALG_NAMES[level]
    for m in (b"", b"license payload", bytes(5000)):
        sig = s.sign(m)
        assert isinstance(sig, bytes) and len(sig) == sig_len
        assert v.verify(m, sig) is True
        text = s.sign_b64(m)
        assert base64.b64encode(base64.b64decode(text)).decode() == text
        assert v.verify(m, base64.b64decode(text)) is True
        kp = s.export_keypair()
        v2 = PqsigVerifier.from_b64(kp.public_key_b64(), s.level)
        assert v2.verify_b64(m, text) is True


@requires_engine
def test_export_keypair(signers):
    s = signers[65]
    a, b = s.export_keypair(), s.export_keypair()
    assert a == b and a is not b
    assert a.private_key is s._private_key and a.level is s.level and a.key_id == s.key_id
    assert a.algorithm == "ML-DSA-65"
    assert base64.b64decode(a.private_key_b64()) == s._private_key
    assert a.private_key_b64() not in repr(a) and repr(s._private_key) not in repr(a)
    assert "_private_key" not in repr(s)


@pytest.fixture(scope="module")
def false_cases(signers):
    s, other = signers[65], PqsigSigner.generate(65)
    m = b"message"
    sig = s.sign(m)
    flipped = bytearray(sig)
    flipped[100] ^= 0x40
    return s, m, sig, {
        "changed message": (m + b"!", sig, 65),
        "changed signature": (m, bytes(flipped), 65),
        "truncated signature": (m, sig[:-1], 65),
        "other key's signature": (m, other.sign(m), 65),
        "verifier at another level": (m, sig, 87),
        "empty signature": (m, b"", 65),
        "text signature": (m, base64.b64encode(sig).decode(), 65),
        "no signature": (m, None, 65),
        "text message": ("message", sig, 65),
    }


@requires_engine
@pytest.mark.parametrize("case", ["changed message", "changed signature", "truncated signature",
                                  "other key's signature", "verifier at another level", "empty signature",
                                  "text signature", "no signature", "text message"])
def test_verify_false(false_cases, case):
    s, _, _, cases = false_cases
    message, signature, level = cases[case]
    assert PqsigVerifier(s.public_key, level).verify(message, signature) is False


@requires_engine
def test_bad_public_keys_verify_false(false_cases):
    _, m, sig, _ = false_cases
    for pk in (b"", b"junk", bytes(1952), "text", None):
        assert PqsigVerifier(pk).verify(m, sig) is False


@requires_engine
def test_base64_forms(false_cases):
    s, m, sig, _ = false_cases
    v = PqsigVerifier(s.public_key)
    text = base64.b64encode(sig).decode()
    assert v.verify_b64(m, text) is True
    assert v.verify_b64(m, "\n".join(text[i:i + 76] for i in range(0, len(text), 76))) is True  # non-validating
    for bad in (text[:-1], "abc", "é", None, 5):
        assert v.verify_b64(m, bad) is False
    with pytest.raises(binascii.Error):
        PqsigVerifier.from_b64("abc")
    with pytest.raises(ValueError):
        PqsigVerifier.from_b64("é")
    with pytest.raises(TypeError):
        PqsigVerifier.from_b64(5)


@requires_engine
@pytest.mark.parametrize("v", VECTORS, ids=VECTOR_IDS)
def test_liboqs_vectors(v):
    s = PqsigSigner(v["secret_key"], v["level"])
    assert s.public_key == v["public_key"]
    verifier = PqsigVerifier(v["public_key"], v["level"])
    assert verifier.verify(v["message"], v["signature"]) is True
    assert verifier.verify_b64(v["message"], base64.b64encode(v["signature"]).decode()) is True
    assert verifier.verify(v["message"] + b"x", v["signature"]) is False
    altered = bytearray(v["signature"])
    altered[-1] ^= 1
    assert verifier.verify(v["message"], bytes(altered)) is False
    assert verifier.verify(v["message"], s.sign(v["message"])) is True


@requires_engine
@pytest.mark.parametrize("key, kwargs, error", [
    (b"short", {}, ValueError),
    (bytes(2528), {}, ValueError),            # a Dilithium2 length at level 65
    (b"\xff" * 4000, {}, ValueError),         # coefficients out of range
    ("text", {}, TypeError),                  # from the SHA-256 of the derived key id
    ("text", {"key_id": "k"}, TypeError),     # from the engine
    (None, {}, TypeError),
    (bytes(4000), {"level": 66}, KeyError),
])
def test_bad_secret_keys(key, kwargs, error):
    with pytest.raises(error):
        PqsigSigner(key, **kwargs)


@requires_engine
def test_signer_without_secret_key():
    # None reaches the engine as "no secret key": the signer is made, and
    # every use of the missing key refuses.
    s = PqsigSigner(None, 44, "k")
    for op in (lambda: s.public_key, lambda: s.sign(b"m"), s.export_keypair):
        with pytest.raises(RuntimeError, match="holds no secret key"):
            op()


@requires_engine
def test_sign_refuses_non_bytes(signers):
    with pytest.raises(TypeError):
        signers[44].sign("text")
    with pytest.raises(TypeError):
        signers[44].sign_b64(None)


@requires_engine
def test_overrides_are_used(signers):
    class Signer(PqsigSigner):
        def sign(self, message):
            return b"sig:" + message

    class Verifier(PqsigVerifier):
        def verify(self, message, signature):
            return ("seen", message, signature)

    s = Signer.generate(44)
    assert type(s) is Signer and s.sign_b64(b"m") == base64.b64encode(b"sig:m").decode()
    v = Verifier.from_b64(base64.b64encode(signers[44].public_key).decode(), 44)
    assert type(v) is Verifier
    assert v.verify_b64(b"m", "AAEC") == ("seen", b"m", b"\0\1\2")  # the result as it is


@requires_engine
def test_verify_guard_catches_exceptions_only(signers):
    v = PqsigVerifier(signers[44].public_key, 44)

    def raising(exc):
        def verify(*args):
            raise exc
        return types.SimpleNamespace(verify=verify)

    v._sig = raising(ValueError("boom"))
    assert v.verify(b"m", b"s") is False and v.verify_b64(b"m", "AAAA") is False
    v._sig = raising(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        v.verify(b"m", b"s")
    with pytest.raises(KeyboardInterrupt):
        v.verify_b64(b"m", "AAAA")
    del v._sig
    assert v.verify(b"m", b"s") is False


@requires_engine
def test_module_names_are_read_when_called(monkeypatch, signers):
    s = signers[65]
    monkeypatch.setitem(PQSIG_ALG_NAMES, 65, "renamed")
    assert s.algorithm == "renamed"
    monkeypatch.setattr(pqsig, "PQSIG_ALGORITHMS", {65: "Dilithium2"})
    assert PqsigVerifier(b"", 65)._sig.method_name == "Dilithium2"
    monkeypatch.setattr(pqsig, "OQS_AVAILABLE", False)
    assert PqsigFallback.is_available() is False
    with pytest.raises(RuntimeError) as e:
        PqsigSigner(s._private_key, 66)
    assert str(e.value) == TEXTS[True]["signer"]
    for make in (lambda: PqsigSigner.generate(66), lambda: PqsigVerifier(b"", 66),
                 lambda: PqsigVerifier.from_b64("", 66)):
        with pytest.raises(RuntimeError) as e:
            make()
        assert str(e.value) == TEXTS[True]["other"]
    with pytest.raises(binascii.Error):  # decoding comes first
        PqsigVerifier.from_b64("abc")
    assert PqsigFallback.get_warning() == TEXTS[True]["warning"]


def test_fallback_notice(has_engine):
    assert PqsigFallback.is_available() is has_engine
    warning = TEXTS[has_engine]["warning"]
    assert PqsigFallback.get_warning() == warning and "\n" not in warning
    assert {k for k in vars(PqsigFallback) if not k.startswith("__")} == {"is_available", "get_warning"}
