// The generated Dockerfile of a sandbox image.
//
// One RUN line installs pip, the tavrel package, gymnasium, a Hugging Face
// source's requirements.txt and the extra packages, in that order, as one
// "sh -lc" command: each requirement is shell-quoted as a word of its pip
// command, and the whole command is quoted once more as the argument of
// "sh -lc", so no requirement text is ever read as shell syntax.
#pragma once

#include "sandbox/sandbox_spec.h"

#include <string>
#include <vector>

namespace tavrel::sandbox {

// The install steps, before they are joined with " && ".
std::vector<std::string> install_steps(const ResolvedSandboxSpec& spec);

// The whole Dockerfile text, every line ending in "\n".
std::string dockerfile_text(const ResolvedSandboxSpec& spec);

}  // namespace tavrel::sandbox
