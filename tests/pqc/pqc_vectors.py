"""Test data of the signature tests: liboqs vectors and sizes per level."""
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
