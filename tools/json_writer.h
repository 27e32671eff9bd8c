// A small JSON writer for the host tool's report: objects and arrays, text,
// integers, booleans and null. Containers are laid out one element a line,
// or on one line when opened inline (an inline container's children are
// inline too), so that a report reads well and each card fits on a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_host {

// Text as a JSON string literal, quotes included. The text is bytes, not
// necessarily UTF-8 (a settings value may hold anything): well-formed UTF-8
// sequences pass through, and every byte that is not part of one is written
// as \u00XX.
std::string json_quote(std::string_view bytes);

class JsonWriter {
 public:
  enum class Layout { block, inline_ };

  void begin_object(Layout layout = Layout::block);
  void end_object();
  void begin_array(Layout layout = Layout::block);
  void end_array();

  // The key of the next member of the object being written.
  void key(std::string_view name);

  // Values, each named for its kind so that no integer becomes a boolean.
  void string(std::string_view text);
  void number(int64_t value);
  void boolean(bool flag);
  void null();

  // The document; every container must have been closed.
  const std::string& text() const;

 private:
  struct Level {
    bool object;
    bool inline_;
    bool empty = true;
  };
  void before_value();
  void open(bool object, Layout layout);
  void close(bool object);
  void newline(size_t depth);

  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace zelk_host
