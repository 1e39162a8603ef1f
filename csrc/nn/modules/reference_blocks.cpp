// Replacements of the reference layout's Flux blocks and last layer. The
// single-stream block re-packs its first linear layer into an attention part
// and an MLP part when it is built; both blocks run their linear stages on the
// fused operators with the LoRA terms inside the kernels.
#include "nn/modules/modules.h"

namespace qv::modules {

namespace {

using replacement::LayerRef;
using replacement::sub_layer;

// The axes that the blocks split along: rows of a weight, tokens of a
// stream, features (the last axis).
enum class Axis { Rows, Tokens, Features };

// `tensor[range]`, `tensor[:, range]` or `tensor[..., range]`: views.
py::object take(const py::object& tensor, Axis axis, const py::slice& range) {
  if (axis == Axis::Rows) return tensor[range];
  if (axis == Axis::Tokens) return tensor[py::make_tuple(py::slice(py::none(), py::none(), py::none()), range)];
  return tensor[py::make_tuple(py::ellipsis(), range)];
}
py::object before(const py::object& tensor, Axis axis, const py::object& split) {
  return take(tensor, axis, py::slice(py::none(), split, py::none()));
}
py::object from(const py::object& tensor, Axis axis, const py::object& split) {
  return take(tensor, axis, py::slice(split, py::none(), py::none()));
}

// Query, key and value (B, H, L, Dh) of a (B, L, 3 · H · Dh) projection.
std::vector<py::object> split_heads(const py::object& qkv, const py::object& num_heads) {
  const py::object shape = attr(qkv, "shape");
  const py::object heads = call_method(qkv, "view", item(shape, 0), item(shape, 1), 3, num_heads, -1);
  return unpack(call_method(heads, "permute", 2, 0, 3, 1, 4), 3);
}

// q, k, v with the host's query-key norm applied to q and k.
std::vector<py::object> normed_heads(const py::object& qkv, const py::object& num_heads, const py::object& attn) {
  std::vector<py::object> heads = split_heads(qkv, num_heads);
  const auto normed = unpack(call_method(attn, "norm", heads[0], heads[1], heads[2]), 2);
  return {normed[0], normed[1], heads[2]};
}

// ---------------------------------------------------------------------------
// SingleStreamBlock

// The 3 · hidden_size output features of the first linear layer that feed the attention.
py::object attention_width(const py::object& self) { return mul(py::int_(3), attr(self, "hidden_size")); }

// A parameter of a view of `source`, trainable only when `source` is: a
// frozen or FP8 weight stays frozen.
py::object parameter_of(Frame& f, const py::object& view, const py::object& source) {
  return call(f.g("Parameter"), view, "requires_grad"_a = attr(source, "requires_grad"));
}

// The entry `name` of `layer`'s registry, emptied to None: the slot stays, so
// reads and the printed form of the layer work, and the state dictionary
// leaves it out.
py::object take_slot(const py::object& layer, const char* registry, const char* name) {
  py::object entries = attr(layer, registry);
  const py::object value = call_method(entries, "get", name);
  if (!value.is_none()) entries[interned(name)] = py::none();
  return value;
}

// The layer that holds `linear1`'s weight and bias: a LoraLinear's inner linear, or `linear1` itself.
py::object weight_holder(const py::object& linear1, replacement::LinearUse use) {
  return use == replacement::LinearUse::FieldsWithLora ? attr(replacement::wrapped_module(linear1), "linear")
                                                       : linear1;
}

// `source` (linear1's weight or bias) set on the block as the parameters
// `attention_part` and `mlp_part`: views of its rows, nothing copied.
void set_parts(Frame& f, const py::object& self, const char* attention_part, const char* mlp_part,
               const py::object& source) {
  self.attr(attention_part) = parameter_of(f, before(source, Axis::Rows, attention_width(self)), source);
  self.attr(mlp_part) = parameter_of(f, from(source, Axis::Rows, attention_width(self)), source);
}

// Only a `linear1` whose call computes what its fields say (a LoraLinear's
// inner layer for its fields) is re-packed; any other runs as its module. A
// host block that runs as it is (it carries hooks) keeps its `linear1` whole.
py::object single_init(Frame& f) {
  call_method(f.super_(), "__init__", f["org_model"]);
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return py::none();
  const py::object linear1 = attr(self, "linear1");
  const replacement::LinearUse use = replacement::linear_use(f, linear1);
  if (use == replacement::LinearUse::Module) return py::none();
  const py::object layer = weight_holder(linear1, use);
  const py::object none = py::none();
  const py::object weight = take_slot(layer, "_parameters", "weight");
  const py::object bias = take_slot(layer, "_parameters", "bias");
  const py::object w_scale = call_method(attr(layer, "_buffers"), "pop", "w_scale", none);
  call_method(attr(layer, "_non_persistent_buffers_set"), "discard", "w_scale");
  QV_ASSERT(!weight.is_none());

  set_parts(f, self, "qkv_w", "mlp_w", weight);
  if (!w_scale.is_none()) {
    const bool per_tensor = truthy(attr(layer, "weight_per_tensor"));
    call_method(self, "register_buffer", "qkv_w_s",
                per_tensor ? w_scale : before(w_scale, Axis::Rows, attention_width(self)));
    call_method(self, "register_buffer", "mlp_w_s",
                per_tensor ? w_scale : from(w_scale, Axis::Rows, attention_width(self)));
  }
  if (!bias.is_none()) {
    set_parts(f, self, "qkv_b", "mlp_b", bias);
  } else {
    call_method(self, "register_parameter", "qkv_b", none);
    call_method(self, "register_parameter", "mlp_b", none);
  }
  return py::none();
}

// Whether the block holds `linear1`'s weight re-packed into parts.
bool repacked(const py::object& self) {
  const int found = PySequence_Contains(attr(self, "_parameters").ptr(), interned("qkv_w").ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The linear stage of one re-packed part ("qkv" or "mlp"): its weight, bias
// and scale from the block, the per-tensor flags from `linear1`.
replacement::LinearFields repacked_part(const py::object& self, const char* weight, const char* bias,
                                        const char* w_scale) {
  return {[self, weight] { return attr(self, weight); }, [self, bias] { return attr(self, bias); },
          [self, w_scale] { return attr(self, w_scale); }, sub_layer(self, "linear1")};
}

// The attention part of `linear1`; in 16-bit without a LoRA term it is PyTorch's linear.
py::object attention_projection(Frame& f, const py::object& self, const py::object& x_mod,
                                const py::object& lora_states) {
  const bool fp8 = replacement::takes_fp8_path(f, x_mod, attr(self, "qkv_w"));
  if (!fp8 && lora_states.is_none())
    return call(attr(attr(attr(f.g("torch"), "nn"), "functional"), "linear"),
                Arguments{x_mod, attr(self, "qkv_w"), attr(self, "qkv_b")});
  return replacement::act_linear(f, x_mod, repacked_part(self, "qkv_w", "qkv_b", "qkv_w_s"), x_mod, lora_states);
}

struct Projections {
  py::object qkv, mlp;  // the MLP part activated
};

// A weight or bias that the host has set on `layer` since the block re-packed
// it (the originals set back after patches were merged into them, for one):
// re-packed in its turn, its slot emptied again, so that the block computes
// with what the host set.
void repack_what_was_set(Frame& f, const py::object& self, const py::object& layer) {
  const py::object weight = take_slot(layer, "_parameters", "weight");
  if (!weight.is_none()) set_parts(f, self, "qkv_w", "mlp_w", weight);
  const py::object bias = take_slot(layer, "_parameters", "bias");
  if (!bias.is_none()) set_parts(f, self, "qkv_b", "mlp_b", bias);
}

// Both parts of a re-packed `linear1`, its LoRA term split between them. A
// `linear1` that has since taken weight or bias functions or forward hooks,
// which its re-packed weight cannot apply, is refused; its cast switch (the
// host turns it on to offload the layer) has nothing to cast in its empty slots.
Projections repacked_projections(Frame& f, const py::object& self, const py::object& x_mod) {
  const py::object linear1 = attr(self, "linear1");
  const replacement::LinearUse use = replacement::linear_use(f, linear1, replacement::CastSwitch::NothingToCast);
  if (use == replacement::LinearUse::Module)
    raise(PyExc_RuntimeError,
          "linear1 (%s) of this SingleStreamBlock was re-packed into qkv_w and mlp_w when the block was built and "
          "cannot apply the weight patches or forward hooks it has received since; give them to the host block "
          "before building SingleStreamBlock",
          Py_TYPE(linear1.ptr())->tp_name);
  repack_what_was_set(f, self, weight_holder(linear1, use));
  py::object qkv_lora_states = py::none(), mlp_lora_states = py::none();
  if (use == replacement::LinearUse::FieldsWithLora) {
    const py::object lora_states = call_method(linear1, "cal_lora_states", x_mod);
    if (!lora_states.is_none()) {
      qkv_lora_states = before(lora_states, Axis::Features, attention_width(self));
      mlp_lora_states = from(lora_states, Axis::Features, attention_width(self));
    }
  }
  const py::object qkv = attention_projection(f, self, x_mod, qkv_lora_states);
  const py::object mlp = replacement::act_linear(f, x_mod, repacked_part(self, "mlp_w", "mlp_b", "mlp_w_s"), x_mod,
                                                 mlp_lora_states, {{}, attr(f.g("ActivationType"), "GELU_TANH")});
  return {qkv, mlp};
}

// Both parts of a `linear1` called as its module, its output split after the attention part.
Projections called_projections(Frame& f, const py::object& self, const py::object& x_mod) {
  const py::object out = call_method(self, "linear1", x_mod);
  const py::object mlp = from(out, Axis::Features, attention_width(self));
  return {before(out, Axis::Features, attention_width(self)),
          replacement::activate(attr(f.g("ActivationType"), "GELU_TANH"), mlp)};
}

// The host block run as it is, which a block whose `linear1` was re-packed cannot do.
py::object run_host_block(Frame& f, const py::object& self) {
  if (repacked(self))
    raise(PyExc_RuntimeError,
          "this SingleStreamBlock re-packed the first linear layer of the host block it wraps when it was built and "
          "cannot run that block with the forward hooks it has received since; give them to the host block before "
          "building SingleStreamBlock");
  return replacement::call_wrapped(f, self);
}

py::object single_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return run_host_block(f, self);
  py::object x = f["x"];
  const py::object mod = unpack(call_method(self, "modulation", f["vec"]), 2)[0];
  const py::object x_mod =
      replacement::modulated_norm(f, sub_layer(self, "pre_norm"), x, attr(mod, "scale"), attr(mod, "shift"));

  const Projections projections =
      repacked(self) ? repacked_projections(f, self, x_mod) : called_projections(f, self, x_mod);
  const auto heads = normed_heads(projections.qkv, attr(self, "num_heads"), self);
  const py::object attn = call(f.g("optimize_attention_for_comfy"), heads[0], heads[1], heads[2], "pe"_a = f["pe"]);
  const py::object hidden_states = call_method(f.g("torch"), "cat", py::make_tuple(attn, projections.mlp), 2);

  x = replacement::gated_linear(f, sub_layer(self, "linear2"), hidden_states, attr(mod, "gate"), x);
  return replacement::repair_float16(f, x);
}

// ---------------------------------------------------------------------------
// DoubleStreamBlock

// The host's sub-layers of one stream.
struct Stream {
  const char *mod, *norm1, *attn, *norm2, *mlp;
};
constexpr Stream kImage{"img_mod", "img_norm1", "img_attn", "img_norm2", "img_mlp"};
constexpr Stream kText{"txt_mod", "txt_norm1", "txt_attn", "txt_norm2", "txt_mlp"};

// q, k and v of one stream: its first modulated norm, projection and query-key norm.
std::vector<py::object> stream_heads(Frame& f, const py::object& self, const Stream& stream, const py::object& x,
                                     const py::object& mod1) {
  const py::object modulated = replacement::fused_modulated_norm(f, sub_layer(self, stream.norm1), x,
                                                                 attr(mod1, "scale"), attr(mod1, "shift"));
  const py::object qkv = call_method(attr(self, stream.attn), "qkv", modulated);
  const py::object num_heads = attr(self, "num_heads");
  return normed_heads(qkv, num_heads, attr(self, stream.attn));
}

// One stream after the attention: the gated output projection, then the
// modulated norm, the GELU-tanh MLP and its gated residual.
py::object stream_update(Frame& f, const py::object& self, const Stream& stream, py::object x,
                         const py::object& attn_slice, const py::object& mod1, const py::object& mod2) {
  // A slice of the joint attention output holds its rows at the batch stride of
  // the whole sequence; the operators read rows at one stride.
  const py::object a = call_method(attn_slice, "contiguous");
  const LayerRef proj = [self, stream] { return attr(attr(self, stream.attn), "proj"); };
  x = replacement::gated_linear(f, proj, a, attr(mod1, "gate"), x);

  py::object states = replacement::fused_modulated_norm(f, sub_layer(self, stream.norm2), x, attr(mod2, "scale"),
                                                        attr(mod2, "shift"));
  const LayerRef up = [self, stream] { return item(attr(self, stream.mlp), 0); };
  states = replacement::post_activated_linear(f, up, states, attr(f.g("ActivationType"), "GELU_TANH"));
  const py::object down = call(item(attr(self, stream.mlp), 2), states);
  return add(x, mul(attr(mod2, "gate"), down));
}

py::object double_forward(Frame& f) {
  const py::object self = f["self"], vec = f["vec"];
  const py::object img = f["img"], txt = f["txt"];
  if (replacement::runs_wrapped(f, self, nullptr))
    return replacement::call_wrapped(f, self);
  const auto img_mods = unpack(call_method(self, kImage.mod, vec), 2);
  const auto txt_mods = unpack(call_method(self, kText.mod, vec), 2);

  const auto img_heads = stream_heads(f, self, kImage, img, img_mods[0]);
  const auto txt_heads = stream_heads(f, self, kText, txt, txt_mods[0]);
  const py::object cat = attr(f.g("torch"), "cat");
  std::vector<py::object> joint;
  for (size_t i = 0; i < 3; ++i) joint.push_back(call(cat, py::make_tuple(txt_heads[i], img_heads[i]), "dim"_a = 2));
  const py::object attn = call(f.g("optimize_attention_for_comfy"), joint[0], joint[1], joint[2], "pe"_a = f["pe"]);

  // Text tokens first.
  const py::object text_tokens = item(attr(txt, "shape"), 1);
  const py::object txt_attn = before(attn, Axis::Tokens, text_tokens);
  const py::object img_attn = from(attn, Axis::Tokens, text_tokens);

  const py::object new_img = stream_update(f, self, kImage, img, img_attn, img_mods[0], img_mods[1]);
  const py::object new_txt = stream_update(f, self, kText, txt, txt_attn, txt_mods[0], txt_mods[1]);
  return py::make_tuple(new_img, replacement::repair_float16(f, new_txt));
}

// ---------------------------------------------------------------------------
// LastLayer

py::object last_layer_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr)) return replacement::call_wrapped(f, self);
  const LayerRef modulation_linear = [self] { return item(attr(self, "adaLN_modulation"), 1); };
  const py::object activation = item(attr(self, "adaLN_modulation"), 0);
  const py::object out = replacement::pre_activated_linear(f, modulation_linear, f["vec"],
                                                           attr(f.g("ActivationType"), "SILU"), activation);
  const auto parts = unpack(call_method(out, "chunk", 2, "dim"_a = 1), 2);
  const py::object &shift = parts[0], &scale = parts[1];
  const py::object x = replacement::modulated_norm(f, sub_layer(self, "norm_final"), f["x"],
                                                   replacement::per_batch_row(scale),
                                                   replacement::per_batch_row(shift));
  return call_method(self, "linear", x);
}

}  // namespace

void define_reference_blocks(Module& m) {
  auto tensor = [](const char* name) { return arg(name).annotated("Tensor"); };
  bind_replacement(
      m, "SingleStreamBlock",
      {{init_signature(520), single_init},
       {{"forward", {arg("self"), tensor("x"), tensor("vec"), tensor("pe")}, "Tensor", 560}, single_forward}});
  bind_replacement(
      m, "DoubleStreamBlock",
      {{{"forward", {arg("self"), tensor("img"), tensor("txt"), tensor("vec"), tensor("pe")}, "", 640},
        double_forward}});
  bind_replacement(m, "LastLayer",
                   {{{"forward", {arg("self"), tensor("x"), tensor("vec")}, "Tensor", 760}, last_layer_forward}});
}

}  // namespace qv::modules
