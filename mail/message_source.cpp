#include "mail/message_source.h"

namespace tallywick::mail {

MessageSource::MessageSource(ImapClient* connection, MailboxScannerSettings settings, DiagnosticStreams const& diagnostics,
    std::map<std::string, std::uint64_t> known_sizes)
    : m_connection(connection)
    , m_settings(settings)
    , m_diagnostics(diagnostics)
    , m_known_sizes(std::move(known_sizes))
{
}

bool MessageSource::is_open() const { return m_connection && m_connection->is_open(); }

MailboxScanner& MessageSource::scanner()
{
    if (!m_connection)
        throw ImapError("IMAP connection is not open");
    if (!m_scanner) {
        m_scanner.emplace(*m_connection, m_settings,
            [&diagnostics = m_diagnostics](core::Json const& event) { diagnostics.append(SCAN_DIAGNOSTICS_FILE, event); });
        m_scanner->remember_sizes(m_known_sizes);
    }
    return *m_scanner;
}

void MessageSource::select_mailbox(std::string_view mailbox) { scanner().select_mailbox(mailbox); }

MailboxScanner::BatchStream MessageSource::batches(std::vector<std::string> const& uids, std::string const& query)
{
    return scanner().iter_message_batches(uids, query);
}

std::map<std::string, std::string> MessageSource::fetch(std::string const& uid, std::string const& query)
{
    return scanner().fetch_messages({ uid }, query);
}

}
