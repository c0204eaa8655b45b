/*
 * Gives matched invoices and companions in the ride and hotel folders of an output root names that
 * sort side by side. The entry point first completes moves left in a journal, then handles one
 * family at a time: it reads the folder, splits the files into two sides, has them matched, writes
 * outcomes to the optional trace, and renames pair by pair. Refusals come before the first rename
 * of a family, so a refused family keeps its names. The journal sits in the output root, is shared
 * by both families and holds one pair's moves at a time.
 */
#include "pairing/archive_pair_reconciler.h"
#include "core/atomic_file.h"
#include "core/json.h"

#include "extract/file_placement.h"

#include "core/unicode.h"

#include <algorithm>
#include <map>
#include <set>

namespace tallywick::pairing {

namespace fs = std::filesystem;
using core::Json;

namespace {

// What differs between the two families as seen on disk. The code field is a prefix for reason
// codes: "RIDE" with "_COMBINE_MATCHED" gives "RIDE_COMBINE_MATCHED".
struct FamilyFolder {
    PairingFamily family;
    std::string_view folder;
    std::string_view code;           // "RIDE" / "HOTEL"
    std::string_view companion_word; // document_role of the companion side
};

// FamilyReconciler keeps a reference to one of these two constants, which works because they live
// as long as the program.
constexpr FamilyFolder RIDE_FOLDER { PairingFamily::Ride, "打车", "RIDE", "itinerary" };
constexpr FamilyFolder HOTEL_FOLDER { PairingFamily::Hotel, "住宿发票", "HOTEL", "folio" };

// Neither means the file takes no part: it is not matched, renamed or mentioned in the trace.
enum class Side { Invoice, Companion, Neither };

// Sorts a file into a side, by its recorded role when there is one and by marks in its name
// otherwise.
Side side_of(FamilyFolder const& family, ArchiveDocumentMetadata const& metadata)
{
    FamilyRoles const& roles = family_roles(family.family);
    std::string const& role = metadata.artifact_role;
    if (role == roles.invoice_role)
        return Side::Invoice;
    if (role == roles.companion_role)
        return Side::Companion;
    // A recorded role that belongs to neither side of this family settles the matter; the file
    // name is not consulted to overrule it.
    if (!role.empty())
        return Side::Neither;
    // The ride folder has no third group here: a file without a role or an itinerary mark counts
    // as an invoice.
    if (family.family == PairingFamily::Ride)
        return is_itinerary_name(metadata.filename) ? Side::Companion : Side::Invoice;
    // Asked before the order marks, so a hotel name carrying both "水单" and "确认单" is a companion
    // and not left out.
    if (is_folio_name(metadata.filename))
        return Side::Companion;
    return is_order_name(metadata.filename) ? Side::Neither : Side::Invoice;
}

// Common spelling of a path for map lookups. Both the filed records and the files found in the
// folder go through it, so "out/./a.pdf" and "out/a.pdf" meet under one key. It works on the text
// alone and does not resolve symbolic links.
std::string path_key(fs::path const& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal().string();
}

// Two documents share a pairing group when one of the group keys is the same and
// not empty on both.
bool share_pairing_group(ArchiveDocumentMetadata const& a, ArchiveDocumentMetadata const& b)
{
    auto same = [](std::string const& x, std::string const& y) {
        std::string left = core::python_strip(x);
        return !left.empty() && left == core::python_strip(y);
    };
    // Like is compared with like: a message uid is not held against the other document's email id.
    // One agreeing key is enough.
    return same(a.source_message_uid, b.source_message_uid) || same(a.email_id, b.email_id)
        || same(a.provider_group_key, b.provider_group_key);
}

// A pair is two renames; a run killed between them would leave one file under its
// pair name and its partner under the filed name, which no later run could pair
// again. The two moves are written down first and finished by the next run.
constexpr std::string_view PAIR_RENAME_JOURNAL = ".tallywick-pair-renames.json";

// Must run before the first move of a pair. The list covers that pair alone and takes the place of
// any earlier one.
void write_pair_journal(fs::path const& journal, std::vector<std::pair<fs::path, fs::path>> const& moves)
{
    core::Json list = core::Json::array();
    for (auto const& [from, to] : moves)
        list.push_back(core::Json { { "from", from.string() }, { "to", to.string() } });
    core::write_file_atomic(journal, core::dump_json(core::Json { { "moves", list } }));
}

// Finishes the moves a killed run wrote down; a move whose source is gone or whose
// target is taken is left as it is. Throws nothing for a journal it cannot read.
void finish_pair_journal(fs::path const& journal)
{
    std::error_code error;
    if (!fs::exists(journal, error))
        return;
    try {
        core::Json recorded = core::parse_json(core::read_file(journal));
        if (core::Json const* moves = core::json_member(recorded, "moves"); moves && moves->is_array()) {
            for (auto const& move : *moves) {
                fs::path from = core::json_string(move, "from");
                fs::path to = core::json_string(move, "to");
                // These checks let the list be replayed after a kill at any point. If the first
                // move was already done, its source is gone and it is skipped, and the second is
                // still carried out.
                if (!from.empty() && !to.empty() && fs::is_regular_file(from, error) && !fs::exists(to, error))
                    extract::rename_without_replacing(from, to);
            }
        }
    } catch (core::Failure const&) {
        // An unreadable journal cannot be finished; the files stay where they are.
    } catch (fs::filesystem_error const&) {
    }
    // Reached after the handled failures as well, so a journal that cannot be read is dropped and
    // does not come back on every run.
    fs::remove(journal, error);
}

// Reconciles one family in one folder. It keeps references to the family, the sink and the filed
// map, so these must outlive it. An object is good for a single run(), because read_sides appends
// to the two lists and a second call would enter the files twice.
class FamilyReconciler {
public:
    FamilyReconciler(FamilyFolder const& family, fs::path folder, PairingTrace* trace,
        PairingEventSink const& event_sink, std::map<std::string, FiledDocumentPairing const*> const& filed,
        fs::path journal)
        : m_family(family)
        , m_folder(std::move(folder))
        , m_trace(trace)
        , m_event_sink(event_sink)
        , m_filed(filed)
        , m_journal(std::move(journal))
    {
    }

    // Returns the number of pairs handled, including a pair whose files already had their chosen
    // names. Moves begin only after refuse_unsafe_outcomes has let the whole family through.
    int run()
    {
        read_sides();
        ArchivePairingResult result = m_family.family == PairingFamily::Ride
            ? assign_ride_pairs(m_invoices, m_companions)
            : assign_hotel_pairs(m_invoices, m_companions);
        // The trace is written before the refusal check, so a run that ends in an exception still
        // shows which documents were candidates and which stayed unmatched or ambiguous.
        record_candidates();
        record_unpaired(result);
        refuse_unsafe_outcomes(result);
        int renamed = 0;
        for (auto const& [invoice, companion] : result.pairs) {
            rename_pair(invoice, companion);
            ++renamed;
        }
        return renamed;
    }

private:
    std::string family_name() const { return std::string(family_roles(m_family.family).name); }
    std::string code(std::string_view suffix) const { return std::string(m_family.code) + std::string(suffix); }

    // Fills m_invoices and m_companions from the files directly in the folder; subfolders are not
    // entered. A folder that cannot be read raises filesystem_error.
    void read_sides()
    {
        std::vector<fs::path> files;
        for (auto const& entry : fs::directory_iterator(m_folder)) {
            if (entry.is_regular_file())
                files.push_back(entry.path());
        }
        // Directory iteration has no defined order. Sorting by name gives matching and pair
        // numbering the same input order for the same set of files.
        std::sort(files.begin(), files.end(),
            [](fs::path const& a, fs::path const& b) { return a.filename().string() < b.filename().string(); });
        for (auto const& file : files) {
            // A file without a filed record comes from outside this run's list, and its metadata
            // then rests on its name alone.
            auto found = m_filed.find(path_key(file));
            auto metadata = archive_document_metadata(file, found == m_filed.end() ? nullptr : found->second);
            switch (side_of(m_family, metadata)) {
            case Side::Invoice:
                m_invoices.push_back(std::move(metadata));
                break;
            case Side::Companion:
                m_companions.push_back(std::move(metadata));
                break;
            case Side::Neither:
                break;
            }
        }
    }

    // Finds the id under which the trace knows a document: the recorded id if it is not blank,
    // else a lookup by path. Without a trace it gives nothing, which is why the callers can use
    // m_trace as soon as they hold an id.
    std::optional<std::string> trace_id(ArchiveDocumentMetadata const& metadata) const
    {
        if (!m_trace)
            return std::nullopt;
        std::string id = core::python_strip(metadata.document_id);
        if (!id.empty())
            return id;
        return m_trace->document_id_for_path(metadata.path);
    }

    // Notes the matching inputs of every document on both sides, whether or not it finds a
    // partner. For paired documents record_move later sets combine_keys again.
    void record_candidates()
    {
        auto record = [this](ArchiveDocumentMetadata const& metadata, std::string_view role) {
            if (auto id = trace_id(metadata)) {
                m_trace->set_fields(*id,
                    Json { { "combine_keys",
                        Json { { "combine_type", family_name() }, { "document_role", role }, { "date", metadata.date },
                            { "amount", metadata.amount }, { "seller", metadata.seller },
                            { "source_message_uid", metadata.source_message_uid },
                            { "reason_code", code("_COMBINE_CANDIDATE") } } } });
            }
        };
        for (auto const& metadata : m_invoices)
            record(metadata, "invoice");
        for (auto const& metadata : m_companions)
            record(metadata, m_family.companion_word);
    }

    // Writes an outcome for documents left without a partner; the matched ones get theirs from
    // record_move once the file has moved.
    void record_unpaired(ArchivePairingResult const& result)
    {
        std::set<std::string> ambiguous_ids;
        for (auto const& ambiguity : result.ambiguities)
            ambiguous_ids.insert(ambiguity.document_ids.begin(), ambiguity.document_ids.end());
        auto record = [&](ArchiveDocumentMetadata const& metadata, std::string_view role) {
            auto id = trace_id(metadata);
            if (!id)
                return;
            // Ambiguities list pairing ids, which may differ from the trace id, for example when
            // the pairing id is a path. The pairing id is therefore rebuilt, with the same role as
            // in matching, because the role can enter the fallback id.
            bool ambiguous = ambiguous_ids.count(to_pairing_document(metadata, role).id) > 0;
            Json outcome = ambiguous
                ? Json { { "status", "ambiguous" }, { "reason_code", code("_COMBINE_AMBIGUOUS_ASSIGNMENT") },
                      { "ambiguity_reason", MULTIPLE_OPTIMAL_PAIR_MEMBERSHIPS } }
                : Json { { "status", "not_matched" }, { "reason_code", code("_COMBINE_NO_MATCH") } };
            m_trace->set_fields(*id, Json { { "combine_result", outcome } });
        };
        FamilyRoles const& roles = family_roles(m_family.family);
        for (auto const& metadata : result.unmatched_invoices)
            record(metadata, roles.invoice_role);
        for (auto const& metadata : result.unmatched_companions)
            record(metadata, roles.companion_role);
    }

    // Ambiguities and lonely required documents stop the family, but only where this
    // run filed something: files an earlier run left behind must not fail every
    // later run into the same folder.
    void refuse_unsafe_outcomes(ArchivePairingResult const& result) const
    {
        FamilyRoles const& roles = family_roles(m_family.family);
        // Pairing ids, not trace ids, because they are compared with the ids inside the
        // ambiguities.
        std::set<std::string> filed_ids;
        for (auto const& metadata : m_invoices) {
            if (metadata.filed_this_run)
                filed_ids.insert(to_pairing_document(metadata, roles.invoice_role).id);
        }
        for (auto const& metadata : m_companions) {
            if (metadata.filed_this_run)
                filed_ids.insert(to_pairing_document(metadata, roles.companion_role).id);
        }
        for (auto const& ambiguity : result.ambiguities) {
            // One document filed in this run is enough to stop the family; an ambiguity purely
            // among older files passes.
            if (std::any_of(ambiguity.document_ids.begin(), ambiguity.document_ids.end(),
                    [&](std::string const& id) { return filed_ids.count(id) > 0; }))
                throw ArchivePairingError(code("_PAIRING_AMBIGUOUS"));
        }
        // True when a required document of this run has no partner although the other side holds a
        // document of its group. The other side is the full list, matched documents included. A
        // required invoice from message "42" is refused if an itinerary from "42" is present; with
        // no such itinerary it stays merely "not_matched".
        auto lonely = [](std::vector<ArchiveDocumentMetadata> const& unmatched,
                          std::vector<ArchiveDocumentMetadata> const& other_side) {
            return std::any_of(unmatched.begin(), unmatched.end(), [&](ArchiveDocumentMetadata const& document) {
                return document.pairing_required && document.filed_this_run
                    && std::any_of(other_side.begin(), other_side.end(),
                        [&](ArchiveDocumentMetadata const& other) { return share_pairing_group(document, other); });
            });
        };
        if (lonely(result.unmatched_invoices, m_companions) || lonely(result.unmatched_companions, m_invoices))
            throw ArchivePairingError(code("_PAIRING_REQUIRED_UNMATCHED"));
    }

    // A name is free when nothing has it or when the source file itself does, so a file already
    // carrying its pair name can keep it. The status is taken without following links, so a
    // dangling link still occupies its name.
    static bool is_free_for(fs::path const& target, fs::path const& source)
    {
        std::error_code error;
        auto status = fs::symlink_status(target, error);
        if (error || !fs::exists(status))
            return true;
        return fs::equivalent(target, source, error) && !error;
    }

    // Only computes names; nothing on disk changes, so choose_names can call it for one number
    // after another.
    PairRename renames_for(ArchiveDocumentMetadata const& invoice, ArchiveDocumentMetadata const& companion,
        int number) const
    {
        return m_family.family == PairingFamily::Ride ? build_ride_pair_renames(invoice, companion, number)
                                                      : build_hotel_pair_renames(invoice, companion, number);
    }

    // The lowest pair number whose two names are free (earlier runs' pairs keep theirs).
    std::pair<int, PairRename> choose_names(ArchiveDocumentMetadata const& invoice,
        ArchiveDocumentMetadata const& companion) const
    {
        // Both names must be free under the same number, otherwise the pair would be split across
        // two numbers. The names also hold date and amount, so the number rises only on a full
        // clash: rides on 0105 for 20.00 and 35.00 can both be 01, while a second one for 35.00 on
        // the same platform gets 02.
        for (int number = 1; number <= MAX_PAIR_NUMBER; ++number) {
            PairRename names = renames_for(invoice, companion, number);
            if (is_free_for(m_folder / names.invoice_filename, invoice.path)
                && is_free_for(m_folder / names.supporting_filename, companion.path))
                return { number, names };
        }
        throw ArchivePairingError("ARCHIVE_PAIR_TARGET_COLLISION");
    }

    // No-replace move; a target that appeared since the names were chosen is a collision.
    static void move_without_replacing(fs::path const& from, fs::path const& to)
    {
        std::error_code error;
        // The file already has this name. A no-replace rename would find the target taken by the
        // file itself and report a collision.
        if (fs::equivalent(from, to, error) && !error)
            return;
        if (!extract::rename_without_replacing(from, to))
            throw ArchivePairingError("ARCHIVE_PAIR_TARGET_COLLISION");
    }

    // Rebinds a moved file in the trace and records its match. Call it after the move, with the
    // path as the trace knew it before.
    void record_move(std::string const& old_path, fs::path const& new_path, std::string_view role, int number,
        std::string const& new_name, std::string const& partner_name)
    {
        if (!m_trace)
            return;
        // Looked up before the binding moves, since the old path may no longer lead to the
        // document afterwards. The answer of the move serves as a second source.
        std::optional<std::string> id = m_trace->document_id_for_path(old_path);
        std::optional<std::string> moved = m_trace->move_archive_target(old_path, new_path.string());
        if (!id)
            id = moved;
        if (!id)
            return;
        m_trace->set_fields(*id,
            Json { { "combine_keys",
                       Json { { "combine_type", family_name() }, { "document_role", role },
                           { "reason_code", code("_COMBINE_CANDIDATE") } } },
                { "combine_result",
                    Json { { "status", "matched" }, { "reason_code", code("_COMBINE_MATCHED") },
                        { "paired_with", partner_name }, { "pair_index", number }, { "final_filename", new_name } } },
                { "archive_target", new_path.string() } });
    }

    // Renames one pair in the order journal, moves, journal removal. If a move throws, the journal
    // stays behind and the next run tries to finish the pair.
    void rename_pair(ArchiveDocumentMetadata const& invoice, ArchiveDocumentMetadata const& companion)
    {
        auto [number, names] = choose_names(invoice, companion);
        fs::path invoice_target = m_folder / names.invoice_filename;
        fs::path companion_target = m_folder / names.supporting_filename;
        write_pair_journal(m_journal,
            { { m_folder / invoice.filename, invoice_target }, { m_folder / companion.filename, companion_target } });
        // The move uses the folder and file name as found on disk, while record_move gets
        // invoice.path, the spelling the trace lookups expect. Recording follows each move
        // directly, so if the second move fails the trace still shows where the first file went.
        move_without_replacing(m_folder / invoice.filename, invoice_target);
        record_move(invoice.path, invoice_target, "invoice", number, names.invoice_filename, names.supporting_filename);
        move_without_replacing(m_folder / companion.filename, companion_target);
        record_move(companion.path, companion_target, m_family.companion_word, number, names.supporting_filename,
            names.invoice_filename);
        std::error_code done;
        // Only after both moves. A failed removal is tolerated: on replay the sources are gone and
        // nothing is moved.
        fs::remove(m_journal, done);
        if (m_event_sink) {
            try {
                m_event_sink({ family_name(), number, "paired" });
            } catch (...) { // best-effort: the sink is diagnostics, a failing one never stops the renames
            }
        }
    }

    FamilyFolder const& m_family;
    fs::path m_folder;
    PairingTrace* m_trace { nullptr };
    PairingEventSink const& m_event_sink;
    // Keyed by path_key; the values point into the caller's list of filed documents.
    std::map<std::string, FiledDocumentPairing const*> const& m_filed;
    fs::path m_journal;
    std::vector<ArchiveDocumentMetadata> m_invoices;
    std::vector<ArchiveDocumentMetadata> m_companions;
};

}

PairCounts reconcile_archive_pairs(fs::path const& output_root, PairingEventSink const& event_sink,
    PairingTrace* trace, std::vector<FiledDocumentPairing> const& filed)
{
    // Holds pointers into `filed`, which stays unchanged during the call. If two records name the
    // same path, the later one wins.
    std::map<std::string, FiledDocumentPairing const*> by_path;
    for (auto const& document : filed)
        by_path[path_key(document.path)] = &document;
    PairCounts counts;
    fs::path journal = output_root / std::string(PAIR_RENAME_JOURNAL);
    // Before any folder is read, so that read_sides sees the files under the names the finished
    // moves gave them.
    finish_pair_journal(journal);
    for (FamilyFolder const* family : { &RIDE_FOLDER, &HOTEL_FOLDER }) {
        fs::path folder = output_root / std::string(family->folder);
        std::error_code error;
        // A missing folder, or one whose status cannot be read, leaves its count at 0 and the loop
        // goes on with the other family.
        if (!fs::is_directory(folder, error))
            continue;
        // An exception here leaves the function at once: no counts are returned, and a failing
        // ride folder means the hotel folder is not processed.
        int renamed = FamilyReconciler(*family, folder, trace, event_sink, by_path, journal).run();
        (family->family == PairingFamily::Ride ? counts.ride : counts.hotel) = renamed;
    }
    return counts;
}

}
