"""A clock for the revocation module that tests can stop and move."""
from datetime import datetime, timezone

import pytest

from corvane.core.revocation import denylist

UTC = timezone.utc


class FrozenClock:
    """Stands in for the module's `datetime`: `now` gives a set instant."""

    fromisoformat = staticmethod(datetime.fromisoformat)

    def __init__(self, at):
        self.at = at

    def now(self, tz=None):
        return self.at.astimezone(tz) if tz is not None else self.at.replace(tzinfo=None)


@pytest.fixture
def clock(monkeypatch):
    c = FrozenClock(datetime(2031, 5, 6, 7, 8, 9, 123456, tzinfo=UTC))
    monkeypatch.setattr(denylist, "datetime", c)
    return c
