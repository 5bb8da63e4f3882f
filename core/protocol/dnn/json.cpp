// JSON writer, validator and reader for DNN records.
#include "core/protocol/dnn/json.hpp"

#include <cstdint>
#include <vector>

#include "core/protocol/dnn/errors.hpp"
#include "core/protocol/dnn/jsonRun.hpp"
#include "p2p/base/format.hpp"
#include "p2p/base/utf8.hpp"

namespace dnn::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Appends the code point r as one to four bytes of UTF-8: U+00E9 becomes C3 A9, from 0xC0 | 3 and
// 0x80 | 0x29. It does not reject surrogates; String replaces those before calling.
void appendRune(std::string& out, std::uint32_t r)
{
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

constexpr std::uint32_t replacementChar = 0xFFFD;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a byte that isHex accepts; anything else would give a meaningless number.
std::uint32_t hexValue(unsigned char c)
{
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10u;
    return c - 'A' + 10u;
}

// The offending byte as Go's scanner shows it: the byte taken as a code point, quoted like a Go
// character literal ('x', '\n', '\x00', 'ÿ').
std::string quoteChar(unsigned char c)
{
    // The two quote characters are handled apart because a character literal escapes the
    // apostrophe and leaves the double quote bare, the reverse of a string literal.
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    std::string rune;
    appendRune(rune, c);
    const std::string quoted = p2p::Quote(rune);
    std::string out = "'";
    // Drops the first and last characters of the quoted text, its double quotes, to put
    // apostrophes in their place.
    out.append(quoted, 1, quoted.size() - 2);
    out += '\'';
    return out;
}

// A byte-at-a-time state machine over JSON text. Its states and error texts follow the scanner
// of Go's encoding/json so that a peer's user reads the same message either side. The stack of
// open containers grows with the nesting, which the line length bounds; nothing recurses.
class Scanner
{
public:
    // Feeds one byte; false once the text is invalid.
    bool Step(unsigned char c)
    {
        (this->*step_)(c);
        // An empty err_ is what marks the text as valid so far.
        return err_.empty();
    }

    // Whether the scanner is inside a string and not within an escape.
    [[nodiscard]] bool InString() const { return step_ == &Scanner::stateInString; }

    // Ends the text; returns the error text, empty if the text was one complete value.
    std::string End()
    {
        // The error is tested before endTop_, since both are set when something follows a complete
        // value, as in "1 x".
        if (!err_.empty()) return err_;
        if (endTop_) return {};
        // A number at the very end is only complete once something follows it.
        (this->*step_)(' ');
        // For "12" the added space ends the number and sets endTop_. For "[1" it ends the number
        // but leaves the array open, which gives the unexpected-end error below.
        if (endTop_) return {};
        if (err_.empty()) err_ = "unexpected end of JSON input";
        return err_;
    }

private:
    // One entry per open container, telling which part of it is being read. An object's entry
    // alternates between key and value.
    enum class Open : std::uint8_t
    {
        ObjectKey,
        ObjectValue,
        ArrayValue
    };
    using StepFunc = void (Scanner::*)(unsigned char);

    void fail(unsigned char c, std::string_view where)
    {
        // stateError ignores its input, so the first error is the one reported however many bytes
        // follow.
        step_ = &Scanner::stateError;
        err_ = "invalid character ";
        err_ += quoteChar(c);
        err_ += ' ';
        err_ += where;
    }

    void push(Open open) { stack_.push_back(open); }
    // Called on a closing bracket. The closed container is itself a finished value, so the scanner
    // goes on after a value in the enclosing container, or ends the top level if there is none.
    void pop()
    {
        stack_.pop_back();
        if (stack_.empty()) {
            step_ = &Scanner::stateEndTop;
            endTop_ = true;
        } else {
            step_ = &Scanner::stateEndValue;
        }
    }

    void stateError(unsigned char) {}

    // Entered only right after '[', the one place where ']' may stand without a value before it. A
    // comma leads to stateBeginValue instead, so "[1,]" is an error.
    void stateBeginValueOrEmpty(unsigned char c)
    {
        if (isSpace(c)) return;
        if (c == ']') return stateEndValue(c);
        stateBeginValue(c);
    }

    void stateBeginValue(unsigned char c)
    {
        if (isSpace(c)) return;
        switch (c) {
        case '{': step_ = &Scanner::stateBeginStringOrEmpty; return push(Open::ObjectKey);
        case '[': step_ = &Scanner::stateBeginValueOrEmpty; return push(Open::ArrayValue);
        case '"': step_ = &Scanner::stateInString; return;
        case '-': step_ = &Scanner::stateNeg; return;
        // A leading zero goes to state0, which takes no further digits: in "01" the 1 fails as a
        // byte after the top-level value.
        case '0': step_ = &Scanner::state0; return;
        case 't': step_ = &Scanner::stateT; return;
        case 'f': step_ = &Scanner::stateF; return;
        case 'n': step_ = &Scanner::stateN; return;
        default: break;
        }
        if (c >= '1' && c <= '9') {
            step_ = &Scanner::state1;
            return;
        }
        fail(c, "looking for beginning of value");
    }

    void stateBeginStringOrEmpty(unsigned char c)
    {
        if (isSpace(c)) return;
        if (c == '}') {
            // stateEndValue accepts '}' only after a value, so the empty object is marked as if it
            // had just read one. After a comma stateBeginString is used instead, which makes
            // {"a":1,} an error.
            stack_.back() = Open::ObjectValue;
            return stateEndValue(c);
        }
        stateBeginString(c);
    }

    void stateBeginString(unsigned char c)
    {
        if (isSpace(c)) return;
        if (c == '"') {
            step_ = &Scanner::stateInString;
            return;
        }
        fail(c, "looking for beginning of object key string");
    }

    // Handles the byte after a value. It is a state of its own, but the number states also call it
    // directly, since a number's end shows only in the byte that follows and that byte still has
    // to be processed.
    void stateEndValue(unsigned char c)
    {
        // With no container open the value was the whole text; this is how a top-level string,
        // number or literal ends.
        if (stack_.empty()) {
            step_ = &Scanner::stateEndTop;
            endTop_ = true;
            return stateEndTop(c);
        }
        if (isSpace(c)) {
            // Needed when a number state made the call: step_ would otherwise still point at that
            // state, and "[1 2]" would go on reading digits after the space.
            step_ = &Scanner::stateEndValue;
            return;
        }
        switch (stack_.back()) {
        // Strings end the same way as keys and as values; the top of the stack decides whether a
        // colon must follow.
        case Open::ObjectKey:
            if (c == ':') {
                stack_.back() = Open::ObjectValue;
                step_ = &Scanner::stateBeginValue;
                return;
            }
            return fail(c, "after object key");
        case Open::ObjectValue:
            if (c == ',') {
                stack_.back() = Open::ObjectKey;
                step_ = &Scanner::stateBeginString;
                return;
            }
            if (c == '}') return pop();
            return fail(c, "after object key:value pair");
        case Open::ArrayValue:
            if (c == ',') {
                step_ = &Scanner::stateBeginValue;
                return;
            }
            if (c == ']') return pop();
            return fail(c, "after array element");
        }
    }

    void stateEndTop(unsigned char c)
    {
        if (!isSpace(c)) fail(c, "after top-level value");
    }

    void stateInString(unsigned char c)
    {
        if (c == '"') {
            step_ = &Scanner::stateEndValue;
        } else if (c == '\\') {
            step_ = &Scanner::stateInStringEsc;
        } else if (c < 0x20) {
            // Control bytes have to be escaped inside strings. Bytes from 0x80 up pass without a
            // UTF-8 check.
            fail(c, "in string literal");
        }
    }

    void stateInStringEsc(unsigned char c)
    {
        switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"': step_ = &Scanner::stateInString; return;
        case 'u':
            hexLeft_ = 4;
            step_ = &Scanner::stateInStringEscU;
            return;
        default: fail(c, "in string escape code");
        }
    }

    void stateInStringEscU(unsigned char c)
    {
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        // Only the four digits are checked here. Lone surrogates pass and are dealt with when
        // Reader::String decodes them.
        if (--hexLeft_ == 0) step_ = &Scanner::stateInString;
    }

    void stateNeg(unsigned char c)
    {
        if (c == '0') {
            step_ = &Scanner::state0;
        } else if (c >= '1' && c <= '9') {
            step_ = &Scanner::state1;
        } else {
            fail(c, "in numeric literal");
        }
    }

    // The digits after a nonzero first one. Any other byte may start a fraction or an exponent or
    // end the number, which is what state0 decides.
    void state1(unsigned char c)
    {
        if (isDigit(c)) return;
        state0(c);
    }

    void state0(unsigned char c)
    {
        if (c == '.') {
            step_ = &Scanner::stateDot;
        } else if (c == 'e' || c == 'E') {
            step_ = &Scanner::stateE;
        } else {
            stateEndValue(c);
        }
    }

    // Needs at least one digit after the point, so "1." and "1.e5" are errors; stateDot0 takes the
    // remaining digits.
    void stateDot(unsigned char c)
    {
        if (isDigit(c)) {
            step_ = &Scanner::stateDot0;
            return;
        }
        fail(c, "after decimal point in numeric literal");
    }

    void stateDot0(unsigned char c)
    {
        if (isDigit(c)) return;
        if (c == 'e' || c == 'E') {
            step_ = &Scanner::stateE;
            return;
        }
        stateEndValue(c);
    }

    void stateE(unsigned char c)
    {
        if (c == '+' || c == '-') {
            step_ = &Scanner::stateESign;
            return;
        }
        // The sign is optional, so in "1e5" the 5 is handled as the digit that would follow a
        // sign.
        stateESign(c);
    }

    void stateESign(unsigned char c)
    {
        if (isDigit(c)) {
            step_ = &Scanner::stateE0;
            return;
        }
        fail(c, "in exponent of numeric literal");
    }

    void stateE0(unsigned char c)
    {
        if (isDigit(c)) return;
        stateEndValue(c);
    }

    // The literals true, false and null, one expected letter at a time.
    void literal(unsigned char c, char want, StepFunc next, std::string_view where)
    {
        if (c == static_cast<unsigned char>(want)) {
            step_ = next;
            return;
        }
        fail(c, where);
    }
    void stateT(unsigned char c) { literal(c, 'r', &Scanner::stateTr, "in literal true (expecting 'r')"); }
    void stateTr(unsigned char c) { literal(c, 'u', &Scanner::stateTru, "in literal true (expecting 'u')"); }
    // The last letter leads to stateEndValue, so whatever follows is checked as after any other
    // value: "truex" fails there.
    void stateTru(unsigned char c) { literal(c, 'e', &Scanner::stateEndValue, "in literal true (expecting 'e')"); }
    void stateF(unsigned char c) { literal(c, 'a', &Scanner::stateFa, "in literal false (expecting 'a')"); }
    void stateFa(unsigned char c) { literal(c, 'l', &Scanner::stateFal, "in literal false (expecting 'l')"); }
    void stateFal(unsigned char c) { literal(c, 's', &Scanner::stateFals, "in literal false (expecting 's')"); }
    void stateFals(unsigned char c) { literal(c, 'e', &Scanner::stateEndValue, "in literal false (expecting 'e')"); }
    void stateN(unsigned char c) { literal(c, 'u', &Scanner::stateNu, "in literal null (expecting 'u')"); }
    void stateNu(unsigned char c) { literal(c, 'l', &Scanner::stateNul, "in literal null (expecting 'l')"); }
    void stateNul(unsigned char c) { literal(c, 'l', &Scanner::stateEndValue, "in literal null (expecting 'l')"); }

    // The handler for the next byte. InString compares against it, so being inside a string needs
    // no separate flag.
    StepFunc step_ = &Scanner::stateBeginValue;
    // Innermost container last; empty means the scanner is at the top level.
    std::vector<Open> stack_;
    int hexLeft_ = 0;
    // Set once a complete top-level value has been read; from then on only white space is
    // accepted.
    bool endTop_ = false;
    std::string err_;
};

}  // namespace

namespace {

// Printable ASCII that goes out as it is: no quote, backslash or HTML-significant character.
constexpr bool isPlain(unsigned char b)
{
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

// Appends text to out as a quoted JSON string, leaving what out already holds. Plain runs are
// copied whole, and the byte that stops a run is escaped or decoded on its own.
void AppendString(std::string& out, std::string_view text)
{
    // Exact for text that needs no escapes, with two bytes for the quotes; escapes make the string
    // grow further.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of plain bytes are copied at once: addresses and peer IDs are nothing else.
        std::size_t end = i;
        while (end < text.size() && isPlain(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text.data() + i, end - i);
        i = end;
        if (i == text.size()) break;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            switch (b) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
            }
            // < > & are escaped so that the text is safe to embed in HTML as well.
            if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                out += "\\u00";
                out += hexDigits[b >> 4];
                out += hexDigits[b & 0xF];
            } else {
                out += static_cast<char>(b);
            }
            continue;
        }
        const p2p::Utf8Rune rune = p2p::DecodeUtf8(text.substr(i));
        if (!rune.valid) {
            // Invalid UTF-8 is written as an escaped replacement character, so such bytes do not
            // survive a round trip.
            out += "\\ufffd";
        } else if (rune.codePoint == 0x2028 || rune.codePoint == 0x2029) {
            // Line and paragraph separators end lines in JavaScript source.
            out += rune.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(text.substr(i, rune.length));
        }
        // Also steps over invalid input, so the loop relies on the decoder reporting a length of
        // at least one.
        i += rune.length;
    }
    out += '"';
}

namespace {

// Steps over what leaves a scanner that is inside a string where it was: plain bytes (non-ASCII
// ones too, as the scanner does not look at UTF-8) and complete, valid escapes. Stops at the
// closing quote, a control byte, or an escape that is cut short or invalid, which the scanner
// then steps through byte by byte to word its error.
const char* skipInString(const char* p, const char* end)
{
    auto hexAt = [](const char* at) { return isHex(static_cast<unsigned char>(*at)); };
    for (;;) {
        p += PlainRun<false>(p, end);
        // A backslash as the last byte is a cut-off escape and is left for the scanner.
        if (end - p < 2 || *p != '\\') return p;
        switch (p[1]) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"': p += 2; continue;
        case 'u':
            // The whole escape is six bytes: the backslash, the u and four digits. The length test
            // comes first so that no digit is read past the end.
            if (end - p >= 6 && hexAt(p + 2) && hexAt(p + 3) && hexAt(p + 4) && hexAt(p + 5)) {
                p += 6;
                continue;
            }
            // p still points at the backslash, so the scanner sees the escape from its start and
            // names the offending byte.
            return p;
        default: return p;
        }
    }
}

}  // namespace

// Checks that text is exactly one JSON value. The scanner takes every byte outside strings, while
// skipInString jumps over most string content. That shortcut is sound because the skipped bytes
// would leave the scanner in the same state.
p2p::Result<void> Validate(std::string_view text)
{
    Scanner scanner;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (scanner.InString()) {
            p = skipInString(p, end);
            // The text ended inside a string. Scanner::End turns that into an error, as no closing
            // quote was fed.
            if (p == end) break;
        }
        // Stopping at the first bad byte loses nothing, since End returns the stored error.
        if (!scanner.Step(static_cast<unsigned char>(*p++))) break;
    }
    std::string err = scanner.End();
    if (err.empty()) return {};
    return p2p::Error(make_error_code(Errc::Syntax), std::move(err));
}

std::string_view KindName(Kind kind)
{
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    }
    return "value";
}

void Reader::skipSpace()
{
    while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Judges the next value by its first byte without consuming it. Any byte not listed counts as a
// number, so the answer means something only for text already known to be valid.
Kind Reader::Peek()
{
    skipSpace();
    switch (at(pos_)) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
    }
}

// Moves past one whole value by counting brackets: in [1,{"a":2}] the depth goes 1, 2, 1, 0 and
// the loop stops after the last bracket. It checks no syntax and does not match bracket kinds.
void Reader::Skip()
{
    std::size_t depth = 0;
    skipSpace();
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
            // Strings are stepped over as a unit so that brackets inside them are not counted. A
            // backslash takes the next byte with it, so an escaped quote does not end the string.
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2u : 1u;
            ++pos_;
        } else if (c == '{' || c == '[') {
            ++depth;
            ++pos_;
        } else if (c == '}' || c == ']') {
            --depth;
            ++pos_;
        } else if (c == ',' || c == ':' || isSpace(static_cast<unsigned char>(c))) {
            ++pos_;
        } else {
            // A number or a literal runs to the next delimiter.
            while (pos_ < text_.size()) {
                const char d = text_[pos_];
                if (d == ',' || d == ']' || d == '}' || isSpace(static_cast<unsigned char>(d))) break;
                ++pos_;
            }
        }
        // Tested after each token: a string, number or literal outside any bracket returns at
        // once, while a container returns at its closing bracket.
        if (depth == 0) return;
    }
}

// Decodes the string at the current position to UTF-8 and leaves the position after its closing
// quote. The first byte is assumed to be the opening quote and is not checked.
std::string Reader::String()
{
    skipSpace();
    std::string out;
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
        // Plain ASCII is copied a run at a time: a string without escapes is a single append.
        const std::size_t plain = PlainRun<true>(text_.data() + pos_, text_.data() + text_.size());
        out.append(text_.data() + pos_, plain);
        pos_ += plain;
        if (pos_ >= text_.size()) break;
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            break;
        }
        if (c == '\\') {
            const char e = at(pos_ + 1);
            pos_ += 2;
            switch (e) {
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'u': break;
            default: out += e; continue;  // " \ /
            }
            // Reads four hex digits at a given offset without moving pos_, so the escape after a
            // high surrogate can be examined before deciding to consume it.
            auto hex4 = [this](std::size_t at) -> std::optional<std::uint32_t> {
                if (at + 4 > text_.size()) return std::nullopt;
                std::uint32_t v = 0;
                for (std::size_t k = 0; k < 4; ++k) {
                    const auto h = static_cast<unsigned char>(text_[at + k]);
                    if (!isHex(h)) return std::nullopt;
                    v = v << 4 | hexValue(h);
                }
                return v;
            };
            std::uint32_t r = hex4(pos_).value_or(replacementChar);
            pos_ += 4;
            if (r >= 0xD800 && r <= 0xDFFF) {
                // A high surrogate combines with an escaped low one that follows; any other
                // surrogate stands alone and becomes U+FFFD.
                std::optional<std::uint32_t> low;
                if (r <= 0xDBFF && at(pos_) == '\\' && at(pos_ + 1) == 'u') low = hex4(pos_ + 2);
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
                    // Consumes the second escape, all six bytes of it.
                    pos_ += 6;
                } else {
                    // pos_ stays in front of whatever follows, so a next escape that was no low
                    // surrogate is decoded by itself in the next round.
                    r = replacementChar;
                }
            }
            appendRune(out, r);
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        const p2p::Utf8Rune rune = p2p::DecodeUtf8(text_.substr(pos_));
        if (rune.valid) {
            out.append(text_.substr(pos_, rune.length));
        } else {
            // Invalid UTF-8 passes Validate and is replaced here, so the result holds well-formed
            // text.
            appendRune(out, replacementChar);
        }
        pos_ += rune.length;
    }
    return out;
}

// Reads a string without copying when it can. The view points into the reader's text, or into
// buffer if decoding was needed, so the caller must keep both alive and leave buffer unchanged
// while using it.
std::string_view Reader::StringView(std::string& buffer)
{
    skipSpace();
    const std::size_t start = pos_ + 1;  // past the opening quote
    if (start <= text_.size()) {
        const std::size_t plain = PlainRun<true>(text_.data() + start, text_.data() + text_.size());
        // A run that ends at the closing quote holds nothing to decode. Otherwise pos_ is still at
        // the opening quote, and String() reads the string again from its start.
        if (at(start + plain) == '"') {
            pos_ = start + plain + 1;
            return text_.substr(start, plain);
        }
    }
    buffer = String();
    return buffer;
}

void Reader::BeginObject()
{
    skipSpace();
    ++pos_;
}

// Moves to the next member and leaves the position after the colon. The caller must read or skip
// the value before calling again. At the closing brace it consumes the brace, returns false and
// leaves key as it was.
bool Reader::NextKey(std::string& key)
{
    skipSpace();
    if (at(pos_) == '}' || pos_ >= text_.size()) {
        ++pos_;
        return false;
    }
    // The comma before every member but the first; its presence is not enforced, as that is
    // Validate's work.
    if (at(pos_) == ',') ++pos_;
    // A plain key is read in place and copied once; one with escapes is decoded into key itself.
    const std::string_view view = StringView(key);
    // Equal pointers mean that StringView decoded into key, so there is nothing left to copy.
    if (view.data() != key.data()) key.assign(view);
    skipSpace();
    ++pos_;  // the colon
    return true;
}

void Reader::BeginArray()
{
    skipSpace();
    ++pos_;
}

// Works like NextKey for arrays: true leaves the position before an element that the caller has to
// consume, false means the closing bracket has been passed.
bool Reader::NextElement()
{
    skipSpace();
    if (at(pos_) == ']' || pos_ >= text_.size()) {
        ++pos_;
        return false;
    }
    if (at(pos_) == ',') ++pos_;
    return true;
}

p2p::Error WrongKindError(Kind got, std::string_view into)
{
    return p2p::Error(make_error_code(Errc::WrongKind), p2p::Sprintf("cannot decode %s into %s", KindName(got), into));
}

// Reads one text field. Null leaves the field at its earlier value and is no error. A value of
// another kind is skipped before the error is returned, so the reader stands after it and the
// caller can go on with the next key.
std::optional<p2p::Error> ReadText(Reader& in, std::string& field, std::string_view key)
{
    switch (const Kind kind = in.Peek()) {
    case Kind::String: field = in.String(); return std::nullopt;
    case Kind::Null: in.Skip(); return std::nullopt;
    default: in.Skip(); return WrongKindError(kind, p2p::Sprintf("text field %q", key));
    }
}

// Returns the index of the name that key stands for, ignoring case. Exact matches are tried over
// the whole list first, so they win over an earlier name that differs only in case.
std::optional<std::size_t> MatchKey(std::string_view key, std::span<const std::string_view> names)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (key == names[i]) return i;
    }
    // Fold the key. Under simple case folding the only characters outside ASCII that fold onto
    // ASCII letters are the Kelvin sign (k) and the long s (s); any other one cannot match.
    std::string folded;
    folded.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        const auto b = static_cast<unsigned char>(key[i]);
        if (b < 0x80) {
            folded += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
            ++i;
            continue;
        }
        const p2p::Utf8Rune rune = p2p::DecodeUtf8(key.substr(i));
        // A key with invalid UTF-8 matches no name, as the exact comparison has already failed.
        if (!rune.valid) return std::nullopt;
        if (rune.codePoint == 0x212A) {
            folded += 'k';
        } else if (rune.codePoint == 0x017F) {
            folded += 's';
        } else {
            return std::nullopt;
        }
        i += rune.length;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Only the key was folded, so names must be in lower case to match here: "TYPE" finds
        // "type", but a name containing capitals can match only exactly.
        if (folded == names[i]) return i;
    }
    return std::nullopt;
}

}  // namespace dnn::json
