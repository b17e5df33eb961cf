"""Module entry and linking of every built extension module."""
import pathlib
import subprocess
import sys

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

import corvane

# ld-linux is glibc's dynamic loader, in every process before any module is
# loaded; the static C++ runtime takes __tls_get_addr from it.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libdl.so.2", "ld-linux-x86-64.so.2"}
MODULES = sorted(pathlib.Path(p) for root in corvane.__path__
                 for p in pathlib.Path(root).rglob("*.so"))


def test_modules_were_built():
    assert any(p.name.startswith("artifact_schema.") for p in MODULES)


@pytest.mark.parametrize("path", MODULES, ids=[p.name.split(".")[0] for p in MODULES])
def test_links_only_libc_libm_libdl_and_exports_only_its_entry(path):
    name = path.name.split(".")[0]
    with path.open("rb") as f:
        elf = ELFFile(f)
        needed = {tag.needed for sec in elf.iter_sections() if isinstance(sec, DynamicSection)
                  for tag in sec.iter_tags() if tag.entry.d_tag == "DT_NEEDED"}
        dynsym = elf.get_section_by_name(".dynsym")
        exported = {sym.name for sym in dynsym.iter_symbols()
                    if sym["st_shndx"] != "SHN_UNDEF" and sym.name
                    and sym["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")}
    assert needed <= ALLOWED_NEEDED
    assert exported == {f"PyInit_{name}"}


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_failing_body_leaves_no_module():
    r = run("import sys\n"
            "sys.modules['uuid'] = None\n"
            "try:\n"
            "    import corvane.core.artifacts.artifact_schema\n"
            "except ImportError as e:\n"
            "    print('ImportError', e.name)\n"
            "print('corvane.core.artifacts.artifact_schema' in sys.modules)\n")
    assert r.stdout.split() == ["ImportError", "uuid", "False"], r.stderr


def test_body_runs_once_per_process():
    r = run("import importlib, corvane.core.artifacts.artifact_schema as a\n"
            "b = importlib.import_module('corvane.core.artifacts.artifact_schema')\n"
            "print(a is b, a.LicenseArtifact is b.LicenseArtifact)\n")
    assert r.stdout.split() == ["True", "True"], r.stderr
