// A module whose body fails until the module it imports exists.
#include "runtime/runtime.h"

QV_MODULE(probe_failing, "probe_failing", "tests/runtime_modules/probe_failing") {
  static int body_runs = 0;
  m.bind("body_runs", qv::py::int_(++body_runs));
  m.import_("probe_failing_dependency");
}
