// `_set_python_peer_info`: lets Python describe this process (language,
// versions, platform, frameworks) in every later handshake, client or server.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "python/core/python_api.h"
#include "wire/peer_info.h"

namespace tavrel::python {

// The method definition registered in the module (keyword-only parameters,
// all optional).
PyMethodDef* set_python_peer_info_definition();

// Builds the override from the converted arguments (nullopt: not given,
// which becomes the empty text or map; `extra` is always empty) and installs
// it for the whole process, replacing any earlier override.
void peer_info_with_python(std::optional<std::string> language, std::optional<std::string> language_version,
                           std::optional<std::string> package_version, std::optional<std::string> os,
                           std::optional<std::string> os_version, std::optional<std::string> arch,
                           std::optional<std::map<std::string, std::string>> framework_versions);

}  // namespace tavrel::python
