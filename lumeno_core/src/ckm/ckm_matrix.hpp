// CKMMatrix: the 3x3 quark-mixing matrix and its Jarlskog invariant.
#pragma once

#include <array>
#include <cstdint>

namespace lumeno::ckm {

// A plain value of eleven 64-bit words.
struct CKMMatrix {
    std::array<double, 9> elements{};  // row-major: row i, column j at 3i + j
    double jarlskog = 0.0;
    std::uint64_t reserved = 0;  // zero in every matrix built; nothing reads it

    // The identity, with Jarlskog invariant 0.0.
    [[nodiscard]] static CKMMatrix from_topology() noexcept;

    // The row-norm test: every row's (x*x + y*y) + z*z lies within `tol` of
    // 1.  Column norms and the orthogonality of rows are not tested.  A row
    // whose deviation is NaN fails the test, and so does a NaN `tol`.
    [[nodiscard]] bool is_unitary(double tol) const noexcept;
};

static_assert(sizeof(CKMMatrix) == 11 * 8);

}  // namespace lumeno::ckm
