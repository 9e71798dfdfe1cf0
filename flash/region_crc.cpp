#include "flash/region_crc.h"

namespace {

constexpr std::uint16_t kReflectedPolynomial = 0xA001;
constexpr std::uint16_t kInitial = 0xFFFF;

// The CRC register after `count` zero bytes from `crc`.
std::uint16_t over_zeros(std::uint16_t crc, std::size_t count) {
    for (std::size_t i = 0; i < count * 8; ++i) {
        crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ kReflectedPolynomial)
                        : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

}  // namespace

// The register is linear over GF(2) in (start, data): CRC from `first` over B equals the
// register run over B's length of zeros from `first`, xor the same for B's data from zero; and
// CRC(B) from the initial value gives the latter as CRC(B) xor (zeros from the initial value).
std::uint16_t crc16_modbus_combine(std::uint16_t first, std::uint16_t second, std::size_t second_length) {
    return static_cast<std::uint16_t>(over_zeros(first, second_length) ^ second ^
                                      over_zeros(kInitial, second_length));
}
