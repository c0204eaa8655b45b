/*
 * Shows one desktop window holding a WebKit view and lets other threads act on it. create_window
 * builds the window and connects the callbacks, then run loads the page and blocks in the GTK main
 * loop until the window is destroyed; both touch GTK directly, so they belong on the thread that
 * created the shell. The other window actions travel there through call_on_gtk_thread. A script
 * injected into the page posts drag and resize messages back. State is shared by both sides, and a
 * null window in it means there is nothing to act on.
 */
#include "platform/linux/window_shell_gtk.h"

#include "core/json.h"
#include "core/logging.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace tallywick::platform {

namespace {

constexpr auto WINDOW_CALL_BOUND = std::chrono::seconds(10);
// Names both the handler registered in create_window and the postMessage target in drag_script; if
// the two differed, the page's messages would reach nobody.
constexpr char const* SHELL_MESSAGE_CHANNEL = "tallywickShell";

// In CSS pixels, as edgeAt compares it with clientX and clientY: in a page 800 high, y from 0 to 5
// is the north edge and y from 794 to 799 the south edge.
constexpr int RESIZE_BORDER_PX = 6;

// Moves the window from the page's drag regions only: a primary-button press on an
// element inside the selector that is not itself a control. Double clicks are left to
// the page (it maximises). A frameless window has no borders to resize by, so the
// outermost pixels of the page stand in for them.
std::string drag_script(std::string const& selector)
{
    std::string const post = "window.webkit.messageHandlers." + std::string(SHELL_MESSAGE_CHANNEL) + ".postMessage";
    // The selector goes in as a JSON string, so quotes inside it stay part of the literal. edgeAt
    // puts the vertical letter first: a press at (2, 3) posts 'resize:nw', the spelling
    // resize_edge knows. The edge test comes before the drag test, so a press on a control lying
    // in the border still resizes.
    return "(() => {\n"
           "  const selector = "
        + core::dump_json(core::Json(selector), -1)
        + ";\n"
          "  const border = "
        + std::to_string(RESIZE_BORDER_PX)
        + ";\n"
          "  const controls = 'button, a, input, textarea, select, label, [contenteditable], [data-no-drag]';\n"
          "  const cursors = { n: 'ns-resize', s: 'ns-resize', e: 'ew-resize', w: 'ew-resize',\n"
          "    ne: 'nesw-resize', sw: 'nesw-resize', nw: 'nwse-resize', se: 'nwse-resize' };\n"
          "  const edgeAt = (x, y) => (y < border ? 'n' : y >= innerHeight - border ? 's' : '')\n"
          "    + (x < border ? 'w' : x >= innerWidth - border ? 'e' : '');\n"
          "  document.addEventListener('mousemove', (event) => {\n"
          "    const edge = edgeAt(event.clientX, event.clientY);\n"
          "    document.documentElement.style.cursor = edge ? cursors[edge] : '';\n"
          "  }, true);\n"
          "  document.addEventListener('mousedown', (event) => {\n"
          "    if (event.button !== 0 || event.detail > 1) return;\n"
          "    const edge = edgeAt(event.clientX, event.clientY);\n"
          "    if (edge) { event.preventDefault(); "
        + post
        + "('resize:' + edge); return; }\n"
          "    const target = event.target instanceof Element ? event.target : null;\n"
          "    if (!target || !target.closest(selector) || target.closest(controls)) return;\n"
          "    event.preventDefault();\n"
          "    "
        + post
        + "('drag');\n"
          "  }, true);\n"
          "})();\n";
}

std::optional<GdkWindowEdge> resize_edge(std::string_view name)
{
    struct Edge {
        std::string_view name;
        GdkWindowEdge edge;
    };
    static constexpr Edge edges[] = {
        { "n", GDK_WINDOW_EDGE_NORTH },
        { "s", GDK_WINDOW_EDGE_SOUTH },
        { "e", GDK_WINDOW_EDGE_EAST },
        { "w", GDK_WINDOW_EDGE_WEST },
        { "ne", GDK_WINDOW_EDGE_NORTH_EAST },
        { "nw", GDK_WINDOW_EDGE_NORTH_WEST },
        { "se", GDK_WINDOW_EDGE_SOUTH_EAST },
        { "sw", GDK_WINDOW_EDGE_SOUTH_WEST },
    };
    for (auto const& e : edges) {
        if (e.name == name)
            return e.edge;
    }
    return std::nullopt;
}

// "scheme://authority" of a URL, empty when it has none.
std::string origin_of(std::string const& url)
{
    size_t const scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return {};
    size_t const path_start = url.find_first_of("/?#", scheme_end + 3);
    return url.substr(0, path_start);
}

bool is_web_url(char const* uri)
{
    return uri && (std::strncmp(uri, "https://", 8) == 0 || std::strncmp(uri, "http://", 7) == 0);
}

}

// Lives behind a unique_ptr, so its address stays fixed for the signal handlers that hold it as a
// bare pointer; it has to outlive the window and view they are connected to.
struct GtkWindowShell::State {
    GtkWindowShell* owner { nullptr };
    // Null before create_window and again after the destroy signal. Read it on the GTK thread
    // only: unlike m_window_alive it is not atomic.
    GtkWidget* window { nullptr };
    WebKitWebView* view { nullptr };
    std::string url;
    std::string origin;
    std::string drag_selector;
    std::function<void()> on_started;
    bool started { false };
    std::thread::id gtk_thread { std::this_thread::get_id() };

    bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

    bool is_page_url(char const* uri) const
    {
        if (!uri || origin.empty())
            return false;
        std::string_view text(uri);
        if (!text.starts_with(origin))
            return false;
        std::string_view rest = text.substr(origin.size());
        return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
    }
};

namespace {

using State = GtkWindowShell::State;

// Runs the call on the GTK thread and waits for its answer (at most `bound`, when given).
template<typename Result>
std::optional<Result> call_on_gtk_thread(State& state, std::function<Result()> call,
    std::optional<std::chrono::seconds> bound)
{
    if (state.on_gtk_thread())
        return call();
    struct Job {
        std::function<Result()> call;
        std::promise<Result> answer;
    };
    // On the heap because a caller that gives up at the bound returns while the job may still be
    // queued; the destroy callback deletes it after its run.
    auto* job = new Job { std::move(call), {} };
    // Fetched before the hand-off, since the job may have run and been deleted by the time
    // g_main_context_invoke_full returns.
    auto future = job->answer.get_future();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            try {
                job->answer.set_value(job->call());
            } catch (...) {
                // Thread boundary: the failure travels to the caller waiting on the answer.
                job->answer.set_exception(std::current_exception());
            }
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    // Giving up does not withdraw the job: a window action reported as Failed may still happen
    // once the main loop gets to it.
    if (bound && future.wait_for(*bound) != std::future_status::ready)
        return std::nullopt;
    // Rethrows what the call threw; without a bound it blocks until the job has run.
    return future.get();
}

// Starts a move (no edge) or a resize by the pointer's current position.
void begin_window_drag(State& state, std::optional<GdkWindowEdge> edge)
{
    if (!state.window)
        return;
    GdkDisplay* display = gtk_widget_get_display(state.window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return;
    int x = 0;
    int y = 0;
    // The page's message carries no coordinates, so the pointer is asked for its present position
    // on the screen, which the drag calls below expect.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (edge) {
        // The script posts resize messages for a fixed-size window too, so the check is made here.
        // The return keeps an edge press from turning into a move.
        if (gtk_window_get_resizable(GTK_WINDOW(state.window)))
            gtk_window_begin_resize_drag(GTK_WINDOW(state.window), *edge, 1, x, y, GDK_CURRENT_TIME);
        return;
    }
    // Button 1 is GDK's number for the primary button, which the script sees as button 0.
    gtk_window_begin_move_drag(GTK_WINDOW(state.window), 1, x, y, GDK_CURRENT_TIME);
}

// Receives what drag_script posts: "drag", or "resize:" plus an edge name, so that "resize:ne"
// leaves "ne" after 7 characters. Other strings, unknown edges and values that are not strings are
// ignored.
void on_shell_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    std::string_view const message = text ? text : "";
    if (message == "drag")
        begin_window_drag(*static_cast<State*>(data), std::nullopt);
    else if (message.starts_with("resize:")) {
        if (auto edge = resize_edge(message.substr(7)))
            begin_window_drag(*static_cast<State*>(data), edge);
    }
    // message only points into text, so the free has to come after its last use.
    g_free(text);
}

// Only the page's own origin loads in the view; a link the user follows elsewhere opens
// in the system browser; nothing opens a second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& state = *static_cast<State*>(data);
    // Other decisions, such as those about a response, are left to WebKit's default handling. The
    // cast below relies on this check, as only these two types carry a navigation decision.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    char const* uri = webkit_uri_request_get_uri(request);
    // A new-window request is not let through even for the page's own origin; it falls to the
    // ignore below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && state.is_page_url(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Needs a user gesture, so a script or redirect acting alone is dropped without opening the
    // browser.
    if (is_web_url(uri) && webkit_navigation_action_is_user_gesture(action)) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
            core::log_warning("cannot open a link in the system browser");
            g_clear_error(&error);
        }
    }
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // no reload, no inspector, no "open link"
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    webkit_download_cancel(download);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto& state = *static_cast<State*>(data);
    // WebKit also reports FINISHED after a failed load, so on_started means that the first load
    // ended, not that it succeeded.
    if (event != WEBKIT_LOAD_FINISHED || state.started)
        return;
    state.started = true;
    if (state.on_started)
        state.on_started();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer)
{
    core::log_error(std::string("the page failed to load: ") + (error ? error->message : "unknown error"));
    return FALSE;
}

}

GtkWindowShell::GtkWindowShell()
    : m_state(std::make_unique<State>())
{
    m_state->owner = this;
}

// Defined here, where State is complete: unique_ptr needs the full type to delete it, and the
// header only declares it.
GtkWindowShell::~GtkWindowShell() = default;

std::shared_ptr<GtkWindowShell> GtkWindowShell::create()
{
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    return std::shared_ptr<GtkWindowShell>(new GtkWindowShell());
}

std::string GtkWindowShell::renderer() const
{
    return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version())
        + "." + std::to_string(webkit_get_micro_version());
}

// Needs a display but no window. An empty list can mean no display, no monitors or no answer
// within the bound.
std::vector<ScreenInfo> GtkWindowShell::screens()
{
    auto list = call_on_gtk_thread<std::vector<ScreenInfo>>(
        *m_state,
        [] {
            std::vector<ScreenInfo> out;
            GdkDisplay* display = gdk_display_get_default();
            if (!display)
                return out;
            int const count = gdk_display_get_n_monitors(display);
            for (int i = 0; i < count; ++i) {
                GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                GdkRectangle frame {};
                GdkRectangle work {};
                gdk_monitor_get_geometry(monitor, &frame);
                // The work area leaves out panels and docks, so it can be smaller than the frame.
                gdk_monitor_get_workarea(monitor, &work);
                out.push_back({ { frame.x, frame.y, frame.width, frame.height }, { work.x, work.y, work.width, work.height } });
            }
            return out;
        },
        WINDOW_CALL_BOUND);
    return list.value_or(std::vector<ScreenInfo> {});
}

void GtkWindowShell::create_window(WindowOptions const& options)
{
    auto& state = *m_state;
    if (state.window)
        return;
    state.url = options.url;
    // Set before run starts the first load, because on_decide_policy checks that load against it
    // as well.
    state.origin = origin_of(options.url);
    state.drag_selector = options.drag_selector;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), options.frameless ? FALSE : TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints {};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (options.x && options.y)
        gtk_window_move(GTK_WINDOW(window), *options.x, *options.y);

    // Nothing of the page (cookies, caches, storage) is kept on disk.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detail after "::" limits the signal to this one channel. It is connected before the
    // handler is registered, so no message can arrive unheard.
    std::string const detailed = std::string("script-message-received::") + SHELL_MESSAGE_CHANNEL;
    g_signal_connect(content, detailed.c_str(), G_CALLBACK(on_shell_message), &state);
    webkit_user_content_manager_register_script_message_handler(content, SHELL_MESSAGE_CHANNEL);
    // Without a selector the page gets no script at all, so the resize borders are missing as well
    // as the drag regions.
    if (!state.drag_selector.empty()) {
        std::string const script = drag_script(state.drag_selector);
        // Injected at document start to put its listeners ahead of the page's own scripts, and in
        // the top frame only, since an inner frame's client coordinates are not the window's.
        WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.developer_tools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context and the content manager can only be set at construction, so they are passed as
    // properties here.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    // Channels run from 0 to 1; this is about 10, 15 and 28 out of 255, a very dark blue behind
    // the page until it paints.
    GdkRGBA const background { 0.039, 0.059, 0.11, 1.0 };
    webkit_web_view_set_background_color(view, &background);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Runs for a close by the user and for destroy() alike. Clearing the pointers makes later
    // actions answer NoWindow, and gtk_main_quit lets run return.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto& state = *static_cast<State*>(data);
        state.window = nullptr;
        state.view = nullptr;
        state.owner->m_window_alive.store(false);
        gtk_main_quit();
    }),
        &state);
    state.window = window;
    state.view = view;
    // Set last, so has_window turns true for other threads only once the window is complete.
    m_window_alive.store(true);
}

void GtkWindowShell::run(std::function<void()> on_started)
{
    auto& state = *m_state;
    if (!state.window)
        return;
    // Stored before the load starts, so on_load_changed finds it when the page finishes.
    state.on_started = std::move(on_started);
    gtk_widget_show_all(state.window);
    webkit_web_view_load_uri(state.view, state.url.c_str());
    gtk_main();
}

WindowActionOutcome GtkWindowShell::minimize()
{
    auto outcome = call_on_gtk_thread<WindowActionOutcome>(
        *m_state,
        [this]() -> WindowActionOutcome {
            if (!m_state->window)
                return { WindowResult::NoWindow, {} };
            gtk_window_iconify(GTK_WINDOW(m_state->window));
            // Done means the request was made; the window manager carries it out in its own time,
            // or not at all.
            return { WindowResult::Done, {} };
        },
        WINDOW_CALL_BOUND);
    return outcome.value_or(WindowActionOutcome { WindowResult::Failed, "the window did not answer" });
}

WindowActionOutcome GtkWindowShell::maximize()
{
    auto outcome = call_on_gtk_thread<WindowActionOutcome>(
        *m_state,
        [this]() -> WindowActionOutcome {
            if (!m_state->window)
                return { WindowResult::NoWindow, {} };
            gtk_window_maximize(GTK_WINDOW(m_state->window));
            return { WindowResult::Done, {} };
        },
        WINDOW_CALL_BOUND);
    return outcome.value_or(WindowActionOutcome { WindowResult::Failed, "the window did not answer" });
}

WindowActionOutcome GtkWindowShell::destroy()
{
    auto outcome = call_on_gtk_thread<WindowActionOutcome>(
        *m_state,
        [this]() -> WindowActionOutcome {
            if (!m_state->window)
                return { WindowResult::NoWindow, {} };
            // The destroy handler runs inside this call, so by the time Done is returned the
            // window pointer is null, has_window is false and a second destroy answers NoWindow.
            gtk_widget_destroy(m_state->window);
            return { WindowResult::Done, {} };
        },
        WINDOW_CALL_BOUND);
    return outcome.value_or(WindowActionOutcome { WindowResult::Failed, "the window did not answer" });
}

namespace {

std::optional<std::string> run_chooser(GtkWindow* window, std::string const& title, GtkFileChooserAction action)
{
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), window, action, "选择", "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    std::optional<std::string> path;
    // Runs a nested main loop until the user answers, so the page and jobs from other threads are
    // still served meanwhile.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // Null when the choice has no local path; the caller then gets nullopt, just as after a
        // cancel.
        if (name)
            path = std::string(name);
        g_free(name);
    }
    g_object_unref(dialog);
    return path;
}

}

std::optional<std::string> GtkWindowShell::choose_file(std::string const& title)
{
    // The user may take as long as they like; no bound.
    auto chosen = call_on_gtk_thread<std::optional<std::string>>(
        *m_state,
        [this, title]() -> std::optional<std::string> {
            if (!m_state->window)
                return std::nullopt;
            return run_chooser(GTK_WINDOW(m_state->window), title, GTK_FILE_CHOOSER_ACTION_OPEN);
        },
        std::nullopt);
    // The outer optional would be empty only after a timeout, which cannot happen here. Flattening
    // it leaves nullopt for a cancelled dialog or no window.
    return chosen.value_or(std::nullopt);
}

std::optional<std::string> GtkWindowShell::choose_directory(std::string const& title)
{
    // The user may take as long as they like; no bound.
    auto chosen = call_on_gtk_thread<std::optional<std::string>>(
        *m_state,
        [this, title]() -> std::optional<std::string> {
            if (!m_state->window)
                return std::nullopt;
            return run_chooser(GTK_WINDOW(m_state->window), title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        },
        std::nullopt);
    return chosen.value_or(std::nullopt);
}

std::shared_ptr<WindowShell> create_desktop_window_shell()
{
    // Passes on create()'s nullptr when GTK finds no display, so the result needs a check before
    // use.
    return GtkWindowShell::create();
}

}
