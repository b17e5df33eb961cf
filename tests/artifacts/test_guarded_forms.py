"""The native roads of the artifact's forms run only while nobody can tell.

Each row puts the interpreter in a state that the Python code of an operation would
see: a standard module changed in what its functions reach, a module name rebound,
an enumeration changed, a built-in shadowed in the module, or a value of a subclass.
In every row each operation must give what the documented Python steps give (written
out below, reading the module's names when they run) and what the general road
gives (forced by rebinding the module's json, base64 and hashlib to modules of
another identity with the same attributes)."""
import base64
import binascii
import builtins
import hashlib
import json
import sys
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Callable, Tuple

import pytest

from corvane.core.artifacts import artifact_schema as M
from corvane.core.artifacts.artifact_schema import (
    BindingType, EntitlementType, LicenseArtifact, LicenseBinding, LicenseEntitlement,
    LicenseMetadata)

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from guard_helpers import module_proxy, python_calls  # noqa: E402

UTC = timezone.utc
T0 = datetime(2030, 5, 6, 7, 8, 9, tzinfo=UTC)
META_FIELDS = ("product_name", "product_version", "customer_name", "customer_email",
               "customer_id", "order_id", "notes", "tags", "custom", "qrng_seed")


# ------------------------------------------------------------ the documented steps

def g(name):
    """A module-level name as the module's functions find it when they run."""
    ns = vars(M)
    if name in ns:
        return ns[name]
    if hasattr(builtins, name):
        return getattr(builtins, name)
    raise NameError(f"name '{name}' is not defined")


def ref_type(record, enum_name):
    return record.type.value if g("isinstance")(record.type, g(enum_name)) else record.type


def ref_entitlement(e):
    d = {"id": e.id, "type": ref_type(e, "EntitlementType"), "name": e.name, "value": e.value}
    if e.expires_at:
        d["expires_at"] = e.expires_at.isoformat()
    if e.metadata:
        d["metadata"] = e.metadata
    return d


def ref_binding(b):
    return {"type": ref_type(b, "BindingType"), "value": b.value, "algorithm": b.algorithm,
            "salt": b.salt, "properties": b.properties}


def ref_metadata(m):
    d = {}
    for name in META_FIELDS:
        if getattr(m, name):
            d[name] = getattr(m, name)
    return d


def ref_header(a):
    return {"typ": "CV-LICENSE", "ver": a.version, "alg": a.alg, "alg_pqc": a.alg_pqc, "kid": a.kid}


def ref_payload(a):
    p = {"jti": a.jti, "sub": a.sub, "iss": a.iss,
         "iat": g("int")(a.iat.timestamp()), "nbf": g("int")(a.nbf.timestamp()),
         "exp": g("int")(a.exp.timestamp()),
         "grace_until": g("int")(a.grace_until.timestamp()) if a.grace_until else None,
         "revocation_epoch": a.revocation_epoch,
         "entitlements": [ref_entitlement(e) for e in a.entitlements]}
    if a.binding:
        p["binding"] = ref_binding(a.binding)
    if a.metadata:
        md = ref_metadata(a.metadata)
        if md:
            p["metadata"] = md
    return p


def ref_canonical(a):
    canonical = {"header": ref_header(a), "payload": ref_payload(a)}
    return g("json").dumps(canonical, sort_keys=True, separators=(",", ":"),
                           default=g("str")).encode("utf-8")


def ref_hash(a):
    return g("hashlib").sha256(ref_canonical(a)).hexdigest()


def ref_to_dict(a):
    return {"header": ref_header(a), "payload": ref_payload(a),
            "signatures": {"classic": a.sig_classic, "pqc": a.sig_pqc}, "hash": ref_hash(a)}


def ref_to_json(a, indent=2):
    return g("json").dumps(ref_to_dict(a), indent=indent, default=g("str"))


def ref_to_compact(a):
    def b64url_encode(data):
        return g("base64").urlsafe_b64encode(data).decode("ascii").rstrip("=")
    parts = [b64url_encode(g("json").dumps(ref_header(a)).encode("utf-8")),
             b64url_encode(g("json").dumps(ref_payload(a), default=g("str")).encode("utf-8"))]
    if a.sig_pqc:
        parts.append(a.sig_classic or "")
        parts.append(a.sig_pqc)
    elif a.sig_classic:
        parts.append(a.sig_classic)
    return ".".join(parts)


def ref_from_compact(compact):
    def b64url_decode(data):
        padding = 4 - g("len")(data) % 4
        if padding != 4:
            data += "=" * padding
        return g("base64").urlsafe_b64decode(data)
    parts = compact.split(".")
    if g("len")(parts) < 2:
        raise ValueError("Invalid compact format")
    header = g("json").loads(b64url_decode(parts[0]))
    payload = g("json").loads(b64url_decode(parts[1]))
    signatures = {}
    if g("len")(parts) > 2:
        signatures["classic"] = parts[2]
    if g("len")(parts) > 3:
        signatures["pqc"] = parts[3]
    return LicenseArtifact.from_dict({"header": header, "payload": payload, "signatures": signatures})


def ref_from_json(text):
    return LicenseArtifact.from_dict(g("json").loads(text))


def ref_from_dict(data):
    # The part readers call the enumerations with the types, entitlements first;
    # the rest is the reader's own (tested with the readers).
    payload = data["payload"]
    for e in payload["entitlements"]:
        g("EntitlementType")(e.get("type", "feature"))
    if payload.get("binding"):
        g("BindingType")(payload["binding"].get("type", "hardware"))
    return LicenseArtifact.from_dict(data)


# ------------------------------------------------------------ the operations

def plain_artifact():
    return LicenseArtifact(
        jti="j-1", sub="s", iat=T0, nbf=T0, exp=T0 + timedelta(days=30), kid="k",
        binding=LicenseBinding(BindingType.DOMAIN, value="v", salt="s", properties=["cpu"]),
        entitlements=[LicenseEntitlement.feature("a"), LicenseEntitlement.module("m"),
                      LicenseEntitlement.quantity("q", 5)],
        metadata=LicenseMetadata(product_name="P", tags=["t"], custom={"b": 1, "a": [1.5, None]}),
        revocation_epoch=3, sig_classic="c2ln", sig_pqc="cHFj")


CLEAN = plain_artifact()
COMPACT = ref_to_compact(CLEAN)
JSON_TEXT = ref_to_json(CLEAN)
DICT = ref_to_dict(CLEAN)

# name: (the operation, its documented steps), each given the artifact
OPERATIONS = {
    "get_canonical_bytes": (lambda a: a.get_canonical_bytes(), ref_canonical),
    "compute_hash": (lambda a: a.compute_hash(), ref_hash),
    "get_payload": (lambda a: a.get_payload(), ref_payload),
    "to_dict": (lambda a: a.to_dict(), ref_to_dict),
    "to_json": (lambda a: a.to_json(), ref_to_json),
    "to_json(None)": (lambda a: a.to_json(None), lambda a: ref_to_json(a, None)),
    "to_compact": (lambda a: a.to_compact(), ref_to_compact),
    "from_compact": (lambda a: LicenseArtifact.from_compact(COMPACT), lambda a: ref_from_compact(COMPACT)),
    "from_compact(no dot)": (lambda a: LicenseArtifact.from_compact("e30"), lambda a: ref_from_compact("e30")),
    "from_json": (lambda a: LicenseArtifact.from_json(JSON_TEXT), lambda a: ref_from_json(JSON_TEXT)),
    "from_dict": (lambda a: LicenseArtifact.from_dict(DICT), lambda a: ref_from_dict(DICT)),
}
# The operations that take the native road for the plain artifact.
NATIVE = ["get_canonical_bytes", "compute_hash", "to_dict", "to_json", "to_json(None)", "to_compact",
          "from_compact", "from_json", "from_dict"]


def outcome(fn):
    # repr tells a member from its value text, and an artifact's fields apart.
    try:
        return ("ok", repr(fn()))
    except Exception as exc:  # noqa: BLE001 - every error must be the same
        return (type(exc), str(exc))


def run_all(a, reference=False):
    return {name: outcome(lambda: ops[1 if reference else 0](a)) for name, ops in OPERATIONS.items()}


def python_calls_of(name, a):
    """The Python functions the operation ran, below the lambda that calls it."""
    return python_calls(OPERATIONS[name][0], a)[1:]


def force_general_road(m):
    for name in ("json", "base64", "hashlib"):
        if name in vars(M):
            m.setattr(M, name, module_proxy(vars(M)[name]))


def assert_same(got, want):
    assert {k: (v, want[k]) for k, v in got.items() if v != want[k]} == {}


# ------------------------------------------------------------ the states

def wrap(orig, after):
    return lambda *args, **kwargs: after(orig(*args, **kwargs))


def seen(value):
    """What the marking patches of the readers do to a header or a whole dictionary."""
    if isinstance(value, dict):
        target = value.get("header", value)
        if isinstance(target, dict) and "kid" in target:
            target["kid"] = "seen"
    return value


def mark_header_bytes(data):
    return data.replace(b'"kid": "k"', b'"kid": "seen"')


def marked_proxy(module, **replaced):
    proxy = module_proxy(module)
    for name, fn in replaced.items():
        setattr(proxy, name, fn)
    return proxy


class SubEncoder(json.JSONEncoder):
    def encode(self, o):
        return super().encode(o) + " "


class SubDecoder(json.JSONDecoder):
    def decode(self, s, *args, **kwargs):
        return seen(super().decode(s, *args, **kwargs))


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


@dataclass
class Row:
    name: str
    patch: Callable = lambda m: None      # the change, through monkeypatch
    prepare: Callable = lambda a: None    # what the artifact holds for it
    changes: Tuple[str, ...] = ()         # operations whose outcome it changes
    artifact: Callable = field(default=plain_artifact)


WRITERS = ("get_canonical_bytes", "compute_hash", "to_dict", "to_json", "to_json(None)", "to_compact")
CANONICAL = ("get_canonical_bytes", "compute_hash", "to_dict", "to_json", "to_json(None)")
READERS = ("from_compact", "from_json")

ROWS = [
    # The module's names bound to other modules, or unbound.
    Row("module json another module",
        lambda m: m.setattr(M, "json", marked_proxy(json, dumps=wrap(json.dumps, lambda t: t + " "),
                                                    loads=wrap(json.loads, seen))),
        changes=WRITERS + READERS),
    Row("module base64 another module",
        lambda m: m.setattr(M, "base64", marked_proxy(
            base64, urlsafe_b64encode=wrap(base64.urlsafe_b64encode, lambda b: b"X" + b),
            urlsafe_b64decode=wrap(base64.urlsafe_b64decode, mark_header_bytes))),
        changes=("to_compact", "from_compact")),
    Row("module hashlib another module",
        lambda m: m.setattr(M, "hashlib", marked_proxy(
            hashlib, sha256=lambda data=b"": hashlib.sha256(data + b"!"))),
        changes=("compute_hash", "to_dict", "to_json", "to_json(None)")),
    Row("json unbound", lambda m: m.delattr(M, "json"), changes=WRITERS + READERS),
    Row("json unbound, payload failing",  # read after the canonical object, before the rest
        lambda m: m.delattr(M, "json"), lambda a: setattr(a, "iat", "not a time"),
        changes=("to_json", "to_json(None)", "to_compact") + READERS),
    Row("base64 unbound", lambda m: m.delattr(M, "base64"), changes=("to_compact", "from_compact")),
    Row("hashlib unbound, payload failing",  # the name is read before the canonical bytes
        lambda m: m.delattr(M, "hashlib"), lambda a: setattr(a, "iat", "not a time"),
        changes=("compute_hash",)),
    # What json.dumps reaches.
    Row("json.dumps replaced", lambda m: m.setattr(json, "dumps", wrap(json.dumps, lambda t: t + " ")),
        changes=WRITERS),
    Row("JSONEncoder.encode replaced",
        lambda m: m.setattr(json.JSONEncoder, "encode", wrap(json.JSONEncoder.encode, lambda t: t + " ")),
        changes=WRITERS),
    Row("JSONEncoder.default replaced, header not JSON",
        lambda m: m.setattr(json.JSONEncoder, "default", lambda self, o: "D"),
        lambda a: setattr(a, "kid", T0), changes=("to_compact",)),
    Row("JSONEncoder rebound to a subclass", lambda m: m.setattr(json, "JSONEncoder", SubEncoder),
        changes=WRITERS),
    Row("json.encoder.encode_basestring_ascii replaced",
        lambda m: m.setattr(json.encoder, "encode_basestring_ascii",
                            wrap(json.encoder.encode_basestring_ascii, str.upper)),
        changes=WRITERS),
    Row("json._default_encoder's separator changed",
        lambda m: m.setattr(json._default_encoder, "item_separator", ",  "), changes=("to_compact",)),
    # What json.loads reaches.
    Row("json.loads replaced", lambda m: m.setattr(json, "loads", wrap(json.loads, seen)), changes=READERS),
    Row("JSONDecoder.decode replaced",
        lambda m: m.setattr(json.JSONDecoder, "decode", wrap(json.JSONDecoder.decode, seen)),
        changes=READERS),
    Row("json._default_decoder.decode replaced",
        lambda m: m.setattr(json._default_decoder, "decode", wrap(json._default_decoder.decode, seen)),
        changes=READERS),
    Row("JSONDecoder rebound to a subclass (json.loads keeps its default decoder)",
        lambda m: m.setattr(json, "JSONDecoder", SubDecoder)),
    # What base64's functions reach.
    Row("base64.b64encode replaced",
        lambda m: m.setattr(base64, "b64encode", wrap(base64.b64encode, lambda b: b"X" + b)),
        changes=("to_compact",)),
    Row("base64.b64decode replaced",
        lambda m: m.setattr(base64, "b64decode", wrap(base64.b64decode, mark_header_bytes)),
        changes=("from_compact",)),
    Row("binascii.b2a_base64 replaced",
        lambda m: m.setattr(binascii, "b2a_base64", wrap(binascii.b2a_base64, lambda b: b"X" + b)),
        changes=("to_compact",)),
    Row("binascii.a2b_base64 replaced",
        lambda m: m.setattr(binascii, "a2b_base64", wrap(binascii.a2b_base64, mark_header_bytes)),
        changes=("from_compact",)),
    Row("hashlib.sha256 replaced",
        lambda m: m.setattr(hashlib, "sha256", wrap(hashlib.sha256, lambda h: hashlib.sha256(h.digest()))),
        changes=("compute_hash", "to_dict", "to_json", "to_json(None)")),
    # The enumerations.
    Row("EntitlementType value map replaced without 'module'",
        lambda m: m.setattr(EntitlementType, "_value2member_map_",
                            without(EntitlementType._value2member_map_, "module")),
        changes=READERS + ("from_dict",)),
    Row("'module' deleted from the EntitlementType value map",
        lambda m: m.delitem(EntitlementType._value2member_map_, "module"),
        changes=READERS + ("from_dict",)),
    Row("BindingType value map replaced without 'domain'",
        lambda m: m.setattr(BindingType, "_value2member_map_",
                            without(BindingType._value2member_map_, "domain")),
        changes=READERS + ("from_dict",)),
    Row("EntitlementType.value a property",
        lambda m: m.setattr(EntitlementType, "value", property(lambda self: "P-" + self._value_),
                            raising=False),
        changes=WRITERS + ("get_payload",)),
    Row("BindingType.value a property",
        lambda m: m.setattr(BindingType, "value", property(lambda self: "P-" + self._value_),
                            raising=False),
        changes=WRITERS + ("get_payload",)),
    Row("EntitlementType rebound to BindingType",
        lambda m: m.setattr(M, "EntitlementType", BindingType),
        changes=("get_payload", "to_dict", "from_compact", "from_json", "from_dict")),
    # Built-ins shadowed in the module's namespace.
    Row("int shadowed", lambda m: m.setattr(M, "int", lambda x: 7, raising=False),
        changes=WRITERS + ("get_payload",)),
    Row("isinstance shadowed", lambda m: m.setattr(M, "isinstance", lambda o, c: False, raising=False),
        changes=("get_payload", "to_dict")),
    Row("str shadowed, payload not JSON",
        lambda m: m.setattr(M, "str", lambda o: "S", raising=False),
        lambda a: a.metadata.custom.update(when=T0), changes=WRITERS),
    Row("len shadowed",  # three parts counted of four; the texts counted longer
        lambda m: m.setattr(M, "len", lambda o: 3 if type(o) is list else builtins.len(o) + 2,
                            raising=False),
        changes=("from_compact",)),
    Row("len shadowed, counting two parts of one",
        lambda m: m.setattr(M, "len", lambda o: builtins.len(o) + 1, raising=False),
        changes=("from_compact(no dot)",)),
]


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.name)
def test_every_road_agrees_with_the_documented_steps(row, monkeypatch):
    a = row.artifact()
    row.prepare(a)
    before = run_all(a)
    with monkeypatch.context() as m:
        row.patch(m)
        got = run_all(a)
        want = run_all(a, reference=True)
        force_general_road(m)
        general = run_all(a)
    assert_same(got, want)
    assert_same(general, want)
    for name in row.changes:  # the row is one the operations can tell
        assert got[name] != before[name], name
    # Undone, the native roads run again.
    clean = plain_artifact()
    for name in NATIVE:
        assert python_calls_of(name, clean) == [], name


def test_the_plain_artifact_takes_the_native_roads():
    a = plain_artifact()
    assert_same(run_all(a), run_all(a, reference=True))
    for name in NATIVE:
        assert python_calls_of(name, a) == [], name


# ------------------------------------------------------------ values of subclasses

class Iterating(list):
    """A list whose own iteration yields something else: code that walks it sees that."""
    def __iter__(self):
        return iter([LicenseEntitlement.feature("from-iter")])


class IteratingTuple(tuple):
    def __iter__(self):
        return iter([LicenseEntitlement.feature("from-iter")])


class FalseText(str):
    def __bool__(self):
        return False


class EmptyDict(dict):
    def __len__(self):
        return 0


class OwnItems(dict):
    def items(self):
        return [("own", "items")]


class Number(int):
    def __repr__(self):
        return "Number"


def replace(**fields):
    return lambda a: [setattr(a, k, v) for k, v in fields.items()]


def replace_metadata(**fields):
    return lambda a: [setattr(a.metadata, k, v) for k, v in fields.items()]


SUBCLASS_ROWS = [
    Row("entitlements an empty list subclass with its own __iter__", prepare=replace(entitlements=Iterating()),
        changes=WRITERS + ("get_payload",)),
    Row("entitlements a list subclass with its own __iter__",
        prepare=replace(entitlements=Iterating([LicenseEntitlement.module("x")])),
        changes=WRITERS + ("get_payload",)),
    Row("entitlements an empty tuple subclass with its own __iter__",
        prepare=replace(entitlements=IteratingTuple()), changes=WRITERS + ("get_payload",)),
    Row("tags an empty list subclass with its own __iter__", prepare=replace_metadata(tags=Iterating()),
        changes=WRITERS + ("get_payload",)),
    Row("tags a list subclass with its own __iter__", prepare=replace_metadata(tags=Iterating(["t2"])),
        changes=WRITERS + ("get_payload",)),
    Row("properties an empty list subclass with its own __iter__",
        prepare=lambda a: setattr(a.binding, "properties", Iterating()), changes=WRITERS + ("get_payload",)),
    Row("custom a dict subclass with its own items()", prepare=replace_metadata(custom=OwnItems(a=1)),
        changes=WRITERS + ("get_payload",)),
    Row("entitlement metadata a dict subclass that is empty by its length",
        prepare=lambda a: setattr(a.entitlements[0], "metadata", EmptyDict(x=1))),
    Row("notes a text subclass that is false", prepare=replace_metadata(notes=FalseText("n"))),
    Row("sig_pqc a text subclass that is false", prepare=replace(sig_pqc=FalseText("p")),
        changes=("to_compact", "to_dict", "to_json", "to_json(None)")),
    Row("revocation epoch an int subclass with its own repr", prepare=replace(revocation_epoch=Number(3)),
        changes=("get_payload", "to_dict")),
    Row("kid a text subclass", prepare=replace(kid=FalseText("k"))),
]


@pytest.mark.parametrize("row", SUBCLASS_ROWS, ids=lambda r: r.name)
def test_values_of_subclasses_take_the_documented_steps(row, monkeypatch):
    a = row.artifact()
    before = run_all(a)
    row.prepare(a)
    got = run_all(a)
    want = run_all(a, reference=True)
    with monkeypatch.context() as m:
        force_general_road(m)
        general = run_all(a)
    assert_same(got, want)
    assert_same(general, want)
    for name in row.changes:
        assert got[name] != before[name], name


class Parts(str):
    """Compact text whose own split gives parts that count themselves one longer."""
    def split(self, sep=None, maxsplit=-1):
        return [Longer(p) for p in str.split(self, sep, maxsplit)]


class Longer(str):
    def __len__(self):
        return str.__len__(self) + 1


class Concat(str):
    """Parts whose own += keeps a mark."""
    def __iadd__(self, other):
        return Concat(str(self) + other)

    def split(self, sep=None, maxsplit=-1):
        return [Concat(p) for p in str.split(self, sep, maxsplit)]


@pytest.mark.parametrize("text", [
    Parts(COMPACT), Concat(COMPACT), Longer(COMPACT), Concat(COMPACT.split(".")[0]),
    COMPACT.replace("c2ln", "c2lué"), "é" + COMPACT, COMPACT.encode(),
], ids=["split gives parts of their own length", "parts with their own +=", "text of its own length",
        "no dot", "non-ASCII signature", "non-ASCII header", "bytes"])
def test_compact_text_of_other_kinds_is_read_by_the_documented_steps(text, monkeypatch):
    got = outcome(lambda: LicenseArtifact.from_compact(text))
    assert got == outcome(lambda: ref_from_compact(text))
    force_general_road(monkeypatch)
    assert outcome(lambda: LicenseArtifact.from_compact(text)) == got


def test_a_new_jti_is_made_with_the_module_str(monkeypatch):
    monkeypatch.setattr(M, "str", lambda o: "jti-from-str", raising=False)
    assert LicenseArtifact().jti == "jti-from-str"
    assert LicenseArtifact.from_dict({}).jti == "jti-from-str"
    assert LicenseArtifact.from_compact("e30.e30").jti == "jti-from-str"


def test_readers_look_up_from_dict_and_json_in_the_order_of_their_steps(monkeypatch):
    # cls.from_dict(json.loads(text)): from_dict is read before the text is parsed.
    with pytest.raises(AttributeError):
        LicenseArtifact.from_json.__func__(object, "not JSON")
    # from_compact splits and counts the parts before it reads json.
    monkeypatch.delattr(M, "json")
    with pytest.raises(ValueError, match="Invalid compact format"):
        LicenseArtifact.from_compact("no-dot")
    with pytest.raises(NameError):
        LicenseArtifact.from_compact("e30.e30")
