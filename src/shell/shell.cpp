// The GTK window and its web view. The page is served on app://localhost/
// from the embedded table; commands arrive on ipc://localhost/<command>, are
// checked, and go to the installed handler on the main thread. Answers may
// come from any thread; each one is carried back to the main thread before
// its request is finished. Navigation never leaves app://localhost.
#include "veltrano/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "gobject_ref.hpp"
#include "main_thread.hpp"
#include "veltrano/shell/ipc_request.hpp"
#include "window_extension.hpp"

namespace veltrano::shell {

using backend::Answer;

// Shared by the shell and the C callbacks: its address is the user data of both scheme handlers,
// the policy signal and the destroy signal, so it must outlive the window and the context.
struct Shell::Impl {
  AssetTable assets;
  backend::InvokeHandler handler;
  std::shared_ptr<WindowExtension> extension;
  GtkWidget* window = nullptr;  // owned by GTK; null once destroyed
  // Points into the window's widget tree; the destroy handler clears it together with window, and
  // IPC requests compare their web view with it.
  WebKitWebView* view = nullptr;
  // Holds the context on which both schemes are registered; it is set by open_window before any
  // view exists.
  GRef<WebKitWebContext> context;
  // What run returns; it stays 0 unless setup fails.
  int exit_code = 0;
};

namespace {

// value is copied into the soup headers by finish, so a header built from a temporary string is
// fine for the length of the call.
struct Header {
  const char* name;
  std::string value;
};

// Finishes a scheme request with a full response: status, content type and
// headers. (Finishing with an error would lose the message text.)
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            std::vector<std::uint8_t> body, std::initializer_list<Header> headers) {
  // The body moves to the heap so the GBytes can point at its data without copying; the free
  // function deletes the vector when the last reference to the bytes is dropped, which may be
  // after finish returns.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                             owned);
  // The size is read before the local reference is dropped; the memory stream keeps its own
  // reference, so the data stays alive for the response.
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GRef<GInputStream> stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  GRef<WebKitURISchemeResponse> response =
      GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  // The reason phrase comes from libsoup's table for the status, so callers pass only the number.
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type is set both on the response and as a header, with the same value; replace
  // keeps a single value per header name.
  soup_message_headers_replace(fields, "Content-Type", content_type.c_str());
  for (const Header& header : headers) soup_message_headers_replace(fields, header.name, header.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), fields);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Serves embedded assets; a request with no path is served as the root "/".
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(impl->assets, path ? path : "/");
  // An asset the table cannot serve is answered with status 500 and the error text as a plain-text
  // body, so the page can show the reason.
  if (!served) {
    finish(request, 500, "text/plain; charset=utf-8", text_bytes(served.error()), {});
    return;
  }
  // Each asset carries its own Content-Security-Policy; no-store keeps the web view from reusing
  // an old copy.
  finish(request, 200, served->content_type, std::move(served->body),
         {{"Content-Security-Policy", served->content_security_policy}, {"Cache-Control", "no-store"}});
}

// Every answer on the IPC channel names the page's origin; without it the
// page's fetch fails.
void finish_ipc(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                std::vector<std::uint8_t> body) {
  // Refusals go through here too, so the page's fetch can read the refusal message as well as the
  // answers.
  finish(request, status, content_type, std::move(body),
         {{"Access-Control-Allow-Origin", std::string(app_origin)}, {"Cache-Control", "no-store"}});
}

// JSON and byte answers are sent with status 200 and their own content type; an error answer is
// sent with status 500 and its text as the body.
void finish_answer(WebKitURISchemeRequest* request, Answer answer) {
  switch (answer.kind) {
    case Answer::Kind::json:
      finish_ipc(request, 200, "application/json", text_bytes(answer.text));
      break;
    case Answer::Kind::bytes:
      finish_ipc(request, 200, "application/octet-stream", std::move(answer.bytes));
      break;
    case Answer::Kind::error:
      finish_ipc(request, 500, "text/plain; charset=utf-8", text_bytes(answer.text));
      break;
  }
}

// Answers the page's CORS preflight with an empty body: only POST with a Content-Type header is
// allowed, and the browser may reuse the permission for 600 seconds.
void finish_preflight(WebKitURISchemeRequest* request) {
  finish(request, 204, "text/plain; charset=utf-8", {},
         {{"Access-Control-Allow-Origin", std::string(app_origin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Access-Control-Max-Age", "600"}});
}

// Reads at most one byte beyond the limit, which is enough to refuse.
std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
  // A request with no body stream yields an empty vector, which the checker then judges like any
  // other body.
  std::vector<std::uint8_t> body;
  GRef<GInputStream> stream = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  std::uint8_t chunk[65536];
  // The loop stops once more than max_ipc_body bytes are held, which can overshoot by up to one
  // chunk; e.g. with a limit of 100000, two chunks give 131072 bytes and the trim below leaves
  // 100001, still one too many and so refused.
  while (body.size() <= max_ipc_body) {
    const gssize read = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, nullptr);
    // End of stream and read errors both end the loop; an error leaves whatever was read so far.
    if (read <= 0) break;
    body.insert(body.end(), chunk, chunk + read);
  }
  if (body.size() > max_ipc_body + 1) body.resize(max_ipc_body + 1);
  return body;
}

// The responder of one request: the first answer, from any thread, finishes
// the request on the main thread, which also drops the last reference.
backend::Responder responder_for(WebKitURISchemeRequest* request) {
  // The request is retained so that it outlives the scheme callback until some thread answers; the
  // answer is then handed to the main thread, since WebKit requests are finished there.
  return backend::Responder(
      [held = GRef<WebKitURISchemeRequest>::retain(request)](Answer answer) mutable {
        // The retained reference moves into the main-thread task and is dropped when that task is
        // destroyed, after the request is finished.
        run_on_main_thread([held = std::move(held), answer = std::move(answer)]() mutable {
          finish_answer(held.get(), std::move(answer));
        });
      });
}

// Collects method, path, Origin header and body into one record and lets check_ipc_request choose:
// answer a preflight, refuse with a status, or pass a call to the installed handler.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // The body is read before the check so that an oversize body can be refused without reaching the
  // handler.
  const std::vector<std::uint8_t> body = read_body(request);

  // from_main_view is false once the window is destroyed, since view is then null, and for
  // requests from any other view of the same context.
  const IpcRequest checked{
      .method = method ? method : "",
      .path = path ? path : "",
      .origin = origin ? std::optional<std::string_view>(origin) : std::nullopt,
      .from_main_view = impl->view != nullptr && webkit_uri_scheme_request_get_web_view(request) == impl->view,
      .body = body,
  };
  IpcDecision decision = check_ipc_request(checked);
  if (std::holds_alternative<IpcPreflight>(decision)) {
    finish_preflight(request);
    return;
  }
  if (auto* refusal = std::get_if<IpcRefusal>(&decision)) {
    finish_ipc(request, refusal->status, "text/plain; charset=utf-8", text_bytes(refusal->message));
    return;
  }

  // After the preflight and refusal branches return, the decision is read as a call.
  auto& call = std::get<IpcCall>(decision);
  // The name is copied before it moves into the handler's request, so the unknown-command answer
  // below can still name it.
  const std::string command = call.command;
  backend::Responder respond = responder_for(request);
  // A handler that throws has answered with the failure; only a command it
  // does not know is answered here.
  bool known = true;
  // The trailing () runs the wrapped lambda at once; respond is shared between the handler and the
  // wrapper so either one can answer.
  backend::answering_failures(respond, [&] {
    known = impl->handler(backend::InvokeRequest{std::move(call.command), std::move(call.args), respond});
  })();
  // A name the handler does not know, such as "preview", makes it return false and leaves it
  // unanswered; the shell answers with the unknown-command text.
  if (!known) respond(Answer::error(backend::unknown_command_text(command)));
}

// Every new-window request and every navigation to a missing or non-app URI is ignored; TRUE marks
// the decision as taken, while FALSE leaves the other decision types to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_app_address(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Each PNG gets its own loader; one that fails to decode is skipped and the others still become
// icons.
void set_default_icon(const std::vector<std::span<const std::uint8_t>>& pngs) {
  GList* icons = nullptr;
  for (std::span<const std::uint8_t> png : pngs) {
    auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      // The pixbuf belongs to the loader, so the list takes its own reference before the loader is
      // released.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) icons = g_list_append(icons, g_object_ref(icon));
    } else {
      // A loader whose write failed is still closed before it is released.
      gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
  }
  // Without any icon the window simply keeps the desktop's default.
  if (icons) gtk_window_set_default_icon_list(icons);
  // Runs in every case, also when no icon loaded; the list and the references taken above are
  // freed here.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The window is destroyed only if its destroy signal has not already cleared the pointer;
// destroying it runs that handler, which also quits the main loop.
Shell::~Shell() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

// GTK is initialised and the default icon installed before any window exists; a display that
// cannot be opened becomes an error, with a fixed text when GTK gives no GError.
std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options, backend::InvokeHandler handler) {
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  set_default_icon(options.icon_pngs);
  // The Impl starts with no window, view or context; open_window fills those in.
  auto impl = std::unique_ptr<Impl>(new Impl{AssetTable(options.assets), std::move(handler),
                                             std::move(options.extension), nullptr, nullptr, {}, 0});
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

// A second call fails while the window is open; once the window is destroyed and the pointer
// cleared, a new one may be opened.
std::expected<void, std::string> Shell::open_window(const WindowOptions& options) {
  if (impl_->window) return std::unexpected(std::string("the window is open already"));
  Impl* impl = impl_.get();

  const std::string data = options.data_folder.string();
  // Site data goes in the data folder and the cache in its subfolder "cache", so a data folder d
  // gives d/cache.
  const std::string cache = (options.data_folder / "cache").string();
  GRef<WebKitWebsiteDataManager> manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  impl->context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  if (!impl->context) return std::unexpected(std::string("the web view's context could not be created"));
  WebKitWebContext* context = impl->context.get();
  // Schemes first: every web view of the context must see them.
  webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), on_app_request, impl, nullptr);
  // Both handlers get impl as user data with no destroy notify, so impl must outlive the context.
  webkit_web_context_register_uri_scheme(context, std::string(ipc_scheme).c_str(), on_ipc_request, impl, nullptr);
  if (impl->extension) impl->extension->prepare_context(context);

  // With an extension the view comes from the extension; without one, it is a plain view on the
  // same context, so both see the schemes.
  GtkWidget* view = impl->extension ? GTK_WIDGET(impl->extension->create_view(context))
                                    : webkit_web_view_new_with_context(context);
  // A view that cannot be created ends with an error before any window is made, so window stays
  // null.
  if (!view) return std::unexpected(std::string("the web view could not be created"));
  impl->view = WEBKIT_WEB_VIEW(view);
  // The policy handler is connected before the first load, so the first navigation is checked too.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  // The size request on the view sets the window's minimum size; the default size below sets the
  // size the window first opens with.
  gtk_widget_set_size_request(view, options.min_width, options.min_height);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  gtk_widget_set_name(window, options.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_container_add(GTK_CONTAINER(window), view);
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK;
  // clearing window and view keeps the destructor and the IPC check from touching destroyed
  // widgets, and quitting the loop makes run return.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window = nullptr;
                     impl->view = nullptr;
                     gtk_main_quit();
                   }),
                   impl);
  // The extension sees the window once the view is inside it, but before the page loads and the
  // window is shown.
  if (impl->extension) impl->extension->window_ready(GTK_WINDOW(window), impl->view);

  // For a page "index.html" this loads app_origin followed by "/index.html".
  const std::string uri = std::string(app_origin) + "/" + options.page;
  webkit_web_view_load_uri(impl->view, uri.c_str());
  gtk_widget_show_all(window);
  return {};
}

// Setup is queued rather than called, so it runs inside the main loop after gtk_main starts; a
// failing setup prints its error, sets exit code 101 and quits the loop, which makes run return
// that code.
int Shell::run(Setup setup) {
  run_on_main_thread([this, setup = std::move(setup)]() mutable {
    if (auto ready = setup(*this); !ready) {
      std::fprintf(stderr, "Veltrano could not be set up: %s\n", ready.error().c_str());
      impl_->exit_code = 101;
      gtk_main_quit();
    }
  });
  gtk_main();
  return impl_->exit_code;
}

}  // namespace veltrano::shell
