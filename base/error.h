#pragma once
// Errors as values: an operation that can fail returns MaybeError (empty on
// success) or Result<T> (a value plus MaybeError).
#include <optional>
#include <string>
#include <utility>

namespace duz {

struct Error {
    std::string text;
};

using MaybeError = std::optional<Error>;

inline MaybeError fail(std::string text) { return Error{std::move(text)}; }

template <class T>
struct Result {
    T value{};
    MaybeError error;
    bool ok() const { return !error.has_value(); }
};

}  // namespace duz
