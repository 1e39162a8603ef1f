// Module body of quorvel.nn.joinery: imports and bindings, then the fifteen
// classes and two functions in the order the module creates them.
#include "nn/joinery/joinery.h"

namespace qv::joinery {

ClassBuilder wrapper_class(Module& m, const char* name) {
  // The base is read from the module namespace at this call, so the `modules` import below must
  // come before any define_* call.
  return m.class_(name, py::make_tuple(m.g("QuorvelModuleWrapper")));
}

Signature constructor_signature(int line) { return {"__init__", {arg("self"), arg("org_model")}, "", line}; }

}  // namespace qv::joinery

QV_MODULE(joinery, "quorvel.nn.joinery", "src/quorvel/nn/joinery") {
  using namespace qv;
  using namespace qv::joinery;

  m.import_("math");
  m.from_import("typing", {"Optional", "Tuple"});
  m.import_("torch");
  m.from_import("torch", {"nn"});
  m.import_("quorvel");
  // torch.ops is read from the torch already imported just above.
  m.bind("quorvel_cuda", m.g("torch").attr("ops").attr("quorvel_cuda"));
  m.from_import("kernels.activations", {"_TorchMethod2ActivationType", "ActivationType"}, 2);
  m.from_import("nn.functional",
                {"act_matmul_and_act", "fuse_layer_norm_broadcast_add_mul_residual", "fuse_linear_mul_residual",
                 "fuse_quant_fp8_linear_mul_residual", "fuse_scale_residual", "quant_fp8_act_matmul_and_act",
                 "skip_layer_norm", "triton_rms_norm_4d"},
                2);
  m.from_import("lookout", {"JointAttnProcessor2_0", "opt_scaled_dot_product_attention"}, 1);
  m.from_import("modules", {"LayerNorm", "LoraLinear", "QuorvelModuleWrapper"}, 1);

  // Method bodies look up module globals such as split_qkv, modulate and Mlp when they run. These
  // names only need to exist before the first call, not before the classes that use them are
  // defined.
  define_timestep_embedding(m);
  define_pixart_alpha_text_projection(m);
  define_ada_layer_norm_continuous(m);
  define_sd35_ada_layer_norm_zero_x(m);
  define_joint_transformer_block(m);
  define_split_qkv(m);
  define_modulate(m);
  define_mlp(m);
  define_timestep_embedder(m);
  define_vector_embedder(m);
  define_rms_norm_4sd35(m);
  define_rms_norm_4sd35_4d(m);
  define_self_attention(m);
  define_swiglu_feed_forward(m);
  define_self_attention_context(m);
  define_dismantled_block(m);
  define_joint_block(m);
}
