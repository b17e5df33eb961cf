"""Records to serialize, and optional packages made absent for one test."""
import sys
from datetime import datetime, timedelta, timezone

import pytest

from corvane.core.artifacts.artifact_schema import (
    EntitlementType,
    LicenseArtifact,
    LicenseBinding,
    LicenseEntitlement,
    LicenseMetadata,
)

T0 = datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone.utc)


@pytest.fixture
def artifact():
    return LicenseArtifact(
        jti="j-1", sub="cust-é", iat=T0, nbf=T0, exp=T0 + timedelta(days=30), kid="k1",
        binding=LicenseBinding(value="abc", properties=["cpu"]),
        entitlements=[LicenseEntitlement.feature("export"), LicenseEntitlement.quantity("seats", 5),
                      LicenseEntitlement("tier", EntitlementType.TIER, "gold", expires_at=T0,
                                         metadata={"x": 1})],
        metadata=LicenseMetadata(product_name="P", tags=["a"], custom={"n": 1.5}),
        revocation_epoch=3, sig_classic="c+/=", sig_pqc="p+/=")


@pytest.fixture
def no_msgpack(monkeypatch):
    monkeypatch.setitem(sys.modules, "msgpack", None)


@pytest.fixture(params=["cryptography", "cryptography.fernet"])
def no_cryptography(request, monkeypatch):
    """The package, or only its fernet module, cannot be imported."""
    if request.param == "cryptography":
        for name in [n for n in sys.modules if n == "cryptography" or n.startswith("cryptography.")]:
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, request.param, None)
