// printf-style formatting and quoting of texts.
#include "p2p/base/format.hpp"

#include <cstdio>

#include "p2p/base/utf8.hpp"

namespace p2p {
namespace {

void appendHex(std::string& out, char prefix, std::uint32_t value, int digits)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += prefix;
    for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (4 * i)) & 0xF];
}

// Characters that do not print: controls, non-ASCII spaces, format characters, line and
// paragraph separators, private use and non-characters.
bool isPrintable(std::uint32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
    if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
    if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
    if ((c & 0xFFFE) == 0xFFFE || (c >= 0xE0000 && c <= 0xE007F) || c >= 0xF0000) return false;
    return true;
}

std::string describe(const FormatArg& arg)
{
    switch (arg.GetKind()) {
    case FormatArg::Kind::Signed: return "int=" + std::to_string(arg.Signed());
    case FormatArg::Kind::Unsigned: return "uint=" + std::to_string(arg.Unsigned());
    case FormatArg::Kind::Text: break;
    }
    return "string=" + arg.Text();
}

std::string decimal(const FormatArg& arg)
{
    return arg.GetKind() == FormatArg::Kind::Signed ? std::to_string(arg.Signed()) : std::to_string(arg.Unsigned());
}

void appendVerb(std::string& out, char verb, const FormatArg& arg)
{
    const bool isText = arg.GetKind() == FormatArg::Kind::Text;
    switch (verb) {
    case 'v': out += isText ? arg.Text() : decimal(arg); return;
    case 's':
        if (isText) {
            out += arg.Text();
            return;
        }
        break;
    case 'q':
        if (isText) {
            out += Quote(arg.Text());
            return;
        }
        break;
    case 'd':
        if (!isText) {
            out += decimal(arg);
            return;
        }
        break;
    default: break;
    }
    out += "%!";
    out += verb;
    out += '(' + describe(arg) + ')';
}

// Walks text rune by rune: a byte that starts no valid UTF-8 sequence becomes \xNN, and each
// valid rune goes to escape(out, its code point, its bytes).
template <typename Escape>
void appendRunes(std::string& out, std::string_view text, Escape escape)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Rune rune = DecodeUtf8(text.substr(i));
        if (!rune.valid) {
            appendHex(out, 'x', static_cast<unsigned char>(text[i]), 2);
            i += 1;
            continue;
        }
        escape(out, rune.codePoint, text.substr(i, rune.length));
        i += rune.length;
    }
}

}  // namespace

std::string Quote(std::string_view text)
{
    std::string out = "\"";
    appendRunes(out, text, [](std::string& to, std::uint32_t c, std::string_view bytes) {
        switch (c) {
        case '"': to += "\\\""; break;
        case '\\': to += "\\\\"; break;
        case '\a': to += "\\a"; break;
        case '\b': to += "\\b"; break;
        case '\f': to += "\\f"; break;
        case '\n': to += "\\n"; break;
        case '\r': to += "\\r"; break;
        case '\t': to += "\\t"; break;
        case '\v': to += "\\v"; break;
        default:
            if (isPrintable(c))
                to.append(bytes);
            else if (c < 0x80)
                appendHex(to, 'x', c, 2);
            else if (c < 0x10000)
                appendHex(to, 'u', c, 4);
            else
                appendHex(to, 'U', c, 8);
        }
    });
    out += '"';
    return out;
}

std::string EscapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendRunes(out, text, [](std::string& to, std::uint32_t c, std::string_view bytes) {
        if (c == '\n')
            to += "\\n";
        else if (c == '\r')
            to += "\\r";
        else if (c == '\t')
            to += "\\t";
        else if (c < 0x20 || c == 0x7F)
            appendHex(to, 'x', c, 2);
        else if (c >= 0x80 && c < 0xA0)
            appendHex(to, 'u', c, 4);
        else
            to.append(bytes);
    });
    return out;
}

std::string Format(std::string_view format, const FormatArgs& args)
{
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 == format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        appendVerb(out, verb, args[next++]);
    }
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < args.size(); ++k) {
            if (k != next) out += ", ";
            out += describe(args[k]);
        }
        out += ')';
    }
    return out;
}

}  // namespace p2p
