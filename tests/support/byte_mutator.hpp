// Deterministic mutation of byte strings for the fuzz tests: bit flips, bytes a parser treats
// specially, cuts, deletions, duplications and splices from other seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace rag::test {

class ByteMutator {
 public:
  //! interesting: the bytes worth planting (delimiters, quotes, control bytes of the format).
  ByteMutator(std::vector<std::string> seeds, std::string interesting, std::uint64_t random_seed);

  //! A seed mutated by one to eight rounds.
  std::string next();
  //! data mutated by `rounds` rounds.
  std::string mutate(std::string data, std::size_t rounds);
  //! A uniform choice in [0, n), 0 when n is 0.
  std::size_t pick(std::size_t n);

 private:
  std::vector<std::string> seeds_;
  std::string interesting_;
  std::mt19937_64 rng_;
};

}  // namespace rag::test
