// DNN wire records: the exact bytes written, and the outcome of every kind of line read.
#include "core/protocol/dnn/message.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/dnn/errors.hpp"
#include "core/protocol/dnn/json.hpp"
#include "core/protocol/dnn/lineReader.hpp"
#include "core/protocol/dnn/nodeList.hpp"

namespace dnn {
namespace {

// 52 characters of base58btc, the form in which IDs are written back. The byte counts below depend
// on this length, and peerCid and the rows that spell the ID out must change together with it.
constexpr std::string_view peerText = "12D3KooWHq5eR7bmYc2XwN9tLpVd4sGfKj8ZrA3uE6yTnBxQmCvS";
// The same peer ID as a CIDv1 of content type libp2p-key in base32.
constexpr std::string_view peerCid = "bafzaajaiaejca5ymmtfrdcrpgcrn7hqdik2nqd43l63ftqkq7nzcayqy46darksx";

// Returns a value, so it cannot use ASSERT_TRUE, which works in void functions only. A failed
// parse is recorded and an empty ID returned, rather than reading a result that holds an error.
p2p::PeerId peer()
{
    auto id = p2p::PeerId::Parse(peerText);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : p2p::PeerId();
}

// Encodes twice: the list becomes JSON text, and that text becomes the string value of "data" in
// the outer object, which escapes its quotes once more. DecodeLine undoes both steps.
std::string line(const NodeList& list) { return EncodeMessageLine({std::string(NodeListType), EncodeNodeList(list)}); }

TEST(DnnMessage, WritesTheExactLines)
{
    // The 44 bytes are 27 up to the quote that opens the data, 14 for the escaped list, 2 for the
    // closing quote and brace, and the line feed. The same 44 is the count a node logs for an
    // empty list.
    const std::string empty = line({});
    EXPECT_EQ(empty, R"({"type":"nodelist","data":"{\"nodes\":[]}"})"
                     "\n");
    EXPECT_EQ(empty.size(), 44u);

    // One node adds 109 bytes to those 44: 27 for the address, 52 for the ID, and 30 for braces,
    // keys, colons, the comma and the quotes, which take two bytes each because they are escaped.
    const std::string one = line({{{"/ip4/192.168.1.20/tcp/40123", peer()}}});
    EXPECT_EQ(
        one,
        R"({"type":"nodelist","data":"{\"nodes\":[{\"address\":\"/ip4/192.168.1.20/tcp/40123\",\"id\":\"12D3KooWHq5eR7bmYc2XwN9tLpVd4sGfKj8ZrA3uE6yTnBxQmCvS\"}]}"})"
        "\n");
    EXPECT_EQ(one.size(), 153u);

    // < and & are escaped in the node list, and the escapes' backslashes doubled in the line.
    const NodeList html{{{"/dns4/a<b&c>/tcp/1", peer()}, {"", p2p::PeerId()}}};
    // The second node is empty, and its empty ID is written as "id":"". Reading refuses that text
    // as a peer ID, so this list is only written here and not decoded again.
    const std::string inner = EncodeNodeList(html);
    EXPECT_EQ(inner, R"({"nodes":[{"address":"/dns4/a\u003cb\u0026c\u003e/tcp/1","id":")" + std::string(peerText) +
                         R"("},{"address":"","id":""}]})");
    EXPECT_NE(line(html).find(R"(\"/dns4/a\\u003cb\\u0026c\\u003e/tcp/1\")"), std::string::npos);
}

TEST(DnnMessage, EscapesTextsExactly)
{
    struct Case
    {
        // want includes the surrounding quotes, because AppendString writes them along with the
        // text.
        std::string_view name, in, want;
    };
    const Case cases[] = {
        {"plain and solidus", "/ip4/1.2.3.4/tcp/5", R"("/ip4/1.2.3.4/tcp/5")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t", R"("\n\r\t")"},
        {"other control bytes", std::string_view("\x00\x01\b\f\x1f\x7f", 6),
         "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
        {"html", "<>&", R"("\u003c\u003e\u0026")"},
        {"non-ASCII unchanged", "h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd",
         "\"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
        {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"invalid bytes one each", "a\xff\xc3(\xed\xa0\x80\xe6\x97",
         R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"overlong and beyond U+10FFFF", "\xc0\xaf\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        json::AppendString(out, c.in);
        EXPECT_EQ(out, c.want);
        // The same text as a message type must come out with the same escapes inside a whole line,
        // next to an empty data text.
        const std::string l = EncodeMessageLine({std::string(c.in), ""});
        EXPECT_EQ(l, R"({"type":)" + std::string(c.want) +
                         R"(,"data":""})"
                         "\n");
        // Whatever the text holds, the one raw line feed must be the last byte. The reader splits
        // at line feeds, so another one inside would cut the record in two.
        EXPECT_EQ(l.find('\n'), l.size() - 1);
    }
}

// What a line can lead to. Unknown stands apart from Error because decoding succeeds there: the
// line is well formed, its type is just not nodelist, and DecodeLine gives an UnknownType value
// instead of failing.
enum class Outcome
{
    List,
    Unknown,
    Error
};

struct Case
{
    std::string name;
    std::string bytes;  // as they arrive on the stream
    Outcome outcome;
    std::string want;  // the node list written back, or the error text
};

// A line carrying `inner` (written verbatim, already escaped for the outer string) as its data.
std::string withData(std::string_view inner) { return R"({"type":"nodelist","data":")" + std::string(inner) + "\"}\n"; }

// id goes in as it stands, without quotes added, so a row can pass null, 5 or a quoted ID. Quotes
// must come as \" because the result is placed inside the outer string by withData.
std::string oneNode(std::string_view id)
{
    return R"({\"nodes\":[{\"address\":\"/ip4/1.2.3.4/tcp/1\",\"id\":)" + std::string(id) + "}]}";
}

// What reading the bytes through a LineReader and decoding the line gives, in the table's terms.
std::pair<Outcome, std::string> run(std::string_view bytes)
{
    LineReader reader;
    // Serves the bytes as a stream would: as many as fit into the buffer, and 0 once none are
    // left. ReadLine takes that 0 as the end of the stream and fails with EOF if no line feed has
    // come by then.
    auto read = [&bytes](std::span<std::uint8_t> into) -> p2p::Result<std::size_t> {
        const std::size_t n = std::min(into.size(), bytes.size());
        std::copy_n(bytes.begin(), n, into.begin());
        bytes.remove_prefix(n);
        return n;
    };
    auto l = ReadLine(reader, read);
    if (!l) return {Outcome::Error, l.error().Message()};
    // Reading and decoding can both fail, and both end as Outcome::Error; the message in the table
    // tells which of the two it was.
    auto received = DecodeLine(*l);
    if (!received) return {Outcome::Error, received.error().Message()};
    if (const auto* unknown = std::get_if<UnknownType>(&*received)) {
        // The error is checked by its code as well as by its text, since the text varies with the
        // type the line carried.
        EXPECT_EQ(unknown->Error(), make_error_code(Errc::UnknownType));
        return {Outcome::Unknown, unknown->Error().Message()};
    }
    // The list is compared in the form it is written back, so a row shows what decoding made of
    // the input: absent fields as empty texts, a CID as base58btc, a bad byte as U+FFFD.
    return {Outcome::List, EncodeNodeList(std::get<NodeList>(*received))};
}

// Null and absent are not the same for each field. A null text keeps its value, so "type":null
// after "type":"nodelist" still means nodelist, and null nodes give an empty list. An absent id
// leaves the ID empty, but a null id is treated as an empty text and fails to parse. Of duplicate
// keys the later one counts, and keys that differ only in case are duplicates.
TEST(DnnMessage, ReadsEachKindOfLine)
{
    const std::string id = std::string(peerText);
    // Escaped once, for use inside the data string. listOne and emptyList below are plain JSON,
    // because they are compared with what EncodeNodeList returns.
    const std::string quotedId = R"(\")" + id + R"(\")";
    const std::string listOne = R"({"nodes":[{"address":"/ip4/1.2.3.4/tcp/1","id":")" + id + R"("}]})";
    const std::string emptyList = R"({"nodes":[]})";
    // 43 bytes, or 44 with a line feed. The padding below is therefore 4194260 spaces for a line
    // of exactly 4194304 bytes, and one more space in front puts it over the limit.
    const std::string emptyData = R"({"type":"nodelist","data":"{\"nodes\":[]}"})";
    // The expected text is taken from PeerId::Parse itself, so these rows check that the decoder
    // passes its error on unchanged. If such an ID did parse, "(parsed)" would match no result and
    // the row would fail.
    auto parseError = [](std::string_view text) {
        auto id = p2p::PeerId::Parse(text);
        return id ? std::string("(parsed)") : id.error().Message();
    };
    // Padding that brings a valid line to exactly MaxLineLength bytes with its line feed.
    const std::string padded = std::string(MaxLineLength - emptyData.size() - 1, ' ') + emptyData + "\n";

    // Together the rows fix the order of the checks. The syntax of the whole line comes first:
    // {"type":1,} fails at the closing brace, not at the number. Next come the kinds of type and
    // data, even when the type is unknown. The text in data is decoded only for nodelist, and goes
    // through syntax and kinds again. Inside the list a bad peer ID outranks a kind error that
    // came before it.
    const std::vector<Case> cases = {
        {"one node", withData(oneNode(quotedId)), Outcome::List, listOne},
        {"empty list", emptyData + "\n", Outcome::List, emptyList},
        {"CR before LF", emptyData + "\r\n", Outcome::List, emptyList},
        {"surrounding white space", " \t\r" + emptyData + " \r\n", Outcome::List, emptyList},
        {"bytes after the last LF are never read", emptyData + "\n{\"type\":1", Outcome::List, emptyList},
        {"line of exactly the limit", padded, Outcome::List, emptyList},
        {"line over the limit", " " + padded, Outcome::Error, "line exceeds 4194304 bytes"},
        {"no LF at all", emptyData, Outcome::Error, "EOF"},

        // Not exactly one JSON value: nothing is decoded.
        {"blank line", "\n", Outcome::Error, "unexpected end of JSON input"},
        {"white space only", " \t\r\n", Outcome::Error, "unexpected end of JSON input"},
        {"truncated",
         R"({"type":"nodelist")"
         "\n",
         Outcome::Error, "unexpected end of JSON input"},
        {"two values", "{}{}\n", Outcome::Error, "invalid character '{' after top-level value"},
        {"not JSON", "hello\n", Outcome::Error, "invalid character 'h' looking for beginning of value"},
        {"bad literal", "nul\n", Outcome::Error, R"(invalid character '\n' in literal null (expecting 'l'))"},
        {"leading zero",
         R"({"x":01})"
         "\n",
         Outcome::Error, "invalid character '1' after object key:value pair"},
        {"single quotes", "{'type':1}\n", Outcome::Error,
         R"(invalid character '\'' looking for beginning of object key string)"},
        {"raw control byte in string", "{\"type\":\"a\x01\"}\n", Outcome::Error,
         R"(invalid character '\x01' in string literal)"},
        {"byte above ASCII outside a string", "\xff\n", Outcome::Error,
         "invalid character '\xc3\xbf' looking for beginning of value"},
        {"missing colon",
         R"({"type" 1})"
         "\n",
         Outcome::Error, "invalid character '1' after object key"},
        {"missing comma", "[1 2]\n", Outcome::Error, "invalid character '2' after array element"},
        {"trailing comma", "[1,]\n", Outcome::Error, "invalid character ']' looking for beginning of value"},
        {"bad escape",
         R"({"type":"\x"})"
         "\n",
         Outcome::Error, "invalid character 'x' in string escape code"},
        {"bad unicode escape",
         R"({"type":"\u12x4"})"
         "\n",
         Outcome::Error, R"(invalid character 'x' in \u hexadecimal character escape)"},
        {"bare minus", "-\n", Outcome::Error, R"(invalid character '\n' in numeric literal)"},
        {"bare decimal point", "1.x\n", Outcome::Error, "invalid character 'x' after decimal point in numeric literal"},
        {"bare exponent", "1e+\n", Outcome::Error, R"(invalid character '\n' in exponent of numeric literal)"},
        {"syntax before kind",
         R"({"type":1,})"
         "\n",
         Outcome::Error, R"(invalid character '}' looking for beginning of object key string)"},

        // Keys: exact, then case-insensitive; unknown keys skipped whatever they hold.
        {"keys in other cases",
         R"({"TYPE":"nodelist","Data":"{\"NODES\":[{\"Address\":\"/ip4/1.2.3.4/tcp/1\",\"ID\":)" + quotedId +
             "}]}\"}\n",
         Outcome::List, listOne},
        {"long s folds to s",
         withData(R"({\"node\u017f\":[{\"addre\u017fs\":\"/ip4/1.2.3.4/tcp/1\",\"id\":)" + quotedId + "}]}"),
         Outcome::List, listOne},
        {"dotted capital I is not i", withData(R"({\"nodes\":[{\"\u0130d\":1}]})"), Outcome::List,
         R"({"nodes":[{"address":"","id":""}]})"},
        {"escaped key",
         R"({"\u0074ype":"nodelist","dat\u0061":"{\"nodes\":[]}"})"
         "\n",
         Outcome::List, emptyList},
        {"nested unknown values",
         R"({"x":{"a":[1,{"b":"]}\"{"}],"c":null},"type":"nodelist","y":[[[]]],"z":1e999,"data":"{\"v\":-0.5E+3,\"nodes\":[],\"w\":{\"id\":5}}","t":true})"
         "\n",
         Outcome::List, emptyList},
        {"later duplicate wins",
         R"({"type":"x","Type":"nodelist","data":"{\"nodes\":[{}],\"nodes\":[]}"})"
         "\n",
         Outcome::List, emptyList},
        {"null leaves a text as it is",
         R"({"type":"nodelist","type":null,"data":"{\"nodes\":[]}"})"
         "\n",
         Outcome::List, emptyList},

        // Types: byte for byte; anything else is reported and reading goes on.
        {"NodeList",
         R"({"type":"NodeList","data":"{\"nodes\":[]}"})"
         "\n",
         Outcome::Unknown, "unknown message type `NodeList`"},
        {"top-level null", "null\n", Outcome::Unknown, "unknown message type ``"},
        {"empty object", "{}\n", Outcome::Unknown, "unknown message type ``"},
        {"null type",
         R"({"type":null,"data":"x"})"
         "\n",
         Outcome::Unknown, "unknown message type ``"},
        {"surrogate pair",
         R"({"type":"\ud83d\ude00"})"
         "\n",
         Outcome::Unknown, "unknown message type `\xf0\x9f\x98\x80`"},
        // The type reaches the log: what would start a forged line or drive the terminal shows
        // escaped.
        {"line feed and escape in the type",
         R"({"type":"x\nConnection string: /ip4/6.6.6.6\u001b[2J\u009b"})"
         "\n",
         Outcome::Unknown, R"(unknown message type `x\nConnection string: /ip4/6.6.6.6\x1b[2J\u009b`)"},
        {"lone surrogates and invalid UTF-8", "{\"type\":\"\\udc00\\ud800x\xff\"}\n", Outcome::Unknown,
         "unknown message type `\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd`"},

        // Values of the wrong kind.
        {"top-level string", "\"nodelist\"\n", Outcome::Error, "cannot decode string into a message"},
        {"top-level number", "1\n", Outcome::Error, "cannot decode number into a message"},
        {"top-level bool", "true\n", Outcome::Error, "cannot decode bool into a message"},
        {"top-level array", "[]\n", Outcome::Error, "cannot decode array into a message"},
        {"numeric type",
         R"({"type":1,"data":{}})"
         "\n",
         Outcome::Error, R"(cannot decode number into text field "type")"},
        {"object data",
         R"({"type":"nodelist","data":{}})"
         "\n",
         Outcome::Error, R"(cannot decode object into text field "data")"},
        {"wrong kind of unknown type still fails",
         R"({"type":"other","data":[]})"
         "\n",
         Outcome::Error, R"(cannot decode array into text field "data")"},

        // The node list inside the data.
        {"empty data",
         R"({"type":"nodelist","data":""})"
         "\n",
         Outcome::Error, "unexpected end of JSON input"},
        {"data not JSON", withData("nodes"), Outcome::Error, "invalid character 'o' in literal null (expecting 'u')"},
        {"data null", withData("null"), Outcome::List, emptyList},
        {"no nodes key", withData("{}"), Outcome::List, emptyList},
        {"nodes null", withData(R"({\"nodes\":null})"), Outcome::List, emptyList},
        {"nodes of the wrong kind", withData(R"({\"nodes\":{}})"), Outcome::Error,
         R"(cannot decode object into list field "nodes")"},
        {"data array", withData("[]"), Outcome::Error, "cannot decode array into a node list"},
        {"null node", withData(R"({\"nodes\":[null]})"), Outcome::List, R"({"nodes":[{"address":"","id":""}]})"},
        {"node of the wrong kind", withData(R"({\"nodes\":[\"x\"]})"), Outcome::Error,
         "cannot decode string into a node"},
        {"address of the wrong kind", withData(R"({\"nodes\":[{\"address\":[]}]})"), Outcome::Error,
         R"(cannot decode array into text field "address")"},
        {"absent id", withData(R"({\"nodes\":[{\"address\":\"/ip4/1.2.3.4/tcp/1\"}]})"), Outcome::List,
         R"({"nodes":[{"address":"/ip4/1.2.3.4/tcp/1","id":""}]})"},
        {"escaped character in an id",
         withData(oneNode(R"(\"12D3KooWHq5eR7bmYc2XwN9tLpVd4sGfKj8ZrA3uE6yTnBxQmCv\\u0053\")")), Outcome::List,
         listOne},
        {"CID id written back in base58btc", withData(oneNode(R"(\")" + std::string(peerCid) + R"(\")")), Outcome::List,
         listOne},
        {"null id", withData(oneNode("null")), Outcome::Error, parseError("")},
        {"empty id", withData(oneNode(R"(\"\")")), Outcome::Error, parseError("")},
        {"CID of another content type",
         withData(oneNode(R"(\"bafyaajaiaejca5ymmtfrdcrpgcrn7hqdik2nqd43l63ftqkq7nzcayqy46darksx\")")), Outcome::Error,
         R"(can't convert CID of type "dag-pb" to a peer ID)"},
        {"numeric id", withData(oneNode("5")), Outcome::Error, R"(cannot decode number into peer ID field "id")"},
        {"invalid id", withData(oneNode(R"(\"12D3KooWHq5eR7bmYc2XwN9tLpVd4sGfKj8ZrA3uE6yTnBxQmCv0\")")), Outcome::Error,
         parseError("12D3KooWHq5eR7bmYc2XwN9tLpVd4sGfKj8ZrA3uE6yTnBxQmCv0")},
        {"one bad id fails the whole list",
         withData(R"({\"nodes\":[{\"address\":\"a\",\"id\":)" + quotedId + R"(},{\"id\":\"Qm\"}]})"), Outcome::Error,
         parseError("Qm")},
        {"a peer ID error outranks an earlier kind error", withData(R"({\"nodes\":[{\"address\":1,\"id\":\"x\"}]})"),
         Outcome::Error, parseError("x")},
        {"invalid UTF-8 in an address",
         withData("{\\\"nodes\\\":[{\\\"address\\\":\\\"a\xff\\\",\\\"id\\\":" + quotedId + "}]}"), Outcome::List,
         R"({"nodes":[{"address":"a)"
         "\xef\xbf\xbd"
         R"(","id":")" +
             id + R"("}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [outcome, text] = run(c.bytes);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(text, c.want);
    }
}

// Strings are searched for the bytes that need work 16 bytes at a time; each such byte must be
// read the same wherever it falls in a long string: first or last in a block, or across two.
TEST(DnnMessage, ReadsEscapesAndBadBytesWhereverTheyFall)
{
    struct Case
    {
        // raw is placed between the quotes unchanged, so a JSON escape in it is still undecoded,
        // while want holds the bytes it stands for.
        std::string_view name, raw, want;  // want: the decoded text, or the error
        bool fails;
    };
    // The rows mix input of one byte with escapes of up to twelve. In the last row the quote
    // stands where the third hex digit is due, so it is reported as a bad digit and does not end
    // the string.
    const Case cases[] = {
        {"escaped quote", R"(\")", "\"", false},
        {"escaped backslash", R"(\\)", "\\", false},
        {"short escapes", R"(\/\b\f\n\r\t)", "/\b\f\n\r\t", false},
        {"unicode escape", R"(\u00e9)", "\xc3\xa9", false},
        {"surrogate pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", false},
        {"lone surrogate", R"(\udc00)", "\xef\xbf\xbd", false},
        {"raw UTF-8", "\xc3\xa9\xe6\x97\xa5", "\xc3\xa9\xe6\x97\xa5", false},
        {"invalid UTF-8", "\xff", "\xef\xbf\xbd", false},
        {"DEL", "\x7f", "\x7f", false},
        {"control byte", "\x1f", R"(invalid character '\x1f' in string literal)", true},
        {"bad escape", R"(\x)", "invalid character 'x' in string escape code", true},
        {"short unicode escape", R"(\u12")", R"(invalid character '"' in \u hexadecimal character escape)", true},
    };
    // More than two blocks of 16. The 41 start positions pass each place within a block at least
    // twice, wherever in the line the blocks begin, and any raw of two bytes or more lies across a
    // block edge at some of them.
    constexpr std::size_t span = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t before = 0; before <= span; ++before) {
            SCOPED_TRACE(before);
            // The two together are 40 bytes long at each step, so only the place of raw changes.
            // Different letters on the two sides show where a byte was lost or doubled.
            const std::string head(before, 'a'), tail(span - before, 'b');
            // DecodeMessage takes the record without its line feed and decodes the outer object
            // only. data may be left out, and the type need not be a known one.
            auto message = DecodeMessage(R"({"type":")" + head + std::string(c.raw) + tail + R"("})");
            if (c.fails) {
                ASSERT_FALSE(message);
                EXPECT_EQ(message.error().Message(), c.want);
            } else {
                ASSERT_TRUE(message) << message.error().Message();
                // Comparing the whole text also shows that the plain bytes before and after the
                // escape were copied exactly once.
                EXPECT_EQ(message->Type, head + std::string(c.want) + tail);
            }
        }
    }
    // A line that ends inside a string, within an escape or not, wherever that is. As in Go, the
    // end is read as a space that might complete the value, so a cut escape names that space.
    const Case cuts[] = {
        {"in the text", "", "unexpected end of JSON input", true},
        {"after a backslash", "\\", "invalid character ' ' in string escape code", true},
        {"in a unicode escape", "\\u12", R"(invalid character ' ' in \u hexadecimal character escape)", true},
    };
    for (const Case& c : cuts) {
        SCOPED_TRACE(c.name);
        for (std::size_t before = 0; before <= span; ++before) {
            SCOPED_TRACE(before);
            auto message = DecodeMessage(R"({"type":")" + std::string(before, 'a') + std::string(c.raw));
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error().Message(), c.want);
        }
    }
}

TEST(DnnMessage, DecodedRecordsSurviveAnotherRoundTrip)
{
    // The second address has one of each troublesome kind: quotes, a line feed, angle brackets,
    // U+2028 and a byte that is not UTF-8. The last is the one that cannot come back as it was.
    const NodeList list{{{"/ip4/10.0.0.1/tcp/4001", peer()}, {"\"odd\"\n<addr>\xe2\x80\xa8\xff", peer()}}};
    auto decoded = DecodeLine(line(list));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    ASSERT_TRUE(std::holds_alternative<NodeList>(*decoded));
    const NodeList& back = std::get<NodeList>(*decoded);
    ASSERT_EQ(back.Nodes.size(), 2u);
    EXPECT_EQ(back.Nodes[0], list.Nodes[0]);
    EXPECT_EQ(back.Nodes[1].Address, "\"odd\"\n<addr>\xe2\x80\xa8\xef\xbf\xbd");
    // Written again, the decoded list reads back as itself.
    auto twice = DecodeLine(line(back));
    // U+FFFD is itself valid UTF-8, so a second trip has nothing left to replace and the list must
    // stay equal.
    ASSERT_TRUE(twice);
    EXPECT_EQ(std::get<NodeList>(*twice), back);

    // The same holds for the outer record: the bad byte in the type is replaced, and the four-byte
    // character in the data passes unchanged. DecodeMessage does not judge the type, so an unknown
    // one is fine here.
    const Message message{"x\xff", "\xf0\x9f\x98\x80"};
    auto again = DecodeMessage(EncodeMessageLine(message));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Message{"x\xef\xbf\xbd", "\xf0\x9f\x98\x80"}));
}

TEST(DnnMessage, MatchesKeysExactlyThenFolded)
{
    constexpr std::array<std::string_view, 3> names = {"kind", "nodes", "id"};
    struct Case
    {
        // want is the index of the matching entry in names, or nothing if the key fits none of
        // them.
        std::string_view key;
        std::optional<std::size_t> want;
    };
    // Folding goes beyond ASCII: the Kelvin sign counts as k and the long s as s, but neither the
    // dotted capital nor the dotless i counts as i. The whole key must match, so "node" and "nodes
    // " with its space find nothing. Some literals are split before the d because it is a hex
    // digit and would be read as part of the \x escape.
    const Case cases[] = {
        {"kind", 0},
        {"KIND", 0},
        {"\xe2\x84\xaaind", 0},  // Kelvin sign
        {"node\xc5\xbf", 1},
        {"NodeS", 1},
        {"nodes ", std::nullopt},
        {"node", std::nullopt},
        {"iD", 2},
        {"\xc4\xb0"
         "d",
         std::nullopt},
        {"\xc4\xb1"
         "d",
         std::nullopt},
        {"\xff"
         "d",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(json::MatchKey(c.key, names), c.want);
    }
}

}  // namespace
}  // namespace dnn
