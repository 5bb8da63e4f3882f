// QPACK encoding of our CONNECT request and decoding of the response, through nghttp3.
#include "p2p/transport/webtransport/headers.hpp"

#include <memory>
#include <optional>
#include <string>

#include <nghttp3/nghttp3.h>

#include "p2p/base/format.hpp"
#include "p2p/base/scopeExit.hpp"
#include "p2p/transport/webtransport/error.hpp"

namespace p2p::wt {
namespace {

// Every header block is encoded and decoded by a fresh nghttp3 object with no dynamic table: no
// state carries from one block to the next, and the stream ID nghttp3 asks for means nothing then.
constexpr std::int64_t anyStream = 0;

struct EncoderDeleter
{
    void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};
struct DecoderDeleter
{
    void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct ContextDeleter
{
    void operator()(nghttp3_qpack_stream_context* c) const { nghttp3_qpack_stream_context_del(c); }
};

Error libraryError(int code, std::string_view what)
{
    return Error(make_error_code(H3Errc::Library), Sprintf("http3: %s: %s", what, nghttp3_strerror(code)));
}

Error invalid(std::string_view why)
{
    return Error(make_error_code(H3Errc::HeadersInvalid), Sprintf("http3: invalid header block: %s", why));
}

std::string text(nghttp3_rcbuf* buf)
{
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
    return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// The per-field overhead HTTP/3 adds when it sizes a field section.
constexpr std::size_t fieldOverhead = 32;

}  // namespace

Result<std::vector<std::uint8_t>> EncodeHeaderBlock(std::span<const Field> fields)
{
    const nghttp3_mem* mem = nghttp3_mem_default();
    nghttp3_qpack_encoder* raw = nullptr;
    if (int rv = nghttp3_qpack_encoder_new(&raw, 0, mem); rv != 0) return Unexpected{libraryError(rv, "QPACK encoder")};
    std::unique_ptr<nghttp3_qpack_encoder, EncoderDeleter> encoder(raw);

    std::vector<nghttp3_nv> nva;
    nva.reserve(fields.size());
    for (const Field& f : fields) {
        // nghttp3 copies names and values; it never writes through these pointers.
        nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                                 f.value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_buf prefix, rest, encoderStream;
    nghttp3_buf_init(&prefix);
    nghttp3_buf_init(&rest);
    nghttp3_buf_init(&encoderStream);
    OnExit freeBuffers([&] {
        nghttp3_buf_free(&prefix, mem);
        nghttp3_buf_free(&rest, mem);
        nghttp3_buf_free(&encoderStream, mem);
    });
    if (int rv = nghttp3_qpack_encoder_encode(encoder.get(), &prefix, &rest, &encoderStream, anyStream, nva.data(),
                                              nva.size());
        rv != 0)
        return Unexpected{libraryError(rv, "QPACK encoding")};
    // With no table capacity there is nothing to insert; output here would need an encoder stream.
    if (nghttp3_buf_len(&encoderStream) != 0)
        return Unexpected{Error(make_error_code(H3Errc::Library), "http3: QPACK wants an encoder stream")};

    std::vector<std::uint8_t> block(prefix.pos, prefix.last);
    block.insert(block.end(), rest.pos, rest.last);
    return block;
}

Result<std::vector<Field>> DecodeHeaderBlock(std::span<const std::uint8_t> block)
{
    if (block.size() > MaxFieldSectionSize) return Unexpected{invalid("header block too large")};
    const nghttp3_mem* mem = nghttp3_mem_default();
    nghttp3_qpack_decoder* rawDecoder = nullptr;
    // No dynamic table and no blocked streams: a block that refers to the table fails to decode.
    if (int rv = nghttp3_qpack_decoder_new(&rawDecoder, 0, 0, mem); rv != 0)
        return Unexpected{libraryError(rv, "QPACK decoder")};
    std::unique_ptr<nghttp3_qpack_decoder, DecoderDeleter> decoder(rawDecoder);
    nghttp3_qpack_stream_context* rawContext = nullptr;
    if (int rv = nghttp3_qpack_stream_context_new(&rawContext, anyStream, mem); rv != 0)
        return Unexpected{libraryError(rv, "QPACK decoder")};
    std::unique_ptr<nghttp3_qpack_stream_context, ContextDeleter> context(rawContext);

    std::vector<Field> fields;
    std::size_t size = 0;
    const std::uint8_t* at = block.data();
    std::size_t left = block.size();
    for (;;) {
        nghttp3_qpack_nv nv{};
        std::uint8_t flags = 0;
        const nghttp3_ssize n =
            nghttp3_qpack_decoder_read_request(decoder.get(), context.get(), &nv, &flags, at, left, /*fin=*/1);
        if (n == NGHTTP3_ERR_NOMEM) return Unexpected{libraryError(static_cast<int>(n), "QPACK decoding")};
        if (n < 0) return Unexpected{invalid(nghttp3_strerror(static_cast<int>(n)))};
        at += n;
        left -= static_cast<std::size_t>(n);
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            Field field{text(nv.name), text(nv.value)};
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
            size += field.name.size() + field.value.size() + fieldOverhead;
            if (size > MaxFieldSectionSize) return Unexpected{invalid("field section too large")};
            if (fields.size() == MaxFields) return Unexpected{invalid("too many fields")};
            fields.push_back(std::move(field));
            continue;
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return Unexpected{invalid("refers to the dynamic table")};
        // Neither a field nor the end, and no progress: the block cannot be finished.
        if (n == 0) return Unexpected{invalid("incomplete header block")};
    }
    if (left != 0) return Unexpected{invalid("bytes after the header block")};
    return fields;
}

std::vector<Field> ConnectRequest(std::string_view authority, std::string_view path)
{
    return {
        {":method", "CONNECT"},       {":protocol", "webtransport"},
        {":scheme", "https"},         {":authority", std::string(authority)},
        {":path", std::string(path)},
    };
}

Result<std::vector<std::uint8_t>> EncodeConnectRequest(std::string_view authority, std::string_view path)
{
    const auto fields = ConnectRequest(authority, path);
    return EncodeHeaderBlock(fields);
}

namespace {
std::optional<int> parseStatus(std::string_view value)
{
    if (value.size() != 3) return std::nullopt;
    int status = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        status = status * 10 + (c - '0');
    }
    if (status < 100 || status > 599) return std::nullopt;
    return status;
}
}  // namespace

Result<Response> DecodeResponse(std::span<const std::uint8_t> block)
{
    auto fields = DecodeHeaderBlock(block);
    if (!fields) return Unexpected{fields.error()};
    Response response;
    bool sawStatus = false;
    for (Field& f : *fields) {
        if (!f.name.starts_with(':')) {
            response.fields.push_back(std::move(f));
            continue;
        }
        if (!response.fields.empty()) return Unexpected{invalid("pseudo-field after a regular field")};
        if (f.name != ":status") return Unexpected{invalid(Sprintf("pseudo-field %q in a response", f.name))};
        if (sawStatus) return Unexpected{Error(make_error_code(H3Errc::StatusMissing), "http3: status repeated")};
        auto status = parseStatus(f.value);
        if (!status)
            return Unexpected{
                Error(make_error_code(H3Errc::StatusMissing), Sprintf("http3: invalid status %q", f.value))};
        response.status = *status;
        sawStatus = true;
    }
    if (!sawStatus) return Unexpected{Error(H3Errc::StatusMissing)};
    return response;
}

Result<void> CheckConnectResponse(const Response& response)
{
    if (response.status >= 200 && response.status <= 299) return {};
    return Unexpected{Error(make_error_code(H3Errc::ConnectRefused),
                            Sprintf("http3: WebTransport session refused with status %d", response.status))};
}

}  // namespace p2p::wt
