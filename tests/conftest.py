"""What every test directory shares: whether this build has the lattice-based signature engine.

A build configured with CORVANE_WITH_ENGINE=OFF has no corvane.core.pqc._dilithium: tests marked
`requires_engine` are skipped there. Whether the engine is there is found by importing it, as pqsig
does; tests whose outcome differs between the two builds take the `has_engine` fixture.
"""
import importlib

import pytest

ENGINE_MODULE = "corvane.core.pqc._dilithium"
try:
    importlib.import_module(ENGINE_MODULE)
except ImportError:
    HAS_ENGINE = False
else:
    HAS_ENGINE = True

NO_ENGINE = (f"needs the lattice-based signature engine, and {ENGINE_MODULE} does not import "
             "(a build with CORVANE_WITH_ENGINE=OFF)")


def pytest_configure(config):
    config.addinivalue_line("markers", f"requires_engine: needs {ENGINE_MODULE}; skipped without it")


def pytest_collection_modifyitems(items):
    if HAS_ENGINE:
        return
    for item in items:
        if item.get_closest_marker("requires_engine"):
            item.add_marker(pytest.mark.skip(reason=NO_ENGINE))


@pytest.fixture(scope="session")
def has_engine():
    """True when corvane.core.pqc._dilithium imports in this build."""
    return HAS_ENGINE
