/*
 * Writes a document tree back as TOML, reusing the stored spelling and making up text where an
 * added entry has none. Renderer walks the tables and turns each header and key/value line into a
 * piece with a position; render() then sorts the pieces and joins them. Source lines thus return
 * to their old order even where the tree groups them differently, and added lines get positions
 * derived from their neighbours. Pieces are appended and not cleared, so a Renderer serves for one
 * render() call. Inline tables are put together in the same way within their braces.
 */
#include "support/toml/toml_render.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace nuvari::toml {
namespace {

std::string dotted_key_text(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += '.';
    out += key_text(key);
  }
  return out;
}

// A table writes its header once it holds a value of its own (directly or through dotted keys).
bool holds_value_lines(const Table& table) {
  for (const auto& entry : table.entries()) {
    if (entry.item.as_value() != nullptr) return true;
    const Table* child = entry.item.as_table();
    // Tables that are not dotted do not count, as they write headers of their own: with just
    // `[a.b]` in the text, `a` needs no header.
    if (child != nullptr && child->is_dotted() && holds_value_lines(*child)) return true;
  }
  return false;
}

bool ends_with_empty_line(const std::string& text) {
  const auto size = text.size();
  if (size == 1) return text[0] == '\n';
  if (size >= 2 && text.compare(size - 2, 2, "\n\n") == 0) return true;
  return size >= 4 && text.compare(size - 4, 4, "\r\n\r\n") == 0;
}

// One value with its full dotted path, which is needed to spell members that have no source key.
// The entry is borrowed, so the table must not change while members exist.
struct InlineMember {
  Position position;
  const Table::Entry* entry;
  std::vector<std::string> keys;
};

void collect_inline_members(const Table& table, std::vector<std::string>& keys,
                            std::vector<InlineMember>& members, std::uint64_t& next_new) {
  for (const auto& entry : table.entries()) {
    keys.push_back(entry.key);
    if (entry.item.as_value() != nullptr) {
      // Added members get the largest line, so they sort behind the written ones. The counter is
      // shared through the recursion and keeps them in tree order.
      const Position position =
          entry.position ? *entry.position
                         : Position{std::numeric_limits<std::int64_t>::max(), next_new++};
      members.push_back({position, &entry, keys});
    } else if (const Table* child = entry.item.as_table()) {
      collect_inline_members(*child, keys, members, next_new);
    }
    keys.pop_back();
  }
}

}  // namespace

std::string inline_table_text(const Table& table) {
  std::vector<InlineMember> members;
  std::vector<std::string> keys;
  std::uint64_t next_new = 0;
  collect_inline_members(table, keys, members, next_new);
  if (members.empty()) return "{" + table.inline_preamble_ + "}";
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  const auto is_new = [](const InlineMember& member) { return !member.entry->position; };
  const bool has_new = std::any_of(members.begin(), members.end(), is_new);
  // New members go after the last written one, which hands them its closing spacing.
  std::optional<std::size_t> last_written;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!is_new(members[i])) last_written = i;
  }
  std::string closing = " ";
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    if (i > 0) out += ',';
    out += member.entry->key_repr ? *member.entry->key_repr
                                  : " " + dotted_key_text(member.keys) + " ";
    out += '=';
    const Value& value = *member.entry->item.as_value();
    // Holds back the spacing after the last written value until the end. For `{ a = 1 }` with an
    // added `b`, the space after 1 is written before the closing brace; otherwise it would stand
    // before the new comma.
    if (has_new && last_written == i) {
      out += value.decor().prefix.value_or("") + value.body();
      closing = value.decor().suffix.value_or("");
    } else {
      out += value.render();
    }
  }
  if (has_new) out += closing;
  out += '}';
  return out;
}

// Stays on the anchor's line and raises the second number, then moves the anchor there. With
// next_after_ at 7, two additions after {4, 0} become {4, 7} and {4, 8}, both before {5, 0}.
Position Renderer::place_after(Position& anchor) {
  anchor = Position{anchor.line, next_after_++};
  return anchor;
}

void Renderer::collect_table(const Table& table, std::vector<std::string>& path,
                             bool array_element) {
  // Lies before the first source line. A new key in a root without keys thus goes to the top;
  // after a header it would belong to that header's table.
  Position anchor{-1, 0};
  const std::optional<Position> outer_element_end = element_end_;
  if (!path.empty() && (array_element || !table.is_implicit() || holds_value_lines(table))) {
    // A new table inside an element of an array of tables belongs right after that element's
    // lines: at the end of the file it would land in the array's last element.
    Position position;
    if (table.position_) {
      position = *table.position_;
    } else if (element_end_) {
      position = place_after(*element_end_);
    } else {
      position = Position{next_line_++, 0};
    }
    std::string text = table.decor_.prefix.value_or("");
    if (table.header_repr_) {
      text += *table.header_repr_;
    } else {
      const auto name = dotted_key_text(path);
      text += array_element ? "[[" + name + "]]" : "[" + name + "]";
    }
    text += table.decor_.suffix.value_or("");
    text += table.header_end_.value_or(document_.line_end_);
    // Set after the position was chosen, because a new element nested in another one is placed by
    // the outer element's end.
    if (array_element) element_end_ = position;
    // A header with neither source spelling nor prefix is marked as new, which makes render() put
    // an empty line before it.
    add_piece({position, std::move(text), !table.header_repr_ && !table.decor_.prefix});
    anchor = position;
  }
  std::vector<std::string> relative;
  collect_body(table, relative, anchor);
  collect_sub_tables(table, path);
  if (array_element) {
    const std::optional<Position> inner_end = element_end_;
    element_end_ = outer_element_end;
    if (element_end_ && inner_end) element_end_ = std::max(*element_end_, *inner_end);
  }
}

void Renderer::add_piece(Piece piece) {
  if (element_end_) element_end_ = std::max(*element_end_, piece.position);
  pieces_.push_back(std::move(piece));
}

void Renderer::collect_body(const Table& table, std::vector<std::string>& relative,
                            Position& anchor) {
  for (const auto& entry : table.entries()) {
    if (const Value* value = entry.item.as_value()) {
      Position position;
      if (entry.position) {
        position = *entry.position;
        anchor = std::max(anchor, position);
      } else {
        position = place_after(anchor);
      }
      std::string text = entry.line_prefix;
      if (entry.key_repr) {
        // The source spelling already contains the whole dotted path, so the relative keys are
        // used for added entries alone.
        text += *entry.key_repr;
      } else {
        relative.push_back(entry.key);
        text += dotted_key_text(relative) + " ";
        relative.pop_back();
      }
      text += '=';
      text += value->render();
      text += entry.line_end.value_or(document_.line_end_);
      add_piece({position, std::move(text)});
    } else if (const Table* child = entry.item.as_table(); child != nullptr && child->is_dotted()) {
      relative.push_back(entry.key);
      collect_body(*child, relative, anchor);
      relative.pop_back();
    }
  }
}

void Renderer::collect_sub_tables(const Table& table, std::vector<std::string>& path) {
  for (const auto& entry : table.entries()) {
    path.push_back(entry.key);
    if (const Table* child = entry.item.as_table()) {
      if (child->is_dotted()) {
        // A dotted table has no header, but tables below it may have one, so the walk passes
        // through it with the path extended.
        collect_sub_tables(*child, path);
      } else {
        collect_table(*child, path, false);
      }
    } else if (const ArrayOfTables* tables = entry.item.as_array_of_tables()) {
      for (const auto& element : tables->tables) collect_table(element, path, true);
    }
    path.pop_back();
  }
}

std::string Renderer::render() {
  // The trailing text takes the position source_lines_, so new tables start one later and follow
  // it.
  next_line_ = document_.source_lines_ + 1;
  std::vector<std::string> path;
  collect_table(document_.root_, path, false);
  pieces_.push_back({Position{document_.source_lines_, 0}, document_.trailing_});
  std::stable_sort(pieces_.begin(), pieces_.end(),
                   [](const Piece& a, const Piece& b) { return a.position < b.position; });
  std::string out = document_.byte_order_mark_ ? "\xEF\xBB\xBF" : "";
  // Measured after the byte order mark, so that the mark alone does not count as a line and cause
  // a line end before the first piece.
  const std::size_t start = out.size();
  for (const auto& piece : pieces_) {
    if (piece.text.empty()) continue;
    const bool written = out.size() > start;
    // A line added after a last line without a line end starts on a line of its own.
    if (written && out.back() != '\n') out += document_.line_end_;
    // After `a = 1` and its line end, a new `[b]` gets one empty line before it; if the text
    // already ends with an empty line, none is added.
    if (piece.new_header && written && !ends_with_empty_line(out)) out += document_.line_end_;
    out += piece.text;
  }
  return out;
}

}  // namespace nuvari::toml
