#pragma once

// What the application tests look at behind the page API: its owners, as the running
// program holds them.

#include "app/app_api.h"
#include "app/diagnostics.h"
#include "app/run_admitter.h"
#include "app/run_state_events.h"
#include "app/run_worker.h"
#include "run/run_lifecycle.h"
#include "run/run_state_store.h"

#include <string>

namespace tallywick::app {

struct InvoiceAppAPITestAccess {
    static RunAdmitter& admission(InvoiceAppAPI& api) { return api.admission(); }
    static RunWorker& worker(InvoiceAppAPI& api) { return api.worker(); }
    static RunStateEvents& events(InvoiceAppAPI& api) { return api.events(); }
    static run::RunLifecycle& lifecycle(InvoiceAppAPI& api) { return api.lifecycle(); }
    static Diagnostics& diagnostics(InvoiceAppAPI& api) { return *api.m_diagnostics; }

    // The whole store state, and one of its texts.
    static core::Json state(InvoiceAppAPI& api) { return api.events().snapshot(); }
    static std::string text(InvoiceAppAPI& api, char const* key) { return state(api).value(key, ""); }
};

}
