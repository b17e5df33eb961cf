"""Operations per second of the ML-DSA and hybrid signatures.

Per level: key generation, PqsigSigner(secret_key) construction (sharing the
key of a live object that holds the same secret key), the same for a key that
no other object holds (it decodes the key and derives the public key), sign
and verify, each beside the same work done on the engine's Signature objects
directly, so the overhead of the Python-facing
layer shows (goal: under 10%). Then HybridSigner.sign and
HybridVerifier.verify with a 4096-bit RSA key and ML-DSA-65, beside the same
RSA-PSS and engine calls made directly.
"""
import base64
import hashlib
import os
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.path.insert(0, os.path.dirname(__file__))
from _timing import Table, header  # noqa: E402

try:
    from corvane.core.pqc import _dilithium as engine
except ImportError:  # a build configured with CORVANE_WITH_ENGINE=OFF
    engine = None
from corvane.core.pqc.hybrid import HybridSigner, HybridVerifier  # noqa: E402
from corvane.core.pqc.pqsig import PQSIG_ALGORITHMS, PqsigLevel, PqsigSigner, PqsigVerifier  # noqa: E402

GOAL = 0.10
SECONDS = 2.0  # per compared pair of operations
TRIM = 0.1     # share of the fastest and of the slowest calls left out
MESSAGE = os.urandom(1024)


def trimmed_mean(samples):
    samples = sorted(samples)
    k = int(len(samples) * TRIM)
    kept = samples[k:len(samples) - k] or samples
    return sum(kept) / len(kept) / 1e9


def compare(layer_fn, direct_fn, seconds=SECONDS):
    """Seconds per call of each, the calls alternating one by one so that both
    see the same machine; the trimmed mean leaves out calls that another
    process interrupted. (Signing draws a random number of rounds, so its
    figures need many calls.)"""
    clock = time.perf_counter_ns
    layer_fn(), direct_fn()
    layer, direct = [], []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline or len(layer) < 20:
        t0 = clock()
        layer_fn()
        t1 = clock()
        direct_fn()
        t2 = clock()
        layer.append(t1 - t0)
        direct.append(t2 - t1)
    return trimmed_mean(layer), trimmed_mean(direct)


def row(table, name, layer, direct):
    overhead = layer / direct - 1
    table.row(name, 1 / layer, 1 / direct, f"overhead {overhead:+.1%}")
    return overhead


def main():
    if engine is None:
        print("ML-DSA and hybrid signatures: skipped, this build has no lattice-based signature engine "
              "(it was configured with CORVANE_WITH_ENGINE=OFF)")
        return
    header(f"ML-DSA and hybrid signatures (message: {len(MESSAGE)} bytes; {SECONDS:g} s per compared "
           "pair, trimmed means)",
           "the same work on the engine's Signature objects called directly (hybrid rows: cryptography's "
           "RSA-PSS and the engine, called directly); the overhead is that of pqsig and hybrid over it")
    worst = -1.0
    for level in PqsigLevel:
        mech = PQSIG_ALGORITHMS[level]
        table = Table(f"{level.name} ({mech})")
        signer = PqsigSigner.generate(level)
        sk, pk = signer._private_key, signer.public_key
        verifier = PqsigVerifier(pk, level)
        direct_signer = engine.Signature(mech, sk)
        direct_verifier = engine.Signature(mech)
        signature = signer.sign(MESSAGE)
        # Each object made from it is freed at once, so every call loads it anew.
        lone = engine.Signature(mech)
        lone.generate_keypair()
        lone_sk = lone.export_secret_key()
        del lone

        # A signer also derives its key id from the secret key.
        def engine_signer(secret_key):
            "cv-pqsig-" + hashlib.sha256(secret_key).hexdigest()[:16]
            return engine.Signature(mech, secret_key)

        def engine_generate():
            temporary = engine.Signature(mech)
            temporary.generate_keypair()
            engine_signer(temporary.export_secret_key())

        cases = [
            ("generate", lambda: PqsigSigner.generate(level), engine_generate),
            ("PqsigSigner(secret_key)", lambda: PqsigSigner(sk, level), lambda: engine_signer(sk)),
            ("  key held by no object", lambda: PqsigSigner(lone_sk, level),
             lambda: engine_signer(lone_sk)),
            ("sign", lambda: signer.sign(MESSAGE), lambda: direct_signer.sign(MESSAGE)),
            ("verify", lambda: verifier.verify(MESSAGE, signature),
             lambda: direct_verifier.verify(MESSAGE, signature, pk)),
        ]
        for name, layer_fn, engine_fn in cases:
            worst = max(worst, row(table, name, *compare(layer_fn, engine_fn)))
        keygen, _ = compare(lambda: engine.Signature(mech).generate_keypair(), lambda: None, SECONDS / 2)
        table.row("(engine key pair alone)", None, 1 / keygen)

    table = Table("hybrid, RSA-4096 + ML-DSA-65")
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=4096)
    hsigner = HybridSigner(rsa_key, PqsigSigner.generate(65)._private_key, 65, "bench")
    bundle = hsigner.export_public_keys()
    hverifier = HybridVerifier.from_pem(bundle["rsa_public_key"], bundle["pqsig_public_key"])
    record = hsigner.sign(MESSAGE)
    rsa_pub = rsa_key.public_key()
    mldsa_sk = hsigner._pqsig_signer._private_key
    mldsa_pk = base64.b64decode(bundle["pqsig_public_key"])
    direct_signer = engine.Signature("Dilithium3", mldsa_sk)
    direct_verifier = engine.Signature("Dilithium3")
    sig_pqc = base64.b64decode(record.sig_pqc)

    def pss():
        return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)

    def direct_sign():
        base64.b64encode(rsa_key.sign(MESSAGE, pss(), hashes.SHA256())).decode("ascii")
        base64.b64encode(direct_signer.sign(MESSAGE)).decode("ascii")

    def direct_verify():
        rsa_pub.verify(base64.b64decode(record.sig_classic), MESSAGE, pss(), hashes.SHA256())
        direct_verifier.verify(MESSAGE, base64.b64decode(record.sig_pqc), mldsa_pk)

    assert hverifier.verify(MESSAGE, record) and direct_verifier.verify(MESSAGE, sig_pqc, mldsa_pk)
    row(table, "HybridSigner.sign", *compare(lambda: hsigner.sign(MESSAGE), direct_sign))
    row(table, "HybridVerifier.verify", *compare(lambda: hverifier.verify(MESSAGE, record), direct_verify))

    verdict = "met" if worst < GOAL else "MISSED"
    print(f"\nlargest pqsig overhead over the engine: {worst:+.1%} (goal: under {GOAL:.0%}: {verdict})")


if __name__ == "__main__":
    main()
