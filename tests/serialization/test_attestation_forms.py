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


def test_compact_form_follows_the_standard_library_in_force(attestation, monkeypatch):
    """The serializer's compact forms of an attestation are the record's own, and
    those see a patched encoder and patched base64 functions."""
    default, b64encode, b64decode = json.JSONEncoder.default, base64.b64encode, base64.b64decode
    monkeypatch.setattr(json.JSONEncoder, "default",
                        lambda self, o: sorted(o) if isinstance(o, set) else default(self, o))
    monkeypatch.setattr(base64, "b64encode", lambda s, altchars=None: b64encode(s, altchars)[::-1])
    attestation.metadata = {"seats": {3, 1}}
    ser = ArtifactSerializer()
    raw = json.dumps(attestation.to_dict(), separators=(",", ":")).encode()
    text = ser.to_compact(attestation)
    assert text == attestation.to_compact() == b64encode(raw)[::-1].decode().translate(
        str.maketrans("+/", "-_")).rstrip("=")

    monkeypatch.setattr(base64, "b64encode", b64encode)
    monkeypatch.setattr(base64, "b64decode", lambda s, altchars=None, validate=False:
                        b64decode(s, altchars, validate).replace(b"lic-1", b"lic-9"))
    read = ser.from_compact(ser.to_compact(attestation), Attestation)
    assert read.license_id == "lic-9" and read.metadata == {"seats": [1, 3]}
