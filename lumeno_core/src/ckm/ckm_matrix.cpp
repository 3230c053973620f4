// from_topology and the row-norm unitarity test.
#include "ckm/ckm_matrix.hpp"

#include <cmath>
#include <cstddef>

namespace lumeno::ckm {

CKMMatrix CKMMatrix::from_topology() noexcept {
    CKMMatrix m;
    m.elements = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    return m;
}

bool CKMMatrix::is_unitary(double tol) const noexcept {
    double largest = 0.0;
    for (std::size_t row = 0; row < 3; ++row) {
        const double x = elements[3 * row];
        const double y = elements[3 * row + 1];
        const double z = elements[3 * row + 2];
        const double deviation = std::fabs(((x * x + y * y) + z * z) - 1.0);
        // A NaN row cannot be judged within any tolerance: it fails the test
        // rather than being skipped by the comparison below.
        if (std::isnan(deviation)) return false;
        if (deviation > largest) largest = deviation;
    }
    return tol >= largest;  // false for a NaN tol
}

}  // namespace lumeno::ckm
