// RegistryError: the error value of registry operations, and its messages.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace lumeno::registry {

struct NotFound {
    std::string name;
};
struct DerivationNotImplemented {
    std::string name;
};
struct LoadFailed {
    std::string path;
    std::error_code io;
};
struct InvalidSchema {
    std::string path;
};
struct CyclicDerivation {
    std::string name;
};
struct ExpressionParse {
    std::string name;
    std::string message;
};

// Only NotFound is ever produced (by a lookup); the other kinds complete the
// registry's error vocabulary and render like it.
struct RegistryError {
    std::variant<NotFound, DerivationNotImplemented, LoadFailed, InvalidSchema, CyclicDerivation,
                 ExpressionParse>
        kind;

    // The message, payloads inserted unchanged, e.g.
    // "constant `n_gen` not found in registry".
    [[nodiscard]] std::string message() const;
};

}  // namespace lumeno::registry
