// The PyModel class's constructor and type spec.
#include <array>
#include <new>
#include <string_view>

#include "python/core/class_slot.h"
#include "python/core/instance_check.h"
#include "python/core/method_cast.h"
#include "python/core/py_attr.h"
#include "python/core/py_entry.h"
#include "python/model/py_model_object.h"
#include "python/model/py_model_serve.h"
#include "python/model/run_local.h"

namespace tavrel::python {
namespace {

// The object owns state through a raw pointer, which model_dealloc deletes. tp_alloc hands out
// zeroed memory that the collector may already visit, so state can be null until model_new_body
// stores it; that is why traverse and clear test it.
struct PyModelObject {
  PyObject_HEAD PyModelState* state;
};

// Null until py_model_type has filled it; py_model_state_or_null reads that as "no instance can
// exist yet".
PyObject* g_py_model_type = nullptr;

// The order fixes the indexes model_new_body reads: predict_fn is args[0] and allow_fusion is
// args[7]. A parameter put in between shifts the ones after it.
constexpr std::array<std::string_view, 8> kModelParams{
    "predict_fn",       "configure_fn",     "on_episode_end",         "on_close",
    "predict_chunk_fn", "predict_batch_fn", "predict_chunk_batch_fn", "allow_fusion"};
constexpr Signature kModelSignature{"PyModel.__new__", kModelParams, 1, {}};

// A bool, or NumPy's bool scalar, which model code gets from any comparison
// of arrays.
PyResult<bool> fusion_flag(PyObject* object) {
  if (!PyBool_Check(object) && !is_numpy_bool(object)) return raise_not_an_instance(object, "bool");
  // PyObject_IsTrue gives -1 with an exception set when the test itself fails, so the result can't
  // be used as a bool directly.
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return py_error();
  return truth == 1;
}

// An omitted argument and an explicit None both end as an empty PyRef, which later reads as
// "callable not given".
PyRef optional_callable(const BoundArgs& args, std::size_t parameter) {
  return PyRef::borrow(args.unless_none(parameter));
}

// Converts the flag first, then fills the state, and allocates the Python object last. The
// unique_ptr owns the state until the object exists, so a failed tp_alloc frees it and drops the
// callables' references with the lock still held.
PyObject* model_new_body(PyTypeObject* type, const BoundArgs& args) {
  bool allow_fusion = true;
  // Null means omitted and leaves the default true. None is not taken as omitted here: it reaches
  // fusion_flag, which refuses it as not a bool.
  if (PyObject* given = args[7]) {
    auto flag = convert_param(given, "allow_fusion", fusion_flag);
    if (!flag) return nullptr;
    allow_fusion = *flag;
  }
  auto state = std::unique_ptr<PyModelState>(new (std::nothrow) PyModelState());
  if (!state) return PyErr_NoMemory();
  state->predict_fn = PyRef::borrow(args[0]);
  state->configure_fn = optional_callable(args, 1);
  state->on_episode_end = optional_callable(args, 2);
  state->on_close = optional_callable(args, 3);
  state->predict_chunk_fn = optional_callable(args, 4);
  state->predict_batch_fn = optional_callable(args, 5);
  state->predict_chunk_batch_fn = optional_callable(args, 6);
  state->allow_fusion = allow_fusion;
  log_profiling_enabled(kModelWorkerComponent);
  state->profiler = profiler_new(kModelWorkerComponent);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Ownership passes to the object here; nothing after this line may fail without releasing self.
  reinterpret_cast<PyModelObject*>(self)->state = state.release();
  return self;
}

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kModelSignature, args, kwargs,
                           [type](const BoundArgs& bound) { return model_new_body(type, bound); });
}

// The callables are often bound methods of an object that holds this
// model (an agent keeping `PyModel(self.predict)`), so the model takes part
// in the cycle collector. A run or a serve holds its own references to the
// callables (model_engine_from_pymodel), never borrowed ones from here.
int model_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, so the collector has to be told of
  // it to free the two together.
  Py_VISIT(Py_TYPE(self));
  if (PyModelState* state = reinterpret_cast<PyModelObject*>(self)->state) {
    for (const PyRef* callable : state->callables()) {
      PyObject* object = callable->get();
      Py_VISIT(object);
    }
  }
  return 0;
}

// Breaks a cycle by emptying the callable slots only. The state itself stays allocated, because
// model_dealloc still runs afterwards and deletes it.
int model_clear(PyObject* self) {
  if (PyModelState* state = reinterpret_cast<PyModelObject*>(self)->state) {
    for (PyRef* callable : state->callables()) callable->reset();
  }
  return 0;
}

void model_dealloc(PyObject* self) {
  // Untracked first, so that a collection started by releasing the callables does not traverse an
  // object whose state is going away.
  PyObject_GC_UnTrack(self);
  // The lock is held here, so the callables are released at once.
  delete reinterpret_cast<PyModelObject*>(self)->state;
  free_heap_instance(self);
}

constexpr int kModelFastKeywords = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kModelMethods[] = {
    {"run_local", as_py_cfunction<py_model_run_local>(), kModelFastKeywords, kRunLocalDoc},
    {"run_local_for_episodes", as_py_cfunction<py_model_run_local_for_episodes>(), kModelFastKeywords,
     kRunLocalForEpisodesDoc},
    {"serve", as_py_cfunction<py_model_serve>(), kModelFastKeywords,
     "serve($self, address, options=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kModelSlots[] = {
    {Py_tp_doc, const_cast<char*>("PyModel(predict_fn, configure_fn=None, on_episode_end=None, on_close=None, "
                                  "predict_chunk_fn=None, predict_batch_fn=None, predict_chunk_batch_fn=None, "
                                  "allow_fusion=True)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(model_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(model_clear)},
    {Py_tp_methods, kModelMethods},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes with the traverse and clear slots above. Py_TPFLAGS_BASETYPE is not set,
// so Python code cannot subclass PyModel.
PyType_Spec kModelSpec{
    "tavrel._tavrel.PyModel", sizeof(PyModelObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, kModelSlots,
};

}  // namespace

PyResult<PyTypeObject*> py_model_type() { return type_from_spec_once(g_py_model_type, kModelSpec, "PyModel"); }

// Returns a pointer the object still owns, so the caller must keep the object alive while using
// it.
PyModelState* py_model_state_or_null(PyObject* object) {
  if (g_py_model_type == nullptr || object == nullptr ||
      !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(g_py_model_type))) {
    return nullptr;
  }
  return reinterpret_cast<PyModelObject*>(object)->state;
}

}  // namespace tavrel::python
