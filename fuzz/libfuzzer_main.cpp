// One libFuzzer target: TW_FUZZ_ENTRY names the entry function of fuzz_entries.h.
#include "core/logging.h"
#include "fuzz/fuzz_entries.h"

// The readers log what they decide; a line per input would cost more than the input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tallywick::core::set_log_sink([](tallywick::core::LogLevel, std::string const&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    return tallywick::fuzz::TW_FUZZ_ENTRY(data, size);
}
