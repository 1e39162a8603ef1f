// The operators write their results outside autograd: they serve inference
// only. When autograd would record a call (grad mode on and an operand that
// requires grad), each tensor result is passed through _InferenceOnly, whose
// backward refuses with the operator's name, instead of leaving the operands'
// gradients silently unset.
#include <vector>

#include "nn/functional/functional.h"

namespace qv::functional {

namespace {

bool requires_grad(const py::object& tensor_class, py::handle value) {
  if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
    for (py::handle entry : value)
      if (requires_grad(tensor_class, entry)) return true;
    return false;
  }
  return py::isinstance(value, tensor_class) && truthy(attr(py::reinterpret_borrow<py::object>(value), "requires_grad"));
}

// The operands autograd would record the call for: none when grad mode is off.
std::vector<py::object> recorded_operands(Frame& f) {
  std::vector<py::object> operands;
  const py::object torch = f.g("torch");
  if (!truthy(call_method(torch, "is_grad_enabled"))) return operands;
  const py::object tensor_class = attr(torch, "Tensor");
  for (size_t i = 0; i < f.size(); ++i)
    if (requires_grad(tensor_class, f[static_cast<int>(i)])) operands.push_back(f[static_cast<int>(i)]);
  return operands;
}

// `result` (a tensor, or a tuple of them) with each new tensor passed through
// _InferenceOnly; an operand handed back as it is stays itself.
py::object guarded(Frame& f, const std::string& name, const py::object& result,
                   const std::vector<py::object>& operands) {
  const py::object apply = attr(f.g("_InferenceOnly"), "apply");
  auto guard = [&](const py::object& tensor) {
    for (size_t i = 0; i < f.size(); ++i)
      if (tensor.is(f[static_cast<int>(i)])) return tensor;
    Arguments args{py::str(name), tensor};
    for (const py::object& operand : operands) args.append(operand);
    return call(apply, args);
  };
  if (!PyTuple_Check(result.ptr())) return guard(result);
  py::tuple parts(py::len(result));
  for (size_t i = 0; i < parts.size(); ++i) parts[i] = guard(result[py::int_(i)]);
  return parts;
}

// forward(ctx, name, result, *operands): the result, recorded as made from the
// operands. A detached alias, not the result itself: autograd would take that
// for a view and refuse the in-place updates that callers make to results.
py::object guard_forward(Frame& f) {
  py::setattr(f["ctx"], "name", f["name"]);
  return call_method(f["result"], "detach");
}

py::object guard_backward(Frame& f) {
  raise(PyExc_RuntimeError,
        "%S has no backward: quorvel's fused operators are for inference only; run the model under "
        "torch.no_grad() or torch.inference_mode()",
        attr(f["ctx"], "name").ptr());
}

}  // namespace

Body inference_only(std::string name, Body body) {
  return [name = std::move(name), body = std::move(body)](Frame& f) {
    py::object result = body(f);
    const std::vector<py::object> operands = recorded_operands(f);
    return operands.empty() ? result : guarded(f, name, result, operands);
  };
}

void define_inference_only(Module& m) {
  ClassBuilder cls = m.class_("_InferenceOnly", py::make_tuple(m.g("torch").attr("autograd").attr("Function")));
  const py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  cls.set("forward", staticmethod(m.def({"forward", {arg("ctx"), arg("name"), arg("result"), varargs("operands")}, "", 400},
                                        guard_forward)));
  cls.set("backward", staticmethod(m.def({"backward", {arg("ctx"), varargs("grad_outputs")}, "", 405}, guard_backward)));
  m.bind("_InferenceOnly", cls.create());
}

}  // namespace qv::functional
