/*
 * Shows a folder dialog on the main thread and hands the chosen paths to the thread that asked.
 * run_folder_picker makes a promise, posts a task that builds and shows the dialog, then blocks on
 * the future. on_picker_response later runs in the main loop, collects the paths and fulfils the
 * promise, which wakes the caller. The main loop must therefore keep running while the caller
 * waits.
 */
#include "shell/folder_pickers.h"

#include <future>
#include <memory>
#include <utility>

#include <gtk/gtk.h>

#include "shell/app_core.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

using PickerPromise = std::promise<tessil::ErrorOr<std::vector<fs::path>>>;

// Both the list cells and the GFile references in them belong to the caller of
// gtk_file_chooser_get_files.
void free_files(GSList* files) {
    g_slist_free_full(files, g_object_unref);
}

// Ends the wait for any response: only an accept fills the list, so a cancelled or closed dialog
// yields an empty one rather than an error.
void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickerPromise> promise(static_cast<PickerPromise*>(data));
    GObjectPtr<GtkNativeDialog> owned_dialog(dialog);
    std::vector<fs::path> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        GlibPtr<GSList, free_files> files(gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog)));
        for (GSList* item = files.get(); item != nullptr; item = item->next) {
            GMallocPtr<> path(g_file_get_path(G_FILE(item->data)));
            // Non-local (no path) and non-UTF-8 answers cannot reach the page or the catalogue.
            if (path && g_utf8_validate(path.get(), -1, nullptr))
                picked.emplace_back(path.get());
        }
    }
    promise->set_value(std::move(picked));
}

} // namespace

tessil::ErrorOr<std::vector<fs::path>> run_folder_picker(AppCore& core, std::string title,
                                                         PickerSelection selection) {
    if (core.main_thread.is_current())
        return tessil::Error("a folder picker cannot be waited for on the main thread");
    if (core.main_thread.ended())
        return tessil::Error("the application has ended");
    auto promise = std::make_unique<PickerPromise>();
    auto future = promise->get_future();
    // The promise is released to a raw pointer because the signal's user data can carry nothing
    // else. AppCore is captured by address, as the caller stays blocked until the answer.
    post_to_main([core = &core, promise = promise.release(), title = std::move(title), selection] {
        ShellWindow* main = core->main_window();
        // An empty title becomes null, which lets GTK choose its own, and without a main window
        // the dialog has no parent.
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                        main != nullptr ? GTK_WINDOW(main->window) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog),
                                             selection == PickerSelection::Many);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // The response takes over the dialog and the promise.
        g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), promise);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return future.get();
}

} // namespace pairwick
