// Module body of quorvel.model_executor.models.keelson: imports, the module
// logger, then the class QvlModelBaseWrapper with its methods in class-body
// order.
#include "model_executor/models/keelson/keelson.h"

QV_MODULE(keelson, "quorvel.model_executor.models.keelson", "src/quorvel/model_executor/models/keelson") {
  using namespace qv;
  using namespace qv::keelson;

  m.from_import("abc", {"ABCMeta"});
  m.from_import("typing", {"Dict", "List", "Optional", "Type", "Union"});
  m.from_import("torch", {"nn"});
  m.from_import("quorvel.distributed", {"get_cache_manager", "get_world_group", "init_logger"});
  m.from_import("layers",
                {"QvlAttentionWrapper", "QvlLayerBaseWrapper", "QvlLayerWrappersRegister", "QvlMochiAttentionWrapper"},
                2);
  m.from_import("pipelines.base_wrapper", {"BaseWrapper"}, 2);
  // The logger is named by the module's __name__ as the body runs, so its records carry this
  // module's dotted name.
  m.bind("logger", m.g("init_logger")(m.g("__name__")));

  // ABCMeta is the metaclass, and nn.Module comes before BaseWrapper among the bases, so attribute
  // lookups try nn.Module's members first.
  ClassBuilder cls = m.class_("QvlModelBaseWrapper", py::make_tuple(m.g("nn").attr("Module"), m.g("BaseWrapper")),
                              m.g("ABCMeta"));
  py::dict annotations;
  annotations["wrapped_layers"] = "List[QvlLayerBaseWrapper]";
  cls.set("__annotations__", annotations);
  cls.method({"__init__", {arg("self"), arg("module").annotated("nn.Module")}, "", 24}, init);
  // Python consults __getattr__ only after normal lookup, nn.Module's own included, has failed for
  // `name`.
  cls.method({"__getattr__", {arg("self"), arg("name").annotated("str").typed(m.g("str"))}, "", 28},
             attribute_fallback);
  cls.method({"reset_activation_cache", {arg("self")}, "", 43}, reset_activation_cache);
  // Each default list and dict is made once here and shared by every call that omits it;
  // wrap_layers only reads them. The result is the model when one is passed, else None after
  // self.module has been replaced.
  cls.method({"_wrap_layers",
              {arg("self"), arg("model", py::none()).annotated("Optional[nn.Module]"),
               arg("submodule_classes_to_wrap", py::list()).annotated("List[Type]").typed(m.g("list")),
               arg("submodule_name_to_wrap", py::list()).annotated("List[str]").typed(m.g("list")),
               arg("submodule_addition_args", py::dict()).annotated("Dict[str, Dict]").typed(m.g("dict"))},
              "Union[nn.Module, None]", 53},
             wrap_layers);
  cls.method({"_register_cache", {arg("self")}, "", 97}, register_cache);
  // The class is created only after every method has been set on the builder.
  m.bind("QvlModelBaseWrapper", cls.create());
}
