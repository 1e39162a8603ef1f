"""The base of the objects that stand in for a pipeline's model."""

from typing import Any


class BaseWrapper:
    """Holds the model that it wraps as ``module``."""

    def __init__(self, module: Any) -> None:
        self.module = module
