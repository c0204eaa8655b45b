#include "app/app_api.h"

// Frontend methods whose features arrive with later changes. Each answers plainly that
// the feature is not part of this build, never a pretended success.

namespace tallywick::app {

namespace {

core::Json not_available()
{
    core::Json out = core::Json::object();
    out["success"] = false;
    out["message"] = "当前版本尚未提供此功能。";
    return out;
}

}

core::Json InvoiceAppAPI::get_results()
{
    return not_available();
}

core::Json InvoiceAppAPI::get_processed_records()
{
    return not_available();
}

core::Json InvoiceAppAPI::export_run_summary(std::string)
{
    return not_available();
}

core::Json InvoiceAppAPI::open_folder(std::string)
{
    return not_available();
}

core::Json InvoiceAppAPI::open_manual_check_folder()
{
    return not_available();
}

core::Json InvoiceAppAPI::view_invoice(std::string)
{
    return not_available();
}

core::Json InvoiceAppAPI::retry_all_errors()
{
    return not_available();
}

core::Json InvoiceAppAPI::retry_single_invoice(std::string)
{
    return not_available();
}

}
