// Module body of quorvel.nn.modules: imports, the custom-operator namespace,
// then the twenty classes and one function in the order the module creates them.
#include "nn/modules/modules.h"

namespace qv::modules {

// This reads the current global on each call, so it only works once QuorvelModuleWrapper has been
// bound.
py::tuple wrapper_base(Module& m) { return py::make_tuple(m.g("QuorvelModuleWrapper")); }

// Methods are added in the order given, then the created class is bound as a module global under
// `name`.
void bind_replacement(Module& m, const char* name, std::vector<Member> members) {
  ClassBuilder cls = m.class_(name, wrapper_base(m));
  // Each member's signature and body are moved out of the by-value vector into the class builder.
  for (Member& member : members) cls.method(std::move(member.signature), std::move(member.body));
  m.bind(name, cls.create());
}

Signature init_signature(int line) { return {"__init__", {arg("self"), arg("org_model")}, "", line}; }

Signature hidden_states_forward_signature(int line) {
  return {"forward", {arg("self"), arg("hidden_states")}, "", line};
}

}  // namespace qv::modules

QV_MODULE(modules, "quorvel.nn.modules", "src/quorvel/nn/modules") {
  using namespace qv;
  using namespace qv::modules;

  m.import_("math");
  m.from_import("dataclasses", {"dataclass"});
  m.from_import("typing", {"Optional", "Tuple"});
  m.import_("torch");
  m.from_import("torch", {"nn", "Tensor"});
  m.from_import("torch.nn", {"Parameter"});
  m.import_("quorvel");
  m.from_import("quorvel.utils", {"checks"});
  // quorvel_cuda is bound to torch.ops.quorvel_cuda, the custom-operator namespace that Timesteps
  // and Fp8QuantLinear call into.
  m.bind("quorvel_cuda", m.g("torch").attr("ops").attr("quorvel_cuda"));
  m.from_import("kernels.activations", {"ActivationType"}, 2);
  m.from_import("kernels.utils", {"force_torch_scaled_mm"}, 2);
  m.from_import("nn.functional",
                {"act_matmul_and_act", "fuse_layer_norm_broadcast_add_mul_residual", "fuse_linear_mul_residual",
                 "fuse_quant_fp8_linear_mul_residual", "quant_fp8_act_matmul_and_act", "skip_layer_norm",
                 "triton_apply_rope", "triton_rms_norm_4d"},
                2);
  m.from_import("lookout", {"FluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0", "opt_scaled_dot_product_attention"},
                1);

  // QuorvelModuleWrapper must be defined first, because every later class takes it as its base
  // through wrapper_base.
  define_module_wrapper(m);
  define_flux_layers(m);
  define_adaptive_norms(m);
  define_flux_blocks(m);
  define_reference_layers(m);
  define_reference_blocks(m);
  define_fp8_linear(m);
  define_lora_linear(m);
}
