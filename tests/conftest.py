import os
import pathlib
import sys
import sysconfig

import pytest

# Kernels run through Triton's interpreter: there is no GPU here. This must be
# set before triton is imported anywhere.
os.environ.setdefault("TRITON_INTERPRET", "1")

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
if str(SRC) not in sys.path:
    sys.path.insert(0, str(SRC))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SRC), os.environ.get("PYTHONPATH")]))


def pytest_configure(config):
    # The suite tests the extension modules built in place in this tree, the
    # runtime's test-only modules among them, not an installed quorvel.
    if not (SRC / "quorvel" / "nn" / ("functional" + sysconfig.get_config_var("EXT_SUFFIX"))).exists():
        raise pytest.UsageError("the tests import quorvel from this source tree, whose extension modules are not built: "
                                "run scripts/test")
