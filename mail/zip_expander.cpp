/*
 * Unpacks the wanted members of a zip archive held in memory, under limits per archive, member and
 * message. expand_zip walks the entries in order, decodes each name, asks the caller's predicate,
 * checks encryption and method, and then inflates in chunks. The budget is the caller's object and
 * is updated in place, so passing the same one for several archives makes them share the message
 * limits. The first failure ends the walk; members completed before it stay in the result.
 */
#include "mail/zip_expander.h"

#include "core/unicode.h"
#include "mail/charset_decoder.h"
#include "mail/source_record.h"

#include <zip.h>

#include <array>
#include <memory>

namespace tallywick::mail {

namespace {

struct ArchiveCloser {
    // Discarding closes the archive without writing anything back.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct FileCloser {
    // Serves the early returns, where the close result no longer matters; the normal path closes
    // the file itself to read that result.
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

ZipFailure failure_of_open_error(int code)
{
    switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
        return ZipFailure::Encrypted;
    case ZIP_ER_COMPNOTSUPP:
        return ZipFailure::UnsupportedMethod;
    default:
        return ZipFailure::ReadError;
    }
}

}

std::string_view zip_failure_name(ZipFailure failure)
{
    switch (failure) {
    case ZipFailure::None:
        return "none";
    case ZipFailure::NotAnArchive:
        return "not_an_archive";
    case ZipFailure::TooManyMembers:
        return "too_many_members";
    case ZipFailure::MemberTooLarge:
        return "member_too_large";
    case ZipFailure::MessageBudget:
        return "message_inflate_budget_exceeded";
    case ZipFailure::Encrypted:
        return "encrypted_member";
    case ZipFailure::UnsupportedMethod:
        return "unsupported_compression_method";
    case ZipFailure::ReadError:
        return "member_read_error";
    }
    // Reached only by a value outside the enumeration, as every enumerator returns above.
    return "unknown";
}

// Flagged names are UTF-8 by declaration and are only sanitized; for the others the charset has to
// be worked out from the bytes.
std::string decode_zip_member_name(std::string_view raw_name, bool utf8_flagged)
{
    if (utf8_flagged)
        return core::sanitize_utf8(raw_name);
    return decode_undeclared(raw_name, UndecodableBytes::Replace);
}

ZipExpansion expand_zip(std::string_view archive, std::function<bool(std::string_view name)> const& wanted,
    ZipLimits const& limits, ZipBudget& budget)
{
    ZipExpansion result;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads the caller's memory directly, so the
    // archive bytes must stay valid until this function returns.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        result.failure = ZipFailure::NotAnArchive;
        return result;
    }
    std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!zip) {
        // libzip takes over the source only when opening succeeds; after a failure it still
        // belongs to this function.
        zip_source_free(source);
        result.failure = ZipFailure::NotAnArchive;
        return result;
    }

    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) {
        result.failure = ZipFailure::NotAnArchive;
        return result;
    }
    // Counts every entry, including directories and unwanted ones, before any is looked at. The
    // message limit below counts only members that were unpacked.
    if (size_t(count) > limits.max_members) {
        result.failure = ZipFailure::TooManyMembers;
        return result;
    }

    std::array<char, 64 * 1024> buffer {};
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_uint64_t entry = zip_uint64_t(index);
        char const* raw = zip_get_name(zip.get(), entry, ZIP_FL_ENC_RAW);
        if (!raw) {
            result.failure = ZipFailure::ReadError;
            return result;
        }
        std::string_view raw_name(raw);
        // With the UTF-8 flag set, the strict reading hands the stored bytes back
        // unchanged; without it, it converts them from CP437.
        char const* strict = zip_get_name(zip.get(), entry, ZIP_FL_ENC_STRICT);
        // A null strict reading counts as not flagged. A plain ASCII name can compare equal
        // without the flag too, and its bytes are valid UTF-8 anyway.
        bool flagged = strict && raw_name == std::string_view(strict);
        std::string name = decode_zip_member_name(raw_name, flagged);
        if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
            continue; // a directory
        if (!wanted(name))
            continue;
        if (budget.members >= limits.max_message_members) {
            result.failure = ZipFailure::TooManyMembers;
            return result;
        }

        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip.get(), entry, 0, &stat) != 0) {
            result.failure = ZipFailure::ReadError;
            return result;
        }
        // A stat field has meaning only when its bit in valid is set. Testing here names the cause
        // before any data is opened.
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
            result.failure = ZipFailure::Encrypted;
            return result;
        }
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0)) {
            result.failure = ZipFailure::UnsupportedMethod;
            return result;
        }
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip.get(), entry, 0));
        if (!file) {
            result.failure = failure_of_open_error(zip_error_code_zip(zip_get_error(zip.get())));
            return result;
        }

        ZipMember member;
        member.name = name;
        member.base_name = base_file_name(name);
        // Sizes are counted as the data inflates; the archive's own claims are not used.
        while (true) {
            zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
            if (got < 0) {
                result.failure = ZipFailure::ReadError;
                return result;
            }
            if (got == 0)
                break;
            // Both limits are tested before the chunk is stored. With a member limit of 100,000
            // bytes, one full chunk of 65,536 fits and a second would make 131,072, so it is
            // refused and never appended.
            if (std::int64_t(member.bytes.size()) + got > limits.max_member_bytes) {
                result.failure = ZipFailure::MemberTooLarge;
                return result;
            }
            if (budget.inflated_bytes + got > limits.max_message_bytes) {
                result.failure = ZipFailure::MessageBudget;
                return result;
            }
            // Bytes are charged as they arrive, so a member that fails later has still used up its
            // share of the message budget.
            budget.inflated_bytes += got;
            member.bytes.append(buffer.data(), size_t(got));
        }
        // Closing checks the CRC of what was read.
        if (zip_fclose(file.release()) != 0) {
            result.failure = ZipFailure::ReadError;
            return result;
        }
        // Only a member that was read to its end and closed without error is counted and handed
        // over.
        ++budget.members;
        result.members.push_back(std::move(member));
    }
    return result;
}

}
