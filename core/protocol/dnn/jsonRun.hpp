// Runs of JSON string bytes that need no work, found 16 bytes at a time with SSE2 (8 without): a
// node list is mostly long strings of addresses and peer IDs, and looking at them one byte at a
// time was most of the cost of decoding one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dnn::json {
namespace run {

inline constexpr std::uint64_t ones = 0x0101010101010101;
inline constexpr std::uint64_t highs = 0x8080808080808080;

// The high bit of each byte of x that equals b. Only the lowest marked byte is sure to match (a
// borrow can mark bytes above a true match); that is the only one callers read.
constexpr std::uint64_t equalBytes(std::uint64_t x, unsigned char b)
{
    const std::uint64_t v = x ^ (ones * b);
    return (v - ones) & ~v & highs;
}

// The same for the bytes below n, for n up to 0x80.
constexpr std::uint64_t bytesBelow(std::uint64_t x, unsigned char n) { return (x - ones * n) & ~x & highs; }

}  // namespace run

// The length of the run at the start of [p, end) of bytes other than '"', '\\' and control bytes
// (below 0x20); with StopAtNonAscii, bytes from 0x80 on end the run as well. Inlined: most runs
// are a few bytes between escapes, so a call would cost as much as the search.
template <bool StopAtNonAscii>
[[nodiscard, gnu::always_inline]] inline std::size_t PlainRun(const char* p, const char* end)
{
    const char* const start = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // x <= 0x1F, unsigned: the larger of x and 0x1F is 0x1F.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, lastControl), lastControl);
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
        // One bit per byte, the first byte lowest; movemask of x itself gives the bytes from 0x80.
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if constexpr (StopAtNonAscii) bits |= static_cast<unsigned>(_mm_movemask_epi8(x));
        if (bits != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(bits));
        p += 16;
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, p, 8);
            std::uint64_t stop = run::equalBytes(x, '"') | run::equalBytes(x, '\\') | run::bytesBelow(x, 0x20);
            if constexpr (StopAtNonAscii) stop |= x & run::highs;
            // Little-endian: the lowest set bit marks the first byte in the text.
            if (stop != 0) return static_cast<std::size_t>(p - start) + std::countr_zero(stop) / 8;
            p += 8;
        }
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (StopAtNonAscii && c >= 0x80)) break;
    }
    return static_cast<std::size_t>(p - start);
}

}  // namespace dnn::json
