// The replay runner: a main() for a fuzz target where libFuzzer is not at
// hand (the GCC build, and ctest). It runs the target once over every file
// of the paths it is given, in name order, and says which file it runs
// before it runs it, so that a crash or a broken property names its input.
// Options in libFuzzer's form (-name=value) are taken and ignored, so one
// command line suits both builds:
//
//   fuzz_target [-option=value...] PATH...
//
// PATH is a file or a folder of files. Finding new inputs is libFuzzer's
// job (the fuzz preset); this runner keeps the corpora and the saved crash
// inputs passing in every build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Every file named, and every regular file in every folder named, in name order.
sim::Result<std::vector<std::filesystem::path>> inputs(const std::vector<std::string>& paths)
{
  std::vector<std::filesystem::path> files;
  for (const std::string& path : paths) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::filesystem::path> listed;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
      if (entry.is_regular_file())
        listed.push_back(entry.path());
    if (error)
      return sim::fail_at(path, 0, "cannot list: " + error.message());
    std::sort(listed.begin(), listed.end());
    files.insert(files.end(), listed.begin(), listed.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv)
{
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-')
      paths.push_back(argv[i]);

  sim::Result<std::vector<std::filesystem::path>> files = inputs(paths);
  if (!files) {
    std::fprintf(stderr, "replay: %s\n", files.error().message().c_str());
    return 2;
  }
  for (const std::filesystem::path& file : *files) {
    sim::Result<std::string> input = sim::read_file(file.string());
    if (!input) {
      std::fprintf(stderr, "replay: %s\n", input.error().message().c_str());
      return 2;
    }
    std::fprintf(stderr, "replay: %s\n", file.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input->data()), input->size());
  }
  std::fprintf(stderr, "replay: %zu inputs ran clean\n", files->size());
  return 0;
}
