/*
 * Splits mail files into messages, records where each one lies, and reads one back by its record.
 * While listing, bytes pass from read_chunks through LineSplitter to FileLister, which finds the
 * message bounds, and on to MessageText, which builds the digest and the header block.
 * read_local_message sends the recorded byte range through the same splitter and MessageText and
 * returns the text only when the resulting id equals the listed one. The two passes must therefore
 * normalise alike: a change to line splitting, unquoting or line-end handling has to hold for
 * both, and can alter the ids.
 */
#include "mail/local_mail_reader.h"

#include "core/hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>

namespace tallywick::mail {

namespace fs = std::filesystem;

LocalMailError::LocalMailError(std::string text)
    : Failure("LocalMailError", std::string(REASON_CODE), std::string(USER_MESSAGE), std::move(text))
{
}

namespace {

constexpr size_t MAX_LINE_PIECE = size_t(64) << 10;
constexpr size_t READ_CHUNK = size_t(1) << 20;
constexpr std::string_view ENVELOPE = "From ";

// One piece of a line: a whole line, or a 64 KiB part of a longer one.
struct LinePiece {
    std::string_view content;    // without the line end
    std::string_view terminator; // "\n", "\r\n", or empty (the line goes on, or the end)
    bool line_start { true };
    uint64_t offset { 0 }; // of the piece's first byte
};

// Splits streamed bytes into line pieces; holds at most one piece of a line.
class LineSplitter {
public:
    explicit LineSplitter(uint64_t base_offset = 0)
        : m_offset(base_offset)
    {
    }

    // The views given to the sink point into m_pending and are valid only during that call. Bytes
    // without a line end wait here for the next chunk, so the pieces do not depend on how the
    // input was chunked.
    template <class Sink> void feed(std::string_view chunk, Sink&& sink)
    {
        m_pending.append(chunk);
        size_t pos = 0;
        while (pos < m_pending.size()) {
            std::string_view rest = std::string_view(m_pending).substr(pos);
            // Looks one byte past the piece limit, so a line of exactly 65536 bytes still comes
            // out whole with its LF.
            size_t lf = rest.substr(0, MAX_LINE_PIECE + 1).find('\n');
            if (lf != std::string_view::npos) {
                size_t content = lf > 0 && rest[lf - 1] == '\r' ? lf - 1 : lf;
                emit(sink, rest.substr(0, content), rest.substr(content, lf + 1 - content));
                pos += lf + 1;
                continue;
            }
            if (rest.size() <= MAX_LINE_PIECE)
                break; // wait for more bytes
            size_t cut = MAX_LINE_PIECE;
            if (rest[cut - 1] == '\r')
                --cut; // keep a CR with the LF that may follow
            emit(sink, rest.substr(0, cut), {});
            pos += cut;
        }
        m_pending.erase(0, pos);
    }

    template <class Sink> void finish(Sink&& sink)
    {
        if (!m_pending.empty())
            emit(sink, m_pending, {});
        m_pending.clear();
    }

private:
    template <class Sink> void emit(Sink& sink, std::string_view content, std::string_view terminator)
    {
        sink(LinePiece { content, terminator, m_line_start, m_offset });
        m_offset += content.size() + terminator.size();
        // After a part of a long line the next piece is marked as a continuation. A line of 65536
        // bytes ending in CRLF yields an empty continuation piece, which is why the tests for an
        // empty line also check line_start.
        m_line_start = !terminator.empty();
    }

    std::string m_pending;
    uint64_t m_offset;
    bool m_line_start { true };
};

bool is_quoted_envelope(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && line[i] == '>')
        ++i;
    return i > 0 && line.substr(i).starts_with(ENVELOPE);
}

// Takes the first 16 hex digits, 64 bits, and clears the top bit, so the decimal id fits a signed
// 64-bit integer; sixteen f digits give 9223372036854775807. The digest must have at least 16
// digits.
std::string id_of_digest(std::string const& hex)
{
    uint64_t value = 0;
    std::from_chars(hex.data(), hex.data() + 16, value, 16);
    return std::to_string(value & 0x7fff'ffff'ffff'ffffULL);
}

// The normalised text of one message, fed line piece by line piece: its digest, its
// header block (for the Date field) and, when asked, the bytes the harvester gets.
class MessageText {
public:
    MessageText(bool quoted, size_t header_bytes, std::string* out)
        : m_quoted(quoted)
        , m_header_bytes(header_bytes)
        , m_out(out)
    {
    }

    void add(LinePiece const& piece)
    {
        std::string_view content = piece.content;
        // Removes one mark, so ">>From " becomes ">From ". Only the start of a line is tested,
        // since a later part of a long line may begin with the same characters.
        if (m_quoted && piece.line_start && is_quoted_envelope(content))
            content.remove_prefix(1);
        if (m_in_header) {
            // The first whole empty line ends the header. The cap limits what is collected, not
            // what is digested, so a long header still counts in full towards the id; a cap of 0
            // collects nothing.
            if (piece.line_start && content.empty() && !piece.terminator.empty())
                m_in_header = false;
            else if (m_headers.size() < m_header_bytes) {
                m_headers.append(content.substr(0, m_header_bytes - m_headers.size()));
                if (!piece.terminator.empty())
                    m_headers.push_back('\n');
            }
        }
        // Line ends are held back until more content arrives, so trailing empty lines never reach
        // the digest. The digest sees "\n" for each line end, while the output keeps the original
        // bytes: "a\r\n\r\nb\n\n" is digested as "a\n\nb" and written as "a\r\n\r\nb\n" after
        // finish().
        if (!content.empty()) {
            for (size_t i = 0; i < m_pending_ends; ++i)
                m_digest.update("\n");
            if (m_out)
                m_out->append(m_pending_terminators);
            m_pending_ends = 0;
            m_pending_terminators.clear();
            m_digest.update(content);
            if (m_out)
                m_out->append(content);
            m_empty = false;
        }
        if (!piece.terminator.empty()) {
            ++m_pending_ends;
            if (m_out)
                m_pending_terminators.append(piece.terminator);
        }
    }

    bool empty() const { return m_empty; }
    std::string const& headers() const { return m_headers; }

    // The identifier; the harvester's bytes keep the last line's end.
    std::string finish()
    {
        if (m_out && !m_empty && m_pending_ends > 0)
            m_out->append(m_pending_terminators.substr(0, m_pending_terminators.find('\n') + 1));
        return id_of_digest(m_digest.hex_digest());
    }

private:
    bool m_quoted;
    size_t m_header_bytes;
    std::string* m_out;
    core::Sha256 m_digest;
    size_t m_pending_ends { 0 };
    std::string m_pending_terminators; // line ends not yet written (a run of empty lines)
    std::string m_headers;
    bool m_in_header { true };
    bool m_empty { true };
};

struct FileHandle {
    int fd { -1 };
    ~FileHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens a regular file read-only; -1 for anything else (a FIFO is never waited on).
int open_regular(fs::path const& path, struct stat& info)
{
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::optional<MailTime> modification_time(struct stat const& info)
{
    auto instant = date::sys_seconds { std::chrono::seconds { info.st_mtim.tv_sec } };
    return to_shanghai(instant);
}

std::optional<MailTime> date_header(std::string const& headers)
{
    if (auto value = header_field(headers, "Date")) {
        if (auto when = parse_mail_date(*value))
            return to_shanghai(*when);
    }
    return std::nullopt;
}

// Reads a whole file in chunks; false on a read error.
template <class Consumer> bool read_chunks(int fd, Consumer&& consume)
{
    std::unique_ptr<char[]> buffer(new char[READ_CHUNK]);
    while (true) {
        ssize_t got = ::read(fd, buffer.get(), READ_CHUNK);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        consume(std::string_view(buffer.get(), size_t(got)));
    }
}

// Lists the messages of one file: an .eml (one message, an envelope line allowed) or
// an mbox (a message at each "From " line that starts the file or follows an empty
// line).
class FileLister {
public:
    FileLister(LocalMailIndex& index, size_t file, bool mbox, LocalMailLimits const& limits)
        : m_index(index)
        , m_file(file)
        , m_mbox(mbox)
        , m_limits(limits)
    {
    }

    void operator()(LinePiece const& piece)
    {
        // In an mbox a "From " line after a non-empty line is body text; in an .eml only the first
        // line can be an envelope, so later ones stay in the message.
        bool envelope = piece.line_start && piece.content.starts_with(ENVELOPE) && (m_first_line || m_previous_empty)
            && (m_mbox || m_first_line);
        m_first_line = false;
        if (envelope) {
            close_message(piece.offset);
            m_in_envelope = true;
        }
        // An envelope line longer than 64 KiB comes in several pieces; all are skipped, and the
        // message starts at the byte after the terminator.
        if (m_in_envelope) {
            if (!piece.terminator.empty()) {
                m_in_envelope = false;
                open_message(piece.offset + piece.content.size() + piece.terminator.size());
            }
            m_previous_empty = false;
            return;
        }
        if (!m_text)
            open_message(piece.offset);
        m_text->add(piece);
        m_previous_empty = !piece.terminator.empty() && piece.line_start && piece.content.empty();
    }

    void finish(uint64_t end) { close_message(end); }

    // Copied into each message as it closes, so it must be set before the first piece is fed.
    std::optional<MailTime> file_date;

private:
    void open_message(uint64_t offset)
    {
        m_start = offset;
        m_text.emplace(m_mbox, m_limits.header_bytes, nullptr);
    }

    void close_message(uint64_t end)
    {
        if (!m_text)
            return;
        // Text made only of line ends is dropped, so an empty .eml yields no entry.
        if (!m_text->empty()) {
            if (m_index.messages.size() >= m_limits.max_messages)
                throw LocalMailError("more than " + std::to_string(m_limits.max_messages) + " messages");
            LocalMessage message;
            message.id = m_text->finish();
            message.file = m_file;
            message.offset = m_start;
            // Counts raw file bytes, trailing empty lines included. For "From a\n", "Date: x\n",
            // "\n", "hi\n", "\n" and then "From b\n", the first message starts at 7 and the next
            // envelope at 20, so the length is 13.
            message.length = end - m_start;
            message.mbox_quoted = m_mbox;
            message.message_date = date_header(m_text->headers());
            message.file_date = file_date;
            m_index.messages.push_back(std::move(message));
        }
        m_text.reset();
    }

    LocalMailIndex& m_index;
    size_t m_file;
    bool m_mbox;
    LocalMailLimits const& m_limits;
    std::optional<MessageText> m_text;
    uint64_t m_start { 0 };
    bool m_first_line { true };
    bool m_previous_empty { false };
    bool m_in_envelope { false };
};

// Lists a placeholder for a file that cannot be read, so it surfaces as unresolved later instead
// of vanishing. Its id comes from the path, as there is no content to digest.
void add_unreadable(LocalMailIndex& index, size_t file, LocalMailLimits const& limits)
{
    if (index.messages.size() >= limits.max_messages)
        throw LocalMailError("more than " + std::to_string(limits.max_messages) + " messages");
    LocalMessage message;
    message.id = id_of_digest(core::sha256_hex("unreadable:" + index.files[file].string()));
    message.file = file;
    message.readable = false;
    struct stat info {};
    if (::stat(index.files[file].c_str(), &info) == 0)
        message.file_date = modification_time(info);
    index.messages.push_back(std::move(message));
}

// False when the file could not be opened or read.
bool list_file(LocalMailIndex& index, size_t file, bool mbox, LocalMailLimits const& limits)
{
    struct stat info {};
    FileHandle handle { open_regular(index.files[file], info) };
    if (handle.fd < 0)
        return false;
    FileLister lister(index, file, mbox, limits);
    lister.file_date = modification_time(info);
    LineSplitter splitter;
    uint64_t total = 0;
    bool read = read_chunks(handle.fd, [&](std::string_view chunk) {
        total += chunk.size();
        splitter.feed(chunk, lister);
    });
    // Returns before finish(), so an .eml that fails midway leaves no entry with a digest of half
    // its text.
    if (!read)
        return false;
    // The splitter goes first: a last line without a line end has to reach the lister before the
    // message is closed at the file's end.
    splitter.finish(lister);
    lister.finish(total);
    return true;
}

bool has_eml_extension(fs::path const& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == ".eml";
}

std::vector<fs::path> eml_files(fs::path const& root, LocalMailLimits const& limits)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // Symbolic links to directories are listed but never entered: no loops.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        throw LocalMailError("the folder cannot be listed");
    size_t entries = 0;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            throw LocalMailError("the folder cannot be listed");
        if (++entries > limits.max_entries)
            throw LocalMailError("more than " + std::to_string(limits.max_entries) + " folder entries");
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            // Direct children have depth 0, so a max_depth of 1 reads only the folder itself and 2
            // adds its immediate subfolders.
            if (size_t(it.depth()) + 1 >= limits.max_depth)
                it.disable_recursion_pending();
            continue;
        }
        if (has_eml_extension(it->path()) && it->is_regular_file(type_ec))
            files.push_back(it->path());
    }
    // A failed increment can leave the iterator equal to end, which skips the check inside the
    // loop; without this one a partial listing would pass as complete.
    if (ec)
        throw LocalMailError("the folder cannot be listed");
    // Directory order is unspecified; sorting makes the message order repeatable, and with it
    // which of several equal messages is listed first.
    std::sort(files.begin(), files.end());
    return files;
}

}

bool looks_like_mbox(fs::path const& path)
{
    struct stat info {};
    FileHandle handle { open_regular(path, info) };
    if (handle.fd < 0)
        return false;
    std::array<char, 5> head {};
    ssize_t got = 0;
    do {
        got = ::read(handle.fd, head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    return got == ssize_t(head.size()) && std::string_view(head.data(), head.size()) == ENVELOPE;
}

LocalMailIndex index_local_mail(fs::path const& root, LocalMailLimits const& limits,
    std::function<void(size_t)> const& listed)
{
    if (root.empty())
        throw LocalMailError("no local mail folder is set");
    LocalMailIndex index;
    index.root = root;
    std::error_code ec;
    auto status = fs::status(root, ec);
    if (ec || !fs::exists(status))
        throw LocalMailError("the local mail folder does not exist");
    if (fs::is_directory(status)) {
        index.files = eml_files(root, limits);
        size_t reported = 0;
        for (size_t file = 0; file < index.files.size(); ++file) {
            if (!list_file(index, file, false, limits))
                add_unreadable(index, file, limits);
            if (listed && index.messages.size() >= reported + LISTING_PROGRESS_STEP) {
                reported = index.messages.size();
                listed(reported);
            }
        }
        return index;
    }
    if (!fs::is_regular_file(status))
        throw LocalMailError("the local mail source is neither a folder nor a file");
    index.files.push_back(root);
    if (has_eml_extension(root)) {
        if (!list_file(index, 0, false, limits))
            add_unreadable(index, 0, limits);
        return index;
    }
    if (!looks_like_mbox(root))
        throw LocalMailError("the file is not an mbox file");
    index.mbox = true;
    // Unlike an .eml, an mbox that fails midway may already have put some messages in the index,
    // so the whole listing is given up.
    if (!list_file(index, 0, true, limits))
        throw LocalMailError("the mbox file cannot be read");
    return index;
}

std::optional<std::string> read_local_message(LocalMailIndex const& index, LocalMessage const& message)
{
    if (!message.readable || message.file >= index.files.size())
        return std::nullopt;
    struct stat info {};
    FileHandle handle { open_regular(index.files[message.file], info) };
    // Tested before the allocation, so a file that shrank is refused without reserving memory for
    // the missing bytes.
    if (handle.fd < 0 || uint64_t(info.st_size) < message.offset + message.length)
        return std::nullopt;
    std::string raw;
    // Running out of memory here makes this one message unreadable instead of ending the harvest.
    try {
        raw.resize(size_t(message.length));
    } catch (std::bad_alloc const&) {
        return std::nullopt;
    }
    size_t done = 0;
    while (done < raw.size()) {
        ssize_t got = ::pread(handle.fd, raw.data() + done, raw.size() - done, off_t(message.offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        done += size_t(got);
    }
    std::string out;
    out.reserve(raw.size());
    MessageText text(message.mbox_quoted, 0, &out);
    LineSplitter splitter(message.offset);
    auto sink = [&text](LinePiece const& piece) { text.add(piece); };
    splitter.feed(raw, sink);
    splitter.finish(sink);
    raw.clear();
    raw.shrink_to_fit();
    // finish() also adds the last line end to out, so it has to run before out is returned.
    if (text.finish() != message.id)
        return std::nullopt; // changed since it was listed: never harvest other bytes under its name
    return out;
}

// Gives the id the listing would give for the same message. An envelope line is not recognised
// here and would enter the digest, so pass the bytes after it, with mbox_quoted true for text from
// an mbox.
std::string local_message_id(std::string_view message_bytes, bool mbox_quoted)
{
    MessageText text(mbox_quoted, 0, nullptr);
    LineSplitter splitter;
    auto sink = [&text](LinePiece const& piece) { text.add(piece); };
    splitter.feed(message_bytes, sink);
    splitter.finish(sink);
    return text.finish();
}

}
