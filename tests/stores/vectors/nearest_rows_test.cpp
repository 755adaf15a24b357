/*
 * Holds the search through a compact copy of the rows to the result of a plain scan of the float
 * rows. A Library describes one search; from it come the compact copy, the reader that supplies
 * float rows, and the expected answer. The parameterised test compares the two results over data
 * chosen to strain the bounds, the ties and the special values. Further tests limit how many rows
 * are compared exactly, check that these arrive through the reader, and follow a row moved within
 * the compact copy.
 */
#include "stores/vectors/nearest_rows.hpp"

#include "stores/vectors/l2_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>

namespace rag {
namespace {

//! What a scan of every float row gives: positions and distances, bit for bit.
NearestRows scan_every_row(const std::vector<float>& matrix, std::size_t dim, std::span<const std::uint32_t> rows,
                           const std::vector<float>& query, std::size_t k) {
  // distances[i] belongs to rows[i], so the positions chosen below index the list of rows and are
  // not matrix row numbers.
  std::vector<float> distances(rows.size());
  l2_distances(matrix.data(), dim, rows, query.data(), distances);
  NearestRows nearest;
  nearest.positions = smallest_k(distances, k);
  for (std::size_t position : nearest.positions) nearest.distances.push_back(distances[position]);
  return nearest;
}

// One search and its data. The matrix is stored row after row, dim values each, so its size must
// be a multiple of dim and each listed row must lie within it.
struct Library {
  std::size_t dim;
  std::vector<float> matrix;
  std::vector<std::uint32_t> rows;  //!< the rows a search compares, in its order
  std::vector<float> query;
  std::size_t k = 10;
  std::vector<std::size_t> unknown_rows;  //!< left out of the compact copy
};

//! The compact copy of the library's matrix, without its unknown rows.
QuantizedRows compact_copy_of(const Library& library) {
  QuantizedRows quantized;
  quantized.reset(library.dim);
  const std::size_t count = library.matrix.size() / library.dim;
  quantized.reserve_rows(count);
  for (std::size_t row = 0; row < count; ++row) {
    // A row skipped here stays unknown to the copy, which then has no finite bounds for it, and
    // the search has to compare its floats.
    if (std::find(library.unknown_rows.begin(), library.unknown_rows.end(), row) == library.unknown_rows.end())
      quantized.store(row, library.matrix.data() + row * library.dim);
  }
  return quantized;
}

//! Reads rows from the library's matrix, as the store reads them from its file.
ReadMatrixRows reader_of(const Library& library) {
  // Holds the library by reference, so the library must outlive the reader.
  return [&library](std::span<const std::uint32_t> rows, float* out) {
    // Rows are packed one after another in the order asked, whatever their place in the matrix:
    // out moves on by dim values for each, so the caller needs room for rows.size() * dim.
    for (std::uint32_t row : rows)
      out = std::copy_n(library.matrix.begin() + static_cast<std::ptrdiff_t>(row * library.dim), library.dim, out);
  };
}

std::vector<float> unit_normal(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  // Dividing by the length makes the vector's own length 1, up to rounding.
  const float norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0f));
  for (float& x : v) x /= norm;
  return v;
}

//! `count` unit rows of `dim` values around a few centres (real embeddings cluster), all rows listed.
Library clustered(std::size_t count, std::size_t dim, float spread, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // The query drawn here only fills its place and is replaced below, but drawing it advances the
  // generator, so removing it would change the data of every case.
  Library library{dim, {}, {}, unit_normal(rng, dim), 10, {}};
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 5; ++c) centres.push_back(unit_normal(rng, dim));
  for (std::size_t r = 0; r < count; ++r) {
    const std::vector<float> noise = unit_normal(rng, dim);
    // The sum is not scaled back to length 1. A spread of 0.01 keeps rows close to their centre,
    // while 10 gives rows about 10 long in which the noise outweighs the centre and the clusters
    // all but vanish.
    for (std::size_t i = 0; i < dim; ++i) library.matrix.push_back(centres[r % 5][i] + spread * noise[i]);
    library.rows.push_back(static_cast<std::uint32_t>(r));
  }
  // Starts from the centre of rows 2, 7, 12 and so on, then shifts each value a little, so the
  // query lies near one cluster without matching its centre.
  library.query = centres[2];
  for (std::size_t i = 0; i < dim; ++i) library.query[i] += 0.05f * library.query[(i * 7) % dim];
  return library;
}

// Holds a function and not a Library, so the large matrices are built only when their test runs
// and not when the cases are registered.
struct Case {
  const char* name;
  std::function<Library()> make;
};

// GoogleTest finds this by the type of its argument and prints the case's name instead of its
// bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class NearestRowsCases : public ::testing::TestWithParam<Case> {};

// Whatever the rows hold, the result is the full scan's to the last bit, equal distances in the
// order the rows were listed.
TEST_P(NearestRowsCases, GivesExactlyWhatAScanOfEveryRowGives) {
  const Library library = GetParam().make();
  const QuantizedRows quantized = compact_copy_of(library);
  SharedScan scan;
  // The search gets both the matrix and a reader of the same data, so whichever it takes floats
  // from, the answer must be the same.
  const NearestRows got = nearest_rows(library.matrix.data(), library.dim, quantized, scan, reader_of(library),
                                       library.rows, library.query.data(), library.k);
  const NearestRows want = scan_every_row(library.matrix, library.dim, library.rows, library.query, library.k);
  EXPECT_EQ(got.positions, want.positions);
  // Stops the test on a mismatch, since the loop below indexes both lists by the expected size.
  ASSERT_EQ(got.distances.size(), want.distances.size());
  for (std::size_t i = 0; i < want.distances.size(); ++i) {
    // NaN is not equal to itself, so an expected NaN has to be tested for apart.
    if (std::isnan(want.distances[i])) {
      EXPECT_TRUE(std::isnan(got.distances[i])) << i;
    } else {
      EXPECT_EQ(got.distances[i], want.distances[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, NearestRowsCases,
    ::testing::Values(Case{"RandomUnitRows", [] { return clustered(3000, 256, 10.0f, 1); }},
                      Case{"TightClusters", [] { return clustered(3000, 96, 0.01f, 2); }},
                      Case{"NearDuplicatesOfTheQuery",
                           [] {
                             Library library = clustered(1500, 64, 0.0001f, 3);
                             // Row 7 itself becomes the query, so its distance is 0. It belongs to
                             // the cluster of centre 2, whose 300 rows all lie within about 0.0002
                             // of it: far too close together for coarse bounds to rank.
                             library.query.assign(library.matrix.begin() + 64 * 7, library.matrix.begin() + 64 * 8);
                             return library;
                           }},
                      Case{"EqualRowsTieInListedOrder",
                           [] {
                             Library library = clustered(800, 48, 0.3f, 4);
                             // Rows 100, 137, up to 766 become copies of row 0: with row 0 itself,
                             // 20 rows equal to the query at distance 0.
                             for (std::size_t row = 100; row < 800; row += 37)
                               std::copy_n(library.matrix.begin(), 48,
                                           library.matrix.begin() + static_cast<std::ptrdiff_t>(row * 48));
                             library.query.assign(library.matrix.begin(), library.matrix.begin() + 48);
                             // With the list reversed, row r stands at position 799 - r, so the
                             // tie must begin with row 766 at position 33 and end with row 0 at
                             // position 799. Ordering ties by row number would fail.
                             std::reverse(library.rows.begin(), library.rows.end());
                             // More than the 20 equal rows, so the result holds the whole tie and
                             // five rows beyond it.
                             library.k = 25;
                             return library;
                           }},
                      Case{"ListedSubsetInOtherOrder",
                           [] {
                             Library library = clustered(2000, 80, 0.5f, 5);
                             std::mt19937 rng(5);
                             std::shuffle(library.rows.begin(), library.rows.end(), rng);
                             // Only 700 of the 2000 rows stay listed, in shuffled order, so
                             // positions differ from row numbers and a row left off the list must
                             // not turn up.
                             library.rows.resize(700);
                             return library;
                           }},
                      Case{"RowsNotYetInTheCompactCopy",
                           [] {
                             Library library = clustered(1200, 64, 0.2f, 6);
                             // Every third row, 400 of 1200, is missing from the copy, so bounded
                             // and unbounded rows mix in one search.
                             for (std::size_t row = 0; row < 1200; row += 3) library.unknown_rows.push_back(row);
                             return library;
                           }},
                      Case{"ManyRowsNotYetInTheCompactCopy",
                           [] {
                             Library library = clustered(6000, 24, 0.2f, 14);
                             // No row has bounds, so none can be ruled out and all 6000 must be
                             // compared by their floats.
                             for (std::size_t row = 0; row < 6000; ++row) library.unknown_rows.push_back(row);
                             return library;
                           }},
                      Case{"RowsWithInfinitiesAndNaN",
                           [] {
                             Library library = clustered(600, 32, 0.2f, 7);
                             // Row 5 gets an infinite distance and row 9 a NaN one. The other 598
                             // stay finite, so the 597 wanted must all come from them, and only
                             // one finite row is left out.
                             library.matrix[5 * 32 + 3] = std::numeric_limits<float>::infinity();
                             library.matrix[9 * 32] = std::numeric_limits<float>::quiet_NaN();
                             library.k = 600 - 3;
                             return library;
                           }},
                      Case{"QueryWithNaN",
                           [] {
                             Library library = clustered(500, 32, 0.2f, 8);
                             // One NaN in the query makes every distance NaN, so the positions
                             // must still match the scan's where no comparison can order the rows.
                             library.query[4] = std::numeric_limits<float>::quiet_NaN();
                             return library;
                           }},
                      Case{"ZeroRowsAndLargeValues",
                           [] {
                             Library library = clustered(900, 40, 0.2f, 9);
                             // Rows 10 to 14 become all zeros, and rows 20 to 39 grow by 1e15;
                             // their squared distances, near 1e30, still fit in a float.
                             std::fill_n(library.matrix.begin() + 40 * 10, 40 * 5, 0.0f);
                             for (std::size_t i = 40 * 20; i < 40 * 40; ++i) library.matrix[i] *= 1e15f;
                             return library;
                           }},
                      Case{"ManyChunksReadOnEveryCore",
                           [] {
                             Library library = clustered(12000, 384, 10.0f, 13);
                             std::mt19937 rng(13);
                             // Shuffling scatters the nearest rows over the whole list, so they do
                             // not gather in one part of the scan.
                             std::shuffle(library.rows.begin(), library.rows.end(), rng);
                             library.k = 40;
                             return library;
                           }},
                      Case{"MoreWantedThanListed",
                           [] {
                             Library library = clustered(30, 16, 0.2f, 10);
                             // With 30 rows listed the result is all 30, sorted, and not padded to
                             // 50.
                             library.k = 50;
                             return library;
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// On rows spread like embeddings of unrelated texts, the compact copy leaves all but a few rows
// beyond the k nearest out of the exact pass.
TEST(NearestRows, ComparesFewRowsExactly) {
  // The wide spread makes noise outweigh the clusters; tight clusters would leave many rows too
  // close together for the bounds to part.
  const Library library = clustered(8000, 1024, 10.0f, 11);
  const QuantizedRows quantized = compact_copy_of(library);
  SharedScan scan;
  const std::size_t k = 40;
  const NearestRows nearest = nearest_rows(library.matrix.data(), library.dim, quantized, scan, reader_of(library),
                                           library.rows, library.query.data(), k);
  // Fewer than 80 of 8000 rows may need their floats. This guards the speed of the search, as the
  // results would be right even if each row were compared.
  EXPECT_LT(nearest.compared_exactly, 2 * k);
}

// The rows left for exact comparison are read through the reader, never from the matrix in
// place (where each would fault whole file pages into memory), whether few or all are left.
TEST(NearestRows, ReadsTheRowsLeftInsteadOfTouchingTheMatrix) {
  for (const bool copy_built : {true, false}) {
    Library library = clustered(5000, 64, 10.0f, 15);
    // Listing every row as unknown leaves the copy empty, which stands for a search before the
    // copy is built.
    if (!copy_built) library.unknown_rows.assign(library.rows.begin(), library.rows.end());
    const QuantizedRows quantized = compact_copy_of(library);
    std::atomic<std::size_t> rows_read = 0;  // the reader is called from several threads
    // Counts rows, not calls, so the total does not depend on how the search groups its reads.
    const ReadMatrixRows reader = [&](std::span<const std::uint32_t> rows, float* out) {
      rows_read += rows.size();
      reader_of(library)(rows, out);
    };
    SharedScan scan;
    // The matrix pointer is null, so a read in place would crash here instead of passing
    // unnoticed.
    const NearestRows got =
        nearest_rows(nullptr, library.dim, quantized, scan, reader, library.rows, library.query.data(), library.k);
    const NearestRows want = scan_every_row(library.matrix, library.dim, library.rows, library.query, library.k);
    EXPECT_EQ(got.positions, want.positions) << copy_built;
    EXPECT_EQ(got.distances, want.distances) << copy_built;
    // The reader supplies each exactly compared row once: nothing is read twice or read and left
    // unused.
    EXPECT_EQ(rows_read, got.compared_exactly) << copy_built;
    // With the copy built, fewer than 500 of the 5000 rows may be read; without it the count must
    // not be that low.
    EXPECT_EQ(copy_built, rows_read < library.rows.size() / 10) << rows_read;
  }
}

// A row moved keeps its bytes at its new place and is unknown at its old one.
TEST(QuantizedRows, MovedRowIsComparedAtItsNewPlace) {
  const Library library = clustered(3, 16, 0.2f, 12);
  QuantizedRows quantized;
  quantized.reset(16);
  quantized.reserve_rows(3);
  // Only row 2 is stored; rows 0 and 1 have room but no contents, so the move below lands in an
  // unknown place.
  quantized.store(2, library.matrix.data() + 2 * 16);
  quantized.move(2, 0);
  // The new place first, then the old one; low and high are filled in this order.
  const std::uint32_t rows[] = {0, 2};
  double low[2];
  double high[2];
  quantized.squared_distance_bounds(rows, quantized.prepare(library.query.data()), low, high);
  std::vector<float> distance(1);
  // Only the compact copy moved. The matrix still holds these floats at row 2, so the true
  // distance is taken from there.
  const std::uint32_t moved[] = {2};
  l2_distances(library.matrix.data(), 16, moved, library.query.data(), distance);
  // The bounds are on squared distances while l2_distances gives the root, so the root is squared
  // again, in double.
  const double squared = double(distance[0]) * distance[0];
  EXPECT_LE(low[0], squared);
  EXPECT_GE(high[0], squared);
  // Endlessly wide bounds would also enclose the distance, so the gap must be narrower than the
  // squared distance itself.
  EXPECT_LT(high[0] - low[0], squared);
  // An unknown row is bounded by minus and plus infinity, so no search can rule it out by its
  // bounds.
  EXPECT_EQ(low[1], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(high[1], std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace rag
