// Every JSON document a zelk-host test gets is checked against the tool's
// schemas in docs/ (tests/validate_json.py): a member renamed, missing or of
// another form fails the test that saw it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/util/scratch_folder.h"

namespace zelk_host_test {

// What the validator says of the document; empty when it is valid.
inline std::string schema_problems(const std::string& document)
{
  sim::Result<sim::ScratchFolder> folder = sim::ScratchFolder::create("zelk-host-schema");
  if (!folder)
    return "cannot make a folder for the document: " + folder.error().message();
  std::filesystem::path file = folder->path() / "document.json";
  std::ofstream(file, std::ios::binary) << document;
  std::string command = std::string(ZELK_JSON_VALIDATOR) + " '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "cannot run " + command;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return out.empty() ? "the validator failed: " + command : out;
  return "";
}

}  // namespace zelk_host_test
