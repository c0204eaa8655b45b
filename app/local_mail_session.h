#pragma once

#include "app/mail_source_setting.h"
#include "mail/mail_source.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tallywick::run {
class StageReporter;
}

namespace tallywick::app {

// The connect stage of a run whose settings choose the local mail folder: logs which
// folder is read, checks that it can be read and answers the run's mail source.
// Throws mail::LocalMailError (reason "LOCAL_MAIL_SOURCE_UNREADABLE") when it cannot.
std::shared_ptr<mail::MailSource> open_local_mail_source(MailSourceSetting const& source,
    std::filesystem::path const& staging_dir, std::filesystem::path const& monitoring_dir,
    std::function<void(std::string const&)> progress, run::StageReporter& reporter);

}
