// Module body of quorvel.nn.lookout: imports, the diffusers version read once,
// the attention entry, then the three processor classes in the order the
// module creates them.
#include "nn/lookout/lookout.h"

namespace qv::lookout {

namespace {

const char* kProcessorDoc = "Attention processor used typically in processing the SD3-like self-attention projections.";

// A processor class: its documentation, then __init__ and __call__. The
// constructor's refusal names `refusal_name`.
void add_processor(Module& m, const char* name, const char* refusal_name, int line, std::vector<Param> call_params,
                   Body call) {
  ClassBuilder cls = m.class_(name, py::tuple());
  cls.set("__doc__", py::str(kProcessorDoc));
  cls.method({"__init__", {arg("self")}, "", line + 3},
             require_sdpa(std::string(refusal_name) +
                          " requires PyTorch 2.0, to use it, please upgrade PyTorch to 2.0."));
  cls.method({"__call__", std::move(call_params), "torch.FloatTensor", line + 7}, std::move(call));
  m.bind(name, cls.create());
}

// self, attn, hidden_states, encoder_hidden_states, attention_mask: the
// parameters every processor's __call__ begins with.
std::vector<Param> leading_call_params() {
  return {arg("self"), arg("attn").annotated("Attention"), arg("hidden_states").annotated("torch.FloatTensor"),
          arg("encoder_hidden_states", py::none()).annotated("torch.FloatTensor"),
          arg("attention_mask", py::none()).annotated("Optional[torch.FloatTensor]")};
}

std::vector<Param> flux_call_params() {
  std::vector<Param> params = leading_call_params();
  params.push_back(arg("image_rotary_emb", py::none()).annotated("Optional[torch.Tensor]"));
  return params;
}

std::vector<Param> joint_call_params() {
  std::vector<Param> params = leading_call_params();
  params.push_back(varargs("args"));
  params.push_back(varkwargs("kwargs"));
  return params;
}

}  // namespace

}  // namespace qv::lookout

QV_MODULE(lookout, "quorvel.nn.lookout", "src/quorvel/nn/lookout") {
  using namespace qv;
  using namespace qv::lookout;

  m.import_("importlib.metadata");
  m.from_import("typing", {"Optional"});
  m.import_("diffusers");
  m.from_import("packaging", {"version"});
  m.bind("diffusers_0310_v", m.g("version").attr("parse")("0.31.0"));
  py::object parse = m.g("version").attr("parse");
  m.bind("diffusers_version", parse(m.g("importlib").attr("metadata").attr("version")("diffusers")));
  m.import_("torch");
  m.bind("F", py::module_::import("torch.nn.functional"));
  m.from_import("diffusers.models.attention_processor", {"Attention"});
  m.from_import("quorvel.kernels.utils",
                {"enabled_fp8_quantize_attention", "force_torch_flash_attention", "fp8_quantize_attention_type"});
  m.from_import("quorvel.nn.functional",
                {"triton_apply_rope", "triton_apply_rotary_emb", "triton_fp8_fused_attention_fwd",
                 "triton_fused_attention_fwd"});

  m.bind("opt_scaled_dot_product_attention",
         m.def({"opt_scaled_dot_product_attention",
                {arg("query"), arg("key"), arg("value"), arg("dropout_p", py::float_(0.0)),
                 arg("is_causal", py::bool_(false)), arg("scale", py::none())},
                "", 30},
               opt_scaled_dot_product_attention));

  add_processor(m, "FluxAttnProcessor2_0", "FluxAttnProcessor2_0", 70, flux_call_params(), flux_call);
  add_processor(m, "FusedFluxAttnProcessor2_0", "FusedFluxAttnProcessor2_0", 160, flux_call_params(),
                fused_flux_call);
  // The joint processor's refusal names the generic processor, as the class it replaces does.
  add_processor(m, "JointAttnProcessor2_0", "AttnProcessor2_0", 250, joint_call_params(), joint_call);
}
