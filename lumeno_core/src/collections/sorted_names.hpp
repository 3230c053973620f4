// Sorting names the way every list handed to Python is sorted.
#pragma once

#include <vector>

#include "collections/inline_text.hpp"

namespace lumeno::collections {

// Sorts `names` in ascending order of their bytes, compared as unsigned
// values ("n_gen" before "n_gen_sq"; UTF-8 in code point order).  Names must
// be unique, as a map's keys are.
void sort_by_bytes(std::vector<InlineText>& names);

}  // namespace lumeno::collections
