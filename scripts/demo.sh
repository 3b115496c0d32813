#!/usr/bin/env bash
# Builds the module and runs the demonstration on the bundled example.
source "$(dirname "$0")/env.sh"
ensure_debian_packages g++
ensure_venv
build_module
exec "$PY" "$ROOT/scripts/demo.py" "$@"
