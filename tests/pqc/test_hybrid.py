"""Hybrid RSA-PSS + ML-DSA signature record, signer and verifier (module hybrid)."""
import base64
import dataclasses
import hashlib
import inspect
import subprocess
import sys
import types

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding

from corvane.core.pqc import hybrid, pqsig
from corvane.core.pqc.hybrid import HybridSignature, HybridSigner, HybridVerifier
from corvane.core.pqc.pqsig import PqsigLevel, PqsigSigner, PqsigVerifier

from pqc_vectors import VECTORS

FALLBACK = "SHA3-512-FALLBACK"
requires_engine = pytest.mark.requires_engine


def pss(salt_length=padding.PSS.MAX_LENGTH):
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt_length)


@pytest.fixture(scope="module")
def hybrid_signer(rsa_keys, signers):
    return HybridSigner(rsa_keys[0], signers[65]._private_key, PqsigLevel.LEVEL_65, "issuer-1")


@pytest.fixture(scope="module")
def rsa_only_signer(rsa_keys):
    return HybridSigner(rsa_keys[0], key_id="issuer-1")


def test_module_namespace(has_engine):
    names = {k for k in vars(hybrid) if not k.startswith("__")}
    assert names == {"base64", "dataclass", "Optional", "Dict", "Any", "hashes", "serialization", "rsa",
                     "padding", "default_backend", "InvalidSignature", "PqsigSigner", "PqsigVerifier",
                     "PqsigLevel", "OQS_AVAILABLE", "HybridSignature", "HybridSigner", "HybridVerifier"}
    assert hybrid.PqsigSigner is PqsigSigner and hybrid.InvalidSignature is InvalidSignature
    assert hybrid.OQS_AVAILABLE is has_engine


def test_hybrid_needs_its_package():
    # Loaded on its own, the relative import of pqsig fails.
    code = ("import importlib.util, sys\n"
            "import corvane.core.pqc.hybrid as h\n"
            "spec = importlib.util.spec_from_file_location('hybrid', h.__file__)\n"
            "m = importlib.util.module_from_spec(spec)\n"
            "try:\n"
            "    spec.loader.exec_module(m)\n"
            "except ImportError as e:\n"
            "    print('ImportError', e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.startswith("ImportError attempted relative import"), r.stderr


# ---------------------------------------------------------------------------
# HybridSignature
# ---------------------------------------------------------------------------

def test_signature_record():
    assert [f.name for f in dataclasses.fields(HybridSignature)] == ["sig_classic", "sig_pqc", "alg_classic",
                                                                    "alg_pqc", "kid"]
    assert all(f.type is str and f.default is dataclasses.MISSING for f in dataclasses.fields(HybridSignature))
    r = HybridSignature.from_dict({"sig_classic": "c", "sig_pqc": "p"})
    assert r == HybridSignature("c", "p", "RSA-PSS-SHA256", "ML-DSA-65", "")
    assert list(r.to_dict().items()) == [("sig_classic", "c"), ("sig_pqc", "p"), ("alg_classic", "RSA-PSS-SHA256"),
                                         ("alg_pqc", "ML-DSA-65"), ("kid", "")]
    assert HybridSignature.from_dict(r.to_dict()) == r
    full = {"sig_classic": "c", "sig_pqc": "p", "alg_classic": None, "alg_pqc": FALLBACK, "kid": "k",
            "rsa_public_key": "ignored", "pqsig_public_key": "ignored"}
    r = HybridSignature.from_dict(full)
    assert (r.alg_classic, r.alg_pqc, r.kid) == (None, FALLBACK, "k")
    assert r.to_dict() is not r.to_dict()

    class Sub(HybridSignature):
        pass

    assert type(Sub.from_dict({"sig_classic": 1, "sig_pqc": [2]})) is Sub


@pytest.mark.parametrize("data, error, key", [
    ({}, KeyError, "sig_classic"),
    ({"sig_pqc": "p"}, KeyError, "sig_classic"),
    ({"sig_classic": "c"}, KeyError, "sig_pqc"),
])
def test_signature_from_dict_errors(data, error, key):
    with pytest.raises(error) as e:
        HybridSignature.from_dict(data)
    assert e.value.args == (key,)


def test_signature_from_mapping_without_get():
    class OnlyItems:
        def __getitem__(self, k):
            return "v"

    with pytest.raises(AttributeError):
        HybridSignature.from_dict(OnlyItems())


@requires_engine
# ---------------------------------------------------------------------------
# HybridSigner
# ---------------------------------------------------------------------------

def test_signer_attributes(hybrid_signer, rsa_keys, signers):
    assert list(vars(hybrid_signer)) == ["_rsa_key", "_key_id", "_pqsig_level", "_pqsig_signer"]
    assert hybrid_signer._rsa_key is rsa_keys[0]
    assert hybrid_signer.has_pqc is True and hybrid_signer.key_id == "issuer-1"
    inner = hybrid_signer._pqsig_signer
    assert type(inner) is PqsigSigner and inner.key_id == "issuer-1"
    assert inner.public_key == signers[65].public_key


@requires_engine
def test_hybrid_signatures_cross_check_with_cryptography(hybrid_signer):
    bundle = hybrid_signer.export_public_keys()
    assert list(bundle) == ["kid", "rsa_public_key", "alg_classic", "pqsig_public_key", "alg_pqc"]
    assert (bundle["kid"], bundle["alg_classic"], bundle["alg_pqc"]) == ("issuer-1", "RSA-PSS-SHA256", "ML-DSA-65")
    pem = bundle["rsa_public_key"]
    lines = pem.split("\n")
    assert lines[0] == "-----BEGIN PUBLIC KEY-----" and lines[-2] == "-----END PUBLIC KEY-----" and lines[-1] == ""
    assert all(len(line) == 64 for line in lines[1:-3])
    rsa_pub = serialization.load_pem_public_key(pem.encode())
    mldsa = PqsigVerifier(base64.b64decode(bundle["pqsig_public_key"]), 65)
    for message in (b"", b"canonical bytes", bytes(10000)):
        sig = hybrid_signer.sign(message)
        assert (sig.alg_classic, sig.alg_pqc, sig.kid) == ("RSA-PSS-SHA256", "ML-DSA-65", "issuer-1")
        raw = base64.b64decode(sig.sig_classic)
        assert len(raw) == 256 and len(sig.sig_classic) == 344
        rsa_pub.verify(raw, message, pss(), hashes.SHA256())
        rsa_pub.verify(raw, message, pss(256 - 32 - 2), hashes.SHA256())  # the largest salt
        with pytest.raises(InvalidSignature):
            rsa_pub.verify(raw, message, pss(256 - 32 - 3), hashes.SHA256())
        assert mldsa.verify_b64(message, sig.sig_pqc) is True
        assert base64.b64encode(base64.b64decode(sig.sig_pqc)).decode() == sig.sig_pqc
    a, b = hybrid_signer.sign(b"m"), hybrid_signer.sign(b"m")
    assert a.sig_classic != b.sig_classic  # fresh salt each time


def test_cryptography_signature_verifies_here(rsa_keys):
    message = b"signed elsewhere"
    raw = rsa_keys[1].sign(message, pss(), hashes.SHA256())
    record = HybridSignature(base64.b64encode(raw).decode(), "", "RSA-PSS-SHA256", FALLBACK, "")
    assert HybridVerifier(rsa_keys[1].public_key()).verify(message, record) is True


@pytest.mark.parametrize("pqsig_key", [None, b"", "ml-dsa-key-ignored"])
def test_fallback_signer(rsa_keys, pqsig_key, monkeypatch):
    if pqsig_key == "ml-dsa-key-ignored":
        monkeypatch.setattr(hybrid, "OQS_AVAILABLE", False)  # the module's own copy, read when called
        pqsig_key = next(v["secret_key"] for v in VECTORS if v["level"] == 44)
    s = HybridSigner(rsa_keys[0], pqsig_key, 44, "k")
    assert s.has_pqc is False and s._pqsig_signer is None
    message = b"fallback message"
    sig = s.sign(message)
    assert sig.alg_pqc == FALLBACK and len(sig.sig_pqc) == 88 and sig.sig_pqc.endswith("==")
    assert base64.b64decode(sig.sig_pqc) == hashlib.sha3_512(message).digest()
    assert s.sign(message).sig_pqc == sig.sig_pqc
    assert list(s.export_public_keys()) == ["kid", "rsa_public_key", "alg_classic"]


@requires_engine
def test_key_ids_in_signatures_and_bundles(rsa_keys, signers):
    sk = signers[44]._private_key
    a, b = HybridSigner(rsa_keys[0], sk, 44, "a"), HybridSigner(rsa_keys[0], sk, 44, "b")
    ba, bb = a.export_public_keys(), b.export_public_keys()
    assert (ba.pop("kid"), bb.pop("kid")) == ("a", "b") and ba == bb
    default = HybridSigner(rsa_keys[0], sk, 44)
    assert default.key_id == "" and default.sign(b"m").kid == "" and default.export_public_keys()["kid"] == ""
    assert default._pqsig_signer.key_id == signers[44].key_id  # derived, not written


@requires_engine
def test_generate_defaults():
    s = HybridSigner.generate()
    numbers = s._rsa_key.public_key().public_numbers()
    assert s._rsa_key.key_size == 4096 and numbers.e == 65537
    assert s.key_id == "" and s.has_pqc is True and s._pqsig_signer.algorithm == "ML-DSA-65"
    assert s._pqsig_level is PqsigLevel.LEVEL_65
    sig = s.sign(b"m")
    assert len(sig.sig_classic) == 684
    bundle = s.export_public_keys()
    v = HybridVerifier.from_pem(bundle["rsa_public_key"], bundle["pqsig_public_key"])
    assert v.verify(b"m", sig) is True


@requires_engine
def test_generate_options_and_errors():
    s = HybridSigner.generate("kid", 1024, 87)
    assert s._rsa_key.key_size == 1024 and s._pqsig_signer.algorithm == "ML-DSA-87" and s.key_id == "kid"
    with pytest.raises(ValueError):
        HybridSigner.generate(rsa_key_size=512)
    with pytest.raises(KeyError):
        HybridSigner.generate(rsa_key_size=1024, pqsig_level=66)


@requires_engine
def test_signer_errors(hybrid_signer, rsa_keys):
    with pytest.raises(TypeError):
        hybrid_signer.sign("text")
    with pytest.raises(KeyError):
        HybridSigner(rsa_keys[0], b"\0" * 4000, 66)
    broken = HybridSigner(object())
    with pytest.raises(AttributeError):
        broken.sign(b"m")
    with pytest.raises(AttributeError):
        broken.export_public_keys()


# ---------------------------------------------------------------------------
# HybridVerifier
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def records(hybrid_signer, rsa_only_signer):
    m = b"the message"
    good = hybrid_signer.sign(m)
    fallback = rsa_only_signer.sign(m)
    other = hybrid_signer.sign(b"another message")
    rec = {
        "hybrid": good,
        "fallback": fallback,
        "fallback relabelled ML-DSA-65": dataclasses.replace(fallback, alg_pqc="ML-DSA-65"),
        "hybrid labelled fallback": dataclasses.replace(good, alg_pqc=FALLBACK),
        "hybrid, ML-DSA half of another message": dataclasses.replace(good, sig_pqc=other.sig_pqc),
        "hybrid, RSA half of another message": dataclasses.replace(good, sig_classic=other.sig_classic),
        "hybrid, RSA half not base64": dataclasses.replace(good, sig_classic=good.sig_classic[:-1]),
        "hybrid, RSA half empty": dataclasses.replace(good, sig_classic=""),
        "hybrid, RSA half not text": dataclasses.replace(good, sig_classic=12),
        "hybrid, ML-DSA half not base64": dataclasses.replace(good, sig_pqc="abc"),
    }
    return m, rec


@pytest.fixture(scope="module")
def verifiers(hybrid_signer, rsa_keys):
    bundle = hybrid_signer.export_public_keys()
    pem, pq = bundle["rsa_public_key"], bundle["pqsig_public_key"]
    return {
        "full": HybridVerifier.from_pem(pem, pq),
        "full, require_pqc false": HybridVerifier.from_pem(pem, pq, 65, False),
        "RSA only": HybridVerifier.from_pem(pem),
        "RSA only, require_pqc false": HybridVerifier(rsa_keys[0].public_key(), require_pqc=False),
        "ML-DSA at another level": HybridVerifier.from_pem(pem, pq, 44),
        "other RSA key": HybridVerifier(rsa_keys[1].public_key(), base64.b64decode(pq)),
    }


T, F = True, False
RECORDS = ["hybrid", "fallback", "fallback relabelled ML-DSA-65", "hybrid labelled fallback",
           "hybrid, ML-DSA half of another message", "hybrid, RSA half of another message",
           "hybrid, RSA half not base64", "hybrid, RSA half empty", "hybrid, RSA half not text",
           "hybrid, ML-DSA half not base64"]
# verifier: expected result per record, in the order of RECORDS.
TRUTH_TABLE = {
    "full":                        [T, F, F, T, F, F, F, F, F, F],
    "full, require_pqc false":     [T, F, F, T, F, F, F, F, F, F],
    "RSA only":                    [F, T, F, T, F, F, F, F, F, F],
    "RSA only, require_pqc false": [T, T, T, T, T, F, F, F, F, T],
    "ML-DSA at another level":     [F, F, F, F, F, F, F, F, F, F],
    "other RSA key":               [F, F, F, F, F, F, F, F, F, F],
}
CASES = [(v, r, TRUTH_TABLE[v][i]) for v in TRUTH_TABLE for i, r in enumerate(RECORDS)]


@requires_engine
@pytest.mark.parametrize("verifier, record, expected", CASES, ids=[f"{v} / {r}" for v, r, _ in CASES])
def test_truth_table(verifiers, records, verifier, record, expected):
    message, recs = records
    v = verifiers[verifier]
    assert v.verify(message, recs[record]) is expected
    as_dict = dict(recs[record].to_dict(), pqsig_public_key="extra keys are ignored")
    assert v.verify_dict(message, as_dict) is expected


@requires_engine
def test_verifier_attributes(verifiers):
    full, rsa_only = verifiers["full"], verifiers["RSA only"]
    assert list(vars(full)) == ["_rsa_key", "_require_pqc", "_pqsig_verifier"]
    assert type(full._pqsig_verifier) is PqsigVerifier and full._pqsig_verifier.level is PqsigLevel.LEVEL_65
    assert rsa_only._pqsig_verifier is None and rsa_only._require_pqc is True
    assert HybridVerifier.from_pem(rsa_only_pem(verifiers), "")._pqsig_verifier is None
    assert HybridVerifier(full._rsa_key, b"")._pqsig_verifier is None


def rsa_only_pem(verifiers):
    return verifiers["RSA only"]._rsa_key.public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


@requires_engine
def test_foreign_key_gives_false(records):
    message, recs = records
    ec_pem = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    v = HybridVerifier.from_pem(ec_pem, require_pqc=False)
    assert all(v.verify(message, r) is False for r in recs.values())
    assert HybridVerifier("not a key").verify(message, recs["hybrid"]) is False


@requires_engine
def test_from_pem_errors(verifiers):
    pem = rsa_only_pem(verifiers)
    with pytest.raises(UnicodeEncodeError):
        HybridVerifier.from_pem(pem + "é")
    with pytest.raises(ValueError):
        HybridVerifier.from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
    with pytest.raises(ValueError):  # wrong padding of the ML-DSA key text
        HybridVerifier.from_pem(pem, "abc")
    with pytest.raises(KeyError):
        HybridVerifier.from_pem(pem, "AAAA", 66)


@requires_engine
def test_verify_errors_outside_the_rsa_step(verifiers, records):
    message, recs = records
    good = recs["hybrid"]
    no_pqc = types.SimpleNamespace(sig_classic=good.sig_classic, alg_pqc="ML-DSA-65")
    with pytest.raises(AttributeError):
        verifiers["full"].verify(message, no_pqc)
    no_alg = types.SimpleNamespace(sig_classic=recs["fallback"].sig_classic, sig_pqc="")
    with pytest.raises(AttributeError):
        verifiers["RSA only"].verify(message, no_alg)
    assert verifiers["RSA only, require_pqc false"].verify(message, no_alg) is True
    for d, key in (({"sig_pqc": "p"}, "sig_classic"), ({}, "sig_classic"), ({"sig_classic": "c"}, "sig_pqc")):
        with pytest.raises(KeyError) as e:
            verifiers["full"].verify_dict(message, d)
        assert e.value.args == (key,)


@requires_engine
def test_rsa_guard_catches_exceptions_only(verifiers, records):
    message, recs = records

    class Raising:
        def __init__(self, exc):
            self.exc = exc

        @property
        def sig_classic(self):
            raise self.exc

    assert verifiers["full"].verify(message, Raising(LookupError())) is False
    with pytest.raises(KeyboardInterrupt):
        verifiers["full"].verify(message, Raising(KeyboardInterrupt()))


@requires_engine
def test_verify_dict_uses_verify(verifiers, records):
    message, recs = records

    class Verifier(HybridVerifier):
        def verify(self, message, signature):
            return ("checked", type(signature).__name__)

    v = Verifier(verifiers["full"]._rsa_key)
    assert v.verify_dict(message, recs["hybrid"].to_dict()) == ("checked", "HybridSignature")
    assert type(Verifier.from_pem(rsa_only_pem(verifiers))) is Verifier


def test_metadata():
    assert str(inspect.signature(HybridSigner.__init__)) == (
        "(self, rsa_private_key: cryptography.hazmat.primitives.asymmetric.rsa.RSAPrivateKey, "
        "pqsig_private_key: Optional[bytes] = None, "
        "pqsig_level: corvane.core.pqc.pqsig.PqsigLevel = <PqsigLevel.LEVEL_65: 65>, key_id: str = '')")
    assert str(inspect.signature(HybridSigner.generate)) == (
        "(key_id: str = '', rsa_key_size: int = 4096, "
        "pqsig_level: corvane.core.pqc.pqsig.PqsigLevel = <PqsigLevel.LEVEL_65: 65>) -> 'HybridSigner'")
    assert str(inspect.signature(HybridVerifier.from_pem)) == (
        "(rsa_pem: str, pqsig_public_b64: Optional[str] = None, "
        "pqsig_level: corvane.core.pqc.pqsig.PqsigLevel = <PqsigLevel.LEVEL_65: 65>, "
        "require_pqc: bool = True) -> 'HybridVerifier'")
    assert inspect.signature(HybridSigner.sign).return_annotation is HybridSignature
    assert inspect.signature(HybridVerifier.verify).return_annotation is bool
    assert isinstance(HybridSigner.__dict__["has_pqc"], property)
    assert isinstance(HybridSigner.__dict__["key_id"], property)
