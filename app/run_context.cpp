/*
 * Turns a JSON run-context file into one flat mapping with resolved paths, which the later
 * functions query, serialise or create folders from. The path comes from a mutex-guarded global or
 * else from the environment variable; load_run_context passes it to load_run_context_file, which
 * settles the run root first and then places default folders beneath it. Loading creates nothing
 * on disk: ensure_run_context_dirs does that as a separate step. Serialisation writes output_dir
 * back under locked_output_path, the name the loader reads.
 */
#include "app/run_context.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/unicode.h"
#include "run/run_evidence.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

// Held in the setter across both the stored path and the environment change, so two concurrent
// setters cannot leave the two disagreeing.
std::mutex g_explicit_mutex;
std::optional<fs::path> g_explicit_path;

// Tried in this order by derive_run_root; the first non-empty value decides, even when a later key
// would lead to another root.
constexpr char const* PATH_KEYS_FOR_ROOT[]
    = { "locked_output_path", "staging_dir", "diagnostics_dir", "monitoring_dir", "qc_dir", "debug_trace_path" };

// Reads a member leniently as text: strings are stripped, booleans become "True" or "False", and
// numbers take their JSON form, so 20240101 reads as "20240101". Missing members, null, arrays and
// objects give "", which the loader treats as not given.
std::string text_value(core::Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (it->is_string())
        return core::python_strip(it->get<std::string>());
    if (it->is_boolean())
        return it->get<bool>() ? "True" : "False";
    if (it->is_number())
        return core::python_strip(it->dump());
    return {};
}

// The fallback covers missing and null members, arrays, objects and unrecognised words, but a
// blank string is false. With a fallback of true, "maybe" therefore gives true and " " gives
// false.
bool bool_value(core::Json const& object, char const* key, bool fallback)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number_integer())
        return it->get<long long>() != 0;
    if (it->is_number_float())
        return it->get<double>() != 0.0;
    if (it->is_string()) {
        auto text = core::unicode_lower(core::python_strip(it->get<std::string>()));
        if (text == "1" || text == "true" || text == "yes" || text == "on")
            return true;
        if (text.empty() || text == "0" || text == "false" || text == "no" || text == "off")
            return false;
        return fallback;
    }
    return fallback;
}

// Unreadable and negative values count 0.
long long count_value(core::Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return 0;
    long long value = 0;
    if (it->is_boolean()) {
        value = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_integer()) {
        // Large unsigned values are capped at 2^62 before the cast; otherwise one above the signed
        // range could turn negative and end up counted as 0.
        value = it->is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                               it->get<unsigned long long>(), 1ull << 62))
                                         : it->get<long long>();
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        // Written as a negation so that NaN, which fails both comparisons, is rejected too. The
        // bounds lie inside the long long range, which keeps the cast below defined; it drops the
        // fraction, so 2.9 counts 2.
        if (!(d > -9.0e18 && d < 9.0e18))
            return 0;
        value = static_cast<long long>(d);
    } else if (it->is_string()) {
        auto text = core::python_strip(it->get<std::string>());
        size_t i = 0;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        // A blank text or a lone sign has no digits to read.
        if (i == text.size())
            return 0;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (c < '0' || c > '9')
                return 0;
            // Tested before the multiplication, so that value * 10 plus a digit cannot overflow; a
            // number with too many digits counts 0 instead of wrapping.
            if (value > 100000000000000000ll)
                return 0;
            value = value * 10 + (c - '0');
        }
        if (negative)
            value = -value;
    } else {
        return 0;
    }
    return value < 0 ? 0 : value;
}

// Resolves against the current directory and normalises by text alone, so symlinks are not
// followed and the path need not exist. With /w as the current directory, "a/../b/" becomes
// "/w/b".
fs::path absolute_path(std::string const& text)
{
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(text), ec);
    // On failure the text is still normalised but may stay relative.
    if (ec)
        path = fs::path(text);
    path = path.lexically_normal();
    // "a/b/" normalises to "a/b/" with an empty last element; drop it.
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

std::string path_text(fs::path const& path)
{
    return path.string();
}

// Climbs from the first configured path to the root it implies; without one, the location of the
// context file decides.
fs::path derive_run_root(core::Json const& raw, fs::path const& file)
{
    for (char const* key : PATH_KEYS_FOR_ROOT) {
        std::string value = text_value(raw, key);
        if (value.empty())
            continue;
        fs::path given = absolute_path(value);
        // A qc folder lies two levels down, so /r/monitoring/qc gives /r, whereas /r/staging
        // reaches /r through its single parent. The folder name is tested, not the key that
        // supplied it.
        if (given.filename() == "qc")
            return given.parent_path().parent_path();
        return given.parent_path();
    }
    fs::path folder = absolute_path(file.string()).parent_path();
    auto name = folder.filename().string();
    // A context file kept in one of these subfolders belongs to the run one level up:
    // /r/monitoring/ctx.json and /r/ctx.json both give /r.
    if (name == "monitoring" || name == "diagnostics")
        return folder.parent_path();
    return folder;
}

}

void set_explicit_run_context_path(std::string_view path)
{
    std::string trimmed = core::python_strip(path);
    std::lock_guard lock(g_explicit_mutex);
    // The stored path and the variable are cleared together; if the variable stayed set,
    // load_run_context would fall back to it and find the old context again.
    if (trimmed.empty()) {
        g_explicit_path.reset();
        ::unsetenv(RUN_CONTEXT_ENV);
        return;
    }
    g_explicit_path = fs::path(trimmed);
    ::setenv(RUN_CONTEXT_ENV, trimmed.c_str(), 1);
}

std::optional<fs::path> explicit_run_context_path()
{
    std::lock_guard lock(g_explicit_mutex);
    return g_explicit_path;
}

// This is also the loader's answer for a rejected file. As controlled_run is absent,
// serialize_run_context reports that flag as false.
core::Json empty_run_context()
{
    core::Json context = core::Json::object();
    context["enabled"] = false;
    context["explicit_run_context"] = false;
    for (char const* key : { "run_id", "run_root", "output_dir", "staging_dir", "diagnostics_dir", "monitoring_dir",
             "qc_dir", "debug_trace_path", "locked_email", "locked_date_from", "locked_date_to" })
        context[key] = "";
    context["disable_auto_local_scan"] = false;
    context["autostart_enabled"] = false;
    context["autostart_mode"] = "";
    context["autostart_delay_ms"] = 0;
    context["autostart_token"] = "";
    context["validation_required"] = false;
    context["manifest_included_count"] = 0;
    return context;
}

// Works in a fixed order: parse, check `enabled`, settle run_root, then fill in the folders.
// run_root must be known before path_or is used, because the default paths are built from it.
core::Json load_run_context_file(fs::path const& file, bool explicit_path)
{
    core::Json raw;
    try {
        std::error_code ec;
        // The error_code overload reports a failed lookup as false instead of throwing, and a
        // directory is turned away before any read.
        if (!fs::is_regular_file(file, ec))
            return empty_run_context();
        raw = core::parse_json(core::read_file(file));
    } catch (core::Failure const&) {
        // An unreadable or malformed file is no run context.
        return empty_run_context();
    }
    // A file that does not mention `enabled` counts as enabled; a value that reads as false, such
    // as 0 or "off", disables it.
    if (!raw.is_object() || !bool_value(raw, "enabled", true))
        return empty_run_context();

    fs::path run_root;
    if (auto given = text_value(raw, "run_root"); !given.empty())
        run_root = absolute_path(given);
    else
        run_root = derive_run_root(raw, file);

    // A given path is resolved against the current directory, not against run_root, so "out" does
    // not become run_root/out. The fallback is already built on run_root and is used unchanged.
    auto path_or = [&](char const* key, fs::path fallback) {
        std::string given = text_value(raw, key);
        return path_text(given.empty() ? fallback : absolute_path(given));
    };

    std::string run_id = text_value(raw, "run_id");
    // The folder name stands in for a missing id: a run_root of /data/r42 gives "r42".
    if (run_id.empty())
        run_id = run_root.filename().string();
    std::string locked_email = text_value(raw, "locked_email");
    if (locked_email.empty())
        locked_email = text_value(raw, "email");

    // Defaults to true, unlike the two flags after it, so a file needs only autostart_enabled to
    // switch autostart on.
    bool controlled = bool_value(raw, "controlled_run", true);
    bool autostart = bool_value(raw, "autostart_enabled", false);
    bool validation = bool_value(raw, "validation_required", false);

    core::Json context = core::Json::object();
    context["enabled"] = true;
    context["explicit_run_context"] = explicit_path;
    context["run_id"] = run_id;
    context["run_root"] = path_text(run_root);
    context["output_dir"] = path_or("locked_output_path", run_root / "output");
    context["staging_dir"] = path_or("staging_dir", run_root / "staging");
    context["diagnostics_dir"] = path_or("diagnostics_dir", run_root / "diagnostics");
    context["monitoring_dir"] = path_or("monitoring_dir", run_root / "monitoring");
    context["qc_dir"] = path_or("qc_dir", run_root / "monitoring" / "qc");
    context["debug_trace_path"] = path_or("debug_trace_path", run_root / "diagnostics" / "debug_trace.jsonl");
    context["locked_email"] = locked_email;
    context["locked_date_from"] = text_value(raw, "locked_date_from");
    context["locked_date_to"] = text_value(raw, "locked_date_to");
    context["disable_auto_local_scan"] = bool_value(raw, "disable_auto_local_scan", false);
    // Autostart and validation exist only for controlled runs; mode and token only
    // with autostart.
    bool autostart_on = controlled && autostart;
    context["autostart_enabled"] = autostart_on;
    context["autostart_mode"] = autostart_on ? text_value(raw, "autostart_mode") : "";
    // Depends on controlled alone, so a delay can be present while autostart_enabled is false.
    context["autostart_delay_ms"] = controlled ? count_value(raw, "autostart_delay_ms") : 0;
    context["autostart_token"] = autostart_on ? text_value(raw, "autostart_token") : "";
    context["controlled_run"] = controlled;
    context["validation_required"] = controlled && validation;
    context["manifest_included_count"] = (controlled && validation) ? count_value(raw, "manifest_included_count") : 0;
    return context;
}

core::Json load_run_context()
{
    // An explicit path shadows the variable even when its file is missing or disabled: the empty
    // context is then final, the variable is not tried, and explicit_run_context reads false.
    if (auto path = explicit_run_context_path(); path && !path->empty())
        return load_run_context_file(*path, true);
    char const* env = std::getenv(RUN_CONTEXT_ENV);
    std::string from_env = env ? core::python_strip(env) : std::string();
    if (from_env.empty())
        return empty_run_context();
    return load_run_context_file(fs::path(from_env), false);
}

// Tests `enabled`, not the controlled_run key, so an enabled context whose controlled_run is false
// still passes.
bool is_controlled_run(core::Json const& context)
{
    return core::json_bool(context, "enabled");
}

std::string context_text(core::Json const& context, std::string_view key)
{
    return core::json_string(context, key);
}

// A disabled context gives an empty list, so ensure_run_context_dirs then does nothing.
// debug_trace_path is left out because its default names a file, not a folder.
std::vector<fs::path> run_context_dirs(core::Json const& context)
{
    std::vector<fs::path> dirs;
    if (!is_controlled_run(context))
        return dirs;
    for (char const* key : { "run_root", "output_dir", "staging_dir", "diagnostics_dir", "monitoring_dir", "qc_dir" }) {
        std::string value = context_text(context, key);
        if (!value.empty())
            dirs.push_back(absolute_path(value));
    }
    return dirs;
}

// Existing folders are accepted, so repeated calls are harmless. An error throws midway and leaves
// the folders made before it in place.
void ensure_run_context_dirs(core::Json const& context)
{
    for (auto const& dir : run_context_dirs(context))
        fs::create_directories(dir);
}

std::string safe_run_identifier(std::string_view run_id)
{
    return run::safe_path_component(run_id);
}

// The id comes from the argument, not from the context's own run_id, and is reduced to a single
// path component before joining, so "a/b" adds one folder level, not two.
fs::path make_run_staging_dir(core::Json const& context, std::string_view run_id, fs::path const& fallback_root)
{
    std::string staging = context_text(context, "staging_dir");
    fs::path base = staging.empty() ? absolute_path((fallback_root / "staging").string()) : absolute_path(staging);
    return base / safe_run_identifier(run_id);
}

// Gives the same keys for any context, the empty one included: a missing or wrongly typed value
// becomes false, 0 or "". diagnostics_dir and disable_auto_local_scan are not passed on.
core::Json serialize_run_context(core::Json const& context)
{
    // Strict where bool_value is lenient: the loader has already stored real booleans, so a text
    // "true" here counts as false.
    auto flag = [&](char const* key) {
        auto it = context.find(key);
        return it != context.end() && it->is_boolean() && it->get<bool>();
    };
    auto integer = [&](char const* key) -> long long {
        auto it = context.find(key);
        if (it == context.end() || !it->is_number())
            return 0;
        return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
    };
    core::Json out = core::Json::object();
    out["enabled"] = flag("enabled");
    out["explicit_run_context"] = flag("explicit_run_context");
    out["controlled_run"] = flag("controlled_run");
    out["run_id"] = context_text(context, "run_id");
    out["run_root"] = context_text(context, "run_root");
    out["locked_output_path"] = context_text(context, "output_dir");
    out["staging_dir"] = context_text(context, "staging_dir");
    out["locked_email"] = context_text(context, "locked_email");
    out["locked_date_from"] = context_text(context, "locked_date_from");
    out["locked_date_to"] = context_text(context, "locked_date_to");
    out["debug_trace_path"] = context_text(context, "debug_trace_path");
    out["monitoring_dir"] = context_text(context, "monitoring_dir");
    out["qc_dir"] = context_text(context, "qc_dir");
    out["autostart_enabled"] = flag("autostart_enabled");
    out["autostart_mode"] = context_text(context, "autostart_mode");
    out["autostart_delay_ms"] = integer("autostart_delay_ms");
    out["autostart_token"] = context_text(context, "autostart_token");
    out["validation_required"] = flag("validation_required");
    out["manifest_included_count"] = integer("manifest_included_count");
    return out;
}

}
