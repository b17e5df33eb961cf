"""Random keys, messages and signatures through pqsig and hybrid: errors or False, never a crash."""
import base64

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from corvane.core.pqc.hybrid import HybridSignature, HybridSigner, HybridVerifier
from corvane.core.pqc.pqsig import PqsigSigner, PqsigVerifier

LEVELS = st.sampled_from([44, 65, 87])
VALUES = st.one_of(st.binary(max_size=6000), st.text(max_size=200), st.none(), st.integers(),
                   st.lists(st.integers(0, 255), max_size=10))
TEXTS = st.one_of(st.text(max_size=6000), st.binary(max_size=100).map(lambda b: base64.b64encode(b).decode()),
                  st.binary(max_size=100), st.none(), st.integers())
FUZZ = settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
requires_engine = pytest.mark.requires_engine


@FUZZ
@given(key=VALUES, level=LEVELS, key_id=st.sampled_from([None, "k"]))
def test_random_secret_keys(key, level, key_id):
    try:
        s = PqsigSigner(key, level, key_id)
    except (ValueError, TypeError, RuntimeError):
        return
    if key is None:
        return  # no key at all: every use refuses (see the pqsig tests)
    assert PqsigVerifier(s.public_key, level).verify(b"m", s.sign(b"m")) is True


@requires_engine
@FUZZ
@given(key=VALUES, message=VALUES, signature=VALUES, level=LEVELS)
def test_random_verifier_inputs(key, message, signature, level):
    v = PqsigVerifier(key, level)
    assert v.verify(message, signature) is False
    if isinstance(signature, (str, bytes)):
        assert v.verify_b64(message, signature) is False


@requires_engine
@FUZZ
@given(text=TEXTS, level=LEVELS)
def test_random_public_key_texts(text, level):
    try:
        v = PqsigVerifier.from_b64(text, level)
    except (ValueError, TypeError):
        return
    assert v.verify_b64(b"m", "AAAA") is False


@requires_engine
@FUZZ
@given(message=st.binary(max_size=3000), level=LEVELS)
def test_random_messages_round_trip(signers, message, level):
    s = signers[level]
    v = PqsigVerifier(s.public_key, level)
    assert v.verify_b64(message, s.sign_b64(message)) is True
    assert v.verify(message + b"\0", s.sign(message)) is False


@pytest.fixture(scope="module")
def hybrid_pair(rsa_keys, signers):
    signer = HybridSigner(rsa_keys[0], signers[44]._private_key, 44, "fuzz")
    bundle = signer.export_public_keys()
    return signer, HybridVerifier.from_pem(bundle["rsa_public_key"], bundle["pqsig_public_key"], 44)


@requires_engine
@FUZZ
@given(sig_classic=TEXTS, sig_pqc=TEXTS, alg_pqc=st.sampled_from(["ML-DSA-44", "SHA3-512-FALLBACK", "", None]),
       message=st.binary(max_size=500))
def test_random_hybrid_records(hybrid_pair, sig_classic, sig_pqc, alg_pqc, message):
    signer, verifier = hybrid_pair
    record = HybridSignature(sig_classic, sig_pqc, "RSA-PSS-SHA256", alg_pqc, "fuzz")
    assert verifier.verify(message, record) is False
    good = signer.sign(message)
    assert verifier.verify(message, HybridSignature(good.sig_classic, sig_pqc, "", alg_pqc, "")) is False
    assert verifier.verify(message, good) is True


@FUZZ
@given(pem=st.one_of(st.text(max_size=300), st.just("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")),
       pq=TEXTS)
def test_random_bundle_texts(pem, pq):
    try:
        v = HybridVerifier.from_pem(pem, pq)
    except (ValueError, TypeError, AttributeError):
        return
    assert v.verify(b"m", HybridSignature("AAAA", "AAAA", "", "", "")) is False
