/*
 * Fills the module with the adapters' fixed names and numbers, so Python code reads the same
 * values as the C++ core. The plain strings come from one table, while the rotation widths, image
 * layouts and schema version are built from the adapters' own declarations. Each helper hands back
 * either a finished Python object or a set Python error, and add_adapter_constants stops at the
 * first error. Names added before a failure are not taken off the module again.
 */
#include "python/adapters/adapter_constants.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "adapters/describe_envelope.h"
#include "adapters/image_layout.h"
#include "adapters/rotation_encoding.h"
#include "python/core/py_ref.h"
#include "python/core/py_text.h"
#include "python/module/module_add.h"

namespace tavrel::python {
namespace {

struct TextConstant {
  std::string_view name;
  std::string_view value;
};

// The names are the module's own and do not always echo the role text
// (GRIPPER_POS is "proprio/gripper").
constexpr std::array<TextConstant, 23> kTextConstants{{
    {"ENV_METADATA_KEY", "tavrel.adapters.v1.env_tags"},
    {"MODEL_METADATA_KEY", "tavrel.adapters.v1.model_spec"},
    {"DESCRIBE_METADATA_KEY", "tavrel.describe.v1"},
    {"IMAGE_PRIMARY", "image/primary"},
    {"IMAGE_SECONDARY", "image/secondary"},
    {"INSTRUCTION", "text/instruction"},
    {"JOINT_POS", "proprio/joint_pos"},
    {"JOINT_VEL", "proprio/joint_vel"},
    {"ACTION_JOINT_POS", "action/joint_pos"},
    {"ACTION_JOINT_VEL", "action/joint_vel"},
    {"IMAGE_WRIST", "image/wrist"},
    {"EEF_POS", "proprio/eef_pos"},
    {"EEF_ROT", "proprio/eef_rot"},
    {"GRIPPER_POS", "proprio/gripper"},
    {"EEF_POS_2", "proprio/eef_pos_2"},
    {"EEF_ROT_2", "proprio/eef_rot_2"},
    {"GRIPPER_POS_2", "proprio/gripper_2"},
    {"ACTION_DELTA_POS", "action/delta_eef_pos"},
    {"ACTION_DELTA_ROT", "action/delta_eef_rot"},
    {"ACTION_GRIPPER", "action/gripper"},
    {"ACTION_DELTA_POS_2", "action/delta_eef_pos_2"},
    {"ACTION_DELTA_ROT_2", "action/delta_eef_rot_2"},
    {"ACTION_GRIPPER_2", "action/gripper_2"},
}};

// Takes over the reference in `created`, so a call that makes a new object can be written straight
// into the argument. Null means that call failed and has already set the Python error, which is
// passed on. The local reference is dropped on return, whether or not the add worked.
PyResult<void> add_owned(PyObject* module, std::string_view name, PyObject* created) {
  PyRef value = PyRef::steal(created);
  if (!value) return py_error();
  return module_add_object(module, name, value.get());
}

// Maps each rotation encoding's name to its width. A Python dict keeps insertion order, so sorting
// before the inserts is what gives the ascending order seen from Python.
PyResult<PyRef> rotation_dims() {
  // Sorts a copy, since the adapters' own array is a constant whose order stays as declared.
  std::array<adapters::RotationEncoding, adapters::kRotationEncodings.size()> encodings = adapters::kRotationEncodings;
  std::ranges::sort(encodings, {}, adapters::rotation_encoding_name);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  for (adapters::RotationEncoding encoding : encodings) {
    PyRef width = PyRef::steal(PyLong_FromUnsignedLong(adapters::rotation_encoding_width(encoding)));
    auto key = str_from_utf8(adapters::rotation_encoding_name(encoding));
    // PyDict_SetItem takes its own references, so `key` and `width` still release theirs at the
    // end of each turn.
    if (!width || !key || PyDict_SetItem(dict.get(), key->get(), width.get()) != 0) return py_error();
  }
  return dict;
}

PyResult<PyRef> image_layouts() {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  // The order written here is the order of the Python list.
  for (adapters::ImageLayout layout : {adapters::ImageLayout::Hwc, adapters::ImageLayout::Chw}) {
    auto item = str_from_utf8(adapters::image_layout_name(layout));
    if (!item || PyList_Append(list.get(), item->get()) != 0) return py_error();
  }
  return list;
}

}  // namespace

PyResult<void> add_adapter_constants(PyObject* module) {
  for (const TextConstant& constant : kTextConstants) {
    if (!module_add_str(module, constant.name, constant.value)) return py_error();
  }
  auto dims = rotation_dims();
  if (!dims || !module_add_object(module, "ROTATION_DIMS", dims->get())) return py_error();
  auto layouts = image_layouts();
  if (!layouts || !module_add_object(module, "IMAGE_LAYOUTS", layouts->get())) return py_error();
  // PyLong_FromUnsignedLong returns a new reference or null, and add_owned deals with both.
  return add_owned(module, "DESCRIBE_SCHEMA_VERSION", PyLong_FromUnsignedLong(adapters::DESCRIBE_SCHEMA_VERSION));
}

}  // namespace tavrel::python
