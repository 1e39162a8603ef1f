// A module that claims to be built for Python 3.10.
#include "runtime/runtime.h"

QV_MODULE_WITH_VERSION(probe_old_version, "probe_old_version", "tests/runtime_modules/probe_old_version",
                       0x030A00F0) {}
