"""The client object: construction, cache directory, revocation cache file, licence file."""
import json
import os
import pathlib
import threading
from datetime import datetime, timezone

import pytest

from corvane.sdk import edge_client
from corvane.sdk.edge_client import HybridConfig, HybridLicenseValidator, LicenseData

from sdk_helpers import write_cache

UTC = timezone.utc


def test_constructor_state(tmp_path):
    cfg = HybridConfig(cache_dir=str(tmp_path / "a" / "b"))
    v = HybridLicenseValidator(cfg)
    assert v.config is cfg and (tmp_path / "a" / "b").is_dir()
    assert list(vars(v)) == ["config", "_license_data", "_revocation_cache", "_last_online_check",
                             "_background_thread", "_shutdown", "_lock"]
    assert (v._license_data, v._revocation_cache, v._last_online_check,
            v._background_thread) == (None, set(), None, None)
    assert isinstance(v._shutdown, threading.Event) and not v._shutdown.is_set()
    assert type(v._lock) is type(threading.RLock())


def test_constructor_from_env_and_license_path(tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_LICENSE_PATH", "env.json")
    v = HybridLicenseValidator()
    assert v.config.cache_dir == str(tmp_path / "cache")
    assert v.config.license_path == "env.json"
    shared = HybridConfig(cache_dir=str(tmp_path / "c"))
    first = HybridLicenseValidator(shared)
    HybridLicenseValidator(shared, "")
    assert shared.license_path == "license.cvlicense"
    HybridLicenseValidator(shared, "/given.json")
    assert first.config.license_path == "/given.json"
    monkeypatch.setenv("CORVANE_SYNC_HOURS", "many")
    with pytest.raises(ValueError):
        HybridLicenseValidator()


def denying_path(denied):
    """A Path whose mkdir refuses the given directory, as for an unprivileged user."""
    class DenyingPath(type(pathlib.Path())):
        def mkdir(self, *args, **kwargs):
            if str(self) in denied:
                raise PermissionError(13, "Permission denied", str(self))
            return super().mkdir(*args, **kwargs)
    return DenyingPath


def test_cache_dir_permission_fallback(monkeypatch):
    monkeypatch.delenv("CORVANE_CACHE_DIR")
    monkeypatch.setattr(edge_client, "Path", denying_path({"/var/lib/corvane"}))
    v = HybridLicenseValidator()
    home_cache = pathlib.Path(os.environ["HOME"]) / ".corvane" / "cache"
    assert v.config.cache_dir == str(home_cache) and home_cache.is_dir()


def test_cache_dir_fallback_also_denied(monkeypatch):
    home_cache = str(pathlib.Path(os.environ["HOME"]) / ".corvane" / "cache")
    monkeypatch.setattr(edge_client, "Path", denying_path({"/nope", home_cache}))
    cfg = HybridConfig(cache_dir="/nope")
    with pytest.raises(PermissionError) as info:
        HybridLicenseValidator(cfg)
    assert isinstance(info.value.__context__, PermissionError)
    assert info.value.__context__ is not info.value
    assert cfg.cache_dir == home_cache


def test_cache_dir_is_a_file(tmp_path):
    (tmp_path / "f").write_text("x")
    cfg = HybridConfig(cache_dir=str(tmp_path / "f"))
    with pytest.raises(FileExistsError):
        HybridLicenseValidator(cfg)
    assert cfg.cache_dir == str(tmp_path / "f")


def test_no_cache_file(tmp_path):
    v = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp_path / "empty")))
    assert v._revocation_cache == set() and v._last_online_check is None


@pytest.mark.parametrize("content, ids, last", [
    ({"revoked_ids": ["a", "b", "a"]}, {"a", "b"}, None),
    ({"revoked_ids": ["x"], "last_check": "2025-01-01T00:00:00Z"}, {"x"},
     datetime(2025, 1, 1, tzinfo=UTC)),
    ({"last_check": "2025-01-01T00:00:00+00:00"}, set(), datetime(2025, 1, 1, tzinfo=UTC)),
    ({"revoked_ids": ["a"], "last_check": "2025-01-01T10:00:00"}, {"a"},
     datetime(2025, 1, 1, 10)),
    ({"revoked_ids": ["a"], "last_check": ""}, {"a"}, None),
    ({"revoked_ids": ["a"], "last_check": "not a date"}, set(), None),
    ({"revoked_ids": [["a"]]}, set(), None),
    # An array gives its elements, whatever they are: the revoked "a" stays revoked.
    ({"revoked_ids": ["a", 1], "last_check": "2025-01-01T00:00:00Z"}, {"a", 1},
     datetime(2025, 1, 1, tzinfo=UTC)),
    ({"revoked_ids": [1, 2]}, {1, 2}, None),
    # Any other value counts as unreadable.
    ({"revoked_ids": "abc"}, set(), None),
    ({"revoked_ids": {"a": 1}}, set(), None),
    ({"revoked_ids": None}, set(), None),
    ([1, 2], set(), None),
    ("not json", set(), None),
    ("", set(), None),
])
def test_cache_file_reading(tmp_path, content, ids, last):
    write_cache(str(tmp_path / "cache"), content)
    v = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp_path / "cache")))
    assert v._revocation_cache == ids and v._last_online_check == last


def test_cache_file_unreadable_directory(tmp_path):
    (tmp_path / "cache" / "revocation_cache.json").mkdir(parents=True)
    v = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp_path / "cache")))
    assert v._revocation_cache == set()


def test_save_and_restore(tmp_path):
    d = str(tmp_path / "cache")
    v = HybridLicenseValidator(HybridConfig(cache_dir=d))
    v._save_revocation_cache()
    text = (tmp_path / "cache" / "revocation_cache.json").read_text()
    assert text.startswith('{\n  "revoked_ids": [],\n  "last_check": null,\n  "updated_at": "')
    assert text.endswith('+00:00"\n}')
    at = datetime(2025, 3, 4, 5, 6, 7, 89, tzinfo=UTC)
    v._revocation_cache = {"é-1", "b"}
    v._last_online_check = at
    v._save_revocation_cache()
    text = (tmp_path / "cache" / "revocation_cache.json").read_text()
    data = json.loads(text)
    assert list(data) == ["revoked_ids", "last_check", "updated_at"]
    assert sorted(data["revoked_ids"]) == ["b", "é-1"] and data["last_check"] == at.isoformat()
    assert text.isascii() and not text.endswith("\n") and '\n    "' in text
    again = HybridLicenseValidator(HybridConfig(cache_dir=d))
    assert again._revocation_cache == {"é-1", "b"} and again._last_online_check == at
    # The write leaves no temporary file behind.
    assert os.listdir(d) == ["revocation_cache.json"]


def test_save_failures_are_silent(tmp_path):
    d = tmp_path / "cache"
    v = HybridLicenseValidator(HybridConfig(cache_dir=str(d)))
    write_cache(str(d), {"revoked_ids": ["kept"]})
    v._revocation_cache = {"a", object()}  # JSON cannot write it
    assert v._save_revocation_cache() is None
    assert json.loads((d / "revocation_cache.json").read_text()) == {"revoked_ids": ["kept"]}
    assert os.listdir(d) == ["revocation_cache.json"]
    os.remove(d / "revocation_cache.json")
    os.rmdir(d)
    v._revocation_cache = {"a"}
    assert v._save_revocation_cache() is None
    assert v._revocation_cache == {"a"} and not d.exists()


def test_save_replace_failure_cleans_up(tmp_path, monkeypatch):
    d = tmp_path / "cache"
    v = HybridLicenseValidator(HybridConfig(cache_dir=str(d)))

    class NoReplace(type(pathlib.Path())):
        def replace(self, target):
            raise OSError("no rename here")

    monkeypatch.setattr(edge_client, "Path", NoReplace)
    v._save_revocation_cache()
    assert os.listdir(d) == []


# --- Licence file ------------------------------------------------------------

def licence(license_id, **extra):
    return json.dumps({"license_id": license_id, "product": "p", **extra})


@pytest.fixture
def places():
    home = pathlib.Path(os.environ["HOME"]) / ".corvane" / "license.cvlicense"
    home.parent.mkdir()
    return {"cwd": pathlib.Path.cwd() / "license.cvlicense", "home": home}


def test_load_license_order(tmp_path, places):
    v = HybridLicenseValidator()
    assert v.load_license() is None and v.get_license_info() is None
    places["home"].write_text(licence("home"))
    assert v.load_license().license_id == "home"
    places["cwd"].write_text(licence("cwd"))
    r = v.load_license()
    assert r is v._license_data and r.license_id == "cwd"  # first candidate: relative default
    given = tmp_path / "given.json"
    given.write_text(licence("given"))
    assert v.load_license(str(given)).license_id == "given"
    assert v.load_license("").license_id == "cwd"
    v.config.license_path = str(given)
    assert v.load_license().license_id == "given"


@pytest.mark.parametrize("broken", ["{not json", "[1, 2]", '{"issued_at": "never"}',
                                    '{"valid_from": 3}', "\udcff"])
def test_load_license_passes_over_broken(places, broken):
    if broken == "\udcff":
        places["cwd"].write_bytes(b"\xff\xfe{")
    else:
        places["cwd"].write_text(broken)
    places["home"].write_text(licence("home"))
    assert HybridLicenseValidator().load_license().license_id == "home"


def test_load_license_directory_and_empty_object(places):
    places["cwd"].mkdir()
    v = HybridLicenseValidator()
    assert v.load_license() is None
    places["home"].write_text("{}")
    r = v.load_license()
    assert r.license_id == "" and r.features == [] and r.issued_at.tzinfo is UTC


def test_load_license_broken_file_read_twice(places, monkeypatch):
    places["cwd"].write_text("{bad")
    reads = []

    class CountingPath(type(pathlib.Path())):
        def read_text(self, *a, **k):
            reads.append(str(self))
            return super().read_text(*a, **k)

    monkeypatch.setattr(edge_client, "Path", CountingPath)
    assert HybridLicenseValidator().load_license() is None
    assert len(reads) == 2 and pathlib.Path(reads[0]).resolve() == pathlib.Path(reads[1])


def test_load_license_keeps_earlier_record(places):
    places["cwd"].write_text(licence("one", features=["f"]))
    v = HybridLicenseValidator()
    first = v.load_license()
    places["cwd"].unlink()
    assert v.load_license() is None and v._license_data is first
    info, again = v.get_license_info(), v.get_license_info()
    assert info == again and info is not again and info["license_id"] == "one"
    info["features"].append("g")
    assert first.features == ["f", "g"]


def test_load_license_unguarded_failures(monkeypatch, tmp_path):
    class NoHome(type(pathlib.Path())):
        @classmethod
        def home(cls):
            raise RuntimeError("Could not determine home directory.")

    monkeypatch.setattr(edge_client, "Path", NoHome)
    v = HybridLicenseValidator()
    with pytest.raises(RuntimeError):
        v.load_license()

    class Refusing(type(pathlib.Path())):
        def exists(self):
            raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(edge_client, "Path", Refusing)
    with pytest.raises(PermissionError):
        v.load_license()


def test_load_license_nul_in_path(places):
    places["home"].write_text(licence("home"))
    assert HybridLicenseValidator().load_license("a\0b").license_id == "home"


def test_load_license_subclass_record(places, monkeypatch):
    class Mine(LicenseData):
        pass

    monkeypatch.setattr(edge_client, "LicenseData", Mine)
    places["cwd"].write_text(licence("x"))
    assert type(HybridLicenseValidator().load_license()) is Mine
