"""End-to-end example: issue a licence artifact and read it back."""
from datetime import datetime, timedelta, timezone

from corvane.core.artifacts.artifact_schema import (
    BindingType,
    LicenseArtifact,
    LicenseBinding,
    LicenseEntitlement,
    LicenseMetadata,
)


def issue_artifact():
    """The issuing side: a licence for one customer, bound to one machine."""
    now = datetime.now(timezone.utc)
    return LicenseArtifact(
        sub="customer-4711",
        kid="cv-issuer-2026",
        iat=now,
        nbf=now,
        exp=now + timedelta(days=365),
        binding=LicenseBinding(type=BindingType.HARDWARE, value="9f2c" * 16,
                               properties=["cpu_id", "mac_address"]),
        entitlements=[
            LicenseEntitlement.feature("export_pdf"),
            LicenseEntitlement.module("analytics"),
            LicenseEntitlement.quantity("seats", 25),
        ],
        metadata=LicenseMetadata(product_name="Corvane Studio", product_version="4.2",
                                 customer_name="Ada Example", tags=["pro"]),
    )


def main():
    artifact = issue_artifact()
    print("licence", artifact.jti)
    print("content hash:", artifact.compute_hash())
    compact = artifact.to_compact()
    print("compact text:", compact[:72] + "...", f"({len(compact)} characters)")

    received = LicenseArtifact.from_compact(compact)
    same = received.get_canonical_bytes() == artifact.get_canonical_bytes()
    print("read back, same canonical bytes:", same)
    seats = received.get_entitlement("quantity:seats")
    print("seats granted:", seats.value)
    if not same:
        raise SystemExit("the compact text did not carry the licence unchanged")


if __name__ == "__main__":
    main()
