"""Native functions behave as Python functions for callers and for inspect."""
import inspect
import itertools
from typing import Any, Dict, Optional

import pytest

from corvane.core.artifacts import artifact_schema as s

A, E, B, M = s.LicenseArtifact, s.LicenseEntitlement, s.LicenseBinding, s.LicenseMetadata
DSA = Dict[str, Any]

# owner, name, kind, signature shown by inspect on the class attribute, return annotation, doc
TABLE = [
    (E, "feature", "classmethod", "(name: str, enabled: bool = True)", "LicenseEntitlement",
     "Create a feature entitlement."),
    (E, "module", "classmethod", "(name: str)", "LicenseEntitlement", "Create a module entitlement."),
    (E, "quantity", "classmethod", "(name: str, limit: int)", "LicenseEntitlement",
     "Create a quantity entitlement."),
    (E, "to_dict", "method", "(self)", DSA, None),
    (E, "from_dict", "classmethod", "(data: Dict[str, Any])", "LicenseEntitlement", None),
    (B, "to_dict", "method", "(self)", DSA, None),
    (B, "from_dict", "classmethod", "(data: Dict[str, Any])", "LicenseBinding", None),
    (M, "to_dict", "method", "(self)", DSA, None),
    (M, "from_dict", "classmethod", "(data: Dict[str, Any])", "LicenseMetadata", None),
    (A, "get_entitlement", "method", "(self, entitlement_id: str)", Optional[E], "Get entitlement by ID."),
    (A, "get_header", "method", "(self)", DSA, "Get JWT-like header."),
    (A, "get_payload", "method", "(self)", DSA, "Get JWT-like payload (claims)."),
    (A, "get_canonical_bytes", "method", "(self)", bytes,
     "Get canonical byte representation for signing.\n\nExcludes signatures. Uses deterministic JSON."),
    (A, "compute_hash", "method", "(self)", str, "Compute SHA-256 hash of canonical representation."),
    (A, "to_dict", "method", "(self)", DSA, "Full serialization including signatures."),
    (A, "from_dict", "classmethod", "(data: Dict[str, Any])", "LicenseArtifact", "Deserialize from dictionary."),
    (A, "to_json", "method", "(self, indent: int = 2)", str, "Serialize to JSON string."),
    (A, "from_json", "classmethod", "(json_str: str)", "LicenseArtifact", "Deserialize from JSON string."),
    (A, "to_compact", "method", "(self)", str, "Serialize to compact JWT-like format."),
    (A, "from_compact", "classmethod", "(compact: str)", "LicenseArtifact", "Deserialize from compact format."),
    (A, "__post_init__", "method", "(self)", inspect.Signature.empty, None),
]


@pytest.mark.parametrize("owner, name, kind, sig, ret, doc", TABLE,
                         ids=[f"{t[0].__name__}.{t[1]}" for t in TABLE])
def test_metadata(owner, name, kind, sig, ret, doc):
    raw = owner.__dict__[name]
    expected_kind = {"classmethod": classmethod, "method": type(A.__dict__["to_dict"])}[kind]
    assert isinstance(raw, expected_kind)
    fn = raw.__func__ if kind == "classmethod" else raw
    assert fn.__name__ == name
    assert fn.__qualname__ == f"{owner.__name__}.{name}"
    assert fn.__module__ == s.__name__
    assert fn.__kwdefaults__ is None
    attr = getattr(owner, name)
    signature = inspect.signature(attr)
    shown = str(signature.replace(return_annotation=inspect.Signature.empty))
    assert shown.replace("typing.", "") == sig
    assert signature.return_annotation == ret
    if doc is not None:
        assert fn.__doc__ == doc
    else:
        assert fn.__doc__ is None
    assert set(fn.__annotations__) == set(signature.parameters) - {"self", "cls"} | (
        {"return"} if ret is not inspect.Signature.empty else set())


def test_defaults_and_binding():
    assert E.__dict__["feature"].__func__.__defaults__ == (True,)
    assert A.__dict__["to_json"].__defaults__ == (2,)
    assert A.__dict__["to_dict"].__defaults__ is None
    a = A()
    bound = a.to_dict
    assert inspect.ismethod(bound) and bound.__self__ is a and bound.__func__ is A.__dict__["to_dict"]
    assert A.__dict__["to_dict"].__get__(None, A) is A.__dict__["to_dict"]
    assert A.to_dict(a) == a.to_dict()
    assert str(inspect.signature(a.to_json)) == "(indent: int = 2) -> str"
    assert repr(A.__dict__["to_dict"]).startswith("<function LicenseArtifact.to_dict at 0x")
    assert inspect.getdoc(A.get_header) == "Get JWT-like header."


def python_twin(fn):
    """A plain Python function with the same parameters, defaults and qualname."""
    code = fn.__code__
    names = code.co_varnames[: code.co_argcount]
    defaults = fn.__defaults__ or ()
    first_default = len(names) - len(defaults)
    params = ", ".join(n if i < first_default else f"{n}=_d[{i - first_default}]"
                       for i, n in enumerate(names))
    ns = {"_d": defaults}
    exec(f"def twin({params}): return None", ns)
    twin = ns["twin"]
    twin.__qualname__ = fn.__qualname__
    return twin


def call_shapes(n):
    positional = [tuple(range(k)) for k in range(n + 3)]
    keywords = [{}, {"bogus": 1}, {"self": 1}, {"data": 1}, {"name": 1, "enabled": 2},
                {"indent": 1}, {"limit": 1}, {"cls": 1}]
    return itertools.product(positional, keywords)


@pytest.mark.parametrize("owner, name", [(t[0], t[1]) for t in TABLE],
                         ids=[f"{t[0].__name__}.{t[1]}" for t in TABLE])
def test_argument_errors_match_the_interpreter(owner, name):
    raw = owner.__dict__[name]
    fn = raw.__func__ if isinstance(raw, classmethod) else raw
    twin = python_twin(fn)
    for args, kwargs in call_shapes(fn.__code__.co_argcount):
        try:
            twin(*args, **kwargs)
            expected = None
        except TypeError as exc:
            expected = str(exc)
        if expected is None:
            continue  # binding succeeds: the real call would run the body
        with pytest.raises(TypeError) as info:
            fn(*args, **kwargs)
        assert str(info.value) == expected, (args, kwargs)


def test_bound_method_errors():
    with pytest.raises(TypeError, match=r"^LicenseArtifact.to_json\(\) takes from 1 to 2 "
                                        r"positional arguments but 3 were given$"):
        A().to_json(1, 2)
    with pytest.raises(TypeError, match=r"^LicenseEntitlement.quantity\(\) missing 1 required "
                                        r"positional argument: 'limit'$"):
        E.quantity("x")
    with pytest.raises(TypeError, match="got multiple values for argument 'name'"):
        E.feature("x", name="y")


def test_every_call_shape_binds_alike(monkeypatch):
    a = A()
    text = a.to_json(2)
    shapes = [lambda: a.to_json(), lambda: a.to_json(2), lambda: a.to_json(indent=2),
              lambda: A.to_json(a, 2), lambda: A.to_json(self=a, indent=2),
              lambda: A.to_json(a, **{"indent": 2}), lambda: A.to_json(*(a, 2))]
    assert [f() for f in shapes] == [text] * len(shapes)
    # Defaults are read at each call that needs one, never by a full call.
    fn = A.__dict__["to_json"]
    monkeypatch.setattr(fn, "__defaults__", (None,))
    assert a.to_json() == a.to_json(None) != text
    assert a.to_json(2) == text
