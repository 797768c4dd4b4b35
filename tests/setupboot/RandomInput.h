// Shared pieces of the randomised setup-boot tests: a seeded generator, the environment
// overrides for seed and run count, and random device-path nodes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace setuprandom {

struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t s) : g(s) {}
  uint64_t U(uint64_t n) { return n == 0 ? 0 : g() % n; }
  bool P(double p) { return std::uniform_real_distribution<double>(0, 1)(g) < p; }
  uint32_t W() { return (uint32_t)g(); }
};

// The value of environment variable `name` (FUZZ_SEED, FUZZ_ITERS), or `def`.
inline uint64_t Env(const char* name, uint64_t def) {
  const char* e = std::getenv(name);
  return e ? std::strtoull(e, nullptr, 0) : def;
}

// Up to max_nodes - 1 nodes of random type and bytes, each 4 to 3 + max_length bytes
// long, no end node; with instance_ends, an end-of-instance node follows one in ten.
inline std::vector<uint8_t> RandomNodes(Rng& r, uint64_t max_nodes, uint64_t max_length, bool instance_ends) {
  std::vector<uint8_t> p;
  for (uint32_t i = 0, n = (uint32_t)r.U(max_nodes); i < n; ++i) {
    uint16_t len = (uint16_t)(4 + r.U(max_length));
    p.push_back((uint8_t)(1 + r.U(5)));
    p.push_back((uint8_t)r.W());
    p.push_back((uint8_t)len);
    p.push_back((uint8_t)(len >> 8));
    for (uint16_t k = 4; k < len; ++k) p.push_back((uint8_t)r.W());
    if (instance_ends && r.P(0.1)) p.insert(p.end(), {0x7F, 0x01, 4, 0});
  }
  return p;
}

}  // namespace setuprandom
