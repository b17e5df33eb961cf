"""The lattice-based signature engine corvane.core.pqc._dilithium."""
import gc
import threading
import time

import pytest
from hypothesis import given, settings, strategies as st

from pqc_vectors import ENGINE, SIZES, VECTOR_IDS, VECTORS

# The whole module is about the engine: a build without it skips it at collection.
engine = pytest.importorskip(ENGINE, reason=f"needs the lattice-based signature engine, and {ENGINE} "
                                            "does not import (a build with CORVANE_WITH_ENGINE=OFF)")

MECHANISMS = [m for m, *_ in SIZES.values()]


@pytest.fixture(scope="module")
def keyed():
    """mechanism: (signing object, public key)."""
    out = {}
    for mech in MECHANISMS:
        s = engine.Signature(mech)
        out[mech] = (s, s.generate_keypair())
    return out


@pytest.mark.parametrize("v", VECTORS, ids=VECTOR_IDS)
def test_liboqs_vectors(v):
    s = engine.Signature(v["mechanism"], v["secret_key"])
    assert s.export_public_key() == v["public_key"]
    assert s.export_secret_key() == v["secret_key"]
    verifier = engine.Signature(v["mechanism"])
    assert verifier.verify(v["message"], v["signature"], v["public_key"]) is True
    assert verifier.verify(v["message"] + b"\0", v["signature"], v["public_key"]) is False
    for i in (0, len(v["signature"]) // 2, len(v["signature"]) - 1):
        altered = bytearray(v["signature"])
        altered[i] ^= 0x01
        assert verifier.verify(v["message"], bytes(altered), v["public_key"]) is False
    mine = s.sign(v["message"])
    assert verifier.verify(v["message"], mine, v["public_key"]) is True


@pytest.mark.parametrize("level", SIZES)
def test_sizes_and_round_trip(level, keyed):
    mech, pk_len, sk_len, sig_len = SIZES[level]
    s, pk = keyed[mech]
    assert (s.method_name, s.length_public_key, s.length_secret_key, s.length_signature) == \
        (mech, pk_len, sk_len, sig_len)
    sk = s.export_secret_key()
    assert (len(pk), len(sk)) == (pk_len, sk_len)
    assert s.export_public_key() == pk
    # A new object from the exported secret key derives the same public key.
    again = engine.Signature(mech, sk)
    assert again.export_public_key() == pk
    for message in (b"", b"x", bytes(range(256)) * 40):
        sig = again.sign(message)
        assert len(sig) == sig_len
        assert engine.Signature(mech).verify(message, sig, pk) is True
    # Signing is randomized.
    assert s.sign(b"m") != s.sign(b"m")


def test_bytes_like_inputs(keyed):
    s, pk = keyed["Dilithium2"]
    sk = s.export_secret_key()
    signer = engine.Signature("Dilithium2", bytearray(sk))
    sig = signer.sign(memoryview(b"abc"))
    assert s.verify(bytearray(b"abc"), memoryview(sig), bytearray(pk)) is True


def test_unknown_mechanism():
    assert issubclass(engine.MechanismNotSupportedError, Exception)
    for name in ("Dilithium4", "ML-DSA-65", "dilithium3", ""):
        with pytest.raises(engine.MechanismNotSupportedError, match=repr(name)):
            engine.Signature(name)
    with pytest.raises(TypeError, match="mechanism must be str, not 'int'"):
        engine.Signature(3)


@pytest.mark.parametrize("key, error, text", [
    (b"", ValueError, "Dilithium3 secret key must be 4000 bytes, not 0"),
    (b"\0" * 3999, ValueError, "must be 4000 bytes, not 3999"),
    (b"\0" * 4001, ValueError, "must be 4000 bytes, not 4001"),
    (b"\0" * 2528, ValueError, "must be 4000 bytes"),  # a Dilithium2 length
    (b"\xff" * 4000, ValueError, "invalid Dilithium3 secret key"),  # coefficients out of range
    ("k" * 4000, TypeError, "a bytes-like object is required, not 'str'"),
    (4000, TypeError, "a bytes-like object is required, not 'int'"),
])
def test_bad_secret_keys(key, error, text):
    with pytest.raises(error, match=text):
        engine.Signature("Dilithium3", key)


def test_secret_key_that_does_not_match_its_public_part(keyed):
    s, _ = keyed["Dilithium3"]
    sk = bytearray(s.export_secret_key())
    sk[0] ^= 1  # rho: the public key hash inside the secret key no longer matches
    with pytest.raises(ValueError, match="invalid Dilithium3 secret key"):
        engine.Signature("Dilithium3", bytes(sk))


def test_no_secret_key():
    s = engine.Signature("Dilithium5")
    for op in (lambda: s.sign(b"m"), s.export_secret_key, s.export_public_key):
        with pytest.raises(RuntimeError, match="holds no secret key"):
            op()


def test_sign_refuses_non_bytes(keyed):
    s, _ = keyed["Dilithium2"]
    for message in ("text", None, 5, [1, 2]):
        with pytest.raises(TypeError):
            s.sign(message)


@pytest.mark.parametrize("case", ["message", "signature", "public_key"])
@pytest.mark.parametrize("bad", ["text", None, 12, b"", "short", "long"])
def test_verify_gives_false_for_bad_input(keyed, case, bad):
    s, pk = keyed["Dilithium2"]
    args = {"message": b"m", "signature": s.sign(b"m"), "public_key": pk}
    if bad == "short":
        bad = args[case][:-1]
    elif bad == "long":
        bad = args[case] + b"\0"
    args[case] = bad
    assert s.verify(args["message"], args["signature"], args["public_key"]) is False


def test_verify_lets_interrupts_through(keyed):
    s, pk = keyed["Dilithium2"]

    class Interrupting:
        def __buffer__(self, flags):
            raise KeyboardInterrupt

    class Failing:
        def __buffer__(self, flags):
            raise ValueError("no buffer")

    assert s.verify(Failing(), b"s", pk) is False
    with pytest.raises(KeyboardInterrupt):
        s.verify(b"m", Interrupting(), pk)


def test_verify_switches_public_keys(keyed):
    s, pk = keyed["Dilithium3"]
    other = engine.Signature("Dilithium3")
    other_pk = other.generate_keypair()
    v = engine.Signature("Dilithium3")
    sig, other_sig = s.sign(b"m"), other.sign(b"m")
    results = [v.verify(b"m", sig, pk), v.verify(b"m", other_sig, pk), v.verify(b"m", other_sig, other_pk),
               v.verify(b"m", sig, other_pk), v.verify(b"m", sig, pk)]
    assert results == [True, False, True, False, True]


def test_generate_keypair_replaces_the_key():
    s = engine.Signature("Dilithium2")
    pk1 = s.generate_keypair()
    sig1 = s.sign(b"m")
    pk2 = s.generate_keypair()
    assert pk1 != pk2 and s.export_public_key() == pk2
    assert s.verify(b"m", sig1, pk1) and not s.verify(b"m", s.sign(b"m"), pk1)


class Sub(engine.Signature):
    pass


class NoInit(engine.Signature):
    def __init__(self):
        pass


@pytest.mark.parametrize("make", [
    lambda: engine.Signature.__new__(engine.Signature),
    lambda: NoInit(),
    lambda: object(),
    lambda: type("Fake", (), {"_state": object()})(),
])
def test_uninitialised_objects_raise(make):
    obj = make()
    for name in ("generate_keypair", "export_secret_key", "export_public_key"):
        with pytest.raises(TypeError, match="not initialised"):
            getattr(engine.Signature, name)(obj)
    with pytest.raises(TypeError, match="not initialised"):
        engine.Signature.sign(obj, b"m")
    with pytest.raises(TypeError, match="not initialised"):
        engine.Signature.verify(obj, b"m", b"s", b"k")
    with pytest.raises(TypeError, match="not initialised"):
        engine.Signature.method_name.fget(obj)


def test_subclass_and_reinit(keyed):
    s = Sub("Dilithium2")
    pk = s.generate_keypair()
    assert isinstance(s, engine.Signature) and s.verify(b"m", s.sign(b"m"), pk)
    s.__init__("Dilithium5")
    assert s.method_name == "Dilithium5"
    with pytest.raises(RuntimeError):
        s.sign(b"m")


def test_threads_share_one_object(keyed):
    s, pk = keyed["Dilithium2"]
    errors = []

    def work(i):
        try:
            for j in range(10):
                msg = b"%d-%d" % (i, j)
                sig = s.sign(msg)
                if not s.verify(msg, sig, pk) or s.verify(msg + b"x", sig, pk):
                    errors.append((i, j))
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize("mech", MECHANISMS)
def test_objects_with_one_secret_key(mech):
    # A new object for a key that a live object holds shares that object's
    # key; once every holder is gone, the key is decoded afresh.
    original = engine.Signature(mech)
    pk = original.generate_keypair()
    sk = original.export_secret_key()
    verifier = engine.Signature(mech)
    for again in (engine.Signature(mech, sk), engine.Signature(mech, bytearray(sk))):
        assert (again.export_public_key(), again.export_secret_key()) == (pk, sk)
        assert verifier.verify(b"m", again.sign(b"m"), pk) is True
    assert verifier.verify(b"m", original.sign(b"m"), pk) is True
    signature = original.sign(b"kept")
    del original, again
    gc.collect()
    for _ in range(2):
        fresh = engine.Signature(mech, sk)
        assert (fresh.export_public_key(), fresh.export_secret_key()) == (pk, sk)
        assert verifier.verify(b"kept", signature, pk) and verifier.verify(b"m", fresh.sign(b"m"), pk)
        del fresh


def test_keys_that_share_their_first_bytes_are_told_apart(keyed):
    s, pk = keyed["Dilithium3"]
    sk = s.export_secret_key()

    def variant(i):
        v = bytearray(sk)
        v[i] ^= 1
        return bytes(v)

    # Bytes 32-63 (the signing seed) and the last byte are not checked against
    # the public key: such a key loads, as itself.
    for i in (32, 63, len(sk) - 1):
        other = engine.Signature("Dilithium3", variant(i))
        assert other.export_secret_key() == variant(i) and other.export_public_key() == pk
        assert s.verify(b"m", other.sign(b"m"), pk) is True
        # ...and the original key, looked up while the variant lives, is still itself.
        assert engine.Signature("Dilithium3", sk).export_secret_key() == sk
    # Bytes 64-95 hold the public key's hash: a key altered there is refused.
    for i in (64, 95):
        with pytest.raises(ValueError, match="invalid Dilithium3 secret key: Calculated dilithium "
                                             "public key hash does not match"):
            engine.Signature("Dilithium3", variant(i))


def test_threads_with_objects_sharing_a_key(keyed):
    s, pk = keyed["Dilithium2"]
    sk = s.export_secret_key()
    errors = []

    def work(i):
        try:
            for j in range(8):
                own = engine.Signature("Dilithium2", sk)
                msg = b"%d-%d" % (i, j)
                sig = own.sign(msg)
                if own.export_public_key() != pk or not s.verify(msg, sig, pk):
                    errors.append((i, j))
                # Keys made and freed meanwhile enter and leave the index,
                # some of them beside the shared key (same first bytes).
                variant = bytearray(sk)
                variant[32 + i] ^= 1 + j
                if engine.Signature("Dilithium2", bytes(variant)).export_secret_key() != variant:
                    errors.append(("variant", i, j))
                temporary = engine.Signature("Dilithium2")
                temporary.generate_keypair()
                copy = engine.Signature("Dilithium2", temporary.export_secret_key())
                if copy.export_public_key() != temporary.export_public_key():
                    errors.append(("copy", i, j))
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_gil_is_released_while_signing(keyed):
    # While one thread signs a large message, another keeps running.
    s, _ = keyed["Dilithium2"]
    message = b"\xab" * (32 << 20)
    for attempt in range(3):
        span = {}

        def work():
            t0 = time.perf_counter()
            s.sign(message)
            span["t"] = (t0, time.perf_counter())

        ticks = []
        t = threading.Thread(target=work)
        t.start()
        while t.is_alive():
            ticks.append(time.perf_counter())
        t.join()
        start, end = span["t"]
        inside = [x for x in ticks if start <= x <= end]
        if len(inside) > 100:
            return
    pytest.fail("no other thread ran while the engine signed")


@settings(max_examples=60, deadline=None)
@given(key=st.binary(max_size=5000), size=st.sampled_from([0, 1, 2528, 4000, 4864]))
def test_fuzz_secret_keys(key, size):
    if size:
        key = key.ljust(size, b"\0")[:size]
    for mech in MECHANISMS:
        try:
            s = engine.Signature(mech, key)
        except ValueError:
            continue
        # Accepted: it must sign and verify under its own derived public key.
        assert s.verify(b"m", s.sign(b"m"), s.export_public_key())


@settings(max_examples=60, deadline=None)
@given(message=st.binary(max_size=2000), junk=st.binary(max_size=5000), flip=st.integers(0, 10**6))
def test_fuzz_messages_and_signatures(keyed, message, junk, flip):
    s, pk = keyed["Dilithium3"]
    sig = s.sign(message)
    assert s.verify(message, sig, pk) is True
    altered = bytearray(sig)
    altered[flip % len(sig)] ^= 1 + flip % 255
    assert s.verify(message, bytes(altered), pk) is False
    assert s.verify(message, junk, pk) is False
    assert s.verify(message, junk[:3293].ljust(3293, b"\0"), pk) is False
    assert s.verify(message, sig, junk) is False or junk == pk
