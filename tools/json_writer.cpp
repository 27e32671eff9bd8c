/*
 * Appends JSON to one string while a stack of open containers records where the next item belongs.
 * A value first goes through before_value, which places the comma and line break in an array; in
 * an object key() has already placed them, and after_key_ carries that fact to the value. Calls in
 * an order that would give malformed JSON throw std::logic_error.
 */
#include "tools/json_writer.h"

#include <cstdio>
#include <stdexcept>

namespace zelk_host {
namespace {

void append_u00(std::string& out, unsigned char byte)
{
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), "\\u%04x", byte);
  out += buffer;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of bytes, or 0.
// Overlong forms, surrogates and code points above U+10FFFF are not
// well-formed: the second byte's range depends on the first.
size_t utf8_sequence(std::string_view bytes)
{
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = b(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  // C0 and C1 are left out because they could start nothing but overlong forms. The narrowed
  // ranges below do the rest: ED A0 80 would be the surrogate U+D800, so after ED the second byte
  // stops at 9F.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    else if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so b(1) is not read past the end.
  if (bytes.size() < length || b(1) < low || b(1) > high)
    return 0;
  for (size_t i = 2; i < length; i++)
    if (!is_continuation(b(i)))
      return 0;
  return length;
}

}  // namespace

std::string json_quote(std::string_view bytes)
{
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      size_t length = utf8_sequence(bytes.substr(i));
      if (length == 0) {
        append_u00(out, c);
        i++;
      } else {
        out.append(bytes.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          append_u00(out, c);
        else
          out += static_cast<char>(c);
    }
    i++;
  }
  out += '"';
  return out;
}

void JsonWriter::newline(size_t depth)
{
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonWriter::before_value()
{
  // With no container open, any text already written means that the one top-level value is there.
  if (levels_.empty()) {
    if (!out_.empty())
      throw std::logic_error("JsonWriter: a second top-level value");
    return;
  }
  Level& level = levels_.back();
  if (level.object) {
    if (!after_key_)
      throw std::logic_error("JsonWriter: an object member without a key");
    after_key_ = false;
    return;  // key() placed the separator
  }
  if (!level.empty)
    out_ += level.inline_ ? ", " : ",";
  if (!level.inline_)
    newline(levels_.size());
  level.empty = false;
}

void JsonWriter::key(std::string_view name)
{
  // A pending after_key_ means the last key still lacks its value, so a second key is refused too.
  if (levels_.empty() || !levels_.back().object || after_key_)
    throw std::logic_error("JsonWriter: a key outside an object");
  Level& level = levels_.back();
  if (!level.empty)
    out_ += level.inline_ ? ", " : ",";
  if (!level.inline_)
    newline(levels_.size());
  level.empty = false;
  out_ += json_quote(name);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::open(bool object, Layout layout)
{
  // Runs before the push, because the new container is itself a value in its parent and takes the
  // parent's separator and layout.
  before_value();
  bool inline_ = layout == Layout::inline_ || (!levels_.empty() && levels_.back().inline_);
  levels_.push_back({object, inline_});
  out_ += object ? '{' : '[';
}

void JsonWriter::close(bool object)
{
  // The after_key_ test catches an object closed right after a key.
  if (levels_.empty() || levels_.back().object != object || after_key_)
    throw std::logic_error("JsonWriter: a container closed out of order");
  Level level = levels_.back();
  levels_.pop_back();
  // An empty container stays closed up as {} or []. The level is popped first, so the bracket is
  // indented like the line that opened it.
  if (!level.inline_ && !level.empty)
    newline(levels_.size());
  out_ += object ? '}' : ']';
}

void JsonWriter::begin_object(Layout layout) { open(true, layout); }
void JsonWriter::end_object() { close(true); }
void JsonWriter::begin_array(Layout layout) { open(false, layout); }
void JsonWriter::end_array() { close(false); }

void JsonWriter::string(std::string_view text)
{
  before_value();
  out_ += json_quote(text);
}

void JsonWriter::number(int64_t value)
{
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::boolean(bool flag)
{
  before_value();
  out_ += flag ? "true" : "false";
}

void JsonWriter::null()
{
  before_value();
  out_ += "null";
}

const std::string& JsonWriter::text() const
{
  // An empty stack is not enough: before the first value it is empty too, but there is no
  // document.
  if (!levels_.empty() || out_.empty())
    throw std::logic_error("JsonWriter: the document is not complete");
  return out_;
}

}  // namespace zelk_host
