"""The attestation forms: the native road against the general one.

The native road stands in for json.dumps, base64, the enumeration lookups and
the record's constructor only while nobody can tell. Each row below changes
something that Python code would see (an encoder method, a base64 function,
a str subclass's own methods, an enumeration's value map, the constructor's
defaults) and runs the operations twice in that state: as the module finds
it, and with the general road forced by equivalent stand-ins (module proxies,
a harmless class attribute, a copied defaults tuple). Both must give the same
results and errors, and the change must show."""
import base64
import binascii
import enum
import functools
import json
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from corvane.core.revocation import attestation
from corvane.core.revocation.attestation import Attestation, AttestationIssuer, LicenseStatus

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from guard_helpers import module_proxy, python_calls  # noqa: E402

UTC = timezone.utc
T0 = datetime(2031, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)


def sample(**kw):
    fields = dict(license_id="LIC-1", status=LicenseStatus.REVOKED, checked_at=T0,
                  valid_until=T0 + timedelta(hours=24), revocation_epoch=7, binding_hash="bh",
                  entitlements=["b", "a"], metadata={"z": 1, "a": [1, 2]}, signature="sig",
                  issuer_kid="kid-1")
    fields.update(kw)
    return Attestation(**fields)


def outcome(f):
    try:
        return "ok", f()
    except Exception as e:  # noqa: BLE001 - compared by type and text
        return type(e), str(e)


def stand_in(module, *names):
    """A module of another identity whose functions `names` call the real ones."""
    proxy = module_proxy(module)
    for name in names:
        f = getattr(module, name)
        setattr(proxy, name, functools.wraps(f)(lambda *a, _f=f, **kw: _f(*a, **kw)))
    return proxy


def force_general_road(monkeypatch):
    """Equivalent stand-ins that no fast path accepts."""
    monkeypatch.setattr(attestation, "json", stand_in(json, "dumps", "loads"))
    monkeypatch.setattr(attestation, "base64",
                        stand_in(base64, "urlsafe_b64encode", "urlsafe_b64decode"))
    monkeypatch.setattr(LicenseStatus, "_general_road", None, raising=False)
    init = Attestation.__init__
    monkeypatch.setattr(init, "__defaults__", tuple(init.__defaults__))


def writers(a):
    return [a.to_dict, a.to_json, a.get_canonical_bytes, a.compute_hash, a.to_compact]


# --------------------------------------------------------------- the changes
#
# Each case is `case(mp, changed)`: it makes the change through mp only when
# `changed` (else it gives the same operations on the unchanged state or on
# the plain value the change stands for) and returns the operations to run.

class EmptyList(list):
    def __iter__(self):
        return iter([1, 2])


class EmptyTuple(tuple):
    def __iter__(self):
        return iter(["x"])


class Hides(list):
    """Holds items but yields none."""
    def __iter__(self):
        return iter(())


def encode_patched(mp, changed):
    orig = json.JSONEncoder.encode
    if changed:
        mp.setattr(json.JSONEncoder, "encode",
                   lambda self, o: orig(self, o).replace("LIC-1", "LIC-2"))
    return writers(sample())


def default_patched(mp, changed):
    orig = json.JSONEncoder.default
    if changed:
        mp.setattr(json.JSONEncoder, "default",
                   lambda self, o: sorted(o) if isinstance(o, set) else orig(self, o))
    return writers(sample(metadata={"s": {3, 1}}))


def encoder_rebound(mp, changed):
    class SetEncoder(json.JSONEncoder):
        def default(self, o):
            return sorted(o) if isinstance(o, set) else super().default(o)
    if changed:
        mp.setattr(json, "JSONEncoder", SetEncoder)
    return writers(sample(metadata={"s": {3, 1}}))


def b64encode_patched(mp, changed):
    orig = base64.b64encode
    if changed:
        mp.setattr(base64, "b64encode", lambda s, altchars=None: orig(s, altchars)[::-1])
    return [sample().to_compact]


def b2a_patched(mp, changed):
    orig = binascii.b2a_base64
    if changed:
        mp.setattr(binascii, "b2a_base64",
                   lambda s, newline=True: orig(s[:-2] + b"0}", newline=newline))
    return [sample().to_compact]


def b64decode_patched(mp, changed):
    text = sample().to_compact()
    orig = base64.b64decode
    if changed:
        mp.setattr(base64, "b64decode", lambda s, altchars=None, validate=False:
                   orig(s, altchars, validate).replace(b"LIC-1", b"LIC-3"))
    return [lambda: Attestation.from_compact(text)]


def a2b_patched(mp, changed):
    text = sample().to_compact()
    orig = binascii.a2b_base64
    if changed:
        mp.setattr(binascii, "a2b_base64", lambda s, strict_mode=False:
                   orig(s, strict_mode=strict_mode).replace(b"LIC-1", b"LIC-4"))
    return [lambda: Attestation.from_compact(text)]


def compact_text(remainder):
    """A compact text whose length is `remainder` modulo 4."""
    return next(t for i in range(8)
                if len(t := sample(license_id="L" * i).to_compact()) % 4 == remainder)


def other_padded():
    t = sample(license_id="OTHER").to_compact()
    return t + "=" * (-len(t) % 4)


class OwnLen(str):
    def __len__(self):
        return str.__len__(self) + 1


class OwnEncode(str):
    def encode(self, *args, **kwargs):
        return other_padded().encode()


class OwnAdd(str):
    def __add__(self, other):
        return other_padded()


def str_subclass(cls, remainder):
    def case(mp, changed):
        text = compact_text(remainder)
        arg = cls(text) if changed else text
        return [lambda: Attestation.from_compact(arg)]
    return case


def metadata_of(value, plain):
    def case(mp, changed):
        v = value if changed else plain
        return writers(sample(metadata={"v": v, "w": [v]}))
    return case


def value_map_replaced(mp, changed):
    if changed:
        kept = {k: v for k, v in LicenseStatus._value2member_map_.items() if k != "revoked"}
        mp.setattr(LicenseStatus, "_value2member_map_", kept)
    return [lambda: Attestation.from_dict({"license_id": "L", "status": "revoked"}),
            lambda: LicenseStatus("revoked")]


def value_property(mp, changed):
    if changed:
        mp.setattr(LicenseStatus, "value", property(lambda self: self.name.lower() + "!"),
                   raising=False)
    return writers(sample())


def enum_value_getter(mp, changed):
    if changed:
        mp.setattr(vars(enum.Enum)["value"], "fget", lambda self: "v:" + self._value_)
    return writers(sample())


def init_defaults(mp, changed):
    init = Attestation.__init__
    if changed:
        d = init.__defaults__
        mp.setattr(init, "__defaults__", ("2.0",) + d[1:9] + ("unsigned",) + d[10:])
    issue = AttestationIssuer("kid").issue
    return [lambda: issue("L", LicenseStatus.VALID).version,
            lambda: issue("L", LicenseStatus.VALID).signature]


def init_cell(mp, changed):
    # The marker the constructor tells an omitted factory field by.
    if changed:
        cell = next(c for c in Attestation.__init__.__closure__
                    if type(c.cell_contents).__name__ == "_HAS_DEFAULT_FACTORY_CLASS")
        mp.setattr(cell, "cell_contents", None)
    return [lambda: Attestation.from_dict({"license_id": "L", "entitlements": None}).entitlements]


CASES = {
    "JSONEncoder.encode patched": encode_patched,
    "JSONEncoder.default patched": default_patched,
    "json.JSONEncoder rebound to a subclass": encoder_rebound,
    "base64.b64encode patched": b64encode_patched,
    "binascii.b2a_base64 patched": b2a_patched,
    "base64.b64decode patched": b64decode_patched,
    "binascii.a2b_base64 patched": a2b_patched,
    "str subclass with its own __len__": str_subclass(OwnLen, 2),
    "str subclass with its own encode": str_subclass(OwnEncode, 0),
    "str subclass with its own __add__": str_subclass(OwnAdd, 2),
    "empty list subclass with its own __iter__": metadata_of(EmptyList(), []),
    "empty tuple subclass with its own __iter__": metadata_of(EmptyTuple(), ()),
    "list subclass yielding nothing": metadata_of(Hides([1, 2]), [1, 2]),
    "LicenseStatus value map replaced": value_map_replaced,
    "LicenseStatus.value replaced by a property": value_property,
    "Enum.value getter replaced": enum_value_getter,
    "record __init__ defaults replaced": init_defaults,
    "record __init__ closure cell replaced": init_cell,
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_native_road_agrees_with_the_general_road(case, monkeypatch):
    before = [outcome(op) for op in case(monkeypatch, False)]
    ops = case(monkeypatch, True)
    native = [outcome(op) for op in ops]
    force_general_road(monkeypatch)
    general = [outcome(op) for op in ops]
    assert native == general
    # The change shows in every operation, so neither road passed it by.
    assert all(n != b for n, b in zip(native, before))


def test_value_map_replaced_raises_as_the_enumeration_does(monkeypatch):
    value_map_replaced(monkeypatch, True)
    read = outcome(lambda: Attestation.from_dict({"license_id": "L", "status": "revoked"}))
    assert read == outcome(lambda: LicenseStatus("revoked"))
    assert read[0] is ValueError


def test_each_road_is_taken_when_it_should_be(monkeypatch):
    """Unchanged, the forms run no Python function but json.loads (which the
    readers always call); forced, the general road runs the standard ones.
    Undoing a change brings the native road back."""
    a = sample()
    text = a.to_compact()
    native = {op: python_calls(op) for op in (a.to_json, a.get_canonical_bytes, a.to_compact)}
    assert native == {op: [] for op in native}
    assert "urlsafe_b64decode" not in python_calls(Attestation.from_compact, text)

    with monkeypatch.context() as mp:
        force_general_road(mp)
        assert "dumps" in python_calls(a.to_json)
        assert "dumps" in python_calls(a.get_canonical_bytes)
        assert {"dumps", "urlsafe_b64encode"} <= set(python_calls(a.to_compact))
        assert "urlsafe_b64decode" in python_calls(Attestation.from_compact, text)
    with monkeypatch.context() as mp:
        encode_patched(mp, True)
        # json.dumps runs for the canonical bytes (of the hash) and for the text.
        assert python_calls(a.to_compact).count("dumps") == 2
    assert python_calls(a.to_compact) == []


def test_str_subclass_methods_run(monkeypatch):
    calls = []

    class Spy(str):
        def __len__(self):
            calls.append("len")
            return str.__len__(self)

        def __add__(self, other):
            calls.append(("add", other))
            return Spy(str(self) + other)

        def encode(self, *args):
            calls.append("encode")
            return str(self).encode(*args)

    text = next(t for i in range(8) if len(t := sample(license_id="L" * i).to_compact()) % 4 == 2)
    assert Attestation.from_compact(Spy(text)) == Attestation.from_compact(text)
    assert calls == ["len", ("add", "=="), "encode"]


@pytest.mark.parametrize("kind", [list, bytearray])
def test_from_compact_pads_with_plus(kind):
    """The padding is added with `+`: a mutable argument is never extended in
    place, and a list is refused by the addition itself."""
    text = next(t for i in range(8) if len(t := sample(license_id="L" * i).to_compact()) % 4 == 2)
    arg = kind(text) if kind is list else kind(text.encode())
    copy = kind(arg)
    expected = outcome(lambda: arg + "==")
    assert expected[0] is TypeError
    assert outcome(lambda: Attestation.from_compact(arg)) == expected
    assert arg == copy


@pytest.mark.parametrize("arg", [
    "padded", "bytes", "outside the alphabet", "1 more than a multiple of 4", "not ASCII"])
def test_compact_texts_read_alike_on_both_roads(arg, monkeypatch):
    a = sample()
    text = a.to_compact()
    arg = {"padded": text + "=" * (-len(text) % 4), "bytes": (text + "=" * (-len(text) % 4)).encode(),
           "outside the alphabet": text[:5] + "!" + text[5:] + "!",
           "1 more than a multiple of 4": text + "A" * ((1 - len(text)) % 4),
           "not ASCII": text[:-1] + "\u00e9"}[arg]
    native = outcome(lambda: Attestation.from_compact(arg))
    force_general_road(monkeypatch)
    assert outcome(lambda: Attestation.from_compact(arg)) == native


def test_writers_find_their_callees_first(monkeypatch):
    """json.dumps is found before self.to_dict() runs, and
    base64.urlsafe_b64encode before compact_json.encode(), as the call
    expressions find them."""
    class Spy:
        dumps = staticmethod(lambda obj, **kw: "SPY")

    class Rebinding(Attestation):
        def to_dict(self):
            d = Attestation.to_dict(self)
            monkeypatch.setattr(attestation, "json", Spy)
            return d

    expected = sample().to_compact()
    assert json.loads(Rebinding(license_id="L").to_json())["license_id"] == "L"
    monkeypatch.undo()
    assert Rebinding(**vars(sample())).to_compact() == expected
    monkeypatch.undo()

    class Text(str):
        def encode(self, *args):
            monkeypatch.setattr(attestation, "base64", None)
            return str(self).encode(*args)

    class Dumps:
        @staticmethod
        def dumps(obj, **kw):  # the compact text (not the canonical one) as a Text
            text = json.dumps(obj, **kw)
            return text if "sort_keys" in kw else Text(text)

    monkeypatch.setattr(attestation, "json", Dumps)
    assert sample().to_compact() == expected


@pytest.mark.parametrize("form", ["json", "compact"])
def test_readers_find_from_dict_before_parsing(form, monkeypatch):
    text = sample().to_json() if form == "json" else sample().to_compact()

    class Reader(Attestation):
        pass

    class Loads:
        @staticmethod
        def loads(raw):
            monkeypatch.setattr(Reader, "from_dict", classmethod(lambda cls, d: "late"),
                                raising=False)
            return json.loads(raw)

    monkeypatch.setattr(attestation, "json", Loads)
    read = Reader.from_json(text) if form == "json" else Reader.from_compact(text)
    assert type(read) is Reader and read.license_id == "LIC-1"
