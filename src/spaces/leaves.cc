// Walks of a spec (and a value) in leaf order.
#include "spaces/leaves.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace tavrel::spaces {
namespace {

bool is_composite(const SpaceSpec& spec) {
  return spec_kind<DictKind>(spec) != nullptr || spec_kind<TupleKind>(spec) != nullptr;
}

// Errors of these walks name the root, not the place where they arose.
ValidationError root_error(std::string message) {
  return ValidationError{std::string(kRootPath), std::move(message)};
}

// The members a Dict spec really has: keys and specs are paired by index.
std::size_t dict_member_count(const DictKind& d) { return std::min(d.keys.size(), d.spaces.size()); }

// Depth first, members in spec order; collect_leaves and build follow the same order, which is
// what lets the three line up by index. The pointers refer into `spec`, so they hold only while it
// lives and its member lists stay unchanged. A spec with no kind set counts as a leaf.
void collect_leaf_specs(const SpaceSpec& spec, std::vector<const SpaceSpec*>& out) {
  if (const auto* d = spec_kind<DictKind>(spec)) {
    for (std::size_t i = 0; i < dict_member_count(*d); ++i) collect_leaf_specs(d->spaces[i], out);
  } else if (const auto* t = spec_kind<TupleKind>(spec)) {
    for (const SpaceSpec& member : t->spaces) collect_leaf_specs(member, out);
  } else {
    out.push_back(&spec);
  }
}

// Appends to `out` as it goes, so after an error `out` may hold the leaves found before it;
// flatten_value drops the list in that case.
std::expected<void, ValidationError> collect_leaves(const SpaceSpec& spec, const ValueTree& value,
                                                    std::vector<const ValueTree*>& out) {
  // A spec with no kind set takes the value whole, even when that value is itself a dict or tuple.
  if (std::holds_alternative<std::monostate>(spec.kind)) {
    out.push_back(&value);
    return {};
  }
  const auto* dict_spec = spec_kind<DictKind>(spec);
  if (const ValueDict* members = value.as_dict(); members != nullptr && dict_spec != nullptr) {
    // The spec drives the walk: leaves come out in the order of its keys, and extra keys in the
    // value are ignored without an error.
    for (std::size_t i = 0; i < dict_member_count(*dict_spec); ++i) {
      const std::string& key = dict_spec->keys[i];
      auto found = members->find(key);
      if (found == members->end()) {
        return std::unexpected(root_error(fmt::format("dict missing key {}", key)));
      }
      if (auto ok = collect_leaves(dict_spec->spaces[i], found->second, out); !ok) return ok;
    }
    return {};
  }
  const auto* tuple_spec = spec_kind<TupleKind>(spec);
  if (const ValueList* members = value.as_tuple(); members != nullptr && tuple_spec != nullptr) {
    // Checked before any member is visited, so the indexing below stays within both lists. Two
    // values against three specs is an error, unlike a dict's surplus keys.
    if (members->size() != tuple_spec->spaces.size()) {
      return std::unexpected(root_error(
          fmt::format("tuple arity {} != spec {}", members->size(), tuple_spec->spaces.size())));
    }
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (auto ok = collect_leaves(tuple_spec->spaces[i], (*members)[i], out); !ok) return ok;
    }
    return {};
  }
  // A matching composite has already returned, so what arrives here is a mismatch, such as a Dict
  // spec with a tuple value.
  if (is_composite(spec)) {
    return std::unexpected(root_error("composite spec but value is not the matching composite"));
  }
  // The value is not compared with the leaf spec; its shape and type go unchecked in this walk.
  out.push_back(&value);
  return {};
}

// Draws leaves from the front of the list; `next` is the first one not yet
// taken.
struct LeafSource {
  std::vector<ValueTree>& leaves;
  std::size_t next = 0;
};

// Recursion shares one `source`, so each member resumes where the previous one stopped. For a Dict
// of a leaf and a Tuple of two leaves, the first takes leaf 0 and the tuple takes leaves 1 and 2.
// Composites without members take none.
std::expected<ValueTree, ValidationError> build(const SpaceSpec& spec, LeafSource& source) {
  if (const auto* d = spec_kind<DictKind>(spec)) {
    ValueDict members;
    for (std::size_t i = 0; i < dict_member_count(*d); ++i) {
      auto member = build(d->spaces[i], source);
      if (!member) return member;
      // If a key occurs twice in the spec, the later member replaces the earlier one, though both
      // have used up their leaves.
      members.insert_or_assign(d->keys[i], std::move(*member));
    }
    return ValueTree::dict(std::move(members));
  }
  if (const auto* t = spec_kind<TupleKind>(spec)) {
    ValueList members;
    members.reserve(t->spaces.size());
    for (const SpaceSpec& member_spec : t->spaces) {
      auto member = build(member_spec, source);
      if (!member) return member;
      members.push_back(std::move(*member));
    }
    return ValueTree::tuple(std::move(members));
  }
  if (source.next >= source.leaves.size()) {
    return std::unexpected(root_error("fewer leaves than spec expects"));
  }
  // Moves the leaf out and advances the cursor, so no slot is handed out twice.
  return std::move(source.leaves[source.next++]);
}

}  // namespace

std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec) {
  std::vector<const SpaceSpec*> out;
  collect_leaf_specs(spec, out);
  return out;
}

std::expected<std::vector<const ValueTree*>, ValidationError> flatten_value(
    const SpaceSpec& spec, const ValueTree& value) {
  std::vector<const ValueTree*> out;
  if (auto ok = collect_leaves(spec, value, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<ValueTree, ValidationError> unflatten_value(const SpaceSpec& spec,
                                                          std::vector<ValueTree> leaves) {
  LeafSource source{leaves};
  auto built = build(spec, source);
  if (!built) return built;
  // build stops once the spec is filled and does not notice leftovers: with two leaf specs and
  // three leaves it succeeds with `next` at 2, and this comparison reports the surplus.
  if (source.next != leaves.size()) {
    return std::unexpected(root_error("more leaves than spec expects"));
  }
  return built;
}

}  // namespace tavrel::spaces
