/*
 * Builds the raw bytes of mail messages and of the attachments they carry. The part factories fill
 * a tree of MailPart values whose bodies stay unencoded; build_message() writes the top headers
 * and lets render() walk the tree, applying each part's transfer encoding on the way. Separate
 * helpers encode header values, make PDFs and PNGs with MuPDF, and write zip archives in memory
 * with libzip. Their results are plain byte strings, so one can be passed on as the body of an
 * attachment. Library failures are turned into std::runtime_error.
 */
#include "tests/support/mail_fixture_builder.h"

#include <mupdf/fitz.h>
#include <zip.h>

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

namespace tallywick::test_support::mail_fixture {

namespace {

// Adds a carriage return only before a bare line feed, so existing CRLF pairs are not doubled:
// "a\nb\r\n" becomes "a\r\nb\r\n".
std::string crlf_lines(std::string const& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// The encoding name is matched exactly, in lower case. Any other value, such as "8bit" or an empty
// one, leaves the bytes alone except for line endings.
std::string encode_body(std::string const& body, std::string const& encoding)
{
    if (encoding == "base64")
        return base64(body);
    if (encoding == "quoted-printable")
        return quoted_printable(body);
    return crlf_lines(body);
}

// Appends one part and, depth first, its children. The counter is passed by reference through the
// whole tree, so each multipart in a message gets a boundary of its own.
void render(MailPart const& part, std::string& out, int& boundary_counter)
{
    std::string boundary;
    std::string content_type = part.content_type.empty() ? "text/plain; charset=utf-8" : part.content_type;
    // Having children is what makes a part a multipart here; its own body is then not written.
    if (!part.children.empty()) {
        // The pair "=_" cannot occur in quoted-printable or base64 output, so a body encoded that
        // way never contains the boundary. The equals sign is also why the parameter is quoted.
        boundary = "=_tw_part_" + std::to_string(++boundary_counter) + "_boundary";
        content_type += "; boundary=\"" + boundary + "\"";
    }
    out += "Content-Type: " + content_type + "\r\n";
    if (!part.transfer_encoding.empty())
        out += "Content-Transfer-Encoding: " + part.transfer_encoding + "\r\n";
    if (!part.content_disposition.empty())
        out += "Content-Disposition: " + part.content_disposition + "\r\n";
    for (auto const& [name, value] : part.extra_headers)
        out += name + ": " + value + "\r\n";
    // The empty line ends the part's headers; for the outermost part it ends the message's headers
    // too.
    out += "\r\n";
    if (part.children.empty()) {
        out += encode_body(part.body, part.transfer_encoding);
        // The next boundary must start on a new line. With an empty body the line break checked
        // here is the one that ended the headers, so nothing is added.
        if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
            out += "\r\n";
        return;
    }
    out += "This is a multi-part message in MIME format.\r\n";
    for (MailPart const& child : part.children) {
        out += "--" + boundary + "\r\n";
        render(child, out, boundary_counter);
    }
    // The two trailing dashes mark the end of this multipart, so that what follows belongs to the
    // parent again.
    out += "--" + boundary + "--\r\n";
}

// Only quotes and backslashes are escaped; all other bytes, non-ASCII ones included, go through
// unchanged.
std::string quote_parameter(std::string const& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

char const HEX[] = "0123456789ABCDEF";

// Owns a MuPDF context for one function. It is declared before the objects made with it, which
// must be dropped while the context still lives.
struct Ctx {
    fz_context* ctx { fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT) };
    Ctx()
    {
        if (!ctx)
            throw std::runtime_error("no MuPDF context");
        // Without registered handlers MuPDF could not open the PDF that pdf_text() gives it.
        fz_register_document_handlers(ctx);
    }
    ~Ctx() { fz_drop_context(ctx); }
};

// Copies by length, so zero bytes survive, and the result stays valid after the buffer is dropped.
std::string buffer_bytes(fz_context* ctx, fz_buffer* buffer)
{
    unsigned char* data = nullptr;
    size_t length = fz_buffer_storage(ctx, buffer, &data);
    return std::string(reinterpret_cast<char const*>(data), length);
}

std::string read_source(zip_source_t* source)
{
    if (zip_source_open(source) < 0)
        throw std::runtime_error("zip source cannot be opened");
    std::string out;
    char buffer[65536];
    while (true) {
        zip_int64_t got = zip_source_read(source, buffer, sizeof buffer);
        if (got < 0)
            throw std::runtime_error("zip source cannot be read");
        if (got == 0)
            break;
        out.append(buffer, size_t(got));
    }
    zip_source_close(source);
    return out;
}

// Writes the archive into a growing memory buffer and returns its bytes. A null password leaves
// the members unencrypted.
std::string write_zip(std::vector<ZipEntry> const& entries, std::string const* password)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source)
        throw std::runtime_error("zip buffer cannot be created");
    zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(source);
        throw std::runtime_error("zip archive cannot be created");
    }
    // zip_close() releases the archive's reference to the source. This extra one keeps the buffer
    // alive so that it can be read back afterwards.
    zip_source_keep(source);
    for (ZipEntry const& entry : entries) {
        // The source points into the entry without copying (last argument 0), and libzip reads it
        // only in zip_close(), so the entries must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
        // With the overwrite flag, a later entry of the same name replaces the earlier one instead
        // of failing.
        zip_flags_t flags = ZIP_FL_OVERWRITE | (entry.utf8_flag ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, flags);
        // The archive takes over the data source only on success; after a failure it still has to
        // be freed here.
        if (index < 0) {
            zip_source_free(data);
            throw std::runtime_error(std::string("zip member cannot be added: ") + zip_strerror(archive));
        }
        if (entry.store)
            zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
        if (password
            && zip_file_set_encryption(archive, zip_uint64_t(index), ZIP_EM_TRAD_PKWARE, password->c_str()) != 0)
            throw std::runtime_error(std::string("zip member cannot be encrypted: ") + zip_strerror(archive));
    }
    // Compression and writing happen here, so errors in member data show up only now. A failed
    // close leaves the archive open; its message is copied before the discard that would free it.
    if (zip_close(archive) != 0) {
        std::string message = zip_strerror(archive);
        zip_discard(archive);
        zip_source_free(source);
        throw std::runtime_error("zip archive cannot be written: " + message);
    }
    std::string out = read_source(source);
    zip_source_free(source);
    return out;
}

// Zip numbers are little-endian: the bytes 50 4B 01 02 read as 0x02014b50. The unsigned char casts
// keep bytes from 0x80 up from being sign-extended.
std::uint32_t read_u32(std::string const& bytes, size_t offset)
{
    if (offset + 4 > bytes.size())
        throw std::runtime_error("zip structure out of range");
    return std::uint32_t((unsigned char)bytes[offset]) | std::uint32_t((unsigned char)bytes[offset + 1]) << 8
        | std::uint32_t((unsigned char)bytes[offset + 2]) << 16 | std::uint32_t((unsigned char)bytes[offset + 3]) << 24;
}

std::uint16_t read_u16(std::string const& bytes, size_t offset)
{
    if (offset + 2 > bytes.size())
        throw std::runtime_error("zip structure out of range");
    return std::uint16_t((unsigned char)bytes[offset] | (unsigned char)bytes[offset + 1] << 8);
}

// Overwrites four bytes in place, low byte first, so the length and all later offsets stay the
// same.
void write_u32(std::string& bytes, size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + size_t(i)] = char((value >> (8 * i)) & 0xFF);
}

}

// The charset is only a label: the text must already be in that charset, for instance through
// gb18030().
MailPart text_part(std::string text, std::string charset, std::string encoding)
{
    MailPart part;
    part.content_type = "text/plain; charset=" + charset;
    part.transfer_encoding = std::move(encoding);
    part.body = std::move(text);
    return part;
}

MailPart html_part(std::string html, std::string charset, std::string encoding)
{
    MailPart part;
    part.content_type = "text/html; charset=" + charset;
    part.transfer_encoding = std::move(encoding);
    part.body = std::move(html);
    return part;
}

// Writes the file name into both headers, as Content-Type's name and as Content-Disposition's
// filename. The bytes are passed raw, since render() encodes them.
MailPart attachment(std::string filename, std::string content_type, std::string bytes, std::string disposition)
{
    return attachment_with_headers(content_type + "; name=" + quote_parameter(filename),
        disposition + "; filename=" + quote_parameter(filename), std::move(bytes));
}

// Takes both headers exactly as given, so a caller can supply file names in other forms, such as
// the output of rfc2231_parameter(). The body is sent as base64.
MailPart attachment_with_headers(std::string content_type_header, std::string disposition_header, std::string bytes)
{
    MailPart part;
    part.content_type = std::move(content_type_header);
    part.content_disposition = std::move(disposition_header);
    part.transfer_encoding = "base64";
    part.body = std::move(bytes);
    return part;
}

// The content id is given without angle brackets, which are added here.
MailPart inline_image(std::string filename, std::string content_type, std::string bytes, std::string content_id)
{
    MailPart part = attachment(std::move(filename), std::move(content_type), std::move(bytes), "inline");
    part.extra_headers.emplace_back("Content-ID", "<" + content_id + ">");
    return part;
}

// No boundary is set here, because render() appends it to the content type once it reaches the
// part.
MailPart multipart(std::string subtype, std::vector<MailPart> children)
{
    MailPart part;
    part.content_type = "multipart/" + subtype;
    part.children = std::move(children);
    return part;
}

// MIME does not allow base64 or quoted-printable on message/rfc822, hence 8bit: the inner message
// keeps its own encodings, and only bare line feeds change.
MailPart forwarded_message(std::string raw_message, std::string filename)
{
    MailPart part;
    part.content_type = "message/rfc822";
    part.transfer_encoding = "8bit";
    if (!filename.empty())
        part.content_disposition = "attachment; filename=" + quote_parameter(filename);
    part.body = std::move(raw_message);
    return part;
}

// Header values are written as given, so non-ASCII text has to be passed in already as encoded
// words.
std::string build_message(MailHeaders const& headers, MailPart const& body)
{
    // Kept across calls, so that successive messages in one process get different Message-IDs.
    static int message_counter = 0;
    std::string out;
    out += "From: " + headers.from + "\r\n";
    out += "To: " + headers.to + "\r\n";
    out += "Subject: " + headers.subject + "\r\n";
    out += "Date: " + headers.date + "\r\n";
    out += "Message-ID: <fixture-" + std::to_string(++message_counter) + "@example.com>\r\n";
    for (auto const& [name, value] : headers.extra)
        out += name + ": " + value + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    int boundary_counter = 0;
    // The part's headers continue the message's header block, so no empty line may be written
    // before this call.
    render(body, out, boundary_counter);
    return out;
}

std::string gb18030(std::string const& utf8)
{
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    if (cd == iconv_t(-1))
        throw std::runtime_error("no GB18030 converter");
    // A GB18030 character takes at most four bytes and a UTF-8 one at least one, so four times the
    // input is enough and a single iconv call will do.
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (rc == size_t(-1))
        throw std::runtime_error("text cannot be written as GB18030");
    // out_left counts the unused tail, which is cut off here.
    out.resize(out.size() - out_left);
    return out;
}

// A line_length of 0 returns one unbroken string; otherwise each line, the last one too, ends in
// CRLF.
std::string base64(std::string const& bytes, size_t line_length)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, or "TWFu".
        unsigned v = unsigned((unsigned char)bytes[i]) << 16 | unsigned((unsigned char)bytes[i + 1]) << 8
            | unsigned((unsigned char)bytes[i + 2]);
        flat += alphabet[(v >> 18) & 63];
        flat += alphabet[(v >> 12) & 63];
        flat += alphabet[(v >> 6) & 63];
        flat += alphabet[v & 63];
    }
    // One or two bytes are left over and padded to four characters: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = unsigned((unsigned char)bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= unsigned((unsigned char)bytes[i + 1]) << 8;
        flat += alphabet[(v >> 18) & 63];
        flat += alphabet[(v >> 12) & 63];
        flat += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        flat += '=';
    }
    if (line_length == 0)
        return flat;
    std::string out;
    for (size_t pos = 0; pos < flat.size(); pos += line_length)
        out += flat.substr(pos, line_length) + "\r\n";
    return out;
}

std::string quoted_printable(std::string const& bytes)
{
    std::string out;
    size_t line = 0;
    auto put = [&](std::string const& piece) {
        // Stopping at 75 leaves room for the "=" of the soft break within the 76 characters a line
        // may have. Pieces are placed whole, so an escape such as "=E4" is never split.
        if (line + piece.size() > 75) {
            out += "=\r\n"; // soft break
            line = 0;
        }
        out += piece;
        line += piece.size();
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (c == '\n') {
            out += "\r\n";
            line = 0;
        } else if (c == '\r') {
            // The line feed branch writes the full CRLF, so dropping this byte keeps CRLF input
            // from gaining a second carriage return.
            continue;
        } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
            put(std::string(1, char(c)));
        } else {
            put(std::string { '=', HEX[c >> 4], HEX[c & 15] });
        }
    }
    return out;
}

// Line length 0 matters here, since an encoded word must not contain line breaks. The bytes must
// already be in the named charset.
std::string encoded_word_b(std::string const& charset, std::string const& bytes)
{
    return "=?" + charset + "?B?" + base64(bytes, 0) + "?=";
}

// An underscore stands for a space in this encoding, so a real underscore has to be escaped and
// comes out as "=5F".
std::string encoded_word_q(std::string const& charset, std::string const& bytes)
{
    std::string out = "=?" + charset + "?Q?";
    for (unsigned char c : bytes) {
        if (c == ' ')
            out += '_';
        else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-')
            out += char(c);
        else
            out += std::string { '=', HEX[c >> 4], HEX[c & 15] };
    }
    return out + "?=";
}

// Splits a value into numbered, percent-encoded sections and names the charset only in the first.
// With chunks of 2, "abc" as filename in UTF-8 gives filename*0*=UTF-8''ab and then filename*1*=c.
// chunk_bytes counts raw bytes, so a multibyte character may span two sections, and it must be
// above zero for the loop to advance.
std::string rfc2231_parameter(std::string const& name, std::string const& charset, std::string const& bytes,
    size_t chunk_bytes)
{
    std::string out;
    size_t section = 0;
    // The section test lets an empty value still produce its first section, with the charset and
    // nothing after it.
    for (size_t pos = 0; pos < bytes.size() || section == 0; pos += chunk_bytes, ++section) {
        if (section > 0)
            out += ";\r\n ";
        out += name + "*" + std::to_string(section) + "*=";
        if (section == 0)
            out += charset + "''";
        for (size_t i = pos; i < std::min(bytes.size(), pos + chunk_bytes); ++i) {
            unsigned char c = (unsigned char)bytes[i];
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-')
                out += char(c);
            else
                out += std::string { '%', HEX[c >> 4], HEX[c & 15] };
        }
        if (bytes.empty())
            break;
    }
    return out;
}

// Puts each string on a line of its own on a single A4 page, with no wrapping and no page break.
// Baselines start at 72 and step by 20, so the 39th line sits at 832 and a 40th, at 852, would
// fall below the page's 842.
std::string invoice_pdf(std::vector<std::string> const& lines)
{
    Ctx holder;
    fz_context* ctx = holder.ctx;
    std::string out;
    fz_buffer* buffer = nullptr;
    fz_output* output = nullptr;
    fz_document_writer* writer = nullptr;
    fz_font* font = nullptr;
    fz_font* latin = nullptr;
    fz_text* text = nullptr;
    fz_try(ctx)
    {
        buffer = fz_new_buffer(ctx, 8192);
        output = fz_new_output_with_buffer(ctx, buffer);
        writer = fz_new_pdf_writer_with_output(ctx, output, "compress");
        fz_device* device = fz_begin_page(ctx, writer, fz_make_rect(0, 0, 595, 842));
        font = fz_new_cjk_font(ctx, FZ_ADOBE_GB);
        latin = fz_new_base14_font(ctx, "Helvetica");
        text = fz_new_text(ctx);
        float y = 72;
        for (std::string const& line : lines) {
            // ASCII runs in a Latin font, so that digits and codes extract as written.
            fz_matrix trm = fz_make_matrix(12, 0, 0, -12, 48, y);
            size_t pos = 0;
            while (pos < line.size()) {
                bool ascii = (unsigned char)line[pos] < 0x80;
                size_t end = pos;
                // Every byte of a multibyte UTF-8 character is 0x80 or above, so a run never ends
                // inside one. A Chinese label followed by digits gives two runs.
                while (end < line.size() && ((unsigned char)line[end] < 0x80) == ascii)
                    ++end;
                std::string run = line.substr(pos, end - pos);
                // The returned matrix stands just after the run, so the next run continues there
                // even though the font changes.
                trm = fz_show_string(ctx, text, ascii ? latin : font, trm, run.c_str(), 0, 0, FZ_BIDI_LTR,
                    FZ_LANG_zh_Hans);
                pos = end;
            }
            y += 20;
        }
        float black = 0;
        fz_fill_text(ctx, device, text, fz_identity, fz_device_gray(ctx), &black, 1, fz_default_color_params);
        fz_end_page(ctx, writer);
        fz_close_document_writer(ctx, writer); // closes (and owns) the output
        // Read only after the writer is closed, because closing is what completes the PDF.
        out = buffer_bytes(ctx, buffer);
    }
    fz_always(ctx)
    {
        fz_drop_text(ctx, text);
        fz_drop_font(ctx, latin);
        fz_drop_font(ctx, font);
        // The writer owns the output, so dropping both would free it twice.
        if (writer)
            fz_drop_document_writer(ctx, writer);
        else
            fz_drop_output(ctx, output);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx)
    {
        // An empty result carries the failure out of MuPDF's error macros, and the exception is
        // then thrown below them.
        out.clear();
    }
    if (out.empty())
        throw std::runtime_error("MuPDF could not write the PDF");
    return out;
}

// Only number, seller and amount vary; the date and the purchaser are fixed. The amount is
// inserted as text after the yen sign and is not checked.
std::string einvoice_pdf(std::string const& number, std::string const& seller, std::string const& amount)
{
    return invoice_pdf({
        "电子发票（普通发票）",
        "发票号码：" + number,
        "开票日期：2024年03月04日",
        "购买方名称：示例科技有限公司",
        "销售方名称：" + seller,
        "价税合计（小写）：¥" + amount,
    });
}

// Returns the text of the first page only, as MuPDF extracts it.
std::string pdf_text(std::string const& pdf)
{
    Ctx holder;
    fz_context* ctx = holder.ctx;
    std::string out;
    fz_buffer* source = nullptr;
    fz_stream* stream = nullptr;
    fz_document* document = nullptr;
    fz_page* page = nullptr;
    fz_stext_page* stext = nullptr;
    fz_buffer* text = nullptr;
    fz_try(ctx)
    {
        source = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<unsigned char const*>(pdf.data()), pdf.size());
        stream = fz_open_buffer(ctx, source);
        document = fz_open_document_with_stream(ctx, "application/pdf", stream);
        page = fz_load_page(ctx, document, 0);
        stext = fz_new_stext_page_from_page(ctx, page, nullptr);
        text = fz_new_buffer_from_stext_page(ctx, stext);
        out = buffer_bytes(ctx, text);
    }
    fz_always(ctx)
    {
        // Released in reverse order of creation. Pointers that were never set are null, which the
        // drop functions accept.
        fz_drop_buffer(ctx, text);
        fz_drop_stext_page(ctx, stext);
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, document);
        fz_drop_stream(ctx, stream);
        fz_drop_buffer(ctx, source);
    }
    fz_catch(ctx)
    {
        throw std::runtime_error("MuPDF could not read the PDF");
    }
    return out;
}

// Noise hardly compresses while flat grey shrinks to very little, so the flag largely decides the
// file size. The same seed gives the same noise on each run.
std::string png_image(int width, int height, bool noise, unsigned seed)
{
    Ctx holder;
    fz_context* ctx = holder.ctx;
    std::string out;
    fz_pixmap* pixmap = nullptr;
    fz_buffer* buffer = nullptr;
    fz_try(ctx)
    {
        pixmap = fz_new_pixmap(ctx, fz_device_gray(ctx), width, height, nullptr, 0);
        unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
        // Rows are addressed by stride rather than width, as the pixmap decides how far apart they
        // lie.
        auto stride = size_t(fz_pixmap_stride(ctx, pixmap));
        std::mt19937 random(seed);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                samples[size_t(y) * stride + size_t(x)] = noise ? (unsigned char)(random() & 0xFF) : 128;
        }
        buffer = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
        out = buffer_bytes(ctx, buffer);
    }
    fz_always(ctx)
    {
        fz_drop_buffer(ctx, buffer);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx)
    {
        out.clear();
    }
    if (out.empty())
        throw std::runtime_error("MuPDF could not write the PNG");
    return out;
}

std::string tracking_gif()
{
    static unsigned char const bytes[] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
        0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B,
    };
    // The length is passed explicitly because the table contains zero bytes, at which a C string
    // would end.
    return std::string(reinterpret_cast<char const*>(bytes), sizeof bytes);
}

std::string zip_archive(std::vector<ZipEntry> const& entries)
{
    return write_zip(entries, nullptr);
}

// Long runs of zeros are what deflate shrinks best, roughly a thousand to one. The full content is
// held in memory while the archive is built.
std::string zip_bomb(std::string const& member_name, std::int64_t inflated_bytes)
{
    std::string zeros(size_t(inflated_bytes), '\0');
    return write_zip({ ZipEntry { member_name, std::move(zeros) } }, nullptr);
}

// Changes the declared uncompressed size of every member, in the central directory and in the
// local header alike. Data and checksums stay as they were, so the claim disagrees with the real
// content. The archive is taken by value, so the caller's copy is untouched.
std::string zip_with_claimed_sizes(std::string archive, std::uint32_t claimed)
{
    // End of central directory: the last "PK\5\6".
    size_t eocd = archive.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos)
        throw std::runtime_error("not a zip archive");
    // The end record holds the number of entries at offset 10 and the start of the central
    // directory at offset 16.
    std::uint16_t count = read_u16(archive, eocd + 10);
    size_t offset = read_u32(archive, eocd + 16);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (read_u32(archive, offset) != 0x02014b50)
            throw std::runtime_error("central directory entry expected");
        // In a directory entry the uncompressed size is at offset 24 and the position of the local
        // header at offset 42; in the local header the size is at offset 22.
        write_u32(archive, offset + 24, claimed);
        size_t local = read_u32(archive, offset + 42);
        if (read_u32(archive, local) != 0x04034b50)
            throw std::runtime_error("local header expected");
        write_u32(archive, local + 22, claimed);
        // An entry has 46 fixed bytes, then name, extra field and comment. A 9-byte name with
        // neither of the others moves on by 55.
        offset += 46 + read_u16(archive, offset + 28) + read_u16(archive, offset + 30) + read_u16(archive, offset + 32);
    }
    return archive;
}

// Encrypts each member with the same password. Only the contents are covered, so the member names
// can still be listed without it.
std::string encrypted_zip(std::vector<ZipEntry> const& entries, std::string const& password)
{
    return write_zip(entries, &password);
}

}
