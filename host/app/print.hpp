#pragma once

#include "bridge/registry.hpp"

#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace tolvane::print {

struct Options {
    // Print straight to a PDF file in `folder`, without a dialog: under automation and when
    // TOLVANE_PRINT_TO_FILE is set, so that a test can read what was printed.
    bool direct_to_pdf = false;
    std::filesystem::path folder;
    // The policy the page is shown under (the application's own).
    std::string content_security_policy;
};

// Whether TOLVANE_PRINT_TO_FILE asks for printing without a dialog.
[[nodiscard]] bool direct_requested();

// The host command "print_document" {html, title}. WebKitGTK prints a view's main frame only,
// so the page the UI built is laid out in an offscreen view of its own (related to the main
// view, JavaScript off, the application's policy, no navigation) and the GTK print dialog runs
// on it over the main window ("Print to File" gives a PDF). Answers {"status": "printed" or
// "cancelled"} (with "file" when printed straight to a PDF); refuses with print_busy,
// print_invalid_request, print_load_failed, print_failed or print_timeout, leaving no file of
// its own behind.
void register_command(ipc::Registry& registry, std::function<WebKitWebView*()> main_view,
                      std::function<GtkWindow*()> main_window, Options options);

} // namespace tolvane::print
