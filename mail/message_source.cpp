/*
 * Serves message reads from an IMAP session by passing them to one mailbox scanner, built on the
 * first read and kept for the later ones. Downloads come back through a small adapter that owns
 * the scanner's batch stream and pulls from it only when the consumer asks for the next batch.
 */
#include "mail/message_source.h"

namespace tallywick::mail {

namespace {

class ScannerBatches final : public MessageBatches {
public:
    explicit ScannerBatches(MailboxScanner::BatchStream stream)
        : m_stream(std::move(stream))
    {
    }
    std::optional<MessageBatch> next() override { return m_stream.next(); }

private:
    MailboxScanner::BatchStream m_stream;
};

}

ImapMessageSource::ImapMessageSource(ImapClient* connection, MailboxScannerSettings settings,
    DiagnosticStreams const& diagnostics, std::map<std::string, std::uint64_t> known_sizes)
    : m_connection(connection)
    , m_settings(settings)
    , m_diagnostics(diagnostics)
    , m_known_sizes(std::move(known_sizes))
{
}

bool ImapMessageSource::is_open() const { return m_connection && m_connection->is_open(); }

MailboxScanner& ImapMessageSource::scanner()
{
    if (!m_connection)
        throw ImapError("IMAP connection is not open");
    if (!m_scanner) {
        // The callback captures the diagnostics object itself, not this source, so that object
        // must outlive the scanner.
        m_scanner.emplace(*m_connection, m_settings,
            [&diagnostics = m_diagnostics](core::Json const& event) { diagnostics.append(SCAN_DIAGNOSTICS_FILE, event); });
        // Handed over once, before any caller can use the new scanner, so its first download
        // already has the sizes.
        m_scanner->remember_sizes(m_known_sizes);
    }
    return *m_scanner;
}

void ImapMessageSource::select_mailbox(std::string_view mailbox) { scanner().select_mailbox(mailbox); }

std::unique_ptr<MessageBatches> ImapMessageSource::batches(std::vector<std::string> const& uids, std::string const& query)
{
    return std::make_unique<ScannerBatches>(scanner().iter_message_batches(uids, query));
}

std::map<std::string, std::string> ImapMessageSource::fetch(std::string const& uid, std::string const& query)
{
    return scanner().fetch_messages({ uid }, query);
}

}
