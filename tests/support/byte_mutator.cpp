/*
 * Turns stored seed strings into damaged inputs, with all random choices drawn from one generator,
 * so the order of calls decides the results.
 */
#include "support/byte_mutator.hpp"

namespace rag::test {

ByteMutator::ByteMutator(std::vector<std::string> seeds, std::string interesting, std::uint64_t random_seed)
    : seeds_(std::move(seeds)), interesting_(std::move(interesting)), rng_(random_seed) {}

std::size_t ByteMutator::pick(std::size_t n) {
  return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
}

std::string ByteMutator::next() { return mutate(seeds_[pick(seeds_.size())], 1 + pick(8)); }

std::string ByteMutator::mutate(std::string data, std::size_t rounds) {
  // A cut at 0 empties the data, which ends the rounds early; the steps below can then rely on a
  // valid index.
  for (std::size_t r = 0; r < rounds && !data.empty(); ++r) {
    std::size_t at = pick(data.size());
    switch (pick(6)) {
      case 0:
        data[at] = static_cast<char>(data[at] ^ (1 << pick(8)));
        break;
      case 1:
        data[at] = interesting_[pick(interesting_.size())];
        break;
      case 2:
        data.resize(at);
        break;
      case 3:
        data.erase(at, 1 + pick(64));
        break;
      case 4:
        data.insert(at, data.substr(pick(data.size()), 1 + pick(256)));
        break;
      default: {
        const std::string& other = seeds_[pick(seeds_.size())];
        // pick gives 0 for an empty seed, a position that substr still accepts.
        data.replace(at, 1 + pick(64), other.substr(pick(other.size()), 1 + pick(64)));
      }
    }
  }
  return data;
}

}  // namespace rag::test
