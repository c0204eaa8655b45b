/*
 * Runs a message stored on disk through the same MessageHarvester that mailbox mail uses, then
 * prints the outcome as one JSON line. The folders are made and the file read before the harvester
 * is built, so a failure there ends with a message on err and no JSON.
 */
#include "mail/eml_harvest_command.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/json.h"
#include "mail/diagnostic_streams.h"
#include "mail/message_harvester.h"
#include "mail/message_source.h"

#include <filesystem>
#include <ostream>
#include <system_error>

namespace tallywick::mail {

namespace {

// Links stay as written: a file from elsewhere never makes the harvester go online.
class NoExpansion final : public LinkExpander {
public:
    std::string expand(std::string_view url) override { return std::string(url); }
};

constexpr int WRONG_ARGUMENTS = 2; // the command line's usage status

}

int harvest_eml_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err)
{
    if (arguments.size() != 2)
        return WRONG_ARGUMENTS;
    std::error_code error;
    std::filesystem::path output = std::filesystem::absolute(arguments[0], error);
    std::filesystem::path staging = output / "staging";
    // Both filesystem steps share one error code: if the path could not be made absolute, creation
    // is skipped and the first error is the one reported.
    if (!error)
        std::filesystem::create_directories(staging, error);
    if (error) {
        err << "harvest-eml: cannot make " << staging.string() << ": " << error.message() << "\n";
        return 1;
    }
    std::string bytes;
    try {
        bytes = core::read_file(arguments[1]);
    } catch (core::Failure const& failure) {
        err << "harvest-eml: cannot read " << arguments[1] << ": " << failure.what() << "\n";
        return 1;
    }

    DiagnosticStreams diagnostics(output / "monitoring");
    NoExpansion no_expansion;
    HarvestOptions options;
    // The options hold only a pointer, so no_expansion has to live until the harvest is done.
    options.link_expander = &no_expansion;
    options.batch_pause = std::chrono::milliseconds(0);
    // There is no session behind this source; the message's bytes go directly to harvest_message,
    // with "1" in place of a UID.
    ImapMessageSource source(nullptr, options.scanner, diagnostics);
    MessageHarvester harvester(source, diagnostics, staging, options);
    MessageHarvest harvest = harvester.harvest_message("1", std::move(bytes));

    core::Json line = core::Json::object();
    line["file"] = arguments[1];
    line["resolved"] = harvest.resolved;
    line["terminal_status"] = harvest.diagnostic["terminal_status"];
    line["subject"] = harvest.diagnostic["subject"];
    line["attachments"] = harvest.diagnostic["attachments"];
    line["records"] = to_json(harvest.records);
    // The replace handler matters because a file name or subject may hold bytes that are not
    // UTF-8, on which dump() would otherwise throw. Indent -1 keeps the output on one line.
    out << line.dump(-1, ' ', false, core::Json::error_handler_t::replace) << "\n";
    return 0;
}

}
