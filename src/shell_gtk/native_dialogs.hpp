#pragma once
// Native message and file dialogs, transient for a parent window. Main thread only; neither
// blocks: `done` runs once, when the dialog closes (also when it is destroyed with its parent).
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "shell/shell.hpp"

namespace qm::gtk {

void open_message_dialog(GtkWindow* parent, const shell::MessageDialog& dialog, std::function<void(bool)> done);
void open_file_dialog(GtkWindow* parent, const shell::FileDialog& dialog,
                      std::function<void(std::vector<std::filesystem::path>)> done);

}  // namespace qm::gtk
