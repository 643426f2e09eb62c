"""The glue's raise: the message is formatted from the arguments (never from their text), and a raise
from a cause keeps that cause even when the caller is handling another exception."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "glue_probe"))

import glue_probe  # noqa: E402


@pytest.mark.parametrize("shown", ["plain", "100%s %d %% %U", "\u53f0\u7063\u80a1", b"\xff%s", None])
def test_raise_formats_its_arguments_not_their_text(shown):
    with pytest.raises(ValueError) as info:
        glue_probe.raise_formatted(shown, -7)
    assert info.value.args == (f"{shown!r} after -7",)


@pytest.mark.parametrize("text", ["100%s %d %n %% %U", "\u53f0\u7063 %R"])
def test_raise_shows_a_text_made_at_run_time_as_it_is(text):
    with pytest.raises(ValueError) as info:
        glue_probe.raise_text(text)
    assert info.value.args == (text,)


@pytest.mark.parametrize("handling", [False, True])
def test_raise_from_keeps_its_cause(handling):
    cause = KeyError("missing")

    def call():
        with pytest.raises(ValueError) as info:
            glue_probe.raise_from(cause, "%s \u53f0")
        return info.value

    if handling:
        try:
            raise OSError("being handled")
        except OSError:
            raised = call()
    else:
        raised = call()
    assert str(raised) == "refused: %s \u53f0"
    assert (raised.__cause__, raised.__context__, raised.__suppress_context__) == (cause, cause, True)
