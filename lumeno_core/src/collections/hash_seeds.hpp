// Fresh hash seeds for each new map, drawn from state kept per thread.
#pragma once

#include <cstdint>

namespace lumeno::collections {

// Returns a new random hash seed for one map.  Each thread seeds its own
// generator from the operating system (once, and again in a forked child);
// every call then advances that generator, so two maps built one after the
// other hash differently, and so do two runs, and a parent and its child.
[[nodiscard]] std::uint64_t fresh_hash_seed() noexcept;

}  // namespace lumeno::collections
