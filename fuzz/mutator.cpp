/*
 * Turns an existing input into a new one by a handful of random edits, driven by a single 64-bit
 * generator state. read_dictionary parses token lines into strings that can be handed to a
 * Mutator, which keeps its own copy. Mutator::mutate copies the base, lets apply_one change that
 * copy in place several times, then cuts it to the length limit. Each choice draws from the same
 * generator, so an added, removed or moved draw changes everything that follows for a seed.
 */
#include "fuzz/mutator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>

namespace zelk_fuzz {

// The state moves only by a fixed step, wrapping modulo 2^64. The shifts and multiplications work
// on the copy z, so the mixing never feeds back into the state.
uint64_t Random::next()
{
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A bound of 0 would divide by zero, so callers test for emptiness first or pass size + 1.
size_t Random::below(size_t bound) { return static_cast<size_t>(next() % bound); }

// ---------------------------------------------------------------------------
// Dictionaries

namespace {

int hex_digit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The quoted part of one dictionary line; false when it is malformed.
bool read_token(std::string_view line, std::string& token)
{
  // First and last quote delimit the body, so a name= prefix is skipped and an escaped quote
  // inside stays in the body.
  size_t open = line.find('"');
  size_t close = line.rfind('"');
  if (open == std::string_view::npos || close == open)
    return false;
  std::string_view body = line.substr(open + 1, close - open - 1);
  token.clear();
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      token += body[i];
      continue;
    }
    // A backslash with nothing after it escapes nothing, so the line is malformed.
    if (++i == body.size())
      return false;
    if (body[i] == '\\' || body[i] == '"') {
      token += body[i];
    } else if (body[i] == 'x' && i + 2 < body.size() && hex_digit(body[i + 1]) >= 0 &&
               hex_digit(body[i + 2]) >= 0) {
      // For \x41 this gives 4 * 16 + 1 = 65, the letter A.
      token += static_cast<char>(hex_digit(body[i + 1]) * 16 + hex_digit(body[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_dictionary(const std::string& path, std::vector<std::string>& out, std::string& error)
{
  std::ifstream file(path);
  if (!file) {
    error = path + ": cannot read dictionary";
    return false;
  }
  std::string line;
  unsigned number = 0;
  while (std::getline(file, line)) {
    ++number;
    // Counting \r as blank lets empty lines with CRLF endings be skipped.
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#')
      continue;
    std::string token;
    if (!read_token(line, token)) {
      // Tokens read from earlier lines stay in out.
      error = path + ":" + std::to_string(number) + ": not a dictionary entry";
      return false;
    }
    out.push_back(std::move(token));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Mutations

namespace {

// Bytes that mean something to one of the parsers: delimiters, quotes,
// escapes, line ends, and the edges of the byte range.
constexpr std::array<char, 24> kInterestingBytes = {'\0', '\x7f', '\xff', '\n', '\r', '\t', ' ', '"',
                                                    '\'', '\\',   '{',    '}',  '[',  ']',  '#', ';',
                                                    '=',  ',',    ':',    '.',  '0',  'x',  '-', '\x80'};

constexpr std::array<const char*, 12> kInterestingNumbers = {
    "0",          "1",          "-1",         "255",         "256",        "65535",
    "4294967295", "4294967296", "0xffffffff", "0x100000000", "2147483648", "9223372036854775808"};

// count must stay last: it is the exclusive bound of the draw in apply_one.
enum class Edit {
  flip_bit,
  random_byte,
  interesting_byte,
  insert_random,
  insert_run,
  erase,
  duplicate,
  truncate,
  splice,
  insert_token,
  overwrite_token,
  insert_number,
  count
};

}  // namespace

Mutator::Mutator(uint64_t seed, std::vector<std::string> dictionary, size_t max_length)
    : random_(seed), dictionary_(std::move(dictionary)), max_length_(max_length)
{}

std::string_view Mutator::token()
{
  if (dictionary_.empty()) {
    // Static, because the returned view must outlive this call.
    static const std::string fallback = "\n";
    return fallback;
  }
  return dictionary_[random_.below(dictionary_.size())];
}

std::string Mutator::number()
{
  if (random_.one_in(2))
    return kInterestingNumbers[random_.below(kInterestingNumbers.size())];
  // The random shift varies the magnitude: a shift of 60 leaves a value below 16, a shift of 0
  // keeps all 64 bits.
  uint64_t value = random_.next() >> random_.below(64);
  char text[32];
  std::snprintf(text, sizeof text, random_.one_in(2) ? "%llu" : "0x%llx",
                static_cast<unsigned long long>(value));
  return text;
}

void Mutator::apply_one(std::string& data, const std::vector<std::string>& corpus)
{
  const auto edit = static_cast<Edit>(random_.below(static_cast<size_t>(Edit::count)));
  const size_t size = data.size();
  auto position = [&] { return random_.below(size + 1); };  // an insertion point
  switch (edit) {
    case Edit::flip_bit:
      if (size > 0)
        data[random_.below(size)] ^= static_cast<char>(1u << random_.below(8));
      break;
    case Edit::random_byte:
      if (size > 0)
        data[random_.below(size)] = static_cast<char>(random_.next());
      break;
    case Edit::interesting_byte:
      if (size > 0)
        data[random_.below(size)] = kInterestingBytes[random_.below(kInterestingBytes.size())];
      break;
    case Edit::insert_random: {
      std::string bytes(1 + random_.below(8), '\0');
      for (char& c : bytes)
        c = static_cast<char>(random_.next());
      data.insert(position(), bytes);
      break;
    }
    case Edit::insert_run: {
      // Long runs of one byte: deep nesting, long words, many blank lines.
      char c = kInterestingBytes[random_.below(kInterestingBytes.size())];
      data.insert(position(), 1 + random_.below(256), c);
      break;
    }
    case Edit::erase:
      if (size > 0) {
        size_t at = random_.below(size);
        // Erases 1 to 32 bytes without passing the end: at offset 7 of 10, at most 3.
        data.erase(at, 1 + random_.below(std::min<size_t>(size - at, 32)));
      }
      break;
    case Edit::duplicate:
      if (size > 0) {
        size_t at = random_.below(size);
        std::string piece = data.substr(at, 1 + random_.below(std::min<size_t>(size - at, 64)));
        data.insert(position(), piece);
      }
      break;
    case Edit::truncate:
      // May leave the string empty, which is why later edits test size first.
      data.resize(random_.below(size + 1));
      break;
    case Edit::splice:
      if (!corpus.empty()) {
        const std::string& other = corpus[random_.below(corpus.size())];
        data = data.substr(0, random_.below(size + 1)) + other.substr(random_.below(other.size() + 1));
      }
      break;
    case Edit::insert_token:
      data.insert(position(), token());
      break;
    case Edit::overwrite_token: {
      std::string_view t = token();
      size_t at = position();
      // A token may run past the end: 5 bytes written at offset 8 of 10 replace 2 and lengthen the
      // data by 3. At offset 10 it is appended.
      data.replace(at, std::min(t.size(), size - at), t);
      break;
    }
    case Edit::insert_number:
      data.insert(position(), number());
      break;
    case Edit::count:
      break;
  }
}

std::string Mutator::mutate(std::string_view base, const std::vector<std::string>& corpus)
{
  std::string data(base);
  const size_t edits = 1 + random_.below(6);
  for (size_t i = 0; i < edits; ++i)
    apply_one(data, corpus);
  // The limit is applied once, after all edits, so data may exceed it in between; the tail is what
  // gets lost.
  if (data.size() > max_length_)
    data.resize(max_length_);
  return data;
}

}  // namespace zelk_fuzz
