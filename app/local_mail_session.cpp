/*
 * Builds the local folder mail source for a run and hands it over only once it has connected, so
 * the caller never receives an unconnected source.
 */
#include "app/local_mail_session.h"

#include "app/log_styles.h"
#include "mail/local_mail_folder.h"
#include "run/stage_reporter.h"

namespace tallywick::app {

std::shared_ptr<mail::MailSource> open_local_mail_source(MailSourceSetting const& source,
    std::filesystem::path const& staging_dir, std::filesystem::path const& monitoring_dir,
    std::function<void(std::string const&)> progress, run::StageReporter& reporter)
{
    mail::LocalMailFolderConfig config;
    config.path = source.folder_path;
    config.staging_dir = staging_dir;
    config.monitoring_dir = monitoring_dir;
    config.progress = std::move(progress);
    auto folder = std::make_shared<mail::LocalMailFolder>(std::move(config));
    // Logged before connecting, so the run log names the folder even when the attempt fails.
    reporter.log(RUN_LOG, "正在读取本地邮件文件夹：" + source.folder_path.string());
    if (!folder->connect())
        throw mail::LocalMailError(folder->last_failure());
    return folder;
}

}
