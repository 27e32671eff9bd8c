// The replay runner: a main() for a fuzz target where libFuzzer is not at
// hand. It runs the target over every file of the corpus paths, then over a
// fixed number of deterministic mutations of them. It takes libFuzzer's own
// flags for the same jobs, so one command line suits both builds:
//
//   fuzz_target [-runs=N] [-seed=N] [-max_len=N] [-dict=FILE] [-timeout=SECONDS]
//               [-artifact_prefix=PREFIX] PATH...
//
// PATH is a file or a folder of files. On a crash (a signal, abort()) or an
// input that runs longer than the timeout, the input is written to
// PREFIX{crash,timeout}-<hash> before the process dies, as libFuzzer does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/mutator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct Options {
  uint64_t runs = 1000;
  uint64_t seed = 1;
  size_t max_length = 4096;
  unsigned timeout_seconds = 0;  // 0: no limit
  std::string dictionary;
  std::string artifact_prefix = "./";
  std::vector<std::string> paths;
};

// ---------------------------------------------------------------------------
// Keeping the input that killed the process. Everything the signal handler
// touches is set up beforehand; it calls only async-signal-safe functions.

const char* volatile g_input = nullptr;
volatile size_t g_input_size = 0;
char g_artifact_prefix[512];
alignas(16) char g_signal_stack[64 * 1024];  // room to report a stack overflow

void write_text(const char* text)
{
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;  // nothing more can be done about a failed report
}

void write_artifact(const char* kind)
{
  const char* input = g_input;
  const size_t size = g_input_size;
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a names the file by its contents
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ static_cast<unsigned char>(input[i])) * 0x100000001b3ull;

  char path[sizeof g_artifact_prefix + 64];
  size_t n = 0;
  for (const char* p = g_artifact_prefix; *p != '\0'; ++p)
    path[n++] = *p;
  for (const char* p = kind; *p != '\0'; ++p)
    path[n++] = *p;
  path[n++] = '-';
  for (int shift = 60; shift >= 0; shift -= 4)
    path[n++] = "0123456789abcdef"[(hash >> shift) & 0xf];
  path[n] = '\0';

  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    write_text("replay: cannot write the artifact ");
  } else {
    for (size_t done = 0; done < size;) {
      ssize_t written = write(fd, input + done, size - done);
      if (written <= 0)
        break;
      done += static_cast<size_t>(written);
    }
    close(fd);
    write_text("replay: input written to ");
  }
  write_text(path);
  write_text("\n");
}

const char* signal_name(int signal_number)
{
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "a signal";
  }
}

void on_crash(int signal_number)
{
  write_text("replay: the target crashed (");
  write_text(signal_name(signal_number));
  write_text(")\n");
  if (g_input != nullptr)
    write_artifact("crash");
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void on_timeout(int)
{
  write_text("replay: an input ran longer than the timeout\n");
  if (g_input != nullptr)
    write_artifact("timeout");
  _exit(70);
}

void install_handlers(const Options& options)
{
  std::snprintf(g_artifact_prefix, sizeof g_artifact_prefix, "%s", options.artifact_prefix.c_str());
  stack_t stack{};
  stack.ss_sp = g_signal_stack;
  stack.ss_size = sizeof g_signal_stack;
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_handler = on_crash;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    sigaction(s, &action, nullptr);
  action.sa_handler = on_timeout;
  sigaction(SIGALRM, &action, nullptr);
}

// ---------------------------------------------------------------------------
// Command line and corpus

std::optional<uint64_t> number(const std::string& text)
{
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

bool parse_options(int argc, char** argv, Options& out)
{
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      out.paths.push_back(arg);
      continue;
    }
    size_t equals = arg.find('=');
    std::string name = arg.substr(1, equals == std::string::npos ? std::string::npos : equals - 1);
    std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    std::optional<uint64_t> n = number(value);
    if (name == "runs" && n) {
      out.runs = *n;
    } else if (name == "seed" && n) {
      out.seed = *n;
    } else if (name == "max_len" && n && *n > 0) {
      out.max_length = static_cast<size_t>(*n);
    } else if (name == "timeout" && n) {
      out.timeout_seconds = static_cast<unsigned>(*n);
    } else if (name == "dict" && !value.empty()) {
      out.dictionary = value;
    } else if (name == "artifact_prefix" && equals != std::string::npos) {
      out.artifact_prefix = value;
    } else {
      std::fprintf(stderr, "replay: unknown or malformed option %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

bool read_file(const std::filesystem::path& path, std::string& out)
{
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Every file named, and every regular file in every folder named, in name
// order so that the mutations do not depend on the order of a directory.
bool read_corpus(const std::vector<std::string>& paths, std::vector<std::string>& corpus,
                 std::vector<std::string>& names)
{
  for (const std::string& path : paths) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(path, error))
        if (entry.is_regular_file())
          files.push_back(entry.path());
      if (error) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", path.c_str(), error.message().c_str());
        return false;
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(path);
    }
    for (const auto& file : files) {
      std::string data;
      if (!read_file(file, data)) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return false;
      }
      corpus.push_back(std::move(data));
      names.push_back(file.string());
    }
  }
  return true;
}

void run_one(const std::string& input, unsigned timeout_seconds)
{
  g_input = input.data();
  g_input_size = input.size();
  if (timeout_seconds != 0)
    alarm(timeout_seconds);
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  if (timeout_seconds != 0)
    alarm(0);
  g_input = nullptr;
  g_input_size = 0;
}

}  // namespace

int main(int argc, char** argv)
{
  Options options;
  if (!parse_options(argc, argv, options))
    return 2;
  std::vector<std::string> dictionary;
  if (!options.dictionary.empty()) {
    std::string error;
    if (!zelk_fuzz::read_dictionary(options.dictionary, dictionary, error)) {
      std::fprintf(stderr, "replay: %s\n", error.c_str());
      return 2;
    }
  }
  std::vector<std::string> corpus;
  std::vector<std::string> names;
  if (!read_corpus(options.paths, corpus, names))
    return 2;
  install_handlers(options);

  for (size_t i = 0; i < corpus.size(); ++i) {
    std::fprintf(stderr, "replay: %s\n", names[i].c_str());
    run_one(corpus[i], options.timeout_seconds);
  }

  zelk_fuzz::Mutator mutator(options.seed, std::move(dictionary), options.max_length);
  std::string previous;
  for (uint64_t run = 0; run < options.runs; ++run) {
    // Mostly a fresh mutation of a corpus entry; sometimes a further step
    // from the last input, to reach inputs many edits away from any entry.
    const bool go_on = !previous.empty() && mutator.random().one_in(4);
    std::string_view base;
    if (go_on)
      base = previous;
    else if (!corpus.empty())
      base = corpus[mutator.random().below(corpus.size())];
    std::string input = mutator.mutate(base, corpus);
    run_one(input, options.timeout_seconds);
    previous = std::move(input);
  }
  std::fprintf(stderr, "replay: %zu corpus inputs and %llu mutations (seed %llu) ran clean\n", corpus.size(),
               static_cast<unsigned long long>(options.runs), static_cast<unsigned long long>(options.seed));
  return 0;
}
