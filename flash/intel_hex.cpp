/*
 * Turns Intel HEX text into one contiguous image in two stages. decode_record checks a single line
 * by itself: hex digits, length, checksum, type and address field. parse_intel_hex walks the lines
 * and keeps the state that spans records: the upper address, the bytes written so far and the line
 * of the end-of-file record. A fault at either stage ends the parse at once. The image is built in
 * local vectors and handed to the caller only after the whole text has passed.
 */
#include "flash/intel_hex.h"

#include <cstdio>
#include <utility>

namespace {

constexpr std::uint32_t kMaxRegion = 64u << 20;  // far above any flash this tool meets
constexpr std::size_t kRecordOverhead = 5;        // length, address (2), type, checksum
constexpr std::uint8_t kFill = 0xFF;              // erased flash

enum RecordType : std::uint8_t {
    Data = 0x00,
    EndOfFile = 0x01,
    ExtendedSegmentAddress = 0x02,
    StartSegmentAddress = 0x03,
    ExtendedLinearAddress = 0x04,
    StartLinearAddress = 0x05,
};

// The digit count is a minimum width padded with zeros: hex(0x1F, 4) gives 0x001F, and a larger
// value widens the text instead of being cut.
std::string hex(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

bool is_blank(std::string_view line) {
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') {
            return false;
        }
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// A character quoted in a message; control and non-ASCII bytes are shown by value.
std::string shown(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
        return std::string("'") + c + "'";
    }
    return "byte " + hex(byte, 2);
}

// Sets *error to "line N: what" and returns false, so a fault is one statement.
bool fail(std::size_t line, const std::string& what, std::string* error) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
}

// The bytes of one record line (without its ':'), every check that needs no context done.
bool decode_record(std::string_view line, std::size_t number, std::vector<std::uint8_t>* record, std::string* error) {
    // The line must not be empty, since line[0] is read unchecked. parse_intel_hex skips blank
    // lines first, which leaves at least one character after it drops the carriage return.
    if (line[0] != ':') {
        return fail(number, "a record starts with ':', this line starts with " + shown(line[0]), error);
    }
    std::string_view digits = line.substr(1);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (hex_digit(digits[i]) < 0) {
            return fail(number, shown(digits[i]) + " at column " + std::to_string(i + 2) + " is not a hex digit",
                        error);
        }
    }
    if (digits.size() % 2 != 0) {
        return fail(number, "odd number of hex digits (" + std::to_string(digits.size()) + ")", error);
    }
    std::size_t count = digits.size() / 2;
    // Past this check the length, address, type and checksum bytes all exist, so the fixed indexes
    // below stay in range.
    if (count < kRecordOverhead) {
        return fail(number, "record too short: " + std::to_string(count) + " bytes, at least " +
                                std::to_string(kRecordOverhead) + " needed",
                    error);
    }
    record->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        (*record)[i] = static_cast<std::uint8_t>(hex_digit(digits[2 * i]) * 16 + hex_digit(digits[2 * i + 1]));
    }
    std::size_t stated = (*record)[0];
    // A record stating 16 data bytes must hold 21 bytes in all. This is what lets parse_intel_hex
    // read record[4 + i] for each data byte without a bounds check of its own.
    if (stated + kRecordOverhead != count) {
        return fail(number, "the length byte says " + std::to_string(stated) + " data bytes, the record holds " +
                                std::to_string(count - kRecordOverhead) + " (truncated or damaged line?)",
                    error);
    }
    // The checksum is the two's complement of the low byte of the sum of the bytes before it. For
    // :00000001FF the sum is 0x01, and its negation in 8 bits is 0xFF.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        sum = static_cast<std::uint8_t>(sum + (*record)[i]);
    }
    std::uint8_t expected = static_cast<std::uint8_t>(-sum);
    if (expected != record->back()) {
        return fail(number, "checksum is " + hex(expected, 2) + ", the record says " + hex(record->back(), 2), error);
    }
    std::uint8_t type = (*record)[3];
    std::size_t wanted;
    switch (type) {
    case Data: wanted = stated; break;
    case EndOfFile: wanted = 0; break;
    case ExtendedSegmentAddress:
    case ExtendedLinearAddress: wanted = 2; break;
    case StartSegmentAddress:
    case StartLinearAddress: wanted = 4; break;
    default: return fail(number, "unknown record type " + hex(type, 2) + " (known: 00 to 05)", error);
    }
    if (stated != wanted) {
        return fail(number, "a type " + hex(type, 2) + " record carries " + std::to_string(wanted) +
                                " data bytes, this one " + std::to_string(stated),
                    error);
    }
    std::uint32_t address = (std::uint32_t{(*record)[1]} << 8) | (*record)[2];
    // Data records carry a real offset in this field, and an end-of-file record may hold any
    // address.
    if (type >= ExtendedSegmentAddress && address != 0) {
        return fail(number, "the address field of a type " + hex(type, 2) + " record must be 0000, it is " +
                                hex(address, 4),
                    error);
    }
    return true;
}

}  // namespace

bool parse_intel_hex(std::string_view text, std::uint32_t base, std::uint32_t limit, HexRegion* region,
                     std::string* error) {
    // Refused before anything is allocated; together with the region_end check below, this caps
    // both vectors at limit entries.
    if (limit > kMaxRegion) {
        *error = "a flash region of " + std::to_string(limit) + " bytes is more than the " +
                 std::to_string(kMaxRegion >> 20) + " MiB this tool handles";
        return false;
    }
    // Addresses in 64 bits: a record may run past 4 GiB, and base + limit may equal it.
    const std::uint64_t region_end = std::uint64_t{base} + limit;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> written;  // one bit per byte of `bytes`
    std::vector<std::uint8_t> record;
    std::uint64_t upper = 0;  // from the last type 02 or 04 record
    std::size_t end_of_file_line = 0;
    std::size_t number = 0;

    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::size_t stop = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text.substr(start, stop - start);
        // After a last line without a newline this is one past the size, which ends the loop.
        start = stop + 1;
        ++number;
        // Blank lines are still counted, so reported numbers match the text, and they are allowed
        // even after the end-of-file record.
        if (is_blank(line)) {
            continue;
        }
        if (end_of_file_line != 0) {
            return fail(number, "text after the end-of-file record on line " + std::to_string(end_of_file_line),
                        error);
        }
        if (line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!decode_record(line, number, &record, error)) {
            return false;
        }
        std::uint32_t offset = (std::uint32_t{record[1]} << 8) | record[2];
        // Only records with at least two data bytes have a value; the length check in
        // decode_record makes sure types 02 and 04 do.
        std::uint32_t value = record.size() >= 7 ? (std::uint32_t{record[4]} << 8) | record[5] : 0;
        switch (record[3]) {
        case EndOfFile: end_of_file_line = number; break;
        case ExtendedSegmentAddress: upper = std::uint64_t{value} << 4; break;
        // A value of 0x0800 gives 0x08000000 here, while 0x1000 in a type 02 record gives 0x10000.
        // Either one replaces the earlier upper part rather than adding to it.
        case ExtendedLinearAddress: upper = std::uint64_t{value} << 16; break;
        case Data: {
            std::size_t count = record[0];
            // An empty data record writes nothing, so its address is not held to the region.
            if (count == 0) {
                break;
            }
            std::uint64_t first = upper + offset;
            std::uint64_t end = first + count;
            if (first < base) {
                return fail(number, "data at " + hex(first, 8) + " lies below " + hex(base, 8) +
                                        ", where the image must start",
                            error);
            }
            if (end > region_end) {
                return fail(number, "data at " + hex(first, 8) + " to " + hex(end - 1, 8) +
                                        " runs past the end of flash at " + hex(region_end - 1, 8),
                            error);
            }
            std::size_t at = static_cast<std::size_t>(first - base);
            std::size_t needed = static_cast<std::size_t>(end - base);
            // Records may come in any order. Growth fills skipped addresses with 0xFF but leaves
            // them unmarked, so a later record may still fill the gap. With base 0x1000, 16 bytes
            // at 0x1020 make the image 48 bytes long.
            if (needed > bytes.size()) {
                bytes.resize(needed, kFill);
                written.resize(needed, false);
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (written[at + i]) {
                    return fail(number, "the byte at " + hex(first + i, 8) +
                                            " is written a second time (records overlap)",
                                error);
                }
                written[at + i] = true;
                bytes[at + i] = record[4 + i];
            }
            break;
        }
        default: break;  // start addresses mean nothing to a boot loader that starts the application itself
        }
    }
    if (end_of_file_line == 0) {
        return fail(number == 0 ? 1 : number, "the file ends without an end-of-file record (:00000001FF)", error);
    }
    region->bytes = std::move(bytes);
    return true;
}
