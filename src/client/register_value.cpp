/*
 * Turns the data bytes of a register read into a number. formatByteCount gives the bytes a format
 * needs, parseResults builds a word from them in the register's byte order and casts it to the
 * format's signed or unsigned kind, and convertValue widens that to a double, turning a failed
 * decode into an error.
 */
#include "client/register_value.h"

namespace duz::client {

std::size_t formatByteCount(registerFormat format) {
    switch (format) {
        case formatUint16:
        case formatInt16:
            return 2;
        case formatUint32:
        case formatInt32:
            return 4;
        default:
            return 0;
    }
}

std::optional<DecodedValue> parseResults(std::span<const std::uint8_t> results, const Register& reg) {
    const std::size_t needed = formatByteCount(reg.format);
    if (needed == 0 || results.size() < needed) return std::nullopt;
    const auto& b = results;
    if (needed == 2) {
        // Example: bytes FF 9C with lsb false give 0xFF9C, which the int16 cast turns into -100;
        // with lsb true the same bytes give 0x9CFF.
        const auto word = static_cast<std::uint16_t>(reg.lsb ? (b[1] << 8) | b[0] : (b[0] << 8) | b[1]);
        if (reg.format == formatUint16) return DecodedValue{word};
        return DecodedValue{static_cast<std::int16_t>(word)};
    }
    // 32-bit values: lsb reverses all four bytes; it does not swap the two words.
    const std::uint32_t word =
        reg.lsb ? (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0]
                : (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (reg.format == formatUint32) return DecodedValue{word};
    return DecodedValue{static_cast<std::int32_t>(word)};
}

Result<double> convertValue(const std::optional<DecodedValue>& decoded) {
    if (!decoded) return {0, duz::Error{"Unexpected value format"}};
    return {std::visit([](auto v) { return static_cast<double>(v); }, *decoded), std::nullopt};
}

}  // namespace duz::client
