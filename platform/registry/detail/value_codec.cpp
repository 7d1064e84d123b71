/*
 * Converts registry values between their in-memory form and the byte form kept in the store, and
 * between UTF-16LE bytes and UTF-8 text. Text types are stored as their UTF-8 bytes without a
 * terminator, numbers as little-endian bytes, and every other type as its raw data.
 */
#include "platform/registry/detail/value_codec.h"

#include "platform/text/text.h"

namespace korva::registry {
namespace {

void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t number, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(number >> (8 * i)));
}

// Reads at most the bytes available, so short data is padded with zeros and bytes past `bytes` are
// ignored: the two bytes 01 02 read as a DWORD give 0x0201.
uint64_t ReadLittleEndian(const std::vector<uint8_t>& data, size_t bytes) {
    uint64_t number = 0;
    for (size_t i = 0; i < bytes && i < data.size(); ++i)
        number |= static_cast<uint64_t>(data[i]) << (8 * i);
    return number;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeValue(const RegValue& value) {
    std::vector<uint8_t> bytes;
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            bytes.assign(value.text.begin(), value.text.end());
            break;
        case REG_DWORD:
            // The only failure: a number that does not fit in 32 bits.
            if (value.number > 0xFFFFFFFFu)
                return std::nullopt;
            AppendLittleEndian(bytes, value.number, 4);
            break;
        case REG_QWORD:
            AppendLittleEndian(bytes, value.number, 8);
            break;
        default:
            bytes = value.data;
            break;
    }
    return bytes;
}

RegValue DecodeValue(DWORD type, const std::vector<uint8_t>& data) {
    RegValue value;
    value.type = static_cast<RegType>(type);
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            value.text.assign(data.begin(), data.end());
            break;
        case REG_DWORD:
            value.number = ReadLittleEndian(data, 4);
            break;
        case REG_QWORD:
            value.number = ReadLittleEndian(data, 8);
            break;
        default:
            value.data = data;
            break;
    }
    return value;
}

bool Utf16LeToUtf8(const uint8_t* data, size_t size, std::string& out) {
    // An odd byte count cannot hold whole 16-bit units, and `out` is left untouched on any
    // failure.
    if (size % 2 != 0)
        return false;
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    std::optional<std::string> text = Utf16ToUtf8Exact(units);
    if (!text)
        return false;
    out = std::move(*text);
    return true;
}

// No terminator is added.
std::vector<uint8_t> Utf8ToUtf16Le(std::string_view text) {
    const std::u16string units = Utf8ToUtf16(text);
    std::vector<uint8_t> out;
    out.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return out;
}

}  // namespace korva::registry
