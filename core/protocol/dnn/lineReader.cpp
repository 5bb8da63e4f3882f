// Splitting a DNN byte stream into lines.
#include "core/protocol/dnn/lineReader.hpp"

#include <algorithm>
#include <cassert>

#include "core/protocol/dnn/errors.hpp"
#include "p2p/base/format.hpp"

namespace dnn {
namespace {
p2p::Error lineTooLong()
{
    return p2p::Error(make_error_code(Errc::LineTooLong), p2p::Sprintf("line exceeds %d bytes", MaxLineLength));
}

// The capacity the line grows to when it must hold `length` bytes: doubling, so a long line
// costs few copies, but never past the longest line.
std::size_t grownCapacity(std::size_t capacity, std::size_t length)
{
    if (capacity >= length) return capacity;
    return std::min(std::max(length, 2 * capacity), MaxLineLength);
}
}  // namespace

std::size_t LineSplitter::CapacityAfter(std::size_t more) const
{
    return grownCapacity(line_.capacity(), line_.size() + more);
}

p2p::Result<std::optional<std::string>> LineSplitter::Feed(std::string_view& bytes) noexcept
{
    if (failed_) return lineTooLong();
    const std::size_t lf = bytes.find('\n');
    const bool complete = lf != std::string_view::npos;
    const std::size_t take = complete ? lf + 1 : bytes.size();
    const std::size_t length = line_.size() + take;
    // Without a line feed, holding MaxLineLength bytes already means the line is too long.
    if (complete ? length > MaxLineLength : length >= MaxLineLength) {
        failed_ = true;
        std::string().swap(line_);
        bytes = {};
        return lineTooLong();
    }
    const std::string_view part = bytes.substr(0, take);
    bytes.remove_prefix(take);
    if (complete && line_.empty()) return std::optional<std::string>(std::string(part));
    line_.reserve(grownCapacity(line_.capacity(), length));
    line_.append(part);
    if (!complete) return std::optional<std::string>();
    std::optional<std::string> line(std::move(line_));
    line_ = std::string();
    return line;
}

p2p::Result<std::optional<std::string>> LineReader::Next() noexcept
{
    std::string_view rest(reinterpret_cast<const char*>(buffer_.data()) + begin_, end_ - begin_);
    auto line = splitter_.Feed(rest);
    begin_ = end_ - rest.size();
    if (begin_ == end_) begin_ = end_ = 0;
    return line;
}

std::span<std::uint8_t> LineReader::Space() noexcept
{
    assert(begin_ == 0 && end_ == 0);
    return std::span<std::uint8_t>(buffer_);
}

void LineReader::Filled(std::size_t count) noexcept
{
    assert(count <= buffer_.size() - end_);
    end_ += count;
}

p2p::Task<p2p::Result<std::string>> ReadLine(LineReader& reader, p2p::ByteStream& stream,
                                             p2p::Clock::duration partialLineTimeout, p2p::network::Reservation* memory)
{
    std::optional<p2p::Clock::time_point> deadline;
    for (;;) {
        auto line = reader.Next();
        if (!line) co_return line.error();
        if (*line) co_return std::move(**line);
        if (reader.Pending() > 0 && !deadline) deadline = p2p::Clock::now() + partialLineTimeout;
        // Charged before the bytes arrive: a peer's lines on many streams stop at its share
        // instead of each growing to the longest line.
        if (memory) {
            if (auto charged = memory->Resize(reader.MemoryAfterRead()); !charged) co_return charged.error();
        }
        p2p::Result<std::size_t> count = std::size_t{0};
        if (deadline)
            count = co_await p2p::WithTimeout(stream.ReadSome(reader.Space()), *deadline - p2p::Clock::now(),
                                              "partial line");
        else
            count = co_await stream.ReadSome(reader.Space());
        if (!count) co_return count.error();
        if (*count == 0) co_return p2p::Error(make_error_code(p2p::StreamErrc::Eof));
        reader.Filled(*count);
    }
}

}  // namespace dnn
