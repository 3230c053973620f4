// Unrecoverable internal failures: a short report on standard error at the
// point of failure, then unwinding to the entry point that turns it into
// NativeFault.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace lumeno::runtime {

// Thrown to end a native call abruptly.  Only the call guard catches it.
class UnrecoverableFailure final : public std::exception {
public:
    explicit UnrecoverableFailure(std::string message) noexcept : message_(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Writes "thread, file:line, function: message" to standard error and throws.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Throws without a report: for a failure that was already reported further
// down the stack and is being carried on.
[[noreturn]] void resume(std::string message);

}  // namespace lumeno::runtime
