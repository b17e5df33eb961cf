"""Lattice-based and hybrid signatures."""
from .pqsig import PqsigSigner, PqsigVerifier

__all__ = ["PqsigSigner", "PqsigVerifier"]
