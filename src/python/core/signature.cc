/*
 * Works out which value of a call belongs to which parameter, using positions and names alone.
 * bind_arguments places the positional arguments, looks up each keyword, then scans the required
 * parameters for gaps; the first broken rule ends the call with a message built by the helpers.
 * Parameters share one numbering, positional before keyword-only, which the lookup, the slots and
 * the final scans must all follow.
 */
#include "python/core/signature.h"

#include <fmt/format.h>

#include <vector>

namespace tavrel::python {
namespace {

std::string quoted_name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      // Two names give 'a' and 'b' with no comma; from three on, a comma also precedes the "and",
      // as in 'a', 'b', and 'c'.
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

std::string too_many_positional(const Signature& signature, std::size_t given) {
  const std::string_view verb = given == 1 ? "was" : "were";
  const std::size_t total = signature.positional.size();
  // With no optional positional parameter the range would collapse to one number, so the plain
  // form is used; this also covers an entry with no positional parameters, which "takes 0".
  if (signature.required_positional == total) {
    return fmt::format("{}() takes {} positional arguments but {} {} given", signature.entry, total, given, verb);
  }
  return fmt::format("{}() takes from {} to {} positional arguments but {} {} given", signature.entry,
                     signature.required_positional, total, given, verb);
}

std::string missing(const Signature& signature, std::string_view kind, const std::vector<std::string_view>& names) {
  return fmt::format("{}() missing {} required {} {}: {}", signature.entry, names.size(), kind,
                     names.size() == 1 ? "argument" : "arguments", quoted_name_list(names));
}

// The parameter named `name`, or parameter_count() when there is none.
std::size_t parameter_index(const Signature& signature, std::string_view name) {
  for (std::size_t i = 0; i < signature.positional.size(); ++i) {
    if (signature.positional[i] == name) return i;
  }
  for (std::size_t i = 0; i < signature.keyword_only.size(); ++i) {
    if (signature.keyword_only[i].name == name) return signature.positional.size() + i;
  }
  // One past the last valid index, so it cannot be mistaken for a parameter.
  return signature.parameter_count();
}

}  // namespace

std::expected<Binding, std::string> bind_arguments(const Signature& signature, std::size_t positional_count,
                                                   std::span<const std::string_view> keyword_names) {
  Binding binding;
  // The slots start as zeros, and 0 is a valid value index, so each must be marked absent before
  // binding.
  binding.slots.fill(Binding::kAbsent);
  // Checked before any slot is written: a surplus positional argument would otherwise land on a
  // keyword-only parameter's slot.
  if (positional_count > signature.positional.size()) {
    return std::unexpected(too_many_positional(signature, positional_count));
  }
  for (std::size_t i = 0; i < positional_count; ++i) binding.slots[i] = static_cast<std::int16_t>(i);
  for (std::size_t k = 0; k < keyword_names.size(); ++k) {
    const std::size_t index = parameter_index(signature, keyword_names[k]);
    if (index == signature.parameter_count()) {
      return std::unexpected(
          fmt::format("{}() got an unexpected keyword argument '{}'", signature.entry, keyword_names[k]));
    }
    // Catches both a parameter already filled by position and the same keyword given twice, since
    // each earlier value has marked its slot.
    if (binding.has(index)) {
      return std::unexpected(
          fmt::format("{}() got multiple values for argument '{}'", signature.entry, keyword_names[k]));
    }
    // Keyword values follow the positional ones: with 1 positional argument, the second keyword (k
    // = 1) is value 2.
    binding.slots[index] = static_cast<std::int16_t>(positional_count + k);
  }
  std::vector<std::string_view> absent;
  for (std::size_t i = 0; i < signature.required_positional; ++i) {
    if (!binding.has(i)) absent.push_back(signature.positional[i]);
  }
  // Returning here also means the list is still empty when the keyword-only scan below reuses it.
  if (!absent.empty()) return std::unexpected(missing(signature, "positional", absent));
  for (std::size_t i = 0; i < signature.keyword_only.size(); ++i) {
    if (signature.keyword_only[i].required && !binding.has(signature.positional.size() + i)) {
      absent.push_back(signature.keyword_only[i].name);
    }
  }
  if (!absent.empty()) return std::unexpected(missing(signature, "keyword", absent));
  return binding;
}

}  // namespace tavrel::python
