"""The serializer's forms with the real attestation record."""
import base64
import json
from datetime import datetime, timedelta, timezone

import msgpack
import pytest

from corvane.core.revocation.attestation import Attestation, AttestationIssuer, LicenseStatus
from corvane.serialization.serialization import ArtifactSerializer

UTC = timezone.utc
T0 = datetime(2031, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)


@pytest.fixture
def attestation():
    return Attestation(license_id="lic-1", status=LicenseStatus.GRACE_PERIOD, checked_at=T0,
                       valid_until=T0 + timedelta(hours=24), revocation_epoch=4,
                       binding_hash="bh", entitlements=["b", "a"], metadata={"z": 1, "a": "é"},
                       signature="sig", issuer_kid="kid-1")


def test_json_compact_binary_encrypted_round_trips(attestation):
    ser = ArtifactSerializer(b"key")
    assert ser.from_json(ser.to_json(attestation), Attestation) == attestation
    assert ser.to_compact(attestation) == attestation.to_compact()
    assert ser.from_compact(ser.to_compact(attestation), Attestation) == attestation
    assert ser.to_binary(attestation) == msgpack.packb(attestation.to_dict())
    assert ser.from_binary(ser.to_binary(attestation), Attestation) == attestation
    assert ser.from_encrypted(ser.to_encrypted(attestation), Attestation) == attestation
    assert ser.compute_checksum(attestation) == ser.compute_checksum(attestation.to_dict())


def test_dictionary_without_a_class(attestation):
    ser = ArtifactSerializer()
    assert ser.from_json(ser.to_json(attestation)) == attestation.to_dict()
    assert list(json.loads(ser.to_json(attestation, sort_keys=False))) == list(attestation.to_dict())


def test_inside_a_list_written_by_its_fields(attestation):
    data = json.loads(ArtifactSerializer().to_json([attestation], indent=None))[0]
    assert data["status"] == "grace_period"
    assert data["checked_at"] == {"$datetime": "2031-05-06T07:08:09.123456+00:00"}
    assert "hash" not in data and "type" not in data
    # Read back, the tags are restored but the record is not.
    back = ArtifactSerializer().from_json(json.dumps([data]))[0]
    assert back["valid_until"] == attestation.valid_until


def test_issued_attestation_in_the_compact_form():
    issued = AttestationIssuer("kid-2").issue("lic-2", LicenseStatus.VALID)
    text = ArtifactSerializer().to_compact(issued)
    assert "=" not in text
    assert json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))["license_id"] == "lic-2"
    assert ArtifactSerializer().from_compact(text, Attestation) == issued
