#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

// A format-keeping TOML document: every byte of the source is kept with the node it belongs to
// (comments and blank lines before a line, the spacing around keys and values, the comment after a
// value, the line ends), so that rendering an untouched document gives back its text byte for
// byte, and an edit changes only the lines it touches. New lines take the document's line end
// (LF or CRLF) and a plain default layout.
namespace nuvari::toml {

// A value-semantic owning pointer: the recursive parts of the model copy deeply.
template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

// Where a line stands in the document: source lines are numbered in order; a line added later is
// placed after the line it follows, without renumbering the others.
struct Position {
  std::int64_t line = 0;
  std::uint64_t after = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
};

// The text around a node, kept byte for byte. For a value: before it (after `=`, `[`, `,`) and after
// it (spacing and a comment up to the line end, or up to `,`/`]`). For a table: the lines before its
// header and the spacing and comment after it.
struct Decor {
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
};

class Table;
class Value;

struct Array {
  std::vector<Value> items;
  std::string trailing;  // between the last item (or `[`) and `]`
  bool trailing_comma = false;
};

class Value {
 public:
  enum class Kind { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kInlineTable };

  static Value string(std::string text);
  static Value integer(std::int64_t number);
  static Value floating(double number);
  static Value boolean(bool flag);
  // A date, time or date-time, by its TOML text (not checked here).
  static Value date_time(std::string text);
  static Value array(Array items);
  static Value inline_table(Table table);

  Kind kind() const { return kind_; }
  // The decoded string, or the date-time's text.
  const std::string& text() const { return text_; }
  std::int64_t integer() const { return integer_; }
  double floating() const { return floating_; }
  bool boolean() const { return boolean_; }
  const Array* as_array() const;
  Array* as_array();
  const Table* as_inline_table() const;
  Table* as_inline_table();

  Decor& decor() { return decor_; }
  const Decor& decor() const { return decor_; }

  // The value as written (the source text of a parsed scalar, or the editor's layout of a new one),
  // with its decor.
  std::string render() const;

 private:
  friend class Parser;
  friend class Renderer;
  friend std::string inline_table_text(const Table& table);
  // The value without its decor.
  std::string body() const;

  Kind kind_ = Kind::kBoolean;
  std::string text_;
  std::int64_t integer_ = 0;
  double floating_ = 0;
  bool boolean_ = false;
  std::optional<Box<Array>> array_;
  std::optional<Box<Table>> table_;
  std::optional<std::string> repr_;  // the source text of a parsed scalar
  Decor decor_;
};

struct ArrayOfTables;

// What a key holds: nothing (a placeholder that renders as nothing), a value, a table with a
// header (or an implicit or dotted one), or an array of tables.
class Item {
 public:
  Item() = default;
  explicit Item(Value value) : content_(std::move(value)) {}
  explicit Item(Table table);
  explicit Item(ArrayOfTables tables);

  bool is_none() const { return std::holds_alternative<std::monostate>(content_); }
  Value* as_value() { return std::get_if<Value>(&content_); }
  const Value* as_value() const { return std::get_if<Value>(&content_); }
  Table* as_table();
  const Table* as_table() const;
  ArrayOfTables* as_array_of_tables();
  const ArrayOfTables* as_array_of_tables() const;
  // A table or an inline table.
  Table* as_table_like();
  const Table* as_table_like() const;

 private:
  std::variant<std::monostate, Value, Box<Table>, Box<ArrayOfTables>> content_;
};

// A table: one with a header line, an implicit one (a parent named only by its sub-tables' headers
// or created by an edit; it gets a header line only once it holds values), one made by dotted keys
// (`a.b = 1` makes the dotted table `a`), or an inline table (`{ ... }`).
class Table {
 public:
  // One key of the table. A value's line (its key as written, the lines before it, its line end
  // and place) is kept here; a table's header lives on the table.
  struct Entry {
    std::string key;
    Item item;
    std::optional<std::string> key_repr;  // from the key's first byte to `=`
    std::string line_prefix;              // blank lines, comments and indentation before the key
    std::optional<std::string> line_end;  // "\n", "\r\n", or "" at the end of the file
    std::optional<Position> position;
  };

  Table() = default;
  static Table implicit_table();
  static Table inline_table();

  const Item* get(std::string_view key) const;
  Item* get(std::string_view key);
  // Puts `item` under `key`. A value replacing a value keeps the old one's place, line and decor;
  // anything else is placed as a new line after the table's present ones (a new key goes last).
  Item& insert(std::string_view key, Item item);
  // True when the key was there.
  bool remove(std::string_view key);
  const std::vector<Entry>& entries() const { return entries_; }
  // No keys at all (placeholders included).
  bool is_empty() const { return entries_.empty(); }

  bool is_implicit() const { return implicit_; }
  void set_implicit(bool implicit) { implicit_ = implicit; }
  bool is_dotted() const { return dotted_; }
  bool is_inline() const { return inline_; }
  // The header's surroundings and place; a table given another's decor and position is written
  // where that one was, with its comments.
  Decor& decor() { return decor_; }
  const Decor& decor() const { return decor_; }
  const std::optional<Position>& position() const { return position_; }
  void set_position(std::optional<Position> position) { position_ = position; }

 private:
  friend class Parser;
  friend class Renderer;
  friend std::string inline_table_text(const Table& table);
  Entry* find(std::string_view key);
  const Entry* find(std::string_view key) const;

  std::vector<Entry> entries_;
  bool implicit_ = false;
  bool dotted_ = false;
  bool inline_ = false;
  Decor decor_;
  std::optional<std::string> header_repr_;  // "[ a . b ]" as written
  std::optional<std::string> header_end_;   // the header line's end
  std::optional<Position> position_;
  std::string inline_preamble_;  // the spacing inside an empty inline table
};

struct ArrayOfTables {
  std::vector<Table> tables;
};

class Document {
 public:
  // The document of `text`, or what makes it invalid TOML ("{problem} at line L column C").
  static Result<Document> parse(std::string_view text);

  Table& root() { return root_; }
  const Table& root() const { return root_; }
  // The document's text: the source bytes where nothing changed.
  std::string render() const;

 private:
  friend class Parser;
  friend class Renderer;
  Table root_;
  std::string trailing_;          // after the last line
  std::int64_t source_lines_ = 0;  // lines (key/value pairs and headers) read from the source
  std::string line_end_ = "\n";
  bool byte_order_mark_ = false;
};

// A key as TOML writes it: bare when it can be, else a quoted string.
std::string key_text(std::string_view key);

// The item under `keys` (at least one), walking through tables and inline tables; null when a key
// is missing or a step is not table-like.
const Item* find_path(const Table& root, const std::vector<std::string>& keys);

// Deletes the item under `keys` (walked as find_path does), then every table-like on the way that
// is left empty, from the deepest up; the root stays. True when the item was there.
bool remove_path(Table& root, const std::vector<std::string>& keys);

}  // namespace nuvari::toml
