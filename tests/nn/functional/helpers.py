"""Helpers shared by the operator tests."""

import re


def exact(message):
    """A pattern for pytest.raises(match=...) that matches ``message`` whole."""
    return f"^{re.escape(message)}$"


class RecordingKernel:
    """Stands in for a kernel: records the grid and the launch arguments."""

    def __init__(self):
        self.launches = []

    def __getitem__(self, grid):
        def launch(*args, **meta):
            self.launches.append((grid, args, meta))

        return launch
