/*
 * Runs a fresh open-element model over one document, returning its plan.
 */
#include "mail/html_open_elements.h"

#include "mail/html_open_element_model.h"

namespace tallywick::mail {

MarkupPlan plan_open_elements(std::string_view html, size_t max_depth)
{
    return html_markup::OpenElementModel(max_depth).run(html);
}

}
