// Fresh SipHash keys for each new map, drawn from state kept per thread.
#pragma once

#include "collections/siphash.hpp"

namespace lumeno::collections {

// Returns a new key for one map.  Each thread seeds its own generator once
// from the operating system; every call then advances that generator, so two
// maps built one after the other hash differently, and so do two runs.
[[nodiscard]] SipKey fresh_sip_key() noexcept;

}  // namespace lumeno::collections
