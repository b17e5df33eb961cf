"""Classes made by the runtime hold what a class statement would put in their namespace."""
import json
import subprocess
import sys

RECORDS = {
    "corvane.core.artifacts.artifact_schema": ["LicenseEntitlement", "LicenseBinding",
                                                "LicenseMetadata", "LicenseArtifact"],
    "corvane.core.pqc.pqsig": ["PqsigKeyPair"],
    "corvane.core.pqc.hybrid": ["HybridSignature"],
    "corvane.core.revocation.denylist": ["RevocationEntry", "Denylist", "RevocationDelta"],
    "corvane.core.revocation.attestation": ["ValidationReceipt", "Attestation"],
    "corvane.sdk.edge_client": ["HybridConfig", "LicenseData"],
}
PLAIN = {
    "corvane.core.pqc.pqsig": ["PqsigFallback", "PqsigSigner", "PqsigVerifier"],
    "corvane.core.pqc.hybrid": ["HybridSigner", "HybridVerifier"],
    "corvane.core.pqc._dilithium": ["Signature", "MechanismNotSupportedError"],
    "corvane.core.revocation.denylist": ["RevocationManager"],
    "corvane.core.revocation.attestation": ["AttestationCache", "AttestationIssuer"],
    "corvane.serialization.serialization": ["ArtifactEncoder", "ArtifactDecoder",
                                            "ArtifactSerializer"],
    "corvane.sdk.edge_client": ["HybridLicenseValidator"],
}

# Run before anything reads an __annotations__ attribute: reading it on a
# class that has none stores an empty dict in the class.
PROBE = """
import dataclasses, importlib, json, sys
names = json.loads(sys.argv[1])
out = {}
for module, classes in names.items():
    m = importlib.import_module(module)
    for name in classes:
        ns = vars(getattr(m, name))
        ann = ns.get("__annotations__")
        out[name] = None if ann is None else list(ann)
for module, classes in names.items():
    m = importlib.import_module(module)
    for name in classes:
        cls = getattr(m, name)
        if dataclasses.is_dataclass(cls):
            out[name] = out[name] == [f.name for f in dataclasses.fields(cls)]
print(json.dumps(out))
"""


def test_annotations_only_where_a_class_body_annotates(has_engine):
    plain = {m: cs for m, cs in PLAIN.items() if has_engine or m != "corvane.core.pqc._dilithium"}
    names = {}
    for table in (RECORDS, plain):
        for module, classes in table.items():
            names.setdefault(module, []).extend(classes)
    r = subprocess.run([sys.executable, "-c", PROBE, json.dumps(names)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    found = json.loads(r.stdout)
    # Records: their fields' annotations, in field order; plain classes: none.
    assert found == {**{n: True for cs in RECORDS.values() for n in cs},
                     **{n: None for cs in plain.values() for n in cs}}
