/*
 * Walks text one UTF-8 sequence at a time, with sequence_at deciding for both loops whether the
 * bytes at a position are valid. A refused byte is replaced alone and the walk resumes at the next
 * one, so no input is dropped and a valid sequence after a stray byte still passes whole.
 */
#include "tools/escape.h"

#include <cstdint>
#include <cstdio>

namespace zelk_host {
namespace {

// The length of the valid UTF-8 sequence at text[at] (1 to 4) and its code
// point, or 0 when the byte there starts none: a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate, or past U+10FFFF.
size_t sequence_at(std::string_view text, size_t at, uint32_t& code)
{
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t lead = byte(0);
  size_t length;
  uint32_t minimum;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop below reads the continuation bytes, which could otherwise lie past the
  // end of the text.
  if (text.size() - at < length)
    return 0;
  for (size_t i = 1; i < length; i++) {
    if ((byte(i) & 0xC0) != 0x80)
      return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and fits in one
  // byte.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return length;
}

std::string escaped(const char* format, unsigned value)
{
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

std::string escape(std::string_view text, bool in_quotes)
{
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = sequence_at(text, at, code);
    if (length == 0) {
      // Without the cast a negative char would be sign-extended and print as more than two digits.
      out += escaped("\\x%02x", static_cast<uint8_t>(text[at]));
      at++;
      continue;
    }
    // The backslash is doubled so that a real newline, written \n, differs from a backslash
    // followed by the letter n in the text.
    if (code == '\n')
      out += "\\n";
    else if (code == '\r')
      out += "\\r";
    else if (code == '\t')
      out += "\\t";
    else if (code == '\\')
      out += "\\\\";
    else if (code == '"' && in_quotes)
      out += "\\\"";
    else if (code < 0x20 || code == 0x7F)
      out += escaped("\\x%02x", code);
    else if (code >= 0x80 && code <= 0x9F)
      out += escaped("\\u%04x", code);
    else
      out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escape(text, false); }

std::string quoted(std::string_view text) { return "\"" + escape(text, true) + "\""; }

std::string valid_utf8(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = sequence_at(text, at, code);
    if (length == 0) {
      const uint8_t byte = static_cast<uint8_t>(text[at]);
      // The two-byte form of U+0080 to U+00FF: byte E9 becomes C3 A9. Bytes below 0x80 do not get
      // here, being valid alone.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
      at++;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace zelk_host
