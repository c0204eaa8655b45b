#pragma once

#include "providers/pdf_converter.h"

#include <filesystem>

// The worker side of link recovery: one job file in, one result file out.
namespace tallywick::pipeline {

// Reads the job, runs the converter in metadata mode under the job's deadline and
// writes {"result": records} to the job's result file; returns 0. Shortly before the
// deadline a watchdog writes the records finished so far and ends the process, so the
// caller always gets what was done. Failures propagate to the entry.
//
// `seams` carries a test worker's resolvers, classifiers and trust anchor; the
// product's entry passes the defaults and nothing in the job file or the
// environment can change them.
int run_url_recovery_job(std::filesystem::path const& job_path, providers::PdfConverterOptions seams = {});

}
