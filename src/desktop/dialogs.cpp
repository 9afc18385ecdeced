/*
 * Turns a page's "open" or "save" call into a native GTK file chooser and sends the chosen paths
 * back as the reply. The call's JSON is first read into options, then a chooser is built from them
 * and shown without blocking; its response signal later collects the paths and runs the callback
 * that resolves the call. The folder of the last choice is kept for the whole run and feeds the
 * start folder of the next dialog. The error box at the end stands apart from this: it blocks
 * until the user closes it.
 */
#include "desktop/dialogs.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "desktop/detail/app_core.hpp"

namespace brisel::desktop {

// A null value gives the default options, while any other non-object is refused. One bad member or
// filter fails the whole read, so a caller does not get half-read options.
std::optional<FileDialogOptions> dialog_options_from_json(const nlohmann::json& options) {
  FileDialogOptions out;
  if (options.is_null()) return out;
  if (!options.is_object()) return std::nullopt;
  // False means a wrong type. A missing or null member returns true and leaves the field at its
  // default, so a page may leave out what it does not need.
  auto text = [&](const char* key, std::string& into) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& into) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    into = it->get<bool>();
    return true;
  };
  bool recursive = false;
  if (!text("title", out.title) || !text("defaultPath", out.default_path) || !flag("directory", out.directory) ||
      !flag("multiple", out.multiple) || !flag("recursive", recursive))
    return std::nullopt;
  // Replaces the page's text form with the path's real bytes, which may not be valid UTF-8. The
  // code that tests folders and builds the chooser expects these bytes.
  out.default_path = brisel::text::path_from_text(out.default_path).native();
  if (auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return std::nullopt;
      // The extension list starts empty and may stay so; an empty array is accepted, but one
      // non-string entry rejects all the options.
      DialogFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return std::nullopt;
        filter.extensions.push_back(e.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

std::string dialog_start_folder(const std::string& default_path, const std::string& last_folder,
                                const std::string& music, const std::string& home) {
  std::error_code ec;
  // The error code overload makes a missing or unreadable path count as no folder instead of
  // throwing.
  auto folder = [&](const std::filesystem::path& p) { return !p.empty() && std::filesystem::is_directory(p, ec); };
  if (!default_path.empty()) {
    const std::filesystem::path p(default_path);
    if (folder(p)) return p.native();
    // For "/m/lists/new.m3u", where the file does not exist yet, this gives "/m/lists" as long as
    // that folder exists. A bare "new.m3u" has no parent path and falls through to the candidates
    // below.
    if (p.has_parent_path() && folder(p.parent_path())) return p.parent_path().native();
  }
  for (const std::string* candidate : {&last_folder, &music, &home})
    if (folder(*candidate)) return *candidate;
  // Empty tells make_chooser to set no folder and leave the choice to GTK.
  return {};
}

namespace {

// The folder of the last path chosen in a dialog of this run (dialogs run on the main thread).
std::string& last_chosen_folder() {
  static std::string folder;
  return folder;
}

// Builds the chooser but does not show it. The caller gets the one reference to it and must hand
// it to run_chooser, whose response handler releases it.
GtkFileChooserNative* make_chooser(std::optional<Window> parent, const FileDialogOptions& options,
                                   GtkFileChooserAction action) {
  // A parent that has been closed is treated like none, as its GTK window pointer is null by then.
  GtkWindow* owner = parent && parent->alive() ? parent->impl()->window : nullptr;
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                                              owner, action, accept, "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // GTK does not allow multiple selection in save mode, so the option is ignored there.
  gtk_file_chooser_set_select_multiple(fc, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
  const std::string start =
      dialog_start_folder(options.default_path, last_chosen_folder(), music ? music : "", g_get_home_dir());
  if (!start.empty()) gtk_file_chooser_set_current_folder(fc, start.c_str());
  std::error_code ec;
  // A default path that is not an existing folder is taken as a proposed file. With "/m/new.m3u"
  // the start folder is "/m" and the name field shows "new.m3u".
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !options.default_path.empty() &&
      !std::filesystem::is_directory(options.default_path, ec)) {
    // The proposed name is shown for editing, so it must be UTF-8.
    const std::filesystem::path p(options.default_path);
    gtk_file_chooser_set_current_name(fc, text::lossy_utf8(p.filename().native()).c_str());
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  return chooser;
}

// Returns as soon as the dialog is shown; `done` runs later from the main loop. It is moved to the
// heap because the signal passes just a plain pointer, and the handler takes it back into a
// unique_ptr, so the handler must run no more than once per chooser.
template <class Done>
void run_chooser(GtkFileChooserNative* chooser, Done done) {
  auto* boxed = new Done(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Done> cb(static_cast<Done*>(data));
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and its strings belong to the caller, so each string is freed
                       // after copying and the list after the loop.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         paths.emplace_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                     }
                     // A cancelled dialog leaves the remembered folder as it was.
                     if (!paths.empty()) {
                       // The next dialog starts where this one ended: the chosen folder, or the
                       // folder of the chosen file.
                       const std::filesystem::path chosen(paths.front());
                       std::error_code ec;
                       last_chosen_folder() =
                           std::filesystem::is_directory(chosen, ec) ? chosen.native() : chosen.parent_path().native();
                     }
                     // Drops the reference from make_chooser. The paths are already copied, so the
                     // callback does not need the dialog.
                     g_object_unref(dialog);
                     (*cb)(std::move(paths));
                   }),
                   boxed);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void Dialogs::open(std::optional<Window> parent, const FileDialogOptions& options,
                   std::function<void(std::vector<std::string>)> done) {
  auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  run_chooser(make_chooser(parent, options, action), std::move(done));
}

void Dialogs::save(std::optional<Window> parent, const FileDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) {
  run_chooser(make_chooser(parent, options, GTK_FILE_CHOOSER_ACTION_SAVE),
              [done = std::move(done)](std::vector<std::string> paths) {
                // An accepted save has a single path; an empty list means the user cancelled.
                done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
              });
}

nlohmann::json dialog_answer(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (!multiple) return text::path_text(paths.front());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : paths) list.push_back(text::path_text(p));
  return list;
}

// The result says whether the command belongs to this facility, not whether it succeeded: rejected
// options still return true, because the call has been answered.
bool Dialogs::on_page_call(std::string_view command, Invocation& invocation) {
  if (command != "open" && command != "save") return false;
  const auto& args = invocation.args();
  // A call without "options" passes JSON null, which reads as the defaults.
  auto options = dialog_options_from_json(args.contains("options") ? args["options"] : nlohmann::json());
  if (!options) {
    invocation.reject_message("The dialog options are not valid.");
    return true;
  }
  // The reply is sent after this function has returned, so the invocation must outlive it. Sharing
  // it also makes the callbacks copyable, as std::function requires. The caller's object is moved
  // from here on, which is why the rejection comes earlier.
  auto shared = std::make_shared<Invocation>(std::move(invocation));
  auto parent = shared->window();
  if (command == "open") {
    // Copied, because `options` is gone by the time the user answers.
    bool multiple = options->multiple;
    open(parent, *options,
         [shared, multiple](std::vector<std::string> paths) { shared->resolve(dialog_answer(paths, multiple)); });
  } else {
    save(parent, *options, [shared](std::optional<std::string> path) {
      shared->resolve(path ? dialog_answer({*path}, false) : nlohmann::json());
    });
  }
  return true;
}

void show_error_message_box(const std::string& caption, const std::string& text) {
  // Initializes GTK if nothing has done so yet; it fails without a display, and then no widget may
  // be created.
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The text goes in as an argument of "%s", so a percent sign in it is shown as it is.
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_dialog_run(GTK_DIALOG(box));
  // Destroying the box leaves work in GTK's queue. The loop below runs it, as there may be no main
  // loop to do so.
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace brisel::desktop
