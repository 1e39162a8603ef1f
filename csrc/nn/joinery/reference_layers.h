// What the reference-layout classes of quorvel.nn.joinery share between their
// files: the fused first layer of the feed-forwards and embedders, and the
// attention over per-head views.
#pragma once

#include "nn/joinery/joinery.h"
#include "nn/replacement/replacement.h"

namespace qv::joinery {

// act(x · Wᵀ + b) in one launch, by the fp8 rule on x
// (reference_norms_and_feed_forwards.cpp).
py::object activated_linear(Frame& f, const replacement::LayerRef& layer, const py::object& x,
                            const py::object& act_type);
// The Mlp replacement up to its second linear layer: the first layer with its
// activation, then its norm.
py::object mlp_hidden(Frame& f, const py::object& mlp, const py::object& x);
// `__init__(self, org_model)` of a replacement whose only setting is the
// activation fused after its first linear layer.
Body init_with_activation(const char* member);

// Attention of (B, L, ...) query, key and value laid out as `heads` heads of
// `head_dim`, merged back into (B, L, heads · head_dim) (reference_attention.cpp).
py::object attend(Frame& f, const py::object& q, const py::object& k, const py::object& v, const py::object& heads,
                  const py::object& head_dim);

}  // namespace qv::joinery
