"""End-to-end example: issue a licence artifact, sign it, send it as compact
text and verify it on the receiving side; then revoke it and bring a holder's
revocation set up to date with a delta."""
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
from corvane.core.revocation.denylist import (
    Denylist,
    RevocationDelta,
    RevocationManager,
    RevocationReason,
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


def signature_of(artifact):
    """The hybrid signature record that an artifact carries."""
    return HybridSignature(sig_classic=artifact.sig_classic, sig_pqc=artifact.sig_pqc,
                           alg_classic=artifact.alg, alg_pqc=artifact.alg_pqc, kid=artifact.kid)


def revocation_demo(artifact):
    """The issuing side revokes the licence; a holder whose revocation set is
    older catches up with a delta and then sees the licence as revoked."""
    manager = RevocationManager(issuer_kid=artifact.kid)
    manager.revoke("lic-0001", RevocationReason.KEY_COMPROMISE)
    manager.revoke("lic-0002", RevocationReason.SUPERSEDED)

    # The holder fetched the full set earlier (as JSON) and keeps it.
    holder = Denylist.from_json(manager.get_current_set().to_json())
    print("holder's revocation set: epoch", holder.epoch, "with", len(holder.entries), "entries")

    # Later the issuer revokes this licence and reinstates another one.
    manager.revoke(artifact.jti, RevocationReason.PAYMENT_FAILURE, ticket="INV-2026-118")
    manager.unrevoke("lic-0002")
    print(f"issuer's epoch now {manager.current_epoch}, "
          f"licence revoked at the issuer: {manager.is_revoked(artifact.jti)}")

    # The holder reports its epoch and receives only the changes since then.
    sent = manager.get_delta(holder.epoch).to_dict()
    delta = RevocationDelta.from_dict(sent)
    print(f"delta from epoch {delta.from_epoch} to {delta.to_epoch}: "
          f"{len(delta.added)} added, {len(delta.removed)} removed")
    holder = delta.apply_to(holder)
    revoked = holder.is_revoked(artifact.jti)
    print(f"holder at epoch {holder.epoch}, licence revoked: {revoked}, "
          f"reason: {holder.get_revocation(artifact.jti).reason.value}")
    current = manager.get_current_set()
    holder.issued_at, holder.expires_at = current.issued_at, current.expires_at
    in_step = holder.compute_hash() == current.compute_hash()
    print("holder's set matches the issuer's:", in_step)
    if not revoked or not in_step or holder.is_revoked("lic-0002"):
        raise SystemExit("the delta did not bring the holder up to date")


def main():
    artifact = issue_artifact()
    print("licence", artifact.jti)
    print("content hash:", artifact.compute_hash())

    # Sign the canonical bytes with RSA-PSS (4096 bits) and ML-DSA-65; the
    # header already names the key and both algorithms, so they are signed too.
    # A build without the lattice-based engine puts a SHA3-512 digest in the
    # ML-DSA place: the header names that instead, and the bundle has no
    # ML-DSA key.
    signer = HybridSigner.generate(key_id=artifact.kid, pqsig_level=PqsigLevel.LEVEL_65)
    if not signer.has_pqc:
        artifact.alg_pqc = "SHA3-512-FALLBACK"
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
    verifier = HybridVerifier.from_pem(bundle["rsa_public_key"], bundle.get("pqsig_public_key"),
                                       PqsigLevel.LEVEL_65)
    valid = verifier.verify(received.get_canonical_bytes(), signature_of(received))
    checked = "both signatures" if signer.has_pqc else "the RSA-PSS signature"
    print(f"{checked} valid:", valid)
    received.sub = "customer-0815"
    tampered = verifier.verify(received.get_canonical_bytes(), signature_of(received))
    print("valid after changing the subject:", tampered)
    seats = received.get_entitlement("quantity:seats")
    print("seats granted:", seats.value)
    if not same:
        raise SystemExit("the compact text did not carry the licence unchanged")
    if not valid or tampered:
        raise SystemExit("the signatures did not check as they should")

    revocation_demo(received)


if __name__ == "__main__":
    main()
