// A compact copy of the vector matrix, one signed byte per value with each row's scale, read by a
// search before the floats. From a row's bytes and a few norms kept beside them follows an
// interval that provably holds the squared distance the exact single-precision kernel computes
// for that row, so a search reads a quarter of the bytes and computes exact distances only for
// the rows that can still be among the nearest.
//
// Rows are kept in blocks, so growing never moves stored rows. A row is "known" once its bytes
// describe the matrix row as it stands; others get an unbounded interval. The owner serialises
// changes against searches, except fill_unknown, which may run beside searches (rows become known
// through a release store that a search's acquire load pairs with).
#pragma once

#include "base/populated_memory.hpp"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rag {

class QuantizedRows {
 public:
  //! Forgets every row; rows hold `dim` values from now on.
  void reset(std::size_t dim);
  std::size_t dim() const { return dim_; }
  //! Room for at least `rows` rows; rows added are unknown.
  void reserve_rows(std::size_t rows);
  //! Stores the row's values (`dim` floats); the row must have room.
  void store(std::size_t row, const float* values);
  //! Stores each unknown row in [first, first + count) from `values`, which holds those rows one
  //! after another; rows without room are skipped. May run while searches read other rows.
  void fill_unknown(const float* values, std::size_t first, std::size_t count);
  //! Row `from`'s bytes become row `to`'s (both must have room); `from` becomes unknown.
  void move(std::size_t from, std::size_t to);

  //! A query in the form its intervals are computed from: 16-bit integers times a power-of-two
  //! step, plus a residual.
  struct PreparedQuery {
    std::vector<std::int16_t> words;
    double step = 0;
    double residual_norm = 0;  //!< rounded up
    double squared_norm = 0;
    //! False for a query holding NaN or an infinity: nothing bounds its distances.
    bool finite() const { return std::isfinite(squared_norm); }
  };
  PreparedQuery prepare(const float* query) const;

  //! For each rows[i], an interval [low[i], high[i]] holding the squared Euclidean distance
  //! between the query and that row as squared_l2_avx2 and its equals compute it in single
  //! precision; unknown rows and a query that is not finite get (-inf, +inf).
  void squared_distance_bounds(std::span<const std::uint32_t> rows, const PreparedQuery& query, std::span<double> low,
                               std::span<double> high) const;

 private:
  //! What a row's interval is computed from besides its bytes.
  struct RowNorms {
    float scale = 0;           //!< value = scale x byte + residual
    double squared_norm = 0;   //!< of the float row
    double residual_norm = 0;  //!< of the residuals, rounded up
    double code_norm = 0;      //!< of the bytes as integers
    bool finite = true;
  };
  struct Block {
    PopulatedMemory codes;  //!< taken when the block's first row is stored
    std::unique_ptr<RowNorms[]> norms;
    std::unique_ptr<std::atomic<bool>[]> known;
  };

  std::int8_t* codes(std::size_t row) const;
  //! The row's codes, its block's taken first when it has none yet.
  std::int8_t* codes_to_write(std::size_t row);
  RowNorms& norms(std::size_t row) const;
  std::atomic<bool>& known(std::size_t row) const;
  std::size_t capacity() const;

  std::size_t dim_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace rag
