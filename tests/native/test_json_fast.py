"""The native JSON reader and indented writer against json.loads and json.dumps.

The reader is reached through LicenseArtifact.from_json (text) and
from_compact (bytes), with the JSON under test placed in the metadata's
custom data, which the artifact stores as it finds it; the writer through
LicenseArtifact.to_json, whose dictionary carries the value under test."""
import base64
import collections
import json
import math
from datetime import datetime, timezone

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.core.artifacts import artifact_schema
from corvane.core.artifacts.artifact_schema import LicenseArtifact, LicenseMetadata

T0 = datetime(2030, 1, 1, tzinfo=timezone.utc)


def outcome(fn):
    try:
        return ("ok", fn())
    except (TypeError, ValueError, RecursionError, AttributeError) as exc:
        return (type(exc), str(exc))


def same(a, b, keys_a=None, keys_b=None):
    """Equal with the same types everywhere (1 is not 1.0 nor True), same key
    order, and equal keys shared as objects where json.loads shares them."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y, keys_a, keys_b) for x, y in zip(a, b))
    if isinstance(a, dict):
        if list(a) != list(b):
            return False
        if keys_a is not None:
            keys_a.extend(a)
            keys_b.extend(b)
        return all(same(a[k], b[k], keys_a, keys_b) for k in a)
    return a == b


def same_objects(a, b):
    ka, kb = [], []
    if not same(a, b, ka, kb):
        return False
    return all((ka[i] is ka[j]) == (kb[i] is kb[j])
               for i in range(len(ka)) for j in range(i + 1, len(ka)))


def custom_of(artifact):
    return artifact.metadata.custom


def wrap_text(fragment):
    return '{"payload": {"metadata": {"custom": ' + fragment + '}}}'


def expected_custom(text):
    return json.loads(text)["payload"]["metadata"]["custom"]


def check_text(fragment):
    text = wrap_text(fragment)
    got = outcome(lambda: custom_of(LicenseArtifact.from_json(text)))
    want = outcome(lambda: expected_custom(text))
    if got[0] == "ok" and want[0] == "ok":
        assert same_objects(got[1], want[1]), fragment
    else:
        assert got == want, fragment


def b64(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def check_bytes(payload):
    compact = b64(b"{}") + "." + b64(payload)
    got = outcome(lambda: custom_of(LicenseArtifact.from_compact(compact)))

    want = outcome(lambda: custom_of(LicenseArtifact.from_dict(
        {"header": {}, "payload": json.loads(payload), "signatures": {}})))
    if got[0] == "ok" and want[0] == "ok":
        assert same_objects(got[1], want[1]), payload
    else:
        assert got == want, payload


surrogates = st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF)
chars = st.characters() | surrogates | st.sampled_from('"\\/\b\f\n\r\t\x00\x1f\x7f\u2028\ufeff')
scalars = (st.none() | st.booleans() | st.integers(-10**19, 10**19) | st.integers()
           | st.floats() | st.text(chars))
plain_values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=5)
    | st.dictionaries(st.text(chars, max_size=4) | st.sampled_from(["a", "b", "é"]), inner, max_size=5),
    max_leaves=30)
dump_options = st.fixed_dictionaries({
    "ensure_ascii": st.booleans(),
    "indent": st.none() | st.integers(0, 3),
    "separators": st.sampled_from([None, (",", ":"), (" , ", " : ")]),
})


@settings(max_examples=400, deadline=None)
@given(plain_values, dump_options)
def test_reader_equals_json_loads_on_written_texts(value, options):
    try:
        fragment = json.dumps(value, **options)
    except UnicodeEncodeError:
        return
    check_text(fragment)
    try:
        check_bytes(wrap_text(fragment)[len('{"payload": '):-1].encode("utf-8", "surrogatepass"))
    except UnicodeEncodeError:
        pass


@settings(max_examples=400, deadline=None)
@given(plain_values, st.integers(0, 200), st.sampled_from(["", "x", ",", "]", "}", '"', "\\", "-", "e",
                                                          ".", "0", " ", "\x00", "é", "\ud800", "NaN"]))
def test_reader_equals_json_loads_on_damaged_texts(value, at, insert):
    fragment = json.dumps(value, ensure_ascii=False)
    at = at % (len(fragment) + 1)
    check_text(fragment[:at] + insert + fragment[at:])
    check_text(fragment[:at])


READER_CASES = [
    # numbers as the scanner matches them
    "0", "-0", "-0.0", "1.5e3", "1E-2", "1e+2", "1e", "1.", "1.e5", "01", "-", "-x", ".5", "+1",
    "123456789012345678", "-123456789012345678", "1234567890123456789", "9" * 5000, "1e400",
    "-1e400", "0.1e-400", "NaN", "Infinity", "-Infinity", "[NaN]",
    # strings, escapes and surrogates
    '""', '"\\u00e9"', '"\\u00E9"', '"\\ud83d\\ude00"', '"\\ud800"', '"\\ud800\\u0041"',
    '"\\ud800\\ud800"', '"\\udc00\\ud800"', '"\\ud800\\uzzzz"', '"\\ud800\\x"', '"\\ud800x"',
    '"\\u12"', '"\\x41"', '"a\\', '"\t"', '"\x7f"', '"é\\n"', '"\\/"', '"abc', '"\ud800"',
    # structure
    "[]", "{}", " [ 1 , 2 ] ", "[1,]", "[,1]", "[1 2]", '{"a":1,}', '{"a" 1}', '{1:2}',
    '{"a":1,"a":2,"b":3}', '{"k":{"k":{"k":[{"k":1}]}}}', '{"\\u0061":1,"a":2}',
    '[{"é":1},{"é":2},{"\\u00e9":3}]', "[[[]]]", "\ufeff[]", "[] x", "[\n]\r\n",
    "[" * 99 + "]" * 99, "[" * 101 + "]" * 101, "[" * 100000 + "]" * 100000, "{" * 10,
    "true", "false", "null", "nul", "True", "tru",
]


@pytest.mark.parametrize("fragment", READER_CASES)
def test_reader_cases(fragment):
    check_text(fragment)
    try:
        data = wrap_text(fragment)[len('{"payload": '):-1].encode("utf-8", "surrogatepass")
    except UnicodeEncodeError:
        return
    check_bytes(data)


@pytest.mark.parametrize("data", [
    b"\xef\xbb\xbf{}", "{}".encode("utf-16"), "{}".encode("utf-16-le"), "{}".encode("utf-32"),
    b'{"metadata": {"custom": "\xed\xa0\x80"}}', b'{"metadata": {"custom": "\xff"}}',
    b'{"metadata": {"custom": "\xc3\xa9\\n"}}', b"", b" ", b"\x00",
])
def test_reader_bytes_encodings(data):
    check_bytes(data)


def test_reader_top_level_and_whitespace():
    for text in [" \n\t{} \r\n", "[]", "{} {}", "", "  "]:
        assert outcome(lambda: LicenseArtifact.from_json(text).version) == \
            outcome(lambda: LicenseArtifact.from_dict(json.loads(text)).version), text


class TestReaderSendsBack:
    TEXT = wrap_text('{"a": [1, 2.5]}')

    def test_replaced_loads(self, monkeypatch):
        calls = []

        def spy(s, **kw):
            calls.append(s)
            return {"payload": {"metadata": {"custom": "spied"}}}
        monkeypatch.setattr(json, "loads", spy)
        assert custom_of(LicenseArtifact.from_json(self.TEXT)) == "spied"
        assert calls == [self.TEXT]

    def test_replaced_default_decoder(self, monkeypatch):
        monkeypatch.setattr(json, "_default_decoder",
                            json.JSONDecoder(object_pairs_hook=collections.OrderedDict))
        assert type(custom_of(LicenseArtifact.from_json(self.TEXT))) is collections.OrderedDict

    def test_module_json_rebound(self, monkeypatch):
        class FakeJson:
            @staticmethod
            def loads(s):
                custom = {"metadata": {"custom": ["fake", type(s).__name__]}}
                return {"payload": custom, **custom}
        monkeypatch.setattr(artifact_schema, "json", FakeJson)
        assert custom_of(LicenseArtifact.from_json(self.TEXT)) == ["fake", "str"]
        assert custom_of(LicenseArtifact.from_compact(b64(b"{}") + "." + b64(b"{}"))) == ["fake", "bytes"]

    def test_text_subclass(self):
        class Text(str):
            pass
        assert same_objects(custom_of(LicenseArtifact.from_json(Text(self.TEXT))), {"a": [1, 2.5]})


# ---------------------------------------------------------------------------
# The indented writer
# ---------------------------------------------------------------------------

odd = st.sampled_from([T0, b"bytes", {1, 2}, 1j, math.nan, math.inf, -math.inf, 2**70, -2**64,
                       (1, "t")]) | st.just(5000).map(lambda n: 10 ** n)  # beyond str()'s digit limit
keys = st.text(chars, max_size=3) | st.integers() | st.floats() | st.booleans() | st.none()
writer_values = st.recursive(
    scalars | odd,
    lambda inner: st.lists(inner, max_size=4) | st.lists(inner, max_size=3).map(tuple)
    | st.dictionaries(st.text(chars, max_size=3), inner, max_size=4)
    | st.dictionaries(keys, inner, max_size=3),
    max_leaves=25)
indents = st.sampled_from([2, None, 0, 1, 4, -1, 64, 65, True, "\t", "", 2.0])


def artifact(custom):
    return LicenseArtifact(jti="j", iat=T0, nbf=T0, exp=T0, metadata=LicenseMetadata(custom={"v": custom}))


def check_to_json(a, *indent):
    want = outcome(lambda: json.dumps(a.to_dict(), indent=indent[0] if indent else 2, default=str))
    assert outcome(lambda: a.to_json(*indent)) == want


@settings(max_examples=400, deadline=None)
@given(writer_values, indents)
def test_writer_equals_json_dumps(value, indent):
    check_to_json(artifact(value), indent)


def test_writer_default_indent_and_shapes():
    a = artifact({"e": [], "d": {}, "l": [1, [2, {}]], "s": "é\u2028\U0001f600\"\\"})
    check_to_json(a)
    assert a.to_json().count("\n") > 10 and not a.to_json().endswith("\n")
    check_to_json(a, None)
    assert "\n" not in a.to_json(None)


@pytest.mark.parametrize("value", [
    "x" * 10, {"k": "x"}, [1.0, -0.0, 1e16, 1e-05, 0.1], {"a": {"b": {"c": []}}},
])
@pytest.mark.parametrize("indent", [2, None, 3])
def test_writer_plain_values(value, indent):
    check_to_json(artifact(value), indent)


class TestWriterSendsBack:
    def test_circular_and_depth(self):
        loop = []
        loop.append(loop)
        check_to_json(artifact(loop))
        for depth in (99, 101, 150):
            deep = []
            for _ in range(depth):
                deep = [deep]
            check_to_json(artifact(deep))

    def test_very_deep_raises_recursion_error(self):
        deep = {}
        for _ in range(100_000):
            deep = {"k": deep}
        with pytest.raises(RecursionError):
            artifact(deep).to_json()

    def test_replaced_dumps(self, monkeypatch):
        seen = []
        real = json.dumps

        def spy(obj, **kw):
            seen.append(kw)
            return real(obj, **kw)
        monkeypatch.setattr(json, "dumps", spy)
        a = artifact([1])
        want = real(a.to_dict(), indent=2, default=str)
        seen.clear()
        assert a.to_json() == want
        # to_dict's hash takes the canonical bytes through json.dumps as well.
        assert seen == [{"sort_keys": True, "separators": (",", ":"), "default": str},
                        {"indent": 2, "default": str}]

    def test_replaced_encoder_class(self, monkeypatch):
        class Loud(json.JSONEncoder):
            def encode(self, o):
                return "loud"
        monkeypatch.setattr(json, "JSONEncoder", Loud)
        assert artifact([1]).to_json() == "loud"

    def test_subclasses_of_plain_types(self):
        class Text(str):
            def __str__(self):
                return "other"

        class Mapping(dict):
            def items(self):
                return [("z", 1)]

        class Number(int):
            pass
        for value in (Text("t"), Mapping(a=1), Number(5), [Text("u")], {"k": Mapping()}):
            check_to_json(artifact(value))
            check_to_json(artifact(value), None)
