#pragma once

#include <span>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

namespace tolvane::app {

// Which items of the web view's own context menu stay: the editing ones (cut, copy, paste,
// delete, select all, spelling guesses), and the inspector's when
// developer tools are on. Navigation (back, forward, stop, reload, links, frames, media,
// downloads) is never offered: a reload would drop what the page still holds. Separators
// stay only between kept items, never first, last or twice in a row.
std::vector<bool> kept_menu_items(std::span<const WebKitContextMenuAction> actions, bool devtools);

// The label of a kept item in the interface language ("it" or "en"), or empty where the item
// keeps its own (a spelling guess is the word itself).
std::string_view menu_label(WebKitContextMenuAction action, std::string_view language);

// Replaces the view's items by the kept ones, relabelled in `language` (an editing item becomes
// one of the host's own that runs the same editing command: WebKit keeps a stock item's label).
void filter_context_menu(WebKitWebView* view, WebKitContextMenu* menu, bool devtools,
                         std::string_view language);

} // namespace tolvane::app
