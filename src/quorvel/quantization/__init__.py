"""Weight-quantized linear layers (the compiled ``ingot`` module) and their helpers (``utils``)."""
