/*
 * Turns the chat model's free-form answer into a fields record. read_model_json cleans the text,
 * narrows it with find_first_shallow_object and feeds the result to LiteralNumberBuilder, whose
 * SAX callbacks build the tree. Null members are removed before the defaults are filled in, so a
 * null field and a missing one end up alike. Text that does not decode gives a fixed record, while
 * a decoded value of another kind throws.
 */
#include "extract/model_json_reader.h"

#include "core/hashing.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "extract/document_types.h"

#include <array>
#include <vector>

namespace tallywick::extract {

namespace {

constexpr std::array<std::string_view, 5> LITERAL_NUMBER_KEYS { "Date", "Amount", "InvoiceCode", "InvoiceNumber",
    "Departure_Date" };
// Limits how many containers may be open at once: the 513th nested one makes open return false,
// which ends the parse as a failure.
constexpr size_t MAX_DEPTH = 512;

// Builds the document like nlohmann's own DOM parser, except that numbers directly
// under the literal keys of the top object keep their text: a 20-digit invoice number
// must not pass through a binary float, and a date must stay "20250905".
class LiteralNumberBuilder : public nlohmann::json_sax<core::Json> {
public:
    core::Json root;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override
    {
        return literal_key() ? put(std::to_string(value)) : put(value);
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        return literal_key() ? put(std::to_string(value)) : put(value);
    }
    bool number_float(number_float_t value, string_t const& text) override
    {
        // Integers too large for 64 bits arrive here as well, so a number such as
        // 25117000000123456789 keeps all its digits through the source text.
        return literal_key() ? put(text) : put(value);
    }
    bool string(string_t& value) override { return put(value); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(core::Json::object()); }
    bool key(string_t& value) override
    {
        // Holds the latest key at any level. A nested object overwrites it, but the next member's
        // key arrives before its value, so insert finds the right one.
        m_key = value;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(core::Json::array()); }
    bool end_array() override { return close(); }
    // Returning false makes sax_parse report failure through its result instead of an exception.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    bool literal_key() const
    {
        // Exactly one open container, an object, means a direct member of the top object.
        // {"Amount": 12.5} keeps "12.5", but in {"Amount": [12.5]} two containers are open and the
        // number stays a number.
        if (m_stack.size() != 1 || !m_stack.back()->is_object())
            return false;
        for (auto key : LITERAL_NUMBER_KEYS)
            if (m_key == key)
                return true;
        return false;
    }

    // Places a value in the innermost open container, or at the root when none is open, and
    // returns its address there for open to push.
    core::Json* insert(core::Json value)
    {
        if (m_stack.empty()) {
            root = std::move(value);
            return &root;
        }
        core::Json& top = *m_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        // A repeated key reuses its slot, so the last value wins.
        core::Json& slot = top[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool put(core::Json value)
    {
        insert(std::move(value));
        return true;
    }

    bool open(core::Json container)
    {
        if (m_stack.size() >= MAX_DEPTH)
            return false;
        m_stack.push_back(insert(std::move(container)));
        return true;
    }

    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    // The open containers, outermost first, pointing into root. A container gains a sibling only
    // after it has been closed and popped, so growth of its parent array leaves no stale pointer
    // here.
    std::vector<core::Json*> m_stack;
    std::string m_key;
};

void erase_all(std::string& text, std::string_view what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// Returned as it stands, without the type normalisation and defaults that decoded answers receive.
core::Json unreadable_answer_record()
{
    core::Json record = core::Json::object();
    record["Type"] = "解析失败";
    record["Date"] = "未知";
    record["Seller"] = "无法读取商户";
    record["Amount"] = "0.00";
    return record;
}

}

// Example: in {"a":{"b":{}}} the outer object nests two levels and is passed over, so the result
// is [5, 13), which is {"b":{}}.
std::optional<std::pair<size_t, size_t>> find_first_shallow_object(std::string_view text)
{
    // The pattern \{(?:[^{}]|\{[^{}]*\})*\} has no useful backtracking (its
    // alternatives start with different characters), so one forward scan per opening
    // brace decides each start position, leftmost first.
    for (size_t start = text.find('{'); start != std::string_view::npos; start = text.find('{', start + 1)) {
        size_t at = start + 1;
        for (;;) {
            if (at >= text.size())
                break;
            char c = text[at];
            if (c == '}')
                return std::make_pair(start, at + 1);
            if (c != '{') {
                ++at;
                continue;
            }
            size_t inner = at + 1;
            while (inner < text.size() && text[inner] != '{' && text[inner] != '}')
                ++inner;
            // A second nested level or the end of the text rules out this start; the outer loop
            // moves on to the next opening brace.
            if (inner >= text.size() || text[inner] == '{')
                break;
            at = inner + 1;
        }
    }
    return std::nullopt;
}

core::Json read_model_json(std::string_view raw_content)
{
    std::string content = core::sanitize_utf8(raw_content);
    // The longer marker goes first; removing the plain fence first would leave the word "json" in
    // the text.
    erase_all(content, "```json");
    erase_all(content, "```");
    content = core::python_strip(content);
    // Without a matching object the whole text is decoded, which is how a bare [1] reaches the
    // non-object check below. The view points into content, which must not change until parsing
    // ends.
    std::string_view candidate = content;
    if (auto object = find_first_shallow_object(content))
        candidate = std::string_view(content).substr(object->first, object->second - object->first);

    LiteralNumberBuilder builder;
    bool decoded = core::Json::sax_parse(candidate, &builder, core::Json::input_format_t::json, true, false);
    if (!decoded) {
        core::log_warning("Failed to decode LLM JSON: JSONDecodeError; response_fingerprint=" + core::short_hash(content, 12));
        return unreadable_answer_record();
    }
    core::Json record = std::move(builder.root);
    if (!record.is_object())
        throw ModelAnswerUnreadable();
    // erase returns the following element, so the iterator advances only when nothing was removed.
    // Nulls inside nested values stay.
    for (auto it = record.begin(); it != record.end();) {
        if (it->is_null())
            it = record.erase(it);
        else
            ++it;
    }
    core::Json type = record.contains("Type") ? record["Type"] : core::Json(nullptr);
    record["Type"] = std::string(normalize_document_type(type).name());
    // Only absent keys are filled; an empty string from the model is kept.
    for (auto [key, fallback] : { std::pair { "Date", "未知日期" }, { "Seller", "未知开票方" }, { "Amount", "0.00" },
             { "Purchaser", "暂无抬头" } })
        if (!record.contains(key))
            record[key] = fallback;
    return record;
}

}
