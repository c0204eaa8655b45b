#include "extract/default_local_probe.h"
#include "fuzz/entries/scratch_folder.h"
#include "fuzz/fuzz_entries.h"

#include <string_view>

namespace tallywick::fuzz {

// Arbitrary bytes saved as a PDF and read by the local probe the extractor uses (MuPDF,
// the embedded text, the layout parsers); it must answer with a status, never fail.
int pdf_probe(std::uint8_t const* data, std::size_t size)
{
    static extract::LocalProbe const probe = extract::default_local_probe();
    auto document = write_scratch_file("document.pdf", std::string_view { reinterpret_cast<char const*>(data), size });
    extract::ProbeContext context;
    context.company_name = "示例科技有限公司";
    probe(document, context);
    return 0;
}

}
