"""The main job: transform diffusers transformers with quorvel and compare.

Builds a small diffusers FluxTransformer2DModel and an SD3.5-style
SD3Transformer2DModel (dual-attention layers, RMS query/key norms) from
configs with seeded weights, transforms a deep copy of each with
quorvel.compilers.custom_transform.transform_model, runs the original and the
transformed model on the same inputs, and prints per model the largest
difference against the original, the modules replaced by class and, where a
CUDA GPU is present, the time of each.
"""

import collections
import copy
import statistics
import time

import torch
from diffusers import FluxTransformer2DModel, SD3Transformer2DModel

from quorvel.compilers.custom_transform import transform_mgr, transform_model

BATCH = 2
TIMED_RUNS = 10


def flux_model():
    return FluxTransformer2DModel(
        patch_size=1, in_channels=16, num_layers=2, num_single_layers=2, attention_head_dim=32,
        num_attention_heads=2, joint_attention_dim=48, pooled_projection_dim=32, guidance_embeds=True,
        axes_dims_rope=(8, 12, 12))


def flux_inputs():
    image_tokens, text_tokens = 64, 16
    image_ids = torch.stack(torch.meshgrid(torch.zeros(1), torch.arange(8.0), torch.arange(8.0), indexing="ij"),
                            dim=-1).reshape(image_tokens, 3)
    return dict(
        hidden_states=torch.randn(BATCH, image_tokens, 16),
        encoder_hidden_states=torch.randn(BATCH, text_tokens, 48),
        pooled_projections=torch.randn(BATCH, 32),
        timestep=torch.tensor([0.25, 0.75]),
        guidance=torch.tensor([3.5, 5.0]),
        img_ids=image_ids,
        txt_ids=torch.zeros(text_tokens, 3),
    )


def sd35_model():
    return SD3Transformer2DModel(
        sample_size=16, patch_size=2, in_channels=4, num_layers=3, attention_head_dim=32, num_attention_heads=2,
        joint_attention_dim=48, caption_projection_dim=64, pooled_projection_dim=32, out_channels=4,
        pos_embed_max_size=16, dual_attention_layers=(0, 1), qk_norm="rms_norm")


def sd35_inputs():
    return dict(
        hidden_states=torch.randn(BATCH, 4, 16, 16),
        encoder_hidden_states=torch.randn(BATCH, 16, 48),
        pooled_projections=torch.randn(BATCH, 32),
        timestep=torch.tensor([100.0, 700.0]),
    )


# name, model builder, input builder, dtype
MODELS = [
    ("Flux", flux_model, flux_inputs, torch.bfloat16),
    ("SD3.5", sd35_model, sd35_inputs, torch.float16),
]


def on(inputs, device, dtype):
    """Inputs on the device; floating tensors other than positions and timesteps in the model's dtype."""
    keep_float32 = {"img_ids", "txt_ids", "timestep", "guidance"}
    return {name: value.to(device) if name in keep_float32 else value.to(device, dtype)
            for name, value in inputs.items()}


def replaced_by_class(model):
    replacements = set(transform_mgr.class_proxies.values())
    counts = collections.Counter(type(m).__name__ for m in model.modules() if type(m) in replacements)
    return sorted(counts.items())


def median_time(model, inputs):
    """Median wall time of a forward pass on the GPU, after a warm-up pass."""
    model(**inputs)
    times = []
    for _ in range(TIMED_RUNS):
        torch.cuda.synchronize()
        start = time.perf_counter()
        model(**inputs)
        torch.cuda.synchronize()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run(index, name, build_model, build_inputs, dtype, device):
    print(f"[{index}/{len(MODELS)}] {name}: building from its config, transforming a copy, running both "
          f"({dtype}, batch {BATCH}, {device}) ...", flush=True)
    torch.manual_seed(index)
    original = build_model().to(device, dtype).eval()
    inputs = on(build_inputs(), device, dtype)
    transformed = transform_model(copy.deepcopy(original))

    want = original(**inputs, return_dict=False)[0]
    got = transformed(**inputs, return_dict=False)[0]
    difference = (got.double() - want.double()).abs().max().item()
    print(f"  {type(original).__name__}: largest difference against the original {difference:.3e} "
          f"(largest output value {want.abs().max().item():.3f})")
    replaced = replaced_by_class(transformed)
    print(f"  modules replaced: {sum(count for _, count in replaced)} "
          f"({', '.join(f'{count} {cls}' for cls, count in replaced)})")
    if device == "cuda":
        print(f"  time per forward pass (median of {TIMED_RUNS} after a warm-up): "
              f"original {median_time(original, inputs) * 1e3:.3f} ms, "
              f"quorvel {median_time(transformed, inputs) * 1e3:.3f} ms")


@torch.no_grad()
def main():
    device = "cuda" if torch.cuda.is_available() else "cpu"
    print("quorvel main job: diffusers transformers built small from configs with seeded weights, "
          "transformed and compared with the originals")
    if device == "cpu":
        print("no CUDA GPU: kernels run through Triton's interpreter and times are not measured")
    for index, (name, build_model, build_inputs, dtype) in enumerate(MODELS, start=1):
        run(index, name, build_model, build_inputs, dtype, device)


if __name__ == "__main__":
    main()
