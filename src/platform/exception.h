#pragma once
// Errors travel as exceptions that carry a text; the boundaries (request handler, clients, the
// shell) turn them into error replies, documents or messages.
#include <stdexcept>
#include <string>

namespace melvane {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    // The class name as the error texts show it ("Exception").
    virtual const char* className() const noexcept { return "Exception"; }
};

}  // namespace melvane
