# Every target does the set-up it needs, idempotently.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find src cmake -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cmake' -o -name '*.map' -o -name '*.py' \) 2>/dev/null)

# CORVANE_WITH_ENGINE=OFF builds without the lattice-based signature engine
# (and without Botan); unset or ON builds with it. Read as the build reads it,
# then passed on as ON or OFF. The set-up stamp names the choice, so a switch
# sets up again.
ENGINE := $(shell if [ "$(origin CORVANE_WITH_ENGINE)" = undefined ]; then echo ON; else \
  v='$(CORVANE_WITH_ENGINE)'; case "$${v^^}" in (1|ON|YES|TRUE|Y) echo ON;; (''|0|OFF|NO|FALSE|N) echo OFF;; esac; fi)
ifeq ($(ENGINE),)
$(error CORVANE_WITH_ENGINE is '$(CORVANE_WITH_ENGINE)'; set it to ON or OFF)
endif
override CORVANE_WITH_ENGINE := $(ENGINE)
export CORVANE_WITH_ENGINE
STAMP := $(VENV)/.corvane-installed-engine-$(ENGINE)

.PHONY: setup demo test bench clean

setup: $(STAMP)

$(STAMP): pyproject.toml CMakeLists.txt Makefile $(SOURCES) $(wildcard scripts/*.sh)
	@if [ -f scripts/install-deps.sh ]; then bash scripts/install-deps.sh >/dev/null; fi
	@if [ ! -x $(PY) ]; then \
	  python="$$(bash scripts/find-python.sh)" && "$$python" -m venv $(VENV); fi
	@rm -f $(VENV)/.corvane-installed*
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
