"""Fixtures of the signature tests: RSA keys and ML-DSA signers, made once."""
import pytest
from cryptography.hazmat.primitives.asymmetric import rsa

from corvane.core.pqc import pqsig

from pqc_vectors import SIZES


@pytest.fixture(scope="session")
def rsa_keys():
    """Two 2048-bit RSA private keys."""
    return [rsa.generate_private_key(public_exponent=65537, key_size=2048) for _ in range(2)]


@pytest.fixture(scope="session")
def signers():
    """One ML-DSA signer per level."""
    return {level: pqsig.PqsigSigner.generate(level) for level in SIZES}
