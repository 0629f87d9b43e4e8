/*
 * Walks a route's records and sums the memory they own, giving one figure per record. Each public
 * function starts from the sizeof of its top record, and the overloaded heap_of helpers add just
 * what a part owns beyond its own sizeof. That split keeps parts from being counted twice: a
 * vector's buffer pays for its elements, and the loop over them adds what they own in turn. Nested
 * specs and info values recurse as deep as the data goes.
 */
#include "model/engine/route_held_bytes.h"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavrel::model {

namespace {

// What the functions below add up: the heap a value owns beyond its own
// sizeof, which its container (or the caller) counts.
std::uint64_t heap_of(const std::string& text) {
  // Texts within the inline buffer own no heap.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

template <class T>
std::uint64_t buffer_of(const std::vector<T>& items) {
  // Spare capacity counts too: capacity 8 with 3 elements of 16 bytes is 128 bytes, not 48. What
  // the elements own in turn is left to the caller.
  return static_cast<std::uint64_t>(items.capacity()) * sizeof(T);
}

std::uint64_t heap_of(const std::vector<std::string>& texts) {
  std::uint64_t bytes = buffer_of(texts);
  for (const auto& text : texts) bytes += heap_of(text);
  return bytes;
}

std::uint64_t heap_of(const spaces::BoxBounds& bounds) {
  return std::visit(
      [](const auto& form) -> std::uint64_t {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, spaces::ElementwiseBounds>) {
          return buffer_of(form.low) + buffer_of(form.high);
        } else if constexpr (std::is_same_v<Form, spaces::TypedUniformBounds> ||
                             std::is_same_v<Form, spaces::TypedElementwiseBounds>) {
          return buffer_of(form.low) + buffer_of(form.high);
        } else {
          // Any other form counts as owning no heap, so a new form that holds vectors needs a
          // branch above or its bytes go uncounted.
          return 0;
        }
      },
      bounds);
}

// Declared ahead because the two overloads call each other: the vector one asks for each spec's
// heap, and a Dict or Tuple spec asks for its vector of children.
std::uint64_t heap_of(const spaces::SpaceSpec& spec);

std::uint64_t heap_of(const std::vector<spaces::SpaceSpec>& specs) {
  std::uint64_t bytes = buffer_of(specs);
  for (const auto& spec : specs) bytes += heap_of(spec);
  return bytes;
}

std::uint64_t heap_of(const spaces::SpaceSpec& spec) {
  const std::uint64_t kind = std::visit(
      [](const auto& payload) -> std::uint64_t {
        using Kind = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Kind, spaces::BoxKind>) {
          return heap_of(payload.bounds);
        } else if constexpr (std::is_same_v<Kind, spaces::MultiDiscreteKind>) {
          return buffer_of(payload.nvec);
        } else if constexpr (std::is_same_v<Kind, spaces::TextKind>) {
          return heap_of(payload.charset);
        } else if constexpr (std::is_same_v<Kind, spaces::DictKind>) {
          // Keys and children are separate vectors, so both buffers count. Two children cost two
          // string slots and two spec slots at least, then whatever each key and child owns.
          return heap_of(payload.keys) + heap_of(payload.spaces);
        } else if constexpr (std::is_same_v<Kind, spaces::TupleKind>) {
          return heap_of(payload.spaces);
        } else {
          return 0;
        }
      },
      spec.kind);
  // The shape belongs to the spec and not to its kind, so it is added once, outside the visit.
  return buffer_of(spec.shape) + kind;
}

// A std::map node: the value and, in libstdc++, three links and a colour.
template <class Map>
constexpr std::uint64_t kMapNodeBytes = sizeof(typename Map::value_type) + 4 * sizeof(void*);

// Needed before the map overload, since maps hold values and values may hold maps.
std::uint64_t heap_of(const wire::InfoValue& value);

std::uint64_t heap_of(const wire::InfoMap& map) {
  std::uint64_t bytes = 0;
  // A map has no single buffer; each entry is its own allocation. The node size already includes
  // the key and value objects, so only their outside heap is added. With 8-byte pointers the links
  // and colour take 32 bytes per entry, and an empty map adds 0.
  for (const auto& [key, value] : map) bytes += kMapNodeBytes<wire::InfoMap> + heap_of(key) + heap_of(value);
  return bytes;
}

std::uint64_t heap_of(const wire::InfoValue& value) {
  return std::visit(
      [](const auto& kind) -> std::uint64_t {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, std::string>) {
          return heap_of(kind);
        } else if constexpr (std::is_same_v<Kind, wire::InfoBytes>) {
          return buffer_of(kind);
        } else if constexpr (std::is_same_v<Kind, wire::InfoList>) {
          std::uint64_t bytes = buffer_of(kind);
          for (const auto& item : kind) bytes += heap_of(item);
          return bytes;
        } else if constexpr (std::is_same_v<Kind, wire::InfoMap>) {
          return heap_of(kind);
        } else {
          return 0;
        }
      },
      value.kind);
}

std::uint64_t heap_of(const adapters::NodePath& path) {
  std::uint64_t bytes = buffer_of(path.segments);
  for (const auto& segment : path.segments) {
    // Only text segments can add heap here; the rest are paid for by their slot in the segment
    // buffer.
    if (const auto* key = std::get_if<std::string>(&segment)) bytes += heap_of(*key);
  }
  return bytes;
}

std::uint64_t heap_of(const std::optional<std::string>& text) { return text ? heap_of(*text) : 0; }

std::uint64_t heap_of(const adapters::ObservationPlan& plan) {
  return std::visit(
      [](const auto& input) -> std::uint64_t {
        using Input = std::decay_t<decltype(input)>;
        // The input path is common to all the plan forms, so it is added before the branches.
        std::uint64_t bytes = heap_of(input.input_path);
        if constexpr (std::is_same_v<Input, adapters::ImagePlan>) {
          bytes += heap_of(input.source_path) + heap_of(input.resample) + heap_of(input.dtype);
          if (input.rebinding) bytes += heap_of(input.rebinding->requested_role) + heap_of(input.rebinding->camera_role);
        } else if constexpr (std::is_same_v<Input, adapters::StatePlan>) {
          bytes += buffer_of(input.pieces) + heap_of(input.dtype);
          for (const auto& piece : input.pieces) bytes += heap_of(piece.source_path);
          if (input.reshape) bytes += buffer_of(*input.reshape);
        } else if constexpr (std::is_same_v<Input, adapters::TextPlan>) {
          if (input.source_path) bytes += heap_of(*input.source_path);
          bytes += heap_of(input.fill);
        } else {
          // Takes whatever form is left, which must have an input_name and a transform or this
          // does not compile.
          bytes += heap_of(input.input_name) + heap_of(input.transform);
        }
        return bytes;
      },
      plan);
}

std::uint64_t heap_of(const std::vector<adapters::Advisory>& notes) {
  std::uint64_t bytes = buffer_of(notes);
  for (const auto& note : notes) bytes += heap_of(note.message);
  return bytes;
}

// The plan's own sizeof is left out, because served_route_held_bytes already has it within
// sizeof(route).
std::uint64_t heap_of(const adapters::AdapterPlan& plan) {
  std::uint64_t bytes = buffer_of(plan.action.actuators);
  for (const auto& actuator : plan.action.actuators) bytes += heap_of(actuator.role);
  bytes += buffer_of(plan.observations);
  for (const auto& input : plan.observations) bytes += heap_of(input);
  bytes += buffer_of(plan.stacked_inputs);
  for (const auto& stacked : plan.stacked_inputs) bytes += heap_of(stacked.input_path) + heap_of(stacked.input_name);
  return bytes + heap_of(plan.notes) + heap_of(plan.join_notes);
}

}  // namespace

std::uint64_t space_spec_held_bytes(const spaces::SpaceSpec& spec) { return sizeof(spec) + heap_of(spec); }

std::uint64_t contract_held_bytes(const wire::EnvContract& contract) {
  std::uint64_t bytes = sizeof(contract) + heap_of(contract.id) + heap_of(contract.render_mode);
  // An unset space or metadata adds nothing, and the test must come before the dereference.
  if (contract.action_space) bytes += heap_of(*contract.action_space);
  if (contract.observation_space) bytes += heap_of(*contract.observation_space);
  if (contract.metadata) bytes += heap_of(*contract.metadata);
  return bytes;
}

std::uint64_t served_route_held_bytes(const ServedRoute& route) {
  // The hooks are the model layer's, shared by every route of the model.
  return sizeof(route) + heap_of(route.plan) + heap_of(route.observation_space) + heap_of(route.action_space);
}

}  // namespace tavrel::model
