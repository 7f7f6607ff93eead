#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/toml/toml_document.h"

// Inside the TOML module only: how a document becomes text again.
namespace nuvari::toml {

// `text` as a TOML basic string ("..."), escaping what TOML requires.
std::string basic_string_text(std::string_view text);

// `{ ... }` with its members in the order written; new members go last.
std::string inline_table_text(const Table& table);

// Writes the lines of a document in source order. A line added by an edit is placed after the last
// line of its table (a key after the table's keys, a new table after everything read), so that the
// source lines keep their order and their bytes.
class Renderer {
 public:
  explicit Renderer(const Document& document) : document_(document) {}
  std::string render();

 private:
  struct Piece {
    Position position;
    std::string text;
    bool new_header = false;
  };

  void collect_table(const Table& table, std::vector<std::string>& path, bool array_element);
  void collect_body(const Table& table, std::vector<std::string>& relative, Position& anchor);
  void collect_sub_tables(const Table& table, std::vector<std::string>& path);
  Position place_after(Position& anchor);
  void add_piece(Piece piece);

  const Document& document_;
  std::vector<Piece> pieces_;
  std::int64_t next_line_ = 0;
  std::uint64_t next_after_ = 1;
  // The last line so far of the array-of-tables element being collected, if any.
  std::optional<Position> element_end_;
};

}  // namespace nuvari::toml
