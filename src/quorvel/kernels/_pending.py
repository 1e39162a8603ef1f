"""Stand-in for a kernel whose family is not written yet."""


class PendingKernel:
    def __init__(self, name):
        self.__name__ = name

    def __getitem__(self, grid):
        raise NotImplementedError(f"kernel {self.__name__} is not available yet")
