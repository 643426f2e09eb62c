"""Stands in for pyee on an interpreter that crashes importing it (see tests/conftest.py)."""
raise ImportError("pyee is left out: this interpreter crashes importing it")
