// The program's one printf-style formatter: %s %d %v %q and %%, for log entries and error texts.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace p2p {

template <typename T>
concept Stringer = requires(const T& v)
{
    {
        v.String()
        } -> std::convertible_to<std::string>;
};

// One value handed to Format. Texts, integers and any type with a String() method (errors,
// peer IDs, multiaddresses) convert implicitly; the value is copied into its text at once, so a
// FormatArg never refers to its source.
class FormatArg
{
public:
    enum class Kind
    {
        Text,
        Signed,
        Unsigned
    };

    FormatArg(std::string_view text) : text_(text) {}
    FormatArg(const char* text) : text_(text) {}
    FormatArg(const std::string& text) : text_(text) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArg(I value)
        : kind_(std::is_signed_v<I> ? Kind::Signed : Kind::Unsigned), signed_(static_cast<std::int64_t>(value)),
          unsigned_(static_cast<std::uint64_t>(value))
    {}
    template <Stringer S>
    FormatArg(const S& value) : text_(value.String())
    {}

    [[nodiscard]] Kind GetKind() const { return kind_; }
    [[nodiscard]] const std::string& Text() const { return text_; }
    [[nodiscard]] std::int64_t Signed() const { return signed_; }
    [[nodiscard]] std::uint64_t Unsigned() const { return unsigned_; }

private:
    Kind kind_ = Kind::Text;
    std::string text_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
};

using FormatArgs = std::vector<FormatArg>;

// Applies format to args. %s inserts a text unchanged, %d an integer in decimal, %v either in its
// usual form, %q a text in double quotes with special characters escaped, %% a percent sign.
// A verb that does not fit its value, a missing value or extra values are shown inline
// ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA ...)") instead of failing. The result is plain
// text: formatting it again is never needed, and callers must not.
[[nodiscard]] std::string Format(std::string_view format, const FormatArgs& args);

template <typename... A>
[[nodiscard]] std::string Sprintf(std::string_view format, const A&... args)
{
    return Format(format, FormatArgs{FormatArg(args)...});
}

// A text in double quotes: \" \\ \a \b \f \n \r \t \v, \xNN for bytes that are not UTF-8,
// \uNNNN or \UNNNNNNNN for characters that do not print; everything else unchanged.
[[nodiscard]] std::string Quote(std::string_view text);

// The text unchanged but for what a terminal or a line-based reader would act on: control
// characters (C0, DEL, C1) as \n \r \t or \xNN / \u00NN, and bytes that are not UTF-8 as
// \xNN. Peer-supplied text goes through it before it reaches a log, so it can neither start a
// forged log line nor send escape sequences to the terminal.
[[nodiscard]] std::string EscapeControls(std::string_view text);

}  // namespace p2p
