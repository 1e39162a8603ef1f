"""QuorvelModuleWrapper: the wrapped module as the one child, and the
attribute and delete fall-backs to the wrapper's registries and then to it."""

import pytest
import torch

from quorvel.nn import modules


@pytest.fixture
def linear():
    return torch.nn.Linear(4, 3)


@pytest.fixture
def wrapper(linear):
    return modules.QuorvelModuleWrapper(linear)


def test_the_wrapped_module_is_the_one_child(wrapper, linear):
    assert dict(wrapper.named_children()) == {"quorvel_wrapper_model": linear}
    assert sorted(wrapper.state_dict()) == ["quorvel_wrapper_model.bias", "quorvel_wrapper_model.weight"]
    assert isinstance(wrapper, torch.nn.Module)


def test_attributes_fall_back_to_the_wrapped_module(wrapper, linear):
    assert wrapper.weight is linear.weight
    assert wrapper.in_features == 4
    assert not hasattr(wrapper, "no_such_attribute")
    assert getattr(wrapper, "no_such_attribute", "default") == "default"
    with pytest.raises(AttributeError, match="'Linear' object has no attribute 'no_such_attribute'"):
        wrapper.no_such_attribute


@pytest.mark.parametrize("registered, expected", [
    (torch.nn.Parameter(torch.zeros(3)), "own"),
    (None, None),
])
def test_the_wrappers_own_parameters_shadow_the_wrapped_ones(wrapper, linear, registered, expected):
    # register_parameter refuses a name that the fall-back already answers.
    wrapper._parameters["bias"] = registered
    if expected is None:
        assert wrapper.bias is None
    else:
        assert wrapper.bias is registered
    assert linear.bias is not None


def test_own_buffers_and_children_shadow_the_wrapped_ones(wrapper):
    buffer = torch.ones(2)
    child = torch.nn.ReLU()
    wrapper._buffers["weight"] = buffer
    wrapper.in_features = child
    assert wrapper.weight is buffer
    assert wrapper.in_features is child


def test_assignment_stays_on_the_wrapper(wrapper, linear):
    wrapper.in_features = 99
    assert wrapper.in_features == 99
    assert linear.in_features == 4


def test_deletes_reach_the_wrapped_module_after_the_wrappers_own(wrapper, linear):
    wrapper.in_features = 99
    del wrapper.in_features
    assert wrapper.in_features == 4
    del wrapper.in_features
    assert not hasattr(linear, "in_features")
    with pytest.raises(AttributeError):
        del wrapper.in_features


def test_deleting_an_own_registry_entry(wrapper, linear):
    wrapper.register_buffer("scale", torch.ones(1))
    del wrapper.scale
    assert "scale" not in wrapper._buffers
    wrapper._parameters["weight"] = None
    del wrapper.weight
    assert wrapper.weight is linear.weight


def test_forward_calls_the_wrapped_module_with_its_hooks():
    calls = []

    class Probe(torch.nn.Module):
        def forward(self, *args, **kwargs):
            return args, kwargs

    probe = Probe()
    probe.register_forward_hook(lambda module, args, output: calls.append(args))
    wrapper = modules.QuorvelModuleWrapper(probe)
    assert wrapper(1, 2, key="value") == ((1, 2), {"key": "value"})
    assert calls == [(1, 2)]


@pytest.mark.parametrize("wrapped, printed", [
    (torch.nn.Linear(4, 3), "QuorvelWrapper.Linear(Linear(in_features=4, out_features=3, bias=True))"),
    (torch.nn.Sequential(torch.nn.ReLU()),
     "QuorvelWrapper.Sequential(\n  Sequential(\n    (0): ReLU()\n  )\n)"),
])
def test_printed_form(wrapped, printed):
    assert repr(modules.QuorvelModuleWrapper(wrapped)) == printed


def test_printed_form_of_an_empty_and_of_a_line_ending_form():
    class Printed(torch.nn.Module):
        def __init__(self, text):
            super().__init__()
            self.text = text

        def __repr__(self):
            return self.text

    assert repr(modules.QuorvelModuleWrapper(Printed(""))) == "QuorvelWrapper.Printed()"
    assert repr(modules.QuorvelModuleWrapper(Printed("a\n"))) == "QuorvelWrapper.Printed(\n  a\n  \n)"


def test_without_the_child_every_fall_back_raises_key_error(wrapper):
    del wrapper.quorvel_wrapper_model
    for use in (lambda: wrapper(torch.ones(4)), lambda: repr(wrapper), lambda: wrapper.weight):
        with pytest.raises(KeyError, match="quorvel_wrapper_model"):
            use()


def test_a_failed_lookup_is_the_context_of_what_the_fall_back_raises(wrapper):
    with pytest.raises(AttributeError) as excinfo:
        wrapper.no_such_attribute
    assert isinstance(excinfo.value.__context__, AttributeError)


class Answering(torch.nn.Module):
    """Answers `answered` in its own __getattribute__."""

    def __getattribute__(self, name):
        if name == "answered":
            return "by Answering"
        return super().__getattribute__(name)


@pytest.mark.parametrize("bases, expected", [
    ((modules.QuorvelModuleWrapper, Answering), "by Answering"),
    ((Answering, modules.QuorvelModuleWrapper), "by the wrapped module"),
])
def test_the_first_lookup_is_that_of_the_class_after_the_wrapper(bases, expected):
    """__getattr__ tries the lookup of the class that follows the wrapper in the
    instance's class order; a class before the wrapper is passed over."""
    wrapped = torch.nn.Linear(2, 2)
    wrapped.answered = "by the wrapped module"
    wrapper = type("Wrapper", bases, {})(wrapped)
    assert wrapper.__getattr__("answered") == expected


def raising(error):
    def raise_it(*args):
        raise error

    return raise_it


@pytest.mark.parametrize("error, propagates", [
    (RuntimeError("lookup failed"), False),
    (KeyboardInterrupt(), True),
    (SystemExit(1), True),
])
def test_attribute_fall_back_catches_exceptions_but_not_interrupts(error, propagates):
    class Wrapper(modules.QuorvelModuleWrapper):
        trouble = property(raising(error))

    wrapped = torch.nn.Linear(2, 2)
    wrapped.trouble = "from the wrapped module"
    wrapper = Wrapper(wrapped)
    if propagates:
        with pytest.raises(type(error)):
            wrapper.__getattr__("trouble")
    else:
        assert wrapper.__getattr__("trouble") == "from the wrapped module"


@pytest.mark.parametrize("error, propagates", [
    (RuntimeError("delete failed"), False),
    (KeyboardInterrupt(), True),
])
def test_delete_fall_back_catches_exceptions_but_not_interrupts(error, propagates):
    class Wrapper(modules.QuorvelModuleWrapper):
        trouble = property(fdel=raising(error))

    wrapped = torch.nn.Linear(2, 2)
    wrapped.trouble = 1
    wrapper = Wrapper(wrapped)
    if propagates:
        with pytest.raises(type(error)):
            del wrapper.trouble
        assert wrapped.trouble == 1
    else:
        del wrapper.trouble
        assert not hasattr(wrapped, "trouble")


def test_traceback_names_the_method(wrapper):
    del wrapper.quorvel_wrapper_model
    with pytest.raises(KeyError) as excinfo:
        wrapper(1)
    names = [entry.name for entry in excinfo.traceback]
    assert "quorvel.nn.modules.QuorvelModuleWrapper.forward" in names


def test_a_wrapped_object_that_is_not_a_module():
    """Stored as a plain attribute: the call and the printed form reach it,
    every fall-back finds no child."""
    class Plain:
        size = 3

        def __call__(self, x):
            return x + 1

        def __repr__(self):
            return "Plain()"

        def _get_name(self):
            return "Plain"

    wrapper = modules.QuorvelModuleWrapper(Plain())
    assert wrapper(1) == 2 and repr(wrapper) == "QuorvelWrapper.Plain(Plain())"
    with pytest.raises(KeyError, match="quorvel_wrapper_model"):
        wrapper.size
