# Every target does the set-up it needs, idempotently.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.corvane-installed
SOURCES := $(shell find src cmake -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cmake' -o -name '*.map' -o -name '*.py' \) 2>/dev/null)

.PHONY: setup demo test bench clean

setup: $(STAMP)

$(STAMP): pyproject.toml CMakeLists.txt Makefile $(SOURCES) $(wildcard scripts/*.sh)
	@if [ -f scripts/install-deps.sh ]; then bash scripts/install-deps.sh; fi
	@if [ ! -x $(PY) ]; then \
	  python="$$(bash scripts/find-python.sh)" && "$$python" -m venv $(VENV); fi
	@$(PY) -m pip install -q --upgrade pip
	@$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" "cmake>=3.24" ninja
	@pc="$$( [ -f scripts/install-deps.sh ] && bash scripts/install-deps.sh --pkg-config-path || true)"; \
	  PKG_CONFIG_PATH="$$pc$${PKG_CONFIG_PATH:+:$$PKG_CONFIG_PATH}" \
	  $(PY) -m pip install -q --no-build-isolation -e '.[test,client,binary]'
	@touch $@

demo: setup
	$(PY) examples/quickstart.py

test: setup
	$(PY) -m pytest -q

bench: setup
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
