#pragma once
// Native file dialogs (open and save) through the desktop's file chooser, and the owner-less
// error message box.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/application.hpp"

namespace brisel::desktop {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;  // the bytes of a folder to start in, or a file (save: the proposed name)
  std::vector<DialogFilter> filters;
};

// Reads the page's dialog options ({title, directory, multiple, recursive, defaultPath,
// filters: [{name, extensions}]}); nothing when a member has the wrong type. The default path
// comes in its lossless text form (core/text.hpp) and is read back to its bytes.
std::optional<FileDialogOptions> dialog_options_from_json(const nlohmann::json& options);

// The page's answer for the chosen paths (their bytes): null when none was chosen, else each
// path's lossless text, alone or (multiple) as a list.
nlohmann::json dialog_answer(const std::vector<std::string>& paths, bool multiple);

// The folder a dialog starts in: the default path when it is an existing folder, or the folder
// of the file it proposes when that exists; else the last folder chosen in a dialog; else the
// user's Music folder; else the home folder (empty ones are passed over). Never the program's
// working folder, which for a packaged client is wherever it was started from.
std::string dialog_start_folder(const std::string& default_path, const std::string& last_folder,
                                const std::string& music, const std::string& home);

class Dialogs final : public Facility {
 public:
  std::string_view name() const override { return "dialog"; }
  // "open" replies with a path, a list of paths (multiple) or null; "save" with a path or null.
  bool on_page_call(std::string_view command, Invocation& invocation) override;

  // The chosen paths (empty when cancelled); the callback runs on the main thread.
  static void open(std::optional<Window> parent, const FileDialogOptions& options,
                   std::function<void(std::vector<std::string>)> done);
  static void save(std::optional<Window> parent, const FileDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done);
};

// A modal error box without owner window, with a caption, the error icon and one OK button.
// Works before any application exists; without a display it shows nothing.
void show_error_message_box(const std::string& caption, const std::string& text);

}  // namespace brisel::desktop
