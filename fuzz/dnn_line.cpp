// Fuzzes the DNN line decoder: one received line down to its node list, and the node list text
// alone. Whatever decodes must survive being written and read again unchanged, and the JSON
// validator must agree with nlohmann's parser wherever the protocol does not deliberately differ.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/protocol/dnn/json.hpp"
#include "core/protocol/dnn/message.hpp"
#include "core/protocol/dnn/nodeList.hpp"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// Accepts every value; remembers why the text was refused, if it was.
struct Sax : nlohmann::json_sax<nlohmann::json>
{
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        const std::string what = e.what();
        // Where the protocol reads more than nlohmann does: invalid UTF-8 and unpaired
        // surrogates in strings become U+FFFD, and numbers of any size are valid.
        tolerated = e.id == 406 || what.find("ill-formed UTF-8") != std::string::npos ||
                    what.find("surrogate") != std::string::npos;
        return false;
    }
    bool tolerated = false;
};

void checkSyntax(std::string_view text)
{
    Sax sax;
    const bool theirs = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    const bool ours = dnn::json::Validate(text).has_value();
    // nlohmann takes a NUL byte for the end of the text; for us it is an invalid character.
    if (theirs && text.find('\0') == std::string_view::npos) check(ours);
    if (ours && !theirs) check(sax.tolerated);
}

void checkNodeList(std::string_view data)
{
    auto list = dnn::DecodeNodeList(data);
    if (!list) return;
    auto again = dnn::DecodeNodeList(dnn::EncodeNodeList(*list));
    bool emptyId = false;
    for (const dnn::Node& node : list->Nodes) emptyId = emptyId || node.ID.Empty();
    // An absent ID is written as "", which no reader accepts.
    if (emptyId) {
        check(!again);
        return;
    }
    check(again && *again == *list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkSyntax(text);
    checkNodeList(text);

    auto message = dnn::DecodeMessage(text);
    if (!message) return 0;
    const std::string line = dnn::EncodeMessageLine(*message);
    check(line.find('\n') == line.size() - 1);
    auto again = dnn::DecodeMessage(line);
    check(again && *again == *message);

    auto received = dnn::DecodeLine(text);
    check(received.has_value() ==
          (message->Type != dnn::NodeListType || dnn::DecodeNodeList(message->Data).has_value()));
    if (message->Type == dnn::NodeListType) checkNodeList(message->Data);
    return 0;
}
