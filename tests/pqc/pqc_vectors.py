"""Test data of the signature tests: liboqs vectors, sizes per level, pqsig's texts."""
import base64
import json
import pathlib

# Key pairs and signatures made by liboqs 0.12.0 ("Dilithium2/3/5").
VECTORS_FILE = pathlib.Path(__file__).parent / "data" / "dilithium-r3.json"

# level: (mechanism, public key, secret key, signature) sizes in bytes.
SIZES = {44: ("Dilithium2", 1312, 2528, 2420),
         65: ("Dilithium3", 1952, 4000, 3293),
         87: ("Dilithium5", 2592, 4864, 4595)}


def _load():
    out = []
    for v in json.loads(VECTORS_FILE.read_text()):
        out.append({"level": v["level"], "mechanism": v["mechanism"],
                    **{k[:-4]: base64.b64decode(v[k]) for k in
                       ("message_b64", "public_key_b64", "secret_key_b64", "signature_b64")}})
    return out


VECTORS = _load()
VECTOR_IDS = [f"{v['mechanism']}-{len(v['message'])}" for v in VECTORS]

# pqsig's refusals (a signer's; the others') and fallback notice, keyed by whether the build has
# the engine: a build with it gives its own when the engine then fails to import.
ENGINE = "corvane.core.pqc._dilithium"
_ABSENT = (f"{ENGINE} not installed: this build was configured without the lattice-based signature "
           "engine (CORVANE_WITH_ENGINE=OFF); build with CORVANE_WITH_ENGINE=ON to have it")
TEXTS = {
    True: {"signer": f"{ENGINE} not installed. Install with: make setup",
           "other": f"{ENGINE} not installed",
           "warning": ("WARNING: Using classical RSA fallback for signatures. "
                       f"Install {ENGINE} for FIPS 204 compliant ML-DSA: make setup")},
    False: {"signer": (f"{_ABSENT}: CORVANE_WITH_ENGINE=ON make setup, or CORVANE_WITH_ENGINE=ON "
                       "pip install . where Botan 3 is installed (bash scripts/install-deps.sh installs it)"),
            "other": _ABSENT,
            "warning": ("WARNING: Using classical RSA fallback for signatures. This build was configured "
                        f"without the lattice-based signature engine ({ENGINE}); build with "
                        "CORVANE_WITH_ENGINE=ON for ML-DSA: CORVANE_WITH_ENGINE=ON make setup")},
}
