"""The stub against the module (stubtest) and against code that misuses it (mypy --strict), and
the annotations help() and inspect show."""

import inspect
import pydoc
import typing

import pytest

import vxt7
from conftest import SOURCE_DIR, type_check


def test_the_stub_matches_the_module(tmp_path):
    run = type_check("stubtest", "vxt7", "--allowlist", str(SOURCE_DIR / "python" / "stubtest-allowlist.txt"),
                     cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


# (name, a line that is wrong, what mypy says about it)
MISUSES = [
    ("a Firmware made directly", "vxt7.Firmware()", 'Cannot instantiate abstract class "Firmware"'),
    ("an unknown firmware format", 'vxt7.load_firmware("fw.srec", format="srec")',
     'Argument "format" to "load_firmware" has incompatible type'),
    ("a result that never comes", 'assert vxt7.update("/dev/ttyACM0", "fw.bin").result != "succeeded"',
     "Non-overlapping equality check"),
    ("stats by a group there is not", 'vxt7.stats("records.sqlite", by="week")',
     'Argument "by" to "stats" has incompatible type'),
    ("keeping a dict, not a Record", 'vxt7.Recorder("records.sqlite").keep({"result": "done"})',
     'Argument 1 to "keep" of "Recorder" has incompatible type'),
]


@pytest.mark.parametrize("name,line,says", MISUSES, ids=[row[0] for row in MISUSES])
def test_mypy_refuses_what_python_refuses(tmp_path, mypy_cache, name, line, says):
    (tmp_path / "misuse.py").write_text(f"import vxt7\n\n{line}\n")
    run = type_check("mypy", "--strict", "misuse.py", cwd=tmp_path, cache=mypy_cache)
    assert run.returncode == 1 and f"misuse.py:3: error: {says}" in run.stdout, run.stdout + run.stderr
    assert run.stdout.count(": error:") == 1, run.stdout


def test_a_firmware_comes_only_from_load_firmware():
    with pytest.raises(TypeError):
        vxt7.Firmware()


def unevaluated(annotation):
    """A string or ForwardRef anywhere in an annotation: what help() would show quoted."""
    if isinstance(annotation, list):  # a Callable's arguments
        return any(unevaluated(arg) for arg in annotation)
    return isinstance(annotation, (str, typing.ForwardRef)) or any(unevaluated(arg)
                                                                    for arg in typing.get_args(annotation))


def public_signatures():
    for name in vxt7.__all__:
        thing = getattr(vxt7, name)
        if inspect.isfunction(thing):
            yield name, inspect.signature(thing)
        elif inspect.isclass(thing):
            for attribute, member in vars(thing).items():
                if inspect.isfunction(member):
                    yield f"{name}.{attribute}", inspect.signature(member)


def test_help_and_signatures_show_the_types_themselves():
    signatures = dict(public_signatures())
    assert {"update", "load_firmware", "list_ports", "Record.__init__", "Event.__init__"} <= set(signatures)
    for name, signature in signatures.items():
        annotations = [signature.return_annotation, *(p.annotation for p in signature.parameters.values())]
        assert not any(unevaluated(a) for a in annotations), (name, signature)
    assert signatures["list_ports"].return_annotation == list[vxt7.Port]
    assert signatures["update"].parameters["on_event"].annotation == typing.Optional[
        typing.Callable[[vxt7.Event], typing.Any]]
    assert inspect.signature(vxt7.UpdateFailed).parameters["record"].annotation is vxt7.Record
    text = pydoc.render_doc(vxt7, renderer=pydoc.plaintext)
    assert "list_ports() -> list[vxt7.Port]" in text and "-> vxt7.Record" in text
    assert "ForwardRef" not in text and "_vxt7." not in text
