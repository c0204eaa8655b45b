#pragma once

#include <string>
#include <vector>

namespace tallywick::app {

class FrontendBridge;
class InvoiceAppAPI;

// Binds exactly the frontend methods of the application object to the bridge, each
// with the count and JSON types of its arguments checked before the call.
void bind_invoice_app_api(FrontendBridge& bridge, InvoiceAppAPI& api);

// The names bind_invoice_app_api binds, in table order.
std::vector<std::string> bound_method_names();

}
