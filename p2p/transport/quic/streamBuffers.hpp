// The data a QUIC stream holds on our side: what we wrote and the peer has not acknowledged yet
// (the library keeps pointers into it for retransmission, so chunks never move), and what arrived
// and the reader has not taken yet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace p2p::quic {

// Written data, in chunks that stay in place until acknowledged.
class SendBuffer
{
public:
    // A chunk at most this large, so acknowledged data is freed while a big write is in flight.
    static constexpr std::size_t ChunkSize = 64 * 1024;

    void Append(std::span<const std::uint8_t> data)
    {
        while (!data.empty()) {
            const std::size_t take = std::min(data.size(), ChunkSize);
            chunks_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
            data = data.subspan(take);
            buffered_ += take;
        }
    }
    // Bytes written and not yet acknowledged.
    [[nodiscard]] std::size_t Buffered() const { return buffered_; }
    [[nodiscard]] bool HasUnsent() const { return next_ < chunks_.size(); }
    // Up to `max` pieces of the data not yet handed to the library, in order.
    template <typename Vec>
    std::size_t Unsent(Vec* out, std::size_t max) const
    {
        std::size_t n = 0;
        for (std::size_t i = next_; i < chunks_.size() && n < max; ++i, ++n) {
            const std::size_t skip = i == next_ ? nextOffset_ : 0;
            out[n].base = const_cast<std::uint8_t*>(chunks_[i].data() + skip);
            out[n].len = chunks_[i].size() - skip;
        }
        return n;
    }
    // `n` more bytes were handed to the library.
    void Sent(std::size_t n)
    {
        while (n > 0 && next_ < chunks_.size()) {
            const std::size_t left = chunks_[next_].size() - nextOffset_;
            const std::size_t step = std::min(n, left);
            nextOffset_ += step;
            n -= step;
            if (nextOffset_ == chunks_[next_].size()) {
                ++next_;
                nextOffset_ = 0;
            }
        }
    }
    // The peer acknowledged everything below stream offset `upTo`: whole chunks below it go.
    void Acked(std::uint64_t upTo)
    {
        while (!chunks_.empty() && base_ + chunks_.front().size() <= upTo && next_ > 0) {
            base_ += chunks_.front().size();
            buffered_ -= chunks_.front().size();
            chunks_.pop_front();
            --next_;
        }
    }
    // Everything dropped (the stream ended): the library no longer refers to any of it.
    void Clear()
    {
        chunks_.clear();
        buffered_ = 0;
        next_ = 0;
        nextOffset_ = 0;
    }

private:
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::uint64_t base_ = 0;    // stream offset of the first chunk
    std::size_t buffered_ = 0;  // bytes in chunks_
    std::size_t next_ = 0;      // first chunk with unsent bytes
    std::size_t nextOffset_ = 0;
};

// Received data; at most the flow-control window the peer was given, as credit is returned only
// for what the reader took.
class RecvBuffer
{
public:
    void Append(std::span<const std::uint8_t> data) { data_.insert(data_.end(), data.begin(), data.end()); }
    [[nodiscard]] bool Empty() const { return head_ == data_.size(); }
    [[nodiscard]] std::size_t Size() const { return data_.size() - head_; }
    // Copies out up to out.size() bytes; returns how many.
    std::size_t Take(std::span<std::uint8_t> out)
    {
        const std::size_t n = std::min(out.size(), Size());
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(head_), n, out.begin());
        head_ += n;
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
            // An idle stream keeps no large buffer.
            if (data_.capacity() > IdleCapacity) data_.shrink_to_fit();
        } else if (head_ > data_.size() / 2) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return n;
    }

private:
    static constexpr std::size_t IdleCapacity = 16 * 1024;
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
};

}  // namespace p2p::quic
