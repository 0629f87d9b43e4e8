/*
 * Turns a resolved spec into Dockerfile text. install_steps lists the shell commands in order, and
 * dockerfile_text joins them into one RUN, placed after the COPY lines because those bring in the
 * files the commands read.
 */
#include "sandbox/dockerfile.h"

#include "sandbox/container_run.h"
#include "sandbox/shell_quote.h"

namespace tavrel::sandbox {

std::vector<std::string> install_steps(const ResolvedSandboxSpec& spec) {
  const std::string pip = "python -m pip install --no-cache-dir ";
  std::vector<std::string> steps = {pip + "--upgrade pip"};
  if (const auto* p = std::get_if<PipPackage>(&spec.tavrel_package)) {
    steps.push_back(pip + shell_quote(p->spec));
  } else {
    steps.push_back(pip + shell_quote(std::get<WheelPackage>(spec.tavrel_package).install_path));
  }
  steps.push_back(pip + "gymnasium");
  if (std::holds_alternative<ResolvedHfSource>(spec.resolved_source)) {
    steps.push_back(
        "if [ -f /opt/tavrel/source/requirements.txt ]; then python -m pip install --no-cache-dir -r "
        "/opt/tavrel/source/requirements.txt; fi");
  }
  // Installed last, so a version pinned here replaces one that an earlier step chose.
  if (!spec.packages.empty()) {
    std::string all;
    for (const std::string& quoted : shell_quote_all(spec.packages)) {
      if (!all.empty()) all += ' ';
      all += quoted;
    }
    steps.push_back(pip + all);
  }
  return steps;
}

std::string dockerfile_text(const ResolvedSandboxSpec& spec) {
  std::string command;
  for (const std::string& step : install_steps(spec)) {
    // With && the first failing step fails the whole build, so no image lacks a package.
    if (!command.empty()) command += " && ";
    command += step;
  }
  const std::string port = std::to_string(kContainerPort);
  // The syntax line is a parser directive, which Docker honours only at the very top.
  std::string text = "# syntax=docker/dockerfile:1.7\n\nFROM " + spec.base_image + "\n\nENV TAVREL_PORT=" + port +
                     "\nENV PYTHONUNBUFFERED=1\n\nWORKDIR /opt/tavrel\n";
  if (std::holds_alternative<ResolvedHfSource>(spec.resolved_source)) text += "COPY source /opt/tavrel/source\n";
  if (std::holds_alternative<WheelPackage>(spec.tavrel_package)) text += "COPY packages /opt/tavrel/packages\n";
  // A second layer of quoting: RUN's own shell strips this one, leaving the quotes around each
  // package for `sh -lc`. Without those, numpy>=2 would redirect output to a file named =2.
  text += "\nRUN sh -lc " + shell_quote(command) + "\n\nEXPOSE " + port +
          "\nENTRYPOINT [\"python\", \"-m\", \"tavrel._bootstrap.sandbox_env\"]\n";
  return text;
}

}  // namespace tavrel::sandbox
