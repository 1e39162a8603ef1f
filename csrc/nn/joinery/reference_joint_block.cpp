// The reference layout's joint block: the context and sample dismantled
// blocks around one joint attention.
#include "nn/joinery/joinery.h"

namespace qv::joinery {

void define_joint_block(Module& m) {
  ClassBuilder cls = wrapper_class(m, "JointBlock");
  cls.method({"forward", {arg("self"), varargs("args"), varkwargs("kwargs")}, "", 600},
             not_built("JointBlock.forward"));
  m.bind("JointBlock", cls.create());
}

}  // namespace qv::joinery
