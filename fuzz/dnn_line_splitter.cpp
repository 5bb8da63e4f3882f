// Fuzzes the DNN line splitter: the fuzzer picks the bytes and how they are cut into chunks; the
// lines given must be exactly the text's line-feed-terminated pieces, and the tail held back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/dnn/lineReader.hpp"

namespace {
void check(bool ok)
{
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte seeds the chunk sizes; the rest is the stream.
    if (size == 0) return 0;
    std::uint32_t seed = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> want;
    std::string_view rest = text;
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;) {
        want.emplace_back(rest.substr(0, lf + 1));
        rest.remove_prefix(lf + 1);
    }

    dnn::LineSplitter splitter;
    std::vector<std::string> got;
    while (!text.empty()) {
        seed = seed * 1103515245u + 12345u;
        std::string_view chunk = text.substr(0, 1 + (seed >> 16) % 64);
        text.remove_prefix(chunk.size());
        while (!chunk.empty()) {
            const std::size_t before = chunk.size();
            auto line = splitter.Feed(chunk);
            check(line.has_value());
            check(chunk.size() < before);
            if (*line) got.push_back(std::move(**line));
        }
    }
    check(got == want);
    check(splitter.Pending() == rest.size());
    return 0;
}
