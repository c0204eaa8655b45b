#include "extract/model_json_reader.h"
#include "fuzz/fuzz_entries.h"

#include <string_view>

namespace tallywick::fuzz {

// A chat model's answer read into a fields record; an answer that decodes to no object
// is the reader's one typed refusal.
int model_json(std::uint8_t const* data, std::size_t size)
{
    std::string_view answer { reinterpret_cast<char const*>(data), size };
    extract::find_first_shallow_object(answer);
    try {
        core::Json record = extract::read_model_json(answer);
        if (!record.is_object())
            __builtin_trap();
        record.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    } catch (extract::ModelAnswerUnreadable const&) {
    }
    return 0;
}

}
