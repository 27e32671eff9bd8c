// Deterministic input mutation for the replay runner: the same seed and
// corpus give the same sequence of inputs on every machine, so a failure
// seen in CI is reproduced by rerunning the same command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_fuzz {

// splitmix64: small, fast, and the same stream everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, bound); bound must be at least 1.
  size_t below(size_t bound);
  bool one_in(size_t n) { return below(n) == 0; }

 private:
  uint64_t state_;
};

// Tokens in libFuzzer's dictionary format: one per line, `"text"` or
// `name="text"`, with \\, \" and \xHH escapes; '#' starts a comment line.
// False with error set ("<path>:<line>: <what>") on a line it cannot read.
bool read_dictionary(const std::string& path, std::vector<std::string>& out, std::string& error);

class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<std::string> dictionary, size_t max_length);

  // A new input derived from base by a few random edits (bit flips, byte
  // changes, insertions, erasures, duplications, truncation, dictionary
  // tokens, numbers) and, with corpus to draw on, splices with another entry.
  // Never longer than max_length.
  std::string mutate(std::string_view base, const std::vector<std::string>& corpus);

  Random& random() { return random_; }

 private:
  void apply_one(std::string& data, const std::vector<std::string>& corpus);
  std::string_view token();
  std::string number();

  Random random_;
  std::vector<std::string> dictionary_;
  size_t max_length_;
};

}  // namespace zelk_fuzz
