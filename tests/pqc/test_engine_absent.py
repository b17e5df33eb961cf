"""pqsig and hybrid in an interpreter where the lattice-based engine cannot be imported."""
import json
import subprocess
import sys

import pytest

from corvane.core.pqc.hybrid import HybridSigner

CHILD = r'''
import binascii, json, sys
sys.modules["corvane.core.pqc._dilithium"] = None  # the engine is absent
from corvane.core.pqc import pqsig, hybrid
from corvane.core.pqc.pqsig import PqsigFallback, PqsigSigner, PqsigVerifier
from corvane.core.pqc.hybrid import HybridSignature, HybridSigner, HybridVerifier
given = json.load(sys.stdin)
out = {"OQS_AVAILABLE": pqsig.OQS_AVAILABLE, "has_oqs": hasattr(pqsig, "oqs"),
       "hybrid_OQS_AVAILABLE": hybrid.OQS_AVAILABLE, "is_available": PqsigFallback.is_available(),
       "warning": PqsigFallback.get_warning(),
       "classes": all(hasattr(pqsig, n) for n in ("PqsigLevel", "PqsigKeyPair", "PqsigSigner",
                                                  "PqsigVerifier", "PqsigFallback"))}

def error(make):
    try:
        make()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None

out["refusals"] = {
    "signer": error(lambda: PqsigSigner(b"\0" * 4000)),
    "signer, level 66": error(lambda: PqsigSigner(b"\0" * 4000, 66)),
    "generate": error(PqsigSigner.generate),
    "generate, level 66": error(lambda: PqsigSigner.generate(66)),
    "verifier": error(lambda: PqsigVerifier(b"")),
    "from_b64": error(lambda: PqsigVerifier.from_b64("AAAA")),
    "from_b64, bad padding": error(lambda: PqsigVerifier.from_b64("abc")),
}
signer = HybridSigner.generate(rsa_key_size=2048)
with_key = HybridSigner(signer._rsa_key, b"\0" * 4000, 65, "k")
message = b"offline message"
sig = signer.sign(message)
bundle = signer.export_public_keys()
mine = HybridVerifier.from_pem(bundle["rsa_public_key"], given["bundle"]["pqsig_public_key"])
theirs = HybridVerifier.from_pem(given["bundle"]["rsa_public_key"], given["bundle"]["pqsig_public_key"])
out["hybrid"] = {
    "generate has_pqc": signer.has_pqc, "given key has_pqc": with_key.has_pqc,
    "alg_pqc": sig.alg_pqc, "bundle keys": list(bundle), "with key bundle keys": list(with_key.export_public_keys()),
    "verifier has ML-DSA": mine._pqsig_verifier is not None,
    "fallback record": mine.verify(message, sig),
    "fallback record relabelled": mine.verify(message, HybridSignature(sig.sig_classic, sig.sig_pqc,
                                                                       sig.alg_classic, "ML-DSA-65", "")),
    "their hybrid record": theirs.verify(given["message"].encode(), HybridSignature.from_dict(given["record"])),
    "their hybrid record, require_pqc false": HybridVerifier.from_pem(
        given["bundle"]["rsa_public_key"], require_pqc=False).verify_dict(given["message"].encode(), given["record"]),
}
print(json.dumps(out))
'''

REFUSAL_LONG = ["RuntimeError", "corvane.core.pqc._dilithium not installed. Install with: make setup"]
REFUSAL_SHORT = ["RuntimeError", "corvane.core.pqc._dilithium not installed"]


@pytest.fixture(scope="module")
def child(rsa_keys, signers):
    signer = HybridSigner(rsa_keys[1], signers[65]._private_key)
    message = "made with the engine"
    given = {"bundle": signer.export_public_keys(), "message": message,
             "record": signer.sign(message.encode()).to_dict()}
    r = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(given), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_modules_load_without_the_engine(child):
    assert child["OQS_AVAILABLE"] is False and child["hybrid_OQS_AVAILABLE"] is False
    assert child["has_oqs"] is False and child["is_available"] is False and child["classes"] is True
    assert child["warning"] == ("WARNING: Using classical RSA fallback for signatures. Install "
                                "corvane.core.pqc._dilithium for FIPS 204 compliant ML-DSA: make setup")


def test_refusals(child):
    assert child["refusals"] == {
        "signer": REFUSAL_LONG,
        "signer, level 66": REFUSAL_LONG,
        "generate": REFUSAL_SHORT,
        "generate, level 66": REFUSAL_SHORT,
        "verifier": REFUSAL_SHORT,
        "from_b64": REFUSAL_SHORT,
        "from_b64, bad padding": ["Error", "Incorrect padding"],
    }


def test_hybrid_fallback_mode(child):
    assert child["hybrid"] == {
        "generate has_pqc": False, "given key has_pqc": False, "alg_pqc": "SHA3-512-FALLBACK",
        "bundle keys": ["kid", "rsa_public_key", "alg_classic"],
        "with key bundle keys": ["kid", "rsa_public_key", "alg_classic"],
        "verifier has ML-DSA": False,
        "fallback record": True,
        "fallback record relabelled": False,
        "their hybrid record": False,
        "their hybrid record, require_pqc false": True,
    }


def test_other_engine_errors_end_the_load():
    code = ("import importlib.abc, sys\n"
            "class Broken(importlib.abc.MetaPathFinder):\n"
            "    def find_spec(self, name, path, target=None):\n"
            "        if name == 'corvane.core.pqc._dilithium':\n"
            "            raise ValueError('engine broken')\n"
            "sys.meta_path.insert(0, Broken())\n"
            "try:\n"
            "    import corvane.core.pqc.hybrid\n"
            "except ValueError as e:\n"
            "    print('ValueError', e)\n"
            "print(sorted(m for m in sys.modules if m.startswith('corvane.core.pqc.')))\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.splitlines() == ["ValueError engine broken", "[]"], r.stderr
