import pathlib
import sys

MODULES = pathlib.Path(__file__).resolve().parent.parent / "runtime_modules"
if str(MODULES) not in sys.path:
    sys.path.insert(0, str(MODULES))
