// The reference layout's joint block: the context and sample dismantled
// blocks around one joint attention.
#include "nn/joinery/reference_layers.h"

namespace qv::joinery {

using namespace pybind11::literals;

namespace {

// The keyword `name` of a **kwargs dictionary, or None.
py::object keyword(const py::object& kwargs, const char* name) { return call_method(kwargs, "get", name); }

// `method(*leading, *rest)`
py::object call_spread(const py::object& method, Arguments leading, const py::object& rest) {
  for (py::handle value : rest) leading.append(py::reinterpret_borrow<py::object>(value));
  return call(method, leading);
}

// t[:, start:stop] along the tokens.
py::object tokens(const py::object& t, const py::object& start, const py::object& stop) {
  return t[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(start, stop, py::none()))];
}

// Each stream's query, key and value joined along the tokens, context first.
std::vector<py::object> joined_qkv(Frame& f, const py::object& context_qkv, const py::object& x_qkv) {
  std::vector<py::object> joined;
  for (int t = 0; t < 3; ++t)
    joined.push_back(
        call_method(f.g("torch"), "cat", py::make_tuple(item(context_qkv, t), item(x_qkv, t)), "dim"_a = 1));
  return joined;
}

// use_checkpoint, which the host passes to its joint blocks, is accepted and
// ignored: checkpointing changes nothing in inference.
py::object joint_block_forward(Frame& f) {
  const py::object self = f["self"];
  if (replacement::runs_wrapped(f, self, nullptr))
    return replacement::call_wrapped(f, self);
  auto streams = unpack(f["args"], 2);
  const py::object context = streams[0], x = streams[1];
  const py::object c = keyword(f["kwargs"], "c");
  const py::object context_block = attr(self, "context_block"), x_block = attr(self, "x_block");

  auto context_pre = unpack(call_method(context_block, "pre_attention", context, c), 2);
  const py::object &context_qkv = context_pre[0], &context_intermediates = context_pre[1];
  py::object x_qkv, x_qkv2, x_intermediates;
  if (truthy(attr(x_block, "x_block_self_attn"))) {
    auto x_pre = unpack(call_method(x_block, "pre_attention_x", x, c), 3);
    x_qkv = x_pre[0], x_qkv2 = x_pre[1], x_intermediates = x_pre[2];
  } else {
    auto x_pre = unpack(call_method(x_block, "pre_attention", x, c), 2);
    x_qkv = x_pre[0], x_intermediates = x_pre[1];
  }

  // One attention over both streams with the sample block's head layout.
  auto qkv = joined_qkv(f, context_qkv, x_qkv);
  const py::object x_attn_layer = attr(x_block, "attn");
  const py::object attn = attend(f, qkv[0], qkv[1], qkv[2], attr(x_attn_layer, "num_heads"),
                                 attr(x_attn_layer, "head_dim"));
  const py::object context_tokens = item(attr(item(context_qkv, 0), "shape"), 1);
  const py::object context_attn = tokens(attn, py::none(), context_tokens);
  const py::object x_attn = tokens(attn, context_tokens, py::none());

  py::object new_context = py::none();
  if (!truthy(attr(context_block, "pre_only")))
    new_context = call_spread(attr(context_block, "post_attention"), {context_attn}, context_intermediates);

  py::object new_x;
  if (truthy(attr(x_block, "x_block_self_attn"))) {
    auto qkv2 = unpack(x_qkv2, 3);
    const py::object attn2_layer = attr(x_block, "attn2");
    const py::object attn2 =
        attend(f, qkv2[0], qkv2[1], qkv2[2], attr(attn2_layer, "num_heads"), attr(attn2_layer, "head_dim"));
    new_x = call_spread(attr(x_block, "post_attention_x"), {x_attn, attn2}, x_intermediates);
  } else {
    new_x = call_spread(attr(x_block, "post_attention"), {x_attn}, x_intermediates);
  }
  return py::make_tuple(new_context, new_x);
}

}  // namespace

void define_joint_block(Module& m) {
  ClassBuilder cls = wrapper_class(m, "JointBlock");
  cls.method({"forward", {arg("self"), varargs("args"), varkwargs("kwargs")}, "", 600}, joint_block_forward);
  m.bind("JointBlock", cls.create());
}

}  // namespace qv::joinery
