"""quorvel: fused Triton kernels and quantized layers for diffusion transformers.

The compiled modules (``quorvel.nn.functional`` and the others) hold the
library's operators and layers. The pure-Python modules beside them are the
platform they run on: kernels, kernel configuration, quantization helpers and
the custom operators of ``torch.ops.quorvel_cuda``, registered on import.
"""

from . import _ops  # noqa: F401  (registers torch.ops.quorvel_cuda)
