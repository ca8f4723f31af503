#pragma once
// Decoding of the data bytes of a register read into a number.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "client/registers.h"
#include "base/error.h"

namespace duz::client {

// One of the four integer kinds a register can hold.
using DecodedValue = std::variant<std::uint16_t, std::int16_t, std::uint32_t, std::int32_t>;

// Number of data bytes a format needs: 2, 4, or 0 for an unknown format.
std::size_t formatByteCount(registerFormat format);

// Decodes the data bytes (two per register, in the order received; bytes past
// the first two or four are ignored) by the register's format and byte order.
// Nothing for a format outside 0..3, or when there are too few bytes.
std::optional<DecodedValue> parseResults(std::span<const std::uint8_t> results, const Register& reg);

// The decoded integer as a float of the same value; nothing gives 0 and the
// error "Unexpected value format".
Result<double> convertValue(const std::optional<DecodedValue>& decoded);

}  // namespace duz::client
