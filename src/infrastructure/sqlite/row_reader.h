#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "infrastructure/sqlite/connection.h"
#include "support/result.h"

namespace nuvari::sqlite {

// Reads the columns of the current row strictly, in order, into typed members:
//   RowReader reader(statement);
//   reader >> row.id >> row.name >> row.note;
//   if (!reader.outcome()) return fail(reader.outcome().error());
// The first column that does not hold its type (a NULL in a non-optional member included) stops
// the reading and is the outcome. A bool reads an integer, non-zero being true.
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  template <class T>
  RowReader& operator>>(T& into) {
    if (!outcome_) return *this;
    const int column = next_++;
    if constexpr (std::is_same_v<T, std::string>) {
      assign(statement_.text_at(column), into);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      assign(statement_.nullable_text_at(column), into);
    } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
      assign(statement_.nullable_integer_at(column), into);
    } else if constexpr (std::is_same_v<T, bool>) {
      std::int64_t value = 0;
      assign(statement_.integer_at(column), value);
      into = value != 0;
    } else {
      static_assert(std::is_same_v<T, std::int64_t>, "a column reads as text or an integer");
      assign(statement_.integer_at(column), into);
    }
    return *this;
  }

  const Result<void>& outcome() const { return outcome_; }

 private:
  template <class Value, class T>
  void assign(Result<Value> value, T& into) {
    if (!value) {
      outcome_ = fail(std::move(value.error()));
      return;
    }
    into = std::move(*value);
  }

  const Statement& statement_;
  int next_ = 0;
  Result<void> outcome_;
};

}  // namespace nuvari::sqlite
