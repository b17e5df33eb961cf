"""The interpreter exits cleanly while daemon threads are inside the engine."""
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import sys, threading, time
    from corvane.core.pqc.pqsig import PqsigLevel, PqsigSigner, PqsigVerifier

    signer = PqsigSigner.generate(PqsigLevel.LEVEL_44)
    verifier = PqsigVerifier(signer.public_key, PqsigLevel.LEVEL_44)
    signature = signer.sign(b"m")
    ops = {
        "sign": lambda: signer.sign(b"m"),
        "verify": lambda: verifier.verify(b"m", signature),
        "generate": lambda: PqsigSigner.generate(PqsigLevel.LEVEL_44),
        "load": lambda: PqsigSigner(signer._private_key, PqsigLevel.LEVEL_44),
    }
    op = ops[sys.argv[1]]
    def loop():
        while True:
            op()
    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.05)
    print("exiting", flush=True)
""")
# The hybrid signer's classical half is not among them: cryptography's RSA operations abort
# the process themselves when the interpreter ends their thread at exit.
OPS = ("sign", "verify", "generate", "load")
RUNS = 6
pytestmark = pytest.mark.requires_engine


@pytest.fixture(scope="module")
def exits():
    procs = {op: [subprocess.Popen([sys.executable, "-c", CHILD, op], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
             for op in OPS}
    return {op: [(p.returncode, out, err) for p in ps for out, err in [p.communicate(timeout=120)]]
            for op, ps in procs.items()}


@pytest.mark.parametrize("op", OPS)
def test_exit_with_daemon_threads_in_the_engine(exits, op):
    for returncode, out, err in exits[op]:
        assert (returncode, out, err) == (0, "exiting\n", "")
