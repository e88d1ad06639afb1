// Native file dialogs over GtkFileChooserNative (the desktop portal's dialog where one runs, GTK's
// own otherwise), shown on the main thread while the calling thread waits for the answer.

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <mutex>

#include "velora_platform/shell.hpp"

namespace velora_platform {

namespace {

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}

FileDialogRunner& runner() {
  static FileDialogRunner r;
  return r;
}

struct Pending {
  std::promise<FileDialogResult> answer;
  bool answered = false;
  void give(FileDialogResult r) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(r));
  }
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    out.emplace_back(static_cast<const char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  return out;
}

GtkFileChooserNative* build(const FileDialog& d) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (d.kind == FileDialog::Kind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (d.kind == FileDialog::Kind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(d.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (d.kind == FileDialog::Kind::Files) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (d.kind == FileDialog::Kind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, d.suggested_name.c_str());
  }
  if (d.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filter->name.c_str());
    for (const auto& ext : d.filter->extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (d.start_folder) gtk_file_chooser_set_current_folder(chooser, d.start_folder->c_str());
  return native;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  (*pending)->give(std::move(paths));
  delete pending;
  g_object_unref(dialog);
}

}  // namespace

void Shell::set_file_dialog_runner(FileDialogRunner r) {
  std::lock_guard lock(runner_mutex());
  runner() = std::move(r);
}

FileDialogResult Shell::file_dialog(const FileDialog& dialog) {
  {
    FileDialogRunner seam;
    {
      std::lock_guard lock(runner_mutex());
      seam = runner();
    }
    if (seam) return seam(dialog);
  }
  if (!current()) return std::unexpected("the window shell is not running");
  if (g_main_context_is_owner(g_main_context_default())) {
    // Called from the main thread: no one else could answer, so run the dialog's own loop here.
    GtkFileChooserNative* native = build(dialog);
    std::vector<std::string> paths;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
      paths = chosen_paths(GTK_FILE_CHOOSER(native));
    }
    g_object_unref(native);
    return paths;
  }
  auto pending = std::make_shared<Pending>();
  auto answer = pending->answer.get_future();
  post([dialog, pending] {
    GtkFileChooserNative* native = build(dialog);
    g_signal_connect(native, "response", G_CALLBACK(on_response), new std::shared_ptr<Pending>(pending));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop ended before the dialog could answer.
    return std::unexpected("the window shell closed before the dialog answered");
  }
}

}  // namespace velora_platform
