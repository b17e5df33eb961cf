"""The client's fast roads in states a caller can put the interpreter in.

Each row changes something the general road reaches (json's encoder and
decoder, the values of a record, the record's generated __init__) and runs
the operation twice in that state: once with the module able to take its
fast road, once with the general road forced by an equivalent rebinding.
Both must give the same outcome, and a row that changes what the standard
code does must show the change."""
import json
from datetime import datetime, timezone

import pytest

from corvane.sdk import edge_client
from corvane.sdk.edge_client import HybridConfig, HybridLicenseValidator, LicenseData
from guard_helpers import module_proxy, python_calls
from sdk_helpers import REVOCATIONS, Reply, write_cache

UTC = timezone.utc
MOMENT = datetime(2026, 1, 2, 3, 4, 5, tzinfo=UTC)
LICENCE = {"license_id": "L-1", "customer_id": "C-9", "customer_name": "Zoë", "product": "P",
           "features": ["b", "a"], "issued_at": "2026-01-02T03:04:05+00:00",
           "valid_from": "2026-01-02T03:04:05+00:00",
           "valid_until": "2027-01-02T03:04:05.250000+00:00", "signature": "s",
           "tessel_signature": "t", "metadata": {"seats": 3}}
CACHE = {"revoked_ids": ["a", "é"], "last_check": "2026-12-01T09:30:00.125000+00:00",
         "updated_at": "2026-12-01T09:30:01+00:00"}


def outcome(f):
    try:
        return "ok", f()
    except Exception as e:  # noqa: BLE001 - compared by type and text
        return type(e), str(e)


class Case:
    """The data an operation works on; a row may change it."""

    def __init__(self):
        self.features = ["b", "a"]
        self.valid_from = MOMENT
        self.revoked = {"a", "é"}
        self.last = MOMENT


# ------------------------------------------------------------------ operations

def signable(case, tmp):
    record = LicenseData("L-1", "C-9", "Zoë", "P", case.features, MOMENT, case.valid_from,
                         MOMENT, "s")
    return record.get_signable_data()


def cache_text(case, tmp):
    """The cache file a save writes, its time stamp left out; None when none."""
    client = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp)))
    client._revocation_cache, client._last_online_check = case.revoked, case.last
    client._save_revocation_cache()
    path = tmp / "revocation_cache.json"
    if not path.exists():
        return None
    lines = path.read_text().split("\n")
    path.unlink()
    del lines[-2]  # the time stamp, the last member
    return lines


def licence_loaded(case, tmp):
    path = tmp / "licence.cvlicense"
    path.write_text(json.dumps(LICENCE))
    client = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp / "c"),
                                                 license_path=str(path)))
    record = client.load_license()
    return record and record.to_dict()


def cache_read(case, tmp):
    write_cache(str(tmp / "c"), CACHE)
    client = HybridLicenseValidator(HybridConfig(cache_dir=str(tmp / "c")))
    return client._revocation_cache, client._last_online_check


def both_roads(monkeypatch, run):
    fast = outcome(run)
    with monkeypatch.context() as m:
        m.setattr(edge_client, "json", module_proxy(json))
        general = outcome(run)
    return fast, general


# ------------------------------------------------------------------ states

class EmptyIterList(list):
    """Empty as a list; iterating it gives items."""

    def __iter__(self):
        return iter(["x", "y"])


class EmptyIterTuple(tuple):
    def __iter__(self):
        return iter(["x"])


class Renamed(list):
    """Holds one item, iterates as another."""

    def __iter__(self):
        return iter(["renamed"])


class ListDate(datetime):
    """A date-time whose ISO text is an empty list subclass."""

    def isoformat(self, *args, **kwargs):
        return EmptyIterList()


def encode_upper(monkeypatch, case):
    encode = json.JSONEncoder.encode
    monkeypatch.setattr(json.JSONEncoder, "encode", lambda self, o: encode(self, o).upper())


def default_sorts(monkeypatch, case):
    monkeypatch.setattr(json.JSONEncoder, "default", lambda self, o: sorted(o))
    case.features = ["b", frozenset({"x", "w"})]
    case.revoked = {"a", frozenset({"y"})}


def encoder_subclass(monkeypatch, case):
    class Tagged(json.JSONEncoder):
        def iterencode(self, o, _one_shot=False):
            yield "<"
            yield from super().iterencode(o, _one_shot)
            yield ">"

    monkeypatch.setattr(json, "JSONEncoder", Tagged)


def text_encoder_reversed(monkeypatch, case):
    encode = json.encoder.encode_basestring_ascii
    monkeypatch.setattr(json.encoder, "encode_basestring_ascii", lambda s: encode(s[::-1]))


def features_are(value):
    def state(monkeypatch, case):
        case.features = value
    return state


def date_writes_a_list(monkeypatch, case):
    case.valid_from = ListDate(2026, 1, 2, tzinfo=UTC)
    case.last = ListDate(2026, 1, 2, tzinfo=UTC)


WRITER_ROWS = [
    ("JSONEncoder.encode patched", encode_upper, [signable, cache_text]),
    ("JSONEncoder.default patched", default_sorts, [signable, cache_text]),
    ("json.JSONEncoder a subclass", encoder_subclass, [signable, cache_text]),
    ("json.encoder's text encoder patched", text_encoder_reversed, [signable, cache_text]),
    ("empty list subclass", features_are(EmptyIterList()), [signable]),
    ("empty tuple subclass", features_are(EmptyIterTuple()), [signable]),
    ("empty subclass inside a list", features_are(["a", EmptyIterList()]), [signable]),
    ("empty subclass inside a dict", features_are({"k": EmptyIterTuple()}), [signable]),
    ("list subclass iterating otherwise", features_are(Renamed(["kept"])), [signable]),
    ("ISO text an empty list subclass", date_writes_a_list, [signable, cache_text]),
]


@pytest.mark.parametrize("state, op", [
    pytest.param(state, op, id=f"{name}-{op.__name__}")
    for name, state, ops in WRITER_ROWS for op in ops])
def test_writers_agree_with_the_general_road(monkeypatch, tmp_path, state, op):
    case = Case()
    unchanged = outcome(lambda: op(case, tmp_path))
    state(monkeypatch, case)
    fast, general = both_roads(monkeypatch, lambda: op(case, tmp_path))
    assert fast == general
    assert fast != unchanged and fast[0] == "ok"


def test_subclasses_are_written_as_they_iterate():
    case = Case()
    case.features = [EmptyIterList(), EmptyIterTuple(), Renamed(["kept"])]
    assert b'"features":[["x","y"],["x"],["renamed"]]' in signable(case, None)


def mark(data):
    """What the patched decoders make of the parsed file."""
    if isinstance(data, dict):
        data = dict(data)
        if "license_id" in data:
            data["license_id"] = "seen"
        if "revoked_ids" in data:
            data["revoked_ids"] = ["seen"]
    return data


def decode_patched(monkeypatch):
    decode = json.JSONDecoder.decode
    monkeypatch.setattr(json.JSONDecoder, "decode",
                        lambda self, s, *a, **kw: mark(decode(self, s, *a, **kw)))


def default_decoder_patched(monkeypatch):
    decode = json._default_decoder.decode
    monkeypatch.setattr(json._default_decoder, "decode", lambda s, *a, **kw: mark(decode(s)))


def raw_decode_patched(monkeypatch):
    raw = json.JSONDecoder.raw_decode

    def raw_decode(self, s, idx=0):
        value, end = raw(self, s, idx)
        return mark(value), end

    monkeypatch.setattr(json.JSONDecoder, "raw_decode", raw_decode)


@pytest.mark.parametrize("op", [licence_loaded, cache_read])
@pytest.mark.parametrize("state", [decode_patched, default_decoder_patched, raw_decode_patched])
def test_readers_agree_with_the_general_road(monkeypatch, tmp_path, state, op):
    unchanged = outcome(lambda: op(None, tmp_path))
    state(monkeypatch)
    fast, general = both_roads(monkeypatch, lambda: op(None, tmp_path))
    assert fast == general
    assert fast != unchanged and "seen" in repr(fast)


# ------------------------------------------------------------------ records

def init_code_elsewhere():
    """Code for the generated __init__ that names the same closure values."""
    __dataclass_HAS_DEFAULT_FACTORY__ = __dataclass_dflt_metadata__ = None

    def __init__(self, **fields):
        __dataclass_HAS_DEFAULT_FACTORY__, __dataclass_dflt_metadata__  # noqa: B018
        for name, value in fields.items():
            setattr(self, name, value)
        self.license_id = "made elsewhere"

    return __init__.__code__


def other_init_code(monkeypatch, data):
    monkeypatch.setattr(LicenseData.__init__, "__code__", init_code_elsewhere())


def factory_marker_is_the_metadata(monkeypatch, data):
    init = LicenseData.__init__
    cell = init.__closure__[init.__code__.co_freevars.index("__dataclass_HAS_DEFAULT_FACTORY__")]
    monkeypatch.setattr(cell, "cell_contents", data["metadata"])


@pytest.mark.parametrize("state", [other_init_code, factory_marker_is_the_metadata])
def test_from_dict_runs_the_init_in_force(monkeypatch, state):
    data = dict(LICENCE, metadata={"seats": 3})
    unchanged = vars(LicenseData.from_dict(data))
    state(monkeypatch, data)
    fast = vars(LicenseData.from_dict(data))
    made = LicenseData.__init__
    with monkeypatch.context() as m:
        # The same function behind a wrapper: the call cls(**fields) runs.
        m.setattr(LicenseData, "__init__", lambda self, **kw: made(self, **kw))
        general = vars(LicenseData.from_dict(data))
    assert fast == general != unchanged


def test_fast_roads_run_while_nothing_changed():
    # The rows above compare a state in which these run no Python code.
    record = LicenseData.from_dict(LICENCE)
    assert python_calls(record.get_signable_data) == []
    assert python_calls(LicenseData.from_dict, LICENCE) == []


# ------------------------------------------------------------------ revocation reply

class IteratesTo(list):
    def __init__(self, stored, yields):
        super().__init__(stored)
        self.yields = yields

    def __iter__(self):
        return iter(self.yields)


@pytest.mark.parametrize("stored, yields, expected", [
    (["a"], [1], {"old"}),          # iterates to a non-text: an unusable reply
    ([1], ["a", "b"], {"a", "b"}),  # iterates to texts: the texts are taken
    ([], ["a"], {"a"}),
])
def test_revocation_list_taken_as_it_iterates(service, make_client, tmp_path, monkeypatch,
                                              stored, yields, expected):
    write_cache(str(tmp_path / "cache"), {"revoked_ids": ["old"]})
    client = make_client()
    service.reply("GET", REVOCATIONS, Reply(200, {"revoked_license_ids": stored}))
    decode = json._default_decoder.decode

    def wrapped(s, *a, **kw):
        data = decode(s)
        if isinstance(data, dict) and "revoked_license_ids" in data:
            data["revoked_license_ids"] = IteratesTo(data["revoked_license_ids"], yields)
        return data

    monkeypatch.setattr(json._default_decoder, "decode", wrapped)
    client._sync_revocation_list()
    assert client._revocation_cache == expected
