/*
 * Walks two values side by side and folds the differences of their numbers into one maximum.
 * value_max_abs_diff chooses by the kind of its first argument, and the list and map helpers call
 * it again for each pair of members. A pair without a distance ends the walk of its container, so
 * one mismatch deep inside leaves the whole result empty.
 */
#include "adapters/value_distance.h"

#include <cmath>

#include "adapters/value_numeric.h"

namespace tavrel::adapters {

namespace {

// NaN compares false, so it never replaces the running maximum.
void keep_larger_distance(double& max, double d) {
  if (d > max) max = d;
}

std::optional<double> tensor_distance(const spaces::Tensor& a, const Value& other) {
  const spaces::Tensor* b = other.as_tensor();
  // Equal shapes also mean equal element counts, which lets the loop below index both vectors with
  // one counter.
  if (!b || b->shape() != a.shape()) return std::nullopt;
  const std::vector<double> x = tensor_to_f64(a);
  const std::vector<double> y = tensor_to_f64(*b);
  double max = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) keep_larger_distance(max, std::fabs(x[i] - y[i]));
  return max;
}

std::optional<double> list_distance(const ValueList& a, const Value& other) {
  const ValueList* b = other.as_list();
  if (!b || b->size() != a.size()) return std::nullopt;
  double max = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto d = value_max_abs_diff(a[i], (*b)[i]);
    if (!d) return std::nullopt;
    keep_larger_distance(max, *d);
  }
  return max;
}

std::optional<double> map_distance(const ValueMap& a, const Value& other) {
  const ValueMap* b = other.as_map();
  // With equal sizes, finding every key of `a` in `b` proves the key sets are the same, so no
  // search the other way is needed.
  if (!b || b->size() != a.size()) return std::nullopt;
  double max = 0.0;
  for (const auto& [key, member] : a) {
    auto it = b->find(key);
    if (it == b->end()) return std::nullopt;
    auto d = value_max_abs_diff(member, it->second);
    if (!d) return std::nullopt;
    keep_larger_distance(max, *d);
  }
  return max;
}

}  // namespace

std::optional<double> value_max_abs_diff(const Value& a, const Value& b) {
  switch (a.kind()) {
    case ValueKind::Tensor:
      return tensor_distance(*a.as_tensor(), b);
    case ValueKind::Number:
      if (const double* y = b.as_number()) return std::fabs(*a.as_number() - *y);
      return std::nullopt;
    case ValueKind::List:
      return list_distance(*a.as_list(), b);
    case ValueKind::Map:
      return map_distance(*a.as_map(), b);
    // Even identical text has no distance, so a container holding text has none either.
    case ValueKind::Text:
    case ValueKind::Bytes:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tavrel::adapters
