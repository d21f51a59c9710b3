// Little-endian loads and stores over byte spans. Every load states the span it reads from; callers
// check the length first, these helpers only assert it.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Little- and big-endian loads from read-only spans, little-endian stores into writable ones, and
// a 64-bit FNV-1a checksum. The 64-bit loads and stores are built from two 32-bit halves, and this
// assertion stops a big-endian build at compile time.
static_assert(std::endian::native == std::endian::little, "Quillmoor's record formats need a little-endian host");

namespace qm {

using ByteSpan = std::span<const uint8_t>;

// offset is tested first so that data.size() - offset cannot wrap, and offset + width is never
// formed. Example: size 8, offset 6, width 4 tests 4 <= 2, which is false.
inline bool HasBytes(ByteSpan data, size_t offset, size_t width) {
    return offset <= data.size() && width <= data.size() - offset;
}

inline uint8_t LoadU8(ByteSpan data, size_t offset) {
    assert(HasBytes(data, offset, 1));
    return data[offset];
}

inline uint16_t LoadU16(ByteSpan data, size_t offset) {
    assert(HasBytes(data, offset, 2));
    // Both bytes promote to int before the shift, so the high byte is kept.
    return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}

inline uint32_t LoadU32(ByteSpan data, size_t offset) {
    assert(HasBytes(data, offset, 4));
    return static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
           (static_cast<uint32_t>(data[offset + 2]) << 16) | (static_cast<uint32_t>(data[offset + 3]) << 24);
}

inline uint64_t LoadU64(ByteSpan data, size_t offset) {
    // Each half asserts its own four bytes, so all eight are covered; the first four bytes are the
    // low half.
    return static_cast<uint64_t>(LoadU32(data, offset)) | (static_cast<uint64_t>(LoadU32(data, offset + 4)) << 32);
}

inline uint16_t LoadBe16(ByteSpan data, size_t offset) {
    assert(HasBytes(data, offset, 2));
    return static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
}

inline uint32_t LoadBe32(ByteSpan data, size_t offset) {
    assert(HasBytes(data, offset, 4));
    return (static_cast<uint32_t>(data[offset]) << 24) | (static_cast<uint32_t>(data[offset + 1]) << 16) |
           (static_cast<uint32_t>(data[offset + 2]) << 8) | static_cast<uint32_t>(data[offset + 3]);
}

inline uint64_t LoadBe64(ByteSpan data, size_t offset) {
    // Here the first four bytes are the high half.
    return (static_cast<uint64_t>(LoadBe32(data, offset)) << 32) | LoadBe32(data, offset + 4);
}

inline void StoreU16(std::span<uint8_t> data, size_t offset, uint16_t value) {
    assert(offset + 2 <= data.size());
    data[offset] = static_cast<uint8_t>(value);
    data[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreU32(std::span<uint8_t> data, size_t offset, uint32_t value) {
    assert(offset + 4 <= data.size());
    // Byte i takes bits 8i to 8i+7, least significant byte first.
    for (size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void StoreU64(std::span<uint8_t> data, size_t offset, uint64_t value) {
    StoreU32(data, offset, static_cast<uint32_t>(value));
    StoreU32(data, offset + 4, static_cast<uint32_t>(value >> 32));
}

// 64-bit FNV-1a: a quick, stable checksum for our own stored files (not a guard against tampering).
inline uint64_t Fnv1a64(ByteSpan data) {
    // Each byte is XORed in and then multiplied, wrapping modulo 2^64; an empty span returns this
    // starting value unchanged.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const uint8_t byte : data) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace qm
