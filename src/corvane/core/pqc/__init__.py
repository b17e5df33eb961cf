"""Lattice-based and hybrid signatures."""
