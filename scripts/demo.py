"""Runs the library's operators on small CPU inputs and prints how closely
each agrees with PyTorch."""

import torch

import quorvel.nn.functional as qf


def check_scaled_mm():
    a = torch.randn(16, 32).to(torch.float8_e4m3fn)
    b = torch.randn(24, 32).to(torch.float8_e4m3fn)
    scale = torch.tensor([0.5])
    got = torch.ops.quorvel_cuda._scaled_mm(a, b.t(), out_dtype=torch.float32, scale_a=scale, scale_b=scale)
    want = 0.25 * (a.double() @ b.double().t())
    return (got.double() - want).abs().max().item()


CHECKS = {
    "torch.ops.quorvel_cuda._scaled_mm": check_scaled_mm,
}


def main():
    torch.manual_seed(0)
    print(f"round_up(1793, 256) = {qf.round_up(1793, 256)}")
    for name, check in CHECKS.items():
        try:
            error = check()
        except NotImplementedError as exc:
            print(f"{name:55s} skipped: {exc}")
            continue
        print(f"{name:55s} max abs error vs PyTorch: {error:.3g}")


if __name__ == "__main__":
    main()
