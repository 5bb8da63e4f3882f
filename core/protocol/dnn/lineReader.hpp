// Reading DNN lines: a pure splitter of bytes into lines, a 4096-byte buffered reader around it,
// and the loops that drive it from a synchronous source or from a ByteStream.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "p2p/network/memory.hpp"

namespace dnn {

// Longest line accepted, line feed included. The protocol sets no limit, but a line is held whole
// in memory until its line feed arrives, so without one a peer could grow it without end. A node
// list of ten thousand nodes is about 1.5 MiB, so real lists fit with room to spare.
inline constexpr std::size_t MaxLineLength = 4 * 1024 * 1024;
// A line must be complete this long after its first byte arrived. A partial line holds memory
// (up to MaxLineLength) for as long as the peer likes; a real node list arrives in well under a
// second, so a minute is generous even on a slow link. An idle stream without a partial line
// holds nothing and may stay idle.
inline constexpr std::chrono::seconds PartialLineTimeout{60};
// Bytes read from the stream at a time.
inline constexpr std::size_t ReadBufferSize = 4096;

// Cuts a byte sequence, fed in chunks of any size, into lines: each line is the bytes up to and
// including a line feed (0x0A), so a CR before it stays in the line. No I/O.
class LineSplitter
{
public:
    // Takes bytes from the front of bytes until a line is complete or bytes is used up, and
    // advances bytes past what it took. Returns the line when one is complete, nothing when more
    // bytes are needed. Once the line being assembled passes MaxLineLength without a line feed:
    // Errc::LineTooLong, "line exceeds 4194304 bytes"; the held bytes are freed and every later
    // call fails the same way (the rest of that line cannot be told from the next one).
    [[nodiscard]] p2p::Result<std::optional<std::string>> Feed(std::string_view& bytes) noexcept;

    // Bytes of the incomplete line held so far; at the end of the stream they are dropped.
    [[nodiscard]] std::size_t Pending() const { return line_.size(); }
    // The most memory the incomplete line may hold after the next Feed of up to `more` bytes:
    // what a caller charges before it reads them.
    [[nodiscard]] std::size_t CapacityAfter(std::size_t more) const;
    // Frees the incomplete line; for a reader that stops.
    void Release() { std::string().swap(line_); }

private:
    std::string line_;
    bool failed_ = false;
};

// A buffered line reader: a ReadBufferSize buffer between a byte source and a LineSplitter.
// The caller moves bytes in: while Next gives nothing, read up to Space().size() bytes into
// Space() and call Filled with their count.
class LineReader
{
public:
    // The next complete line among the bytes read so far, nothing if more are needed, or the
    // splitter's error.
    [[nodiscard]] p2p::Result<std::optional<std::string>> Next() noexcept;
    // Free buffer space; only when Next has just given nothing.
    [[nodiscard]] std::span<std::uint8_t> Space() noexcept;
    void Filled(std::size_t count) noexcept;
    // Bytes of the incomplete line held so far.
    [[nodiscard]] std::size_t Pending() const noexcept { return splitter_.Pending(); }
    // Memory that the next read of up to Space().size() bytes may make this reader hold: its
    // buffer and the incomplete line as it may grow.
    [[nodiscard]] std::size_t MemoryAfterRead() const
    {
        return buffer_.size() + splitter_.CapacityAfter(buffer_.size());
    }
    // Frees the incomplete line; for a reader that stops.
    void Release() { splitter_.Release(); }

private:
    std::array<std::uint8_t, ReadBufferSize> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    LineSplitter splitter_;
};

// Reads one line through reader from read, a callable std::span<std::uint8_t> ->
// p2p::Result<std::size_t> that gives at least one byte or an error; zero bytes count as the end
// of the stream (StreamErrc::Eof). A partial line at the end of the stream is never returned.
template <typename ReadFunc>
requires std::invocable<ReadFunc&, std::span<std::uint8_t>>
[[nodiscard]] p2p::Result<std::string> ReadLine(LineReader& reader, ReadFunc&& read)
{
    for (;;) {
        auto line = reader.Next();
        if (!line) return line.error();
        if (*line) return std::move(**line);
        p2p::Result<std::size_t> count = read(reader.Space());
        if (!count) return count.error();
        if (*count == 0) return p2p::Error(make_error_code(p2p::StreamErrc::Eof));
        reader.Filled(*count);
    }
}

// The same over a ByteStream, on the stream's executor; its errors ("EOF", "stream reset") are
// returned unchanged. A line not complete within partialLineTimeout of its first byte fails
// with p2p::Errc::Timeout ("partial line timed out"); the stream is then unusable. With memory,
// what the reader may hold after each read is charged to it before the read, and a refused
// charge fails with its error ("resource limit exceeded: ..."); the line returned stays charged
// until the next call. All references must outlive the call. Cancelling it midway is safe:
// bytes already read stay in reader.
[[nodiscard]] p2p::Task<p2p::Result<std::string>> ReadLine(LineReader& reader, p2p::ByteStream& stream,
                                                           p2p::Clock::duration partialLineTimeout = PartialLineTimeout,
                                                           p2p::network::Reservation* memory = nullptr);

}  // namespace dnn
