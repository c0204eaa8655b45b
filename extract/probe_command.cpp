/*
 * Probes each named file in turn and writes the outcome as one JSON line, whether the probe
 * returned or threw. The try block fills the line, either handler can fill the same keys instead,
 * and the write after them serves all three paths.
 */
#include "extract/probe_command.h"

#include "core/failure.h"
#include "core/json.h"
#include "extract/local_extraction_probe.h"

#include <exception>

namespace tallywick::extract {

int run_probe_command(std::vector<std::string> const& files, std::ostream& out, std::ostream& err)
{
    if (files.empty()) {
        err << "usage: tallywick-cli probe FILE...\n";
        return 2;
    }
    for (std::string const& file : files) {
        core::Json line = core::Json::object();
        line["file"] = file;
        try {
            LocalExtractionProbe probe = probe_local_only(file, ProbeContext {});
            line["status"] = probe_status_text(probe.status);
            line["engine"] = probe.engine;
            line["reason_code"] = probe.reason_code;
            line["result"] = probe.result ? *probe.result : core::Json(nullptr);
            // Readers of the output must treat "detail" as optional, since an empty one is left
            // out.
            if (!probe.detail.empty())
                line["detail"] = probe.detail;
        } catch (core::Failure const& failure) {
            // Only the result boundary raises; one file's failure must not end the others.
            line["status"] = "invalid";
            // The handlers set each key again because a throw part way through the try block could
            // leave earlier values in the line.
            line["engine"] = "";
            line["reason_code"] = failure.reason_code().empty() ? "PROCESSING_FAILED" : failure.reason_code();
            line["result"] = nullptr;
            line["detail"] = failure.text();
        } catch (std::exception const& failure) {
            // A per-file guard of a support command: the next file is still answered.
            line["status"] = "invalid";
            line["engine"] = "";
            line["reason_code"] = "PROCESSING_FAILED";
            line["result"] = nullptr;
            line["detail"] = failure.what();
        }
        out << core::dump_json(line, -1) << '\n';
    }
    out.flush();
    // Files reported as "invalid" still give 0, so a caller must read each status.
    return 0;
}

}
