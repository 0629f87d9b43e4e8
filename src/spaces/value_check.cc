// Value check: dispatch by the spec's kind, and the rules of every kind but
// Box (see value_check_box.cc).
#include "spaces/value_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spaces/value_check_box.h"

namespace tavrel::spaces {
namespace {

// Whether start <= v < start + n. v - start may not fit a signed integer
// (start near the minimum, v near the maximum); as an unsigned difference it
// always fits once v >= start.
bool in_range_from(std::int64_t v, std::int64_t start, std::int64_t n) {
  return v >= start && n > 0 &&
         static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(start) < static_cast<std::uint64_t>(n);
}

// start + n in decimal, or "i64::MAX+1" when the sum leaves the range.
std::string range_end_text(std::int64_t start, std::int64_t n) {
  std::int64_t end = 0;
  return __builtin_add_overflow(start, n, &end) ? std::string("i64::MAX+1") : std::to_string(end);
}

ValueCheck check_discrete(const DiscreteKind& d, const ValueTree& value, std::string_view path) {
  const std::int64_t* v = value.as_discrete();
  if (v == nullptr) return ValueCheck::hard_at(path, "expected Discrete value");
  if (in_range_from(*v, d.start, d.n)) return ValueCheck::valid();
  return ValueCheck::hard_at(path,
                             fmt::format("value {} not in range [{}, {})", *v, d.start, range_end_text(d.start, d.n)));
}

// A flag byte as the element it is: an Int8 byte read signed (0xFF is -1).
std::int64_t multi_binary_element(DType dtype, std::uint8_t flag) {
  return dtype == DType::Int8 ? static_cast<std::int64_t>(static_cast<std::int8_t>(flag)) : flag;
}

ValueCheck check_multi_binary(const SpaceSpec& spec, const ValueTree& value,
                              std::string_view path) {
  const std::vector<std::uint8_t>* flags = value.as_multi_binary();
  if (flags == nullptr) return ValueCheck::hard_at(path, "expected MultiBinary value");
  std::uint64_t expected = 1;
  for (std::int64_t dim : spec.shape) {
    if (dim < 0 || __builtin_mul_overflow(expected, static_cast<std::uint64_t>(dim), &expected)) {
      return ValueCheck::hard_at(path, "MultiBinary shape has an invalid or too-large dimension");
    }
  }
  if (flags->size() != expected) {
    return ValueCheck::hard_at(path,
                fmt::format("MultiBinary size mismatch: expected {}, got {}", expected, flags->size()));
  }
  // A flag is 0 or 1; any other byte (a 2, or -1 of an int8 space) is no
  // member, as it is no member of the Gym space either.
  for (std::size_t i = 0; i < flags->size(); ++i) {
    if ((*flags)[i] > 1) {
      return ValueCheck::hard_at(path, fmt::format("value[{}] = {} not in range [0, 2)", i,
                                                   multi_binary_element(spec.dtype, (*flags)[i])));
    }
  }
  return ValueCheck::valid();
}

ValueCheck check_multi_discrete(const MultiDiscreteKind& md, const ValueTree& value,
                                std::string_view path) {
  const std::vector<std::int64_t>* values = value.as_multi_discrete();
  if (values == nullptr) return ValueCheck::hard_at(path, "expected MultiDiscrete value");
  if (values->size() != md.nvec.size()) {
    return ValueCheck::hard_at(path, fmt::format("MultiDiscrete size mismatch: expected {}, got {}", md.nvec.size(),
                                  values->size()));
  }
  for (std::size_t i = 0; i < values->size(); ++i) {
    const std::int64_t v = (*values)[i];
    const std::int64_t first = multi_discrete_start(md, i);
    if (!in_range_from(v, first, md.nvec[i])) {
      return ValueCheck::hard_at(path, fmt::format("value[{}] = {} not in range [{}, {})", i, v, first,
                                                   range_end_text(first, md.nvec[i])));
    }
  }
  return ValueCheck::valid();
}

// The byte length of the UTF-8 character starting at text[i]. A byte that
// does not start a well-formed sequence counts as a character of its own, so
// counting and the charset test agree even on malformed input.
std::size_t utf8_char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    len = 2;
  }
  if (i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The text cut into its characters, each as its own UTF-8 bytes.
std::vector<std::string_view> utf8_chars(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_char_length(text, i);
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

ValueCheck check_text(const TextKind& t, const ValueTree& value, std::string_view path) {
  const std::string* text = value.as_text();
  if (text == nullptr) return ValueCheck::hard_at(path, "expected Text value");
  // Lengths count characters, not bytes: "aé" is 2 long.
  const std::vector<std::string_view> chars = utf8_chars(*text);
  const auto count = static_cast<std::uint64_t>(chars.size());
  if (t.min_length > 0 && count < static_cast<std::uint64_t>(t.min_length)) {
    return ValueCheck::soft_at(path, fmt::format("text length {} below minimum {}", count, t.min_length));
  }
  if (t.max_length < 0 || count > static_cast<std::uint64_t>(t.max_length)) {
    return ValueCheck::soft_at(path, fmt::format("text length {} exceeds maximum {}", count, t.max_length));
  }
  if (t.charset.empty()) return ValueCheck::valid();
  std::vector<std::string_view> allowed = utf8_chars(t.charset);
  std::sort(allowed.begin(), allowed.end());
  for (std::string_view c : chars) {
    if (!std::binary_search(allowed.begin(), allowed.end(), c)) {
      return ValueCheck::soft_at(path, fmt::format("character '{}' not in charset", c));
    }
  }
  return ValueCheck::valid();
}

ValueCheck check_dict(const DictKind& d, const ValueTree& value, std::string_view path) {
  const ValueDict* members = value.as_dict();
  if (members == nullptr) return ValueCheck::hard_at(path, "expected Dict value");
  std::optional<ValueCheck> first_soft;
  std::size_t matched = 0;
  const std::size_t n = std::min(d.keys.size(), d.spaces.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = d.keys[i];
    auto found = members->find(key);
    if (found == members->end()) return ValueCheck::hard_at(path, fmt::format("missing key '{}'", key));
    ++matched;
    ValueCheck member = check_value_at(d.spaces[i], found->second, dict_member_path(path, key));
    if (member.is_hard()) return member;
    if (member.is_soft() && !first_soft) first_soft = std::move(member);
  }
  if (members->size() > matched) {
    std::vector<std::string_view> known(d.keys.begin(), d.keys.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(known.begin(), known.end());
    // The map iterates in ascending byte order, so the first stranger found
    // is the smallest one.
    for (const auto& [key, member] : *members) {
      if (!std::binary_search(known.begin(), known.end(), std::string_view(key))) {
        return ValueCheck::hard_at(path, fmt::format("unexpected key '{}'", key));
      }
    }
  }
  return first_soft ? std::move(*first_soft) : ValueCheck::valid();
}

ValueCheck check_tuple(const TupleKind& t, const ValueTree& value, std::string_view path) {
  const ValueList* members = value.as_tuple();
  if (members == nullptr) return ValueCheck::hard_at(path, "expected Tuple value");
  if (members->size() != t.spaces.size()) {
    return ValueCheck::hard_at(path, fmt::format("tuple length mismatch: expected {}, got {}", t.spaces.size(),
                                  members->size()));
  }
  std::optional<ValueCheck> first_soft;
  for (std::size_t i = 0; i < members->size(); ++i) {
    ValueCheck member = check_value_at(t.spaces[i], (*members)[i], tuple_member_path(path, i));
    if (member.is_hard()) return member;
    if (member.is_soft() && !first_soft) first_soft = std::move(member);
  }
  return first_soft ? std::move(*first_soft) : ValueCheck::valid();
}

}  // namespace

ValueCheck check_value_at(const SpaceSpec& spec, const ValueTree& value, std::string_view path) {
  if (const auto* box = spec_kind<BoxKind>(spec)) return check_box_value(spec, *box, value, path);
  if (const auto* d = spec_kind<DiscreteKind>(spec)) return check_discrete(*d, value, path);
  if (spec_kind<MultiBinaryKind>(spec)) return check_multi_binary(spec, value, path);
  if (const auto* md = spec_kind<MultiDiscreteKind>(spec)) {
    return check_multi_discrete(*md, value, path);
  }
  if (const auto* t = spec_kind<TextKind>(spec)) return check_text(*t, value, path);
  if (const auto* d = spec_kind<DictKind>(spec)) return check_dict(*d, value, path);
  if (const auto* t = spec_kind<TupleKind>(spec)) return check_tuple(*t, value, path);
  return ValueCheck::hard_at(path, "space type not specified");
}

ValueCheck validate_value(const SpaceSpec& spec, const ValueTree& value) {
  return check_value_at(spec, value, kRootPath);
}

std::optional<ValidationError> value_violation(const SpaceSpec& spec, const ValueTree& value) {
  ValueCheck check = validate_value(spec, value);
  if (check.is_valid()) return std::nullopt;
  return std::move(check.error);
}

}  // namespace tavrel::spaces
