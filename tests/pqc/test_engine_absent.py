"""pqsig and hybrid in an interpreter where the lattice-based engine cannot be imported.

Where the build has the engine, the child interpreter blocks its import; a build configured
without it (CORVANE_WITH_ENGINE=OFF) has none, and the child runs as it is.
"""
import base64
import json
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from pqc_vectors import TEXTS, VECTORS

CHILD = r'''
import base64, binascii, json, sys
if sys.argv[1] == "block":
    sys.modules["corvane.core.pqc._dilithium"] = None
from corvane.core.pqc import pqsig, hybrid
from corvane.core.pqc.pqsig import PqsigFallback, PqsigSigner, PqsigVerifier
from corvane.core.pqc.hybrid import HybridSignature, HybridSigner, HybridVerifier
given = json.load(sys.stdin)
out = {"OQS_AVAILABLE": pqsig.OQS_AVAILABLE, "has_oqs": hasattr(pqsig, "oqs"),
       "engine imported": sys.modules.get("corvane.core.pqc._dilithium") is not None,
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
their_message = base64.b64decode(given["message_b64"])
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
    "their hybrid record": theirs.verify(their_message, HybridSignature.from_dict(given["record"])),
    "their hybrid record, require_pqc false": HybridVerifier.from_pem(
        given["bundle"]["rsa_public_key"], require_pqc=False).verify_dict(their_message, given["record"]),
}
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def child(rsa_keys, has_engine):
    # A hybrid record made elsewhere: RSA-PSS by cryptography and an ML-DSA-65 signature by liboqs,
    # over the same message.
    v = next(v for v in VECTORS if v["level"] == 65 and v["message"])
    rsa_key = rsa_keys[1]
    pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)
    b64 = lambda data: base64.b64encode(data).decode()
    pem = rsa_key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    given = {"bundle": {"rsa_public_key": pem, "pqsig_public_key": b64(v["public_key"])},
             "message_b64": b64(v["message"]),
             "record": {"sig_classic": b64(rsa_key.sign(v["message"], pss, hashes.SHA256())),
                        "sig_pqc": b64(v["signature"]), "alg_classic": "RSA-PSS-SHA256", "alg_pqc": "ML-DSA-65",
                        "kid": ""}}
    r = subprocess.run([sys.executable, "-c", CHILD, "block" if has_engine else "as built"],
                       input=json.dumps(given), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_modules_load_without_the_engine(child, has_engine):
    assert child["OQS_AVAILABLE"] is False and child["hybrid_OQS_AVAILABLE"] is False
    assert child["has_oqs"] is False and child["is_available"] is False and child["classes"] is True
    assert child["engine imported"] is False
    assert child["warning"] == TEXTS[has_engine]["warning"]


def test_refusals(child, has_engine):
    # The texts are the build's: a build without the engine says how to build it in.
    signer, other = ["RuntimeError", TEXTS[has_engine]["signer"]], ["RuntimeError", TEXTS[has_engine]["other"]]
    assert child["refusals"] == {
        "signer": signer,
        "signer, level 66": signer,
        "generate": other,
        "generate, level 66": other,
        "verifier": other,
        "from_b64": other,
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
