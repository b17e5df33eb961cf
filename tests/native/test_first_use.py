"""State the runtime needs (the datetime C API) is made when a module loads, not at first use."""
import ast
import subprocess
import sys
import textwrap


def run(code, timeout=30):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


def test_first_use_from_two_threads_with_a_slow_import_hook():
    # The hook sleeps (releasing the GIL) whenever datetime is imported; two threads then
    # write a time for the first time, as a record's field and as a serialized value. Nothing may wait on a lock while holding
    # the GIL.
    r = run("""
        import builtins, threading, time
        from datetime import datetime, timezone
        from corvane.core.revocation.denylist import RevocationEntry
        from corvane.serialization.serialization import ArtifactSerializer
        entry = RevocationEntry("a", datetime(2030, 1, 2, 3, 4, 5, tzinfo=timezone.utc))
        serializer = ArtifactSerializer()
        real = builtins.__import__
        def slow(name, *args, **kwargs):
            if name == "datetime":
                time.sleep(0.3)
            return real(name, *args, **kwargs)
        builtins.__import__ = slow
        out = []
        def write():
            out.append(entry.to_dict()["revoked_at"])
            out.append(serializer.to_json(entry.revoked_at, indent=None))
        threads = [threading.Thread(target=write) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        builtins.__import__ = real
        print(out)
    """)
    assert r.returncode == 0, r.stderr
    assert sorted(ast.literal_eval(r.stdout)) == ["2030-01-02T03:04:05+00:00"] * 2 + [
        '{"$datetime": "2030-01-02T03:04:05+00:00"}'] * 2


def test_datetime_blocked_at_first_use_then_restored():
    r = run("""
        import sys
        from datetime import datetime, timezone
        from corvane.core.revocation.denylist import RevocationEntry
        from corvane.serialization.serialization import ArtifactSerializer
        entry = RevocationEntry("a", datetime(2030, 1, 2, tzinfo=timezone.utc))
        saved = sys.modules["datetime"]
        sys.modules["datetime"] = None
        try:
            print(entry.to_dict()["revoked_at"])
            print(ArtifactSerializer().to_json(entry.revoked_at, indent=None))
        finally:
            sys.modules["datetime"] = saved
        print(entry.to_dict()["revoked_at"])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == ["2030-01-02T00:00:00+00:00",
                                    '{"$datetime": "2030-01-02T00:00:00+00:00"}',
                                    "2030-01-02T00:00:00+00:00", ""]


def test_datetime_blocked_at_load_fails_the_import_with_its_error(has_engine):
    r = run("""
        import sys
        sys.modules["datetime"] = None
        for name in ("corvane.core.revocation.denylist", "corvane.serialization.serialization"):
            try:
                __import__(name)
            except ImportError as e:
                print(type(e).__name__, e.name, name in sys.modules)
        del sys.modules["datetime"]
        import corvane.core.revocation.denylist as d
        print(d.RevocationEntry("a").to_dict()["license_id"])
        # Modules that do not work with date-times load without it.
        sys.modules["datetime"] = None
        import corvane.core.pqc.pqsig as p
        print(p.OQS_AVAILABLE)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == [
        "ModuleNotFoundError datetime False", "ModuleNotFoundError datetime False",
        "a", str(has_engine), ""]


def test_dataclasses_replaced_at_first_record_write_then_restored():
    # A dataclasses module without the field marker at the first write of records used to
    # leave the field reading half-made: every later write lost every field.
    code = """
        import sys, types, dataclasses
        from corvane.core.artifacts.artifact_schema import LicenseBinding, LicenseEntitlement
        from corvane.serialization.serialization import ArtifactSerializer
        value = [LicenseEntitlement.feature("export"), LicenseBinding(value="v")]
        if len(sys.argv) > 1:
            stub = types.ModuleType("dataclasses")
            stub.Field = dataclasses.Field
            saved, sys.modules["dataclasses"] = sys.modules["dataclasses"], stub
            try:
                ArtifactSerializer().to_json(value, indent=None)
            except Exception:
                pass
            finally:
                sys.modules["dataclasses"] = saved
        print(ArtifactSerializer().to_json(value, indent=None))
    """
    plain = run(code)
    tampered = subprocess.run([sys.executable, "-c", textwrap.dedent(code), "tamper"],
                              capture_output=True, text=True, timeout=30)
    assert plain.returncode == tampered.returncode == 0, plain.stderr + tampered.stderr
    assert '"id": "feature:export"' in plain.stdout
    assert tampered.stdout == plain.stdout
