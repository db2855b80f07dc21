#pragma once
// Where an engine hands its output rows as they leave it, one at a time and
// in order: stored (RowStore), or taken by the stage behind it as they come,
// so that they need not all be held at once.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tensor/output_stage/output_rows.hpp"

namespace npu {

class RowSink {
 public:
  // About how many rows are coming; only a hint.
  virtual void expect_rows(std::size_t rows) = 0;
  // The next row: `values`, then zeros up to `length` values in all (at
  // least values.size()). Value j is made up where made_up[j] != 0; the
  // zeros are data. `made_up` is as long as `values`.
  virtual void append_row(std::span<const std::int32_t> values, std::span<const std::uint8_t> made_up,
                          std::size_t length) = 0;

 protected:
  RowSink() = default;
  RowSink(const RowSink&) = default;
  RowSink& operator=(const RowSink&) = default;
  ~RowSink() = default;
};

// Appends every row it takes to `rows`.
class RowStore final : public RowSink {
 public:
  explicit RowStore(OutputRows& rows) : rows_(rows) {}
  // Room for the rows goes up front; for their values once the first row
  // tells how long they are.
  void expect_rows(std::size_t rows) override {
    rows_.reserve_rows(rows);
    expected_rows_ = rows;
  }
  void append_row(std::span<const std::int32_t> values, std::span<const std::uint8_t> made_up,
                  std::size_t length) override {
    if (expected_rows_ != 0) {
      rows_.reserve_values(rows_.values().size() + expected_rows_ * length);
      expected_rows_ = 0;
    }
    rows_.append_row(values, made_up, length);
  }

 private:
  OutputRows& rows_;
  std::size_t expected_rows_ = 0;
};

}  // namespace npu
