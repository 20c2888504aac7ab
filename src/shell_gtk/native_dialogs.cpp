/*
 * Turns a dialog request into a GTK message box or native file chooser, shows it and returns at
 * once. The callback moves into a heap object shared by the dialog's response handler and a
 * release hook. A response answers through that object; when GObject later drops the handler, the
 * hook gives the fallback if no answer was given, then frees the object. Nothing may use the
 * object after that hook has run.
 */
#include "shell_gtk/native_dialogs.hpp"

#include <optional>

#include "shell_gtk/gobject_ptr.hpp"

namespace qm::gtk {
namespace {

// The answer of one dialog: given once, by the response or, failing that, when the dialog goes.
template <class T>
struct Answer {
    std::function<void(T)> done;
    T fallback;
    bool given = false;

    void give(T value) {
        if (given)
            return;
        // Set before the call, so a second answer arriving while the callback is still running is
        // ignored.
        given = true;
        done(std::move(value));
    }
    // Runs when the handler's closure is finalized, which is after a running handler has returned.
    // A handler can therefore destroy its own dialog and still rely on this object until it ends.
    static void release(gpointer data, GClosure*) {
        auto* self = static_cast<Answer*>(data);
        self->give(std::move(self->fallback));
        delete self;
    }
};

GtkMessageType message_type(shell::MessageDialog::Kind kind) {
    switch (kind) {
        case shell::MessageDialog::Kind::Warning:
            return GTK_MESSAGE_WARNING;
        case shell::MessageDialog::Kind::Error:
            return GTK_MESSAGE_ERROR;
        case shell::MessageDialog::Kind::Info:
            break;
    }
    // Info leaves the switch to land here, as would a value outside the enumeration.
    return GTK_MESSAGE_INFO;
}

GtkFileChooserAction chooser_action(shell::FileDialog::Action action) {
    switch (action) {
        case shell::FileDialog::Action::OpenFolder:
            return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case shell::FileDialog::Action::Save:
            return GTK_FILE_CHOOSER_ACTION_SAVE;
        case shell::FileDialog::Action::OpenFile:
            break;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// Where the chooser starts: a folder opens there; a file path opens its folder, with the file
// selected (or, when saving, its name filled in).
void apply_default_path(GtkFileChooser* chooser, const shell::FileDialog& request) {
    if (!request.default_path)
        return;
    const std::filesystem::path path{*request.default_path};
    std::error_code ec;
    // The action is tested first, so a folder request uses its path even if nothing exists there.
    // With the error code, a failed lookup counts as "not a folder" instead of throwing.
    if (request.action == shell::FileDialog::Action::OpenFolder || std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (request.action == shell::FileDialog::Action::Save) {
        // "/tmp/out.zip" opens /tmp with "out.zip" filled in; a bare "out.zip" has no parent, so
        // only the name is set.
        if (path.has_parent_path())
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        return;
    }
    gtk_file_chooser_set_filename(chooser, path.c_str());
}

}  // namespace

void open_message_dialog(GtkWindow* parent, const shell::MessageDialog& request, std::function<void(bool)> done) {
    // The message goes through "%s" so that a percent sign in it is shown as text and not read as
    // a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    using Buttons = shell::MessageDialog::Buttons;
    const bool yes_no = request.buttons == Buttons::YesNo;
    // An Ok dialog gets a single button. YesNo without labels of its own gets "_No" and "_Yes",
    // where the underscore marks the keyboard mnemonic.
    if (request.buttons != Buttons::Ok)
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.value_or(yes_no ? "_No" : "_Cancel").c_str(),
                              GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.value_or(yes_no ? "_Yes" : "_OK").c_str(),
                          GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto* answer = new Answer<bool>{.done = std::move(done), .fallback = false};
    g_signal_connect_data(dialog, "response", as_callback(+[](GtkDialog* d, gint response, gpointer data) {
                              // Closing the window sends a response other than accept, so it
                              // answers false like the refusing button.
                              static_cast<Answer<bool>*>(data)->give(response == GTK_RESPONSE_ACCEPT);
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          answer, &Answer<bool>::release, GConnectFlags{});
    gtk_widget_show_all(dialog);
}

void open_file_dialog(GtkWindow* parent, const shell::FileDialog& request,
                      std::function<void(std::vector<std::filesystem::path>)> done) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent,
                                    chooser_action(request.action), nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (request.action == shell::FileDialog::Action::Save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions are expected without their dot: "zip" becomes "*.zip".
        for (const auto& extension : f.extensions)
            gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    apply_default_path(chooser, request);
    using Paths = std::vector<std::filesystem::path>;
    // The fallback is an empty list, the same answer as a cancelled dialog, so the callback cannot
    // tell the two apart.
    auto* answer = new Answer<Paths>{.done = std::move(done), .fallback = {}};
    g_signal_connect_data(dialog, "response", as_callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
                              Paths chosen;
                              if (response == GTK_RESPONSE_ACCEPT) {
                                  // The caller owns both the list and its strings: each name is
                                  // copied into a path and freed, then the list nodes are freed.
                                  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                  for (GSList* f = files; f; f = f->next) {
                                      chosen.emplace_back(static_cast<const char*>(f->data));
                                      g_free(f->data);
                                  }
                                  g_slist_free(files);
                              }
                              static_cast<Answer<Paths>*>(data)->give(std::move(chosen));
                              // The dialog's own reference, taken at creation, goes with its answer.
                              g_object_unref(d);
                          }),
                          answer, &Answer<Paths>::release, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qm::gtk
