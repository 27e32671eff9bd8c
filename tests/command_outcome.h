// A shell command run to its end, as the tool's tests run zelk-host and a
// client's build: its exit status and what it wrote to standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zelk_test {

struct Outcome {
  int status = -1;  // the exit status, -1 when it did not exit
  std::string out;
};

inline Outcome run_command(const std::string& command)
{
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return outcome;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    outcome.out.append(buffer, n);
  int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace zelk_test
