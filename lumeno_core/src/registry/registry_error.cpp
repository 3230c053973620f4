// Messages of RegistryError.
#include "registry/registry_error.hpp"

namespace lumeno::registry {
namespace {

// Joins the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the type of the held alternative. With no catch-all among them, a kind added to the
// variant but not handled in message() stops the build.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

std::string quoted(std::string_view before, const std::string& payload, std::string_view after) {
    std::string out;
    // The extra 2 covers the pair of backticks, so the appends below never have to grow the
    // buffer.
    out.reserve(before.size() + payload.size() + after.size() + 2);
    out.append(before).append(1, '`').append(payload).append(1, '`').append(after);
    return out;
}

}  // namespace

std::string RegistryError::message() const {
    return std::visit(
        Overloaded{
            [](const NotFound& e) { return quoted("constant ", e.name, " not found in registry"); },
            [](const DerivationNotImplemented& e) {
                return quoted("derivation of ", e.name, " is not yet implemented in lumeno_core");
            },
            [](const LoadFailed& e) {
                // The text after the colon comes from the error code's own category.
                return quoted("failed to load constants from ", e.path, ": ") + e.io.message();
            },
            [](const InvalidSchema& e) { return quoted("invalid JSON schema in ", e.path, ""); },
            [](const CyclicDerivation& e) {
                return quoted("cyclic derivation involving ", e.name, "");
            },
            [](const ExpressionParse& e) {
                return quoted("expression parse error in ", e.name, ": ") + e.message;
            },
        },
        kind);
}

}  // namespace lumeno::registry
