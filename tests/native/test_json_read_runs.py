"""The JSON reader scans texts in runs of eight characters: a character that
ends the run (quote, backslash, control character, byte from 0x80 up) at every
place of a run and its neighbours reads as json.loads reads it."""
import json

import pytest

from corvane.core.artifacts.artifact_schema import LicenseArtifact


def read(fragment):
    text = '{"payload": {"metadata": {"custom": ' + fragment + '}}}'
    try:
        return "ok", LicenseArtifact.from_json(text).metadata.custom
    except ValueError as e:
        return ValueError, str(e)


def expected(fragment):
    text = '{"payload": {"metadata": {"custom": ' + fragment + '}}}'
    try:
        return "ok", json.loads(text)["payload"]["metadata"]["custom"]
    except ValueError as e:
        return ValueError, str(e)


@pytest.mark.parametrize("special", ['\\"', "\\\\", "\\u00e9", "é", "\U0001f600", "\x01", "\x7f", '"'])
def test_a_special_character_at_every_place_of_a_run(special):
    for length in (7, 8, 9, 16, 17, 24):
        for at in range(length + 1):
            body = "a" * at + special + "b" * (length - at)
            for fragment in ('{"k": "%s"}' % body, '["%s", "x"]' % body, '{"%s": 1}' % body):
                assert read(fragment) == expected(fragment), fragment
