// The JSON text of DNN records: a string writer with the protocol's escapes, a strict validator
// and a reader over validated text.
//
// Not a general JSON library: the protocol fixes details that a general library decides
// otherwise. Strings decode invalid UTF-8 bytes and lone surrogate escapes to U+FFFD instead of
// failing, numbers of any size are valid (a skipped 1e999 is fine), and syntax errors are worded
// the way peers written in Go word them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "p2p/base/result.hpp"

namespace dnn::json {

// Appends text as a JSON string: \" \\ \n \r \t; \u00xx (lower-case hex) for other bytes below
// 0x20 and for < > &; \u2028 and \u2029; \ufffd for each byte that is not part of valid UTF-8.
// Everything else, / and other non-ASCII characters included, is copied unchanged, so the
// result never holds a raw line feed.
void AppendString(std::string& out, std::string_view text);

// Succeeds if text is exactly one JSON value, optionally surrounded by white space (space, tab,
// CR, LF). Otherwise Errc::Syntax with the message "unexpected end of JSON input" for text that
// ends early (empty and blank text included) or "invalid character 'x' <where>", e.g.
// "invalid character 'x' looking for beginning of value".
[[nodiscard]] p2p::Result<void> Validate(std::string_view text);

enum class Kind
{
    Null,
    Bool,
    Number,
    String,
    Array,
    Object,
};
// "null", "bool", "number", "string", "array", "object": for error texts.
[[nodiscard]] std::string_view KindName(Kind kind);

// Walks text that Validate accepted, one value at a time. Given any other text it stays within
// bounds but its results mean nothing.
class Reader
{
public:
    explicit Reader(std::string_view validText) : text_(validText) {}

    // The kind of the next value.
    [[nodiscard]] Kind Peek();
    // Steps over the next value, however deeply nested, without recursion.
    void Skip();
    // Reads the next value, which must be a string, and returns its decoded text. Invalid UTF-8
    // bytes and unpaired surrogate escapes become U+FFFD, so the result is always valid UTF-8.
    [[nodiscard]] std::string String();
    // The same, without a copy where none is needed: a string of plain ASCII without escapes is
    // returned as a view into the text; any other is decoded into buffer and viewed there.
    [[nodiscard]] std::string_view StringView(std::string& buffer);

    // Enters the next value, which must be an object. Then, while NextKey gives a key, read or
    // skip that member's value.
    void BeginObject();
    [[nodiscard]] bool NextKey(std::string& key);
    // Enters the next value, which must be an array. Then, while NextElement is true, read or
    // skip one element.
    void BeginArray();
    [[nodiscard]] bool NextElement();

private:
    [[nodiscard]] char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }
    void skipSpace();

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The error for a value of kind got where `into` was expected: "cannot decode <kind> into <into>".
[[nodiscard]] p2p::Error WrongKindError(Kind got, std::string_view into);

// Reads the next value into a text field: a string replaces field, null leaves it as it is (as a
// repeated key's null does in Go); any other kind is skipped and gives a wrong-kind error that
// names the key.
[[nodiscard]] std::optional<p2p::Error> ReadText(Reader& in, std::string& field, std::string_view key);

// The index of the field name that key selects: an exact match first, failing that a match under
// simple Unicode case folding. Field names must be lower-case ASCII.
[[nodiscard]] std::optional<std::size_t> MatchKey(std::string_view key, std::span<const std::string_view> names);

}  // namespace dnn::json
