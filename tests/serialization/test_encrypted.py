"""Encrypted form (Fernet) and checksums."""
import base64
import binascii
import hashlib
import sys
import types
from datetime import datetime, timezone

import pytest
from cryptography.fernet import Fernet, InvalidToken

from corvane.core.artifacts.artifact_schema import LicenseArtifact
from corvane.serialization.serialization import ArtifactSerializer

UTC = timezone.utc
VALUE = {"t": datetime(2025, 1, 2, 3, 4, 5, tzinfo=UTC), "b": b"\x00\xff", "n": [1, None]}


def fernet_for(key):
    return Fernet(base64.urlsafe_b64encode(hashlib.sha256(key).digest()))


def test_encrypted_text_layout():
    ser = ArtifactSerializer(b"key")
    text = ser.to_encrypted(VALUE)
    token = base64.urlsafe_b64decode(text)
    assert text == base64.urlsafe_b64encode(token).decode()
    assert fernet_for(b"key").decrypt(token) == ser.to_json(VALUE, indent=None).encode()


def test_round_trip_and_fresh_tokens(artifact):
    ser = ArtifactSerializer(b"key")
    one, two = ser.to_encrypted(VALUE), ser.to_encrypted(VALUE)
    assert one != two
    assert ser.from_encrypted(one) == ser.from_encrypted(two) == VALUE
    sealed = ser.to_encrypted(artifact)
    assert ser.from_encrypted(sealed, LicenseArtifact) == artifact
    assert ser.from_encrypted(sealed) == ArtifactSerializer().from_json(ArtifactSerializer().to_json(artifact))


def test_empty_key_is_a_key():
    ser = ArtifactSerializer(b"")
    text = ser.to_encrypted(None)
    assert len(text) == 136
    token = base64.urlsafe_b64decode(text)
    assert len(token) == 100 and token[:1] == b"g"
    assert fernet_for(b"").decrypt(token) == b"null"
    assert ser.from_encrypted(text) is None


def test_bytes_like_keys():
    text = ArtifactSerializer(bytearray(b"k")).to_encrypted(1)
    assert ArtifactSerializer(memoryview(b"k")).from_encrypted(text) == 1
    assert ArtifactSerializer(b"k").from_encrypted(text.encode()) == 1


@pytest.mark.parametrize("method, arg", [("to_encrypted", {}), ("from_encrypted", "x")])
def test_no_key(method, arg):
    ser = ArtifactSerializer()
    with pytest.raises(ValueError) as e:
        getattr(ser, method)(arg)
    assert str(e.value) == "Encryption key not set"
    assert len(ser.compute_checksum(arg)) == 64


@pytest.mark.parametrize("method, arg", [("to_encrypted", {}), ("from_encrypted", "x")])
def test_no_key_without_cryptography(no_cryptography, method, arg):
    with pytest.raises(ValueError, match="^Encryption key not set$"):
        getattr(ArtifactSerializer(), method)(arg)


def test_text_key_is_refused_by_the_hash():
    with pytest.raises(TypeError, match="Strings must be encoded before hashing"):
        ArtifactSerializer("secret").to_encrypted(1)


def test_decryption_failures():
    ser = ArtifactSerializer(b"key")
    text = ser.to_encrypted(VALUE)
    with pytest.raises(InvalidToken):
        ArtifactSerializer(b"other").from_encrypted(text)
    token = bytearray(base64.urlsafe_b64decode(text))
    token[40] ^= 1
    with pytest.raises(InvalidToken):
        ser.from_encrypted(base64.urlsafe_b64encode(bytes(token)).decode())
    with pytest.raises(InvalidToken):
        ser.from_encrypted(base64.urlsafe_b64encode(b"not a token").decode())
    with pytest.raises(binascii.Error):
        ser.from_encrypted("abc")
    with pytest.raises(ValueError, match="string argument should contain only ASCII characters"):
        ser.from_encrypted("é")


def test_plaintext_that_is_not_json():
    key = b"key"
    raw = fernet_for(key).encrypt(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        ArtifactSerializer(key).from_encrypted(base64.urlsafe_b64encode(raw).decode())
    raw = fernet_for(key).encrypt(b"{")
    with pytest.raises(ValueError, match="Expecting property name"):
        ArtifactSerializer(key).from_encrypted(base64.urlsafe_b64encode(raw).decode())


@pytest.mark.parametrize("method, arg", [("to_encrypted", {}), ("from_encrypted", "x")])
def test_without_cryptography(no_cryptography, method, arg):
    with pytest.raises(RuntimeError) as e:
        getattr(ArtifactSerializer(b"k"), method)(arg)
    assert str(e.value) == "cryptography package required for encryption"
    assert isinstance(e.value.__context__, ImportError) and e.value.__cause__ is None
    # The import comes before the key is hashed.
    with pytest.raises(RuntimeError):
        getattr(ArtifactSerializer("text key"), method)(arg)


def test_fernet_module_without_fernet(monkeypatch):
    monkeypatch.setitem(sys.modules, "cryptography.fernet", types.ModuleType("cryptography.fernet"))
    with pytest.raises(RuntimeError, match="cryptography package required for encryption") as e:
        ArtifactSerializer(b"k").to_encrypted(1)
    assert "cannot import name 'Fernet'" in str(e.value.__context__)


def test_import_error_in_the_guarded_steps_becomes_runtime_error():
    ser = ArtifactSerializer(b"k")

    class NeedsPackage:
        def to_dict(self):
            raise ImportError("inner")

        @classmethod
        def from_dict(cls, data):
            raise ImportError("inner")

    with pytest.raises(RuntimeError, match="cryptography package required"):
        ser.to_encrypted(NeedsPackage())
    with pytest.raises(RuntimeError, match="cryptography package required") as e:
        ser.from_encrypted(ser.to_encrypted({}), NeedsPackage)
    assert str(e.value.__context__) == "inner"


def test_instance_to_json_and_from_json_take_part():
    class Own(ArtifactSerializer):
        def to_json(self, artifact, indent=2, sort_keys=True):
            return f"<{artifact} {indent} {sort_keys}>"

        def from_json(self, json_str, cls=None):
            return json_str, cls

    ser = Own(b"k")
    assert ser.from_encrypted(ser.to_encrypted("v"), int) == ("<v None True>", int)
    assert ser.compute_checksum("v") == hashlib.sha256(b"<v None True>").hexdigest()


# --- checksums -------------------------------------------------------------------

@pytest.mark.parametrize("algorithm, length", [("sha256", 64), ("sha384", 96), ("sha512", 128)])
def test_checksum_algorithms(algorithm, length):
    ser = ArtifactSerializer()
    digest = ser.compute_checksum(VALUE, algorithm)
    line = ser.to_json(VALUE, indent=None, sort_keys=True).encode()
    assert digest == hashlib.new(algorithm, line).hexdigest()
    assert len(digest) == length and digest == digest.lower()


def test_checksum_ignores_key_order_and_record_kind(artifact):
    ser = ArtifactSerializer()
    assert ser.compute_checksum({"a": 1, "b": [2]}) == ser.compute_checksum({"b": [2], "a": 1})
    assert ser.compute_checksum(artifact) == ser.compute_checksum(artifact.to_dict())
    assert ser.compute_checksum("é") == hashlib.sha256(b'"\\u00e9"').hexdigest()
    assert ser.compute_checksum(artifact) == ArtifactSerializer(b"k").compute_checksum(artifact)


class Shown:
    def __format__(self, spec):
        return "formatted"

    def __str__(self):
        return "str"

    def __eq__(self, other):
        return False

    __hash__ = None


@pytest.mark.parametrize("algorithm, shown", [
    ("SHA256", "SHA256"), ("md5", "md5"), ("sha256 ", "sha256 "), (5, "5"), (None, "None"),
    (Shown(), "formatted"),
])
def test_unsupported_algorithm(algorithm, shown):
    with pytest.raises(ValueError) as e:
        ArtifactSerializer().compute_checksum({}, algorithm)
    assert str(e.value) == "Unsupported algorithm: " + shown


def test_algorithm_compared_by_equality():
    class Alias(str):
        pass

    assert ArtifactSerializer().compute_checksum(1, Alias("sha384")) == hashlib.sha384(b"1").hexdigest()


def test_unwritable_value_fails_before_the_algorithm_test():
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        ArtifactSerializer().compute_checksum({1}, "nope")
