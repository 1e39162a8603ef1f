"""Function objects of the shared runtime, through the probe module."""

import inspect
import sys
import traceback

import pytest

import probe


def last_entry(excinfo):
    entry = excinfo.tb
    while entry.tb_next is not None:
        entry = entry.tb_next
    return entry.tb_frame.f_code.co_name, entry.tb_frame.f_code.co_filename, entry.tb_lineno


def test_binding_of_every_parameter_kind():
    assert probe.signature_probe(1, c=3) == (1, 2, (), 3, 4, {})
    # Keyword names made at run time are not the interned ones: found by value.
    assert probe.signature_probe(**{"".join(["a"]): 1, "".join(["c"]): 3}) == (1, 2, (), 3, 4, {})
    assert probe.signature_probe(1, 5, 6, 7, c=3, d=8, e=9) == (1, 5, (6, 7), 3, 8, {"e": 9})
    assert probe.signature_probe(a=1, b=5, c=3) == (1, 5, (), 3, 4, {})


def received(*args, **kwargs):
    return args, kwargs


# A call, and what the target receives: the arguments as passed, defaults left out, the first one dropped.
PASSED_ON = [
    (lambda: probe.pass_on_probe(received), ((), {})),
    (lambda: probe.pass_on_probe(received, 1), ((1,), {})),
    (lambda: probe.pass_on_probe(received, x=1), ((), {"x": 1})),
    (lambda: probe.pass_on_probe(received, 1, y=2, z=3), ((1,), {"y": 2, "z": 3})),
    (lambda: probe.pass_on_probe(received, z=3, x=1), ((), {"z": 3, "x": 1})),
]


@pytest.mark.parametrize("call, expected", PASSED_ON)
def test_arguments_are_passed_on_in_the_form_received(call, expected):
    args, kwargs = call()
    assert (args, kwargs) == expected and list(kwargs) == list(expected[1])


def test_passing_on_needs_a_first_positional_argument():
    with pytest.raises(TypeError, match=r"^pass_on_probe\(\) can pass its arguments on only when its first one"):
        probe.pass_on_probe(target=received)


def test_introspection_follows_the_declaration():
    f = probe.signature_probe
    assert f.__name__ == f.__qualname__ == "signature_probe"
    assert f.__module__ == "probe"
    assert f.__doc__ is None
    assert f.__defaults__ == (2,)
    assert f.__kwdefaults__ == {"d": 4}
    assert list(f.__annotations__.items()) == [("a", "int"), ("d", "int"), ("return", "tuple")]
    assert str(inspect.signature(f)) == "(a: 'int', b=2, *args, c, d: 'int' = 4, **kwargs) -> 'tuple'"
    code = f.__code__
    assert (code.co_argcount, code.co_kwonlyargcount) == (2, 2)
    assert code.co_filename == "tests/runtime_modules/probe"
    assert probe.make_adder.__defaults__ is None and probe.make_adder.__kwdefaults__ is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.make_adder(), "make_adder() takes exactly 1 positional argument (0 given)"),
        (lambda: probe.make_adder(1, 2), "make_adder() takes exactly 1 positional argument (2 given)"),
        (lambda: probe.from_import_probe("os"), "from_import_probe() takes at least 2 positional arguments (1 given)"),
        (lambda: probe.from_import_probe(1, 2, 3, 4), "from_import_probe() takes at most 3 positional arguments (4 given)"),
        (lambda: probe.signature_probe(c=1), "signature_probe() takes at least 1 positional argument (0 given)"),
        (lambda: probe.signature_probe(1), "signature_probe() needs keyword-only argument c"),
        (lambda: probe.make_adder(1, z=2), "make_adder() got an unexpected keyword argument 'z'"),
        (lambda: probe.make_adder(1, x=2), "make_adder() got multiple values for keyword argument 'x'"),
        # A missing positional argument is reported before a stray keyword.
        (lambda: probe.from_import_probe("os", z=1), "from_import_probe() takes at least 2 positional arguments (1 given)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"count": True}, "Argument 'count' has incorrect type (expected int, got bool)"),
        ({"count": None}, "Argument 'count' has incorrect type (expected int, got NoneType)"),
        ({"count": 1, "name": b"x"}, "Argument 'name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_exact_type_tests(kwargs, message):
    with pytest.raises(TypeError, match=None) as excinfo:
        probe.typed_probe(**kwargs)
    assert str(excinfo.value) == message
    assert probe.typed_probe(count=1, name=None) == (1, None)
    assert probe.typed_probe(count=1, name="n") == (1, "n")


def test_closures_capture_per_call_and_name_themselves():
    add2, add5 = probe.make_adder(2), probe.make_adder(5)
    assert (add2(1), add5(1)) == (3, 6)
    assert add2.__qualname__ == "make_adder.<locals>.<lambda>"
    assert add2.__name__ == "<lambda>"
    with pytest.raises(TypeError) as excinfo:
        add2("a")
    assert last_entry(excinfo) == ("probe.make_adder.lambda1", "tests/runtime_modules/probe", 21)


def test_closures_of_one_signature_keep_their_own_attributes():
    add2, add5 = probe.make_adder(2), probe.make_adder(5)
    add2.__name__ = "renamed"
    add2.__annotations__["y"] = "int"
    assert add5.__name__ == "<lambda>" and add5.__annotations__ == {}
    assert str(inspect.signature(add2)) == "(y: 'int')" and str(inspect.signature(add5)) == "(y)"


def test_traceback_entry_names_function_file_and_line():
    with pytest.raises(TypeError) as excinfo:
        probe.make_adder()
    assert last_entry(excinfo) == ("probe.make_adder", "tests/runtime_modules/probe", 20)


@pytest.mark.parametrize(
    "value, count, expected",
    [
        ((1, 2), 2, (1, 2)),
        ([1, 2], 2, (1, 2)),
        (iter([1, 2, 3]), 3, (1, 2, 3)),
        ("ab", 2, ("a", "b")),
    ],
)
def test_unpack(value, count, expected):
    assert probe.unpack_probe(value, count) == expected


@pytest.mark.parametrize(
    "value, count, message",
    [
        ((1, 2, 3), 2, "too many values to unpack (expected 2)"),
        (iter([1, 2, 3]), 2, "too many values to unpack (expected 2)"),
        ((1,), 2, "need more than 1 value to unpack"),
        ([], 4, "need more than 0 values to unpack"),
        (iter([1, 2]), 4, "need more than 2 values to unpack"),
    ],
)
def test_unpack_errors(value, count, message):
    with pytest.raises(ValueError) as excinfo:
        probe.unpack_probe(value, count)
    assert str(excinfo.value) == message


def test_unpack_of_a_non_iterable_raises_the_interpreter_type_error():
    with pytest.raises(TypeError, match="not iterable"):
        probe.unpack_probe(3, 2)


def test_assertions():
    probe.assert_probe(True)
    with pytest.raises(AssertionError) as excinfo:
        probe.assert_probe(False)
    assert excinfo.value.args == ()
    with pytest.raises(AssertionError, match="^bad input$"):
        probe.assert_probe(0, "bad input")


def test_late_binding_sees_rebound_names(monkeypatch):
    assert probe.lookup_probe("len") is len
    # Names read from one reused buffer are told apart by their text.
    assert probe.lookup_probe("abs") is abs and probe.lookup_probe("len") is len
    monkeypatch.setattr(probe, "len", "rebound", raising=False)
    assert probe.lookup_probe("len") == "rebound"
    with pytest.raises(NameError, match="name 'no_such_name' is not defined"):
        probe.lookup_probe("no_such_name")


def test_late_binding_follows_each_change_of_the_namespace_and_the_builtins(monkeypatch):
    import builtins

    monkeypatch.setattr(builtins, "probe_builtin", "builtin", raising=False)
    assert probe.lookup_probe("probe_builtin") == "builtin"
    monkeypatch.setattr(builtins, "probe_builtin", "rebound builtin")
    assert probe.lookup_probe("probe_builtin") == "rebound builtin"
    monkeypatch.setattr(probe, "probe_builtin", "global", raising=False)
    assert probe.lookup_probe("probe_builtin") == "global"
    monkeypatch.delattr(probe, "probe_builtin")
    assert probe.lookup_probe("probe_builtin") == "rebound builtin"
    monkeypatch.delattr(builtins, "probe_builtin")
    with pytest.raises(NameError, match="name 'probe_builtin' is not defined"):
        probe.lookup_probe("probe_builtin")


def test_binding_beyond_the_arguments_held_on_the_c_stack():
    assert probe.wide_probe() == tuple(range(20))
    assert probe.wide_probe(-1, a19=-20, a17=-18) == (-1, *range(1, 17), -18, 18, -20)
    with pytest.raises(TypeError, match=r"wide_probe\(\) got an unexpected keyword argument 'a20'"):
        probe.wide_probe(a20=0)


def record(*args, **kwargs):
    return args, kwargs


class Target:
    attribute = "read"

    def method(self, *args, **kwargs):
        return args, kwargs


def test_call_helpers_pass_positional_and_keyword_arguments():
    assert probe.calls_probe(record, Target()) == (
        ((1,), {"b": 2, "c": 3}),
        ((1,), {"x": 3, "y": 2}),
        ((1, 2), {}),
        ((5,), {"key": "value"}),
        "read",
    )


def test_call_helpers_raise_the_callee_error_with_an_entry_of_the_caller():
    def fail(*args, **kwargs):
        raise KeyError("from the callee")

    with pytest.raises(KeyError, match="from the callee") as excinfo:
        probe.calls_probe(fail, Target())
    names = [entry.name for entry in traceback.extract_tb(excinfo.tb)]
    assert names[-2:] == ["probe.calls_probe", "fail"]
    with pytest.raises(AttributeError, match="'int' object has no attribute 'method'"):
        probe.calls_probe(record, 0)


def test_methods_bind_through_get():
    f = probe.make_adder
    assert f.__get__(None, object) is f
    bound = f.__get__(3)
    assert bound() is not None and bound.__self__ == 3


def test_function_instance_dict():
    probe.make_adder.custom = 1
    assert probe.make_adder.__dict__["custom"] == 1
    del probe.make_adder.custom


def test_runs_under_optimised_interpreter_without_assertions(tmp_path):
    import subprocess

    code = "import probe; probe.assert_probe(False, 'x'); print('skipped')"
    env = {"PYTHONPATH": ":".join(sys.path)}
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env)
    assert result.stdout.strip() == "skipped", result.stderr


def test_a_call_cycle_through_function_objects_hits_the_recursion_limit():
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded while calling a Python object"):
        probe.self_apply_probe(probe.self_apply_probe)
