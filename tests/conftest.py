import os
import pathlib
import sys

# Kernels run through Triton's interpreter: there is no GPU here. This must be
# set before triton is imported anywhere.
os.environ.setdefault("TRITON_INTERPRET", "1")

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
if str(SRC) not in sys.path:
    sys.path.insert(0, str(SRC))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SRC), os.environ.get("PYTHONPATH")]))
