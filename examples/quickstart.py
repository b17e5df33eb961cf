"""End-to-end example: issue a licence artifact, sign it, send it as compact
text and verify it on the receiving side."""
from datetime import datetime, timedelta, timezone

from corvane.core.artifacts.artifact_schema import (
    BindingType,
    LicenseArtifact,
    LicenseBinding,
    LicenseEntitlement,
    LicenseMetadata,
)
from corvane.core.pqc.hybrid import HybridSignature, HybridSigner, HybridVerifier
from corvane.core.pqc.pqsig import PqsigLevel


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


def signature_of(artifact):
    """The hybrid signature record that an artifact carries."""
    return HybridSignature(sig_classic=artifact.sig_classic, sig_pqc=artifact.sig_pqc,
                           alg_classic=artifact.alg, alg_pqc=artifact.alg_pqc, kid=artifact.kid)


def main():
    artifact = issue_artifact()
    print("licence", artifact.jti)
    print("content hash:", artifact.compute_hash())

    # Sign the canonical bytes with RSA-PSS (4096 bits) and ML-DSA-65; the
    # header already names the key and both algorithms, so they are signed too.
    signer = HybridSigner.generate(key_id=artifact.kid, pqsig_level=PqsigLevel.LEVEL_65)
    bundle = signer.export_public_keys()  # what the receiving side is given
    signature = signer.sign(artifact.get_canonical_bytes())
    artifact.sig_classic, artifact.sig_pqc = signature.sig_classic, signature.sig_pqc
    print("signed:", signature.alg_classic, "+", signature.alg_pqc, "by", signature.kid)

    compact = artifact.to_compact()
    print("compact text:", compact[:72] + "...", f"({len(compact)} characters)")

    # The receiving side: read the text, check both signatures against the
    # public-key bundle.
    received = LicenseArtifact.from_compact(compact)
    same = received.get_canonical_bytes() == artifact.get_canonical_bytes()
    print("read back, same canonical bytes:", same)
    verifier = HybridVerifier.from_pem(bundle["rsa_public_key"], bundle["pqsig_public_key"],
                                       PqsigLevel.LEVEL_65)
    valid = verifier.verify(received.get_canonical_bytes(), signature_of(received))
    print("both signatures valid:", valid)
    received.sub = "customer-0815"
    tampered = verifier.verify(received.get_canonical_bytes(), signature_of(received))
    print("valid after changing the subject:", tampered)
    seats = received.get_entitlement("quantity:seats")
    print("seats granted:", seats.value)
    if not same:
        raise SystemExit("the compact text did not carry the licence unchanged")
    if not valid or tampered:
        raise SystemExit("the signatures did not check as they should")


if __name__ == "__main__":
    main()
