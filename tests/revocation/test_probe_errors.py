"""Reading an entry's fields passes on every error but an absent attribute, as Python does."""
from datetime import datetime, timezone

import pytest

from corvane.core.revocation.denylist import Denylist, RevocationEntry

T0 = datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone.utc)


class OneShot:
    """A key of the instance dictionary that collides with `name` and whose comparison fails
    once (as an interrupt arrives once): a lookup of `name` meets it first."""

    def __init__(self, name, exc):
        self.name, self.exc, self.armed = name, exc, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            raise self.exc
        return False


def poisoned_set(name, exc):
    """A revocation set of one entry whose next lookup of `name` fails once with `exc`."""
    entry = RevocationEntry("a", T0, metadata={"k": 1})
    denylist = Denylist(epoch=1, entries=[entry], issued_at=T0)
    d = entry.__dict__
    key = OneShot(name, exc)
    if name in d:
        value = d.pop(name)
        d[key] = None
        d[name] = value
    else:
        d[key] = None
    key.armed = True
    return denylist


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("name", ["to_dict", "revoked_at", "reason", "effective_until", "metadata"])
def test_errors_of_a_field_read_pass_as_they_are(name, exc):
    denylist = poisoned_set(name, exc)
    with pytest.raises(exc):
        denylist.get_canonical_bytes()
    # Once the interrupt has passed, the same entry is written as the general road writes it.
    plain = Denylist(epoch=1, entries=[RevocationEntry("a", T0, metadata={"k": 1})], issued_at=T0)
    assert denylist.get_canonical_bytes() == plain.get_canonical_bytes()
