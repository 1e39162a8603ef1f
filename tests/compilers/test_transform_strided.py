"""transform_model on small diffusers Flux and SD3.5 transformers whose vectors (biases, norm weights) a loader
sliced out of packed tensors: what diffusers runs, the transformed model runs with the same result."""

import pytest
import torch

from quorvel.compilers.custom_transform import transform_model

from .test_transform_models import MODELS, inputs_in, run


def with_packed_vectors(model):
    """`model` with every vector parameter holding the same values at stride 2, every other element of a
    packed tensor."""
    for parameter in model.parameters():
        if parameter.dim() == 1:
            packed = parameter.data.new_zeros(parameter.numel(), 2)
            packed[:, 0] = parameter.data
            parameter.data = packed[:, 0]
    return model


@pytest.mark.parametrize("name, dtype", [("flux", torch.bfloat16), ("sd35", torch.float16)])
def test_vectors_sliced_from_packed_tensors(name, dtype):
    make_model, make_inputs = MODELS[name]
    inputs = make_inputs(2, seed=2)
    reference = run(make_model(seed=0).eval(), inputs_in(inputs, torch.float32)).double()
    library = run(with_packed_vectors(make_model(seed=0).to(dtype).eval()), inputs_in(inputs, dtype)).double()
    transformed = transform_model(with_packed_vectors(make_model(seed=0).to(dtype).eval()))
    assert not any(p.is_contiguous() for p in transformed.parameters() if p.dim() == 1)
    got = run(transformed, inputs_in(inputs, dtype))
    assert got.dtype == dtype and got.shape == reference.shape
    # As for the contiguous models: within twice the library's own 16-bit error.
    library_error = (library - reference).abs().max().item()
    error = (got.double() - reference).abs().max().item()
    assert error <= 2 * library_error, (error, library_error)
