/*
 * Registrar objects add factories to one shared list, and a later call runs each factory once and
 * returns the results sorted by key.
 */
#include "sim/boot/BoardExtension.h"

#include <algorithm>

namespace sim {

// Built on first call, so registrars running during static initialisation find it ready.
static std::vector<BoardExtensionFactory>& Factories() {
  static std::vector<BoardExtensionFactory> factories;
  return factories;
}

BoardExtensionRegistrar::BoardExtensionRegistrar(BoardExtensionFactory factory) {
  Factories().push_back(std::move(factory));
}

std::vector<std::unique_ptr<BoardExtension>> CreateBoardExtensions() {
  std::vector<std::unique_ptr<BoardExtension>> out;
  for (const auto& f : Factories()) out.push_back(f());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Key() < b->Key(); });
  return out;
}

}  // namespace sim
