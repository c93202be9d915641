/*
 * Rebuilds the web view's context menu from the items worth keeping. The menu is read into two
 * parallel vectors, items and actions, and the choice is made on the actions alone, without
 * touching any widget. Kept items then go into a new list, either as they are or as relabelled
 * replacements, and the menu is emptied and refilled from it.
 */
#include "app/context_menu.hpp"

#include "glib/handles.hpp"

#include <string>

namespace tolvane::app {

namespace {

bool editing_action(WebKitContextMenuAction action, bool devtools) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        return devtools;
    default:
        return false;
    }
}

} // namespace

// Separators arrive as NO_ACTION and are decided late, when a kept item follows. For back,
// separator, copy, separator, separator, reload, paste, separator, the first separator has nothing
// kept before it, index 3 waits, index 4 is ignored because one already waits, and paste keeps
// both 3 and itself. The last separator waits in vain and is dropped, leaving copy, separator,
// paste.
std::vector<bool> kept_menu_items(std::span<const WebKitContextMenuAction> actions, bool devtools) {
    std::vector<bool> kept(actions.size(), false);
    bool any_before = false;           // a kept item precedes, so a separator may follow it
    // `kept.size()` is no valid index, so it stands for "none waiting".
    std::size_t pending = kept.size(); // a separator waiting for a kept item after it
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (actions[i] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) {
            if (any_before && pending == kept.size()) {
                pending = i;
            }
            continue;
        }
        if (!editing_action(actions[i], devtools)) {
            continue;
        }
        if (pending != kept.size()) {
            kept[pending] = true;
            pending = kept.size();
        }
        kept[i] = true;
        any_before = true;
    }
    return kept;
}

// Any language other than "it" gets the English label. An empty result also tells the menu rebuild
// to keep the original item, as happens for separators and the inspector's.
std::string_view menu_label(WebKitContextMenuAction action, std::string_view language) {
    const bool it = language == "it";
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return it ? "Copia" : "Copy";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return it ? "Taglia" : "Cut";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return it ? "Incolla" : "Paste";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        return it ? "Elimina" : "Delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return it ? "Seleziona tutto" : "Select All";
    default:
        return {};
    }
}

namespace {

// The editing command a relabelled item runs (WebKit keeps its own label on a stock item).
const char* editing_command(WebKitContextMenuAction action) {
    // Called just for actions that have a label, so the default case can only be select all. A new
    // label needs its own case here, or its item would select everything.
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return WEBKIT_EDITING_COMMAND_COPY;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return WEBKIT_EDITING_COMMAND_CUT;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        return "Delete";
    default:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    }
}

} // namespace

void filter_context_menu(WebKitWebView* view, WebKitContextMenu* menu, bool devtools,
                         std::string_view language) {
    std::vector<WebKitContextMenuItem*> items;
    std::vector<WebKitContextMenuAction> actions;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        items.push_back(item);
        // One action per item, separators included, keeps the indices of `items`, `actions` and
        // `kept` aligned.
        actions.push_back(webkit_context_menu_item_is_separator(item)
                              ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                              : webkit_context_menu_item_get_stock_action(item));
    }
    const auto kept = kept_menu_items(actions, devtools);
    // The menu owns its items: the kept ones are held while it is emptied and refilled.
    std::vector<glib::Object<WebKitContextMenuItem>> next;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!kept[i]) {
            continue;
        }
        const auto label = menu_label(actions[i], language);
        if (label.empty()) {
            next.emplace_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(items[i])));
            continue;
        }
        // The action is named after its editing command, so the handler can read what to run from
        // the action itself and needs no extra data.
        const glib::Object<GSimpleAction> action(g_simple_action_new(editing_command(actions[i]), nullptr));
        // Connecting through the view object drops the handler when the view is finalised, so
        // `target` cannot dangle.
        g_signal_connect_object(action.get(), "activate",
                                G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer target) {
                                    webkit_web_view_execute_editing_command(
                                        WEBKIT_WEB_VIEW(target), g_action_get_name(G_ACTION(self)));
                                }),
                                view, G_CONNECT_DEFAULT);
        // A new menu item starts with a floating reference; sinking it gives the handle a
        // reference of its own to release.
        next.emplace_back(
            WEBKIT_CONTEXT_MENU_ITEM(g_object_ref_sink(webkit_context_menu_item_new_from_gaction(
                G_ACTION(action.get()), std::string(label).c_str(), nullptr))));
    }
    webkit_context_menu_remove_all(menu);
    for (const auto& item : next) {
        webkit_context_menu_append(menu, item.get());
    }
}

} // namespace tolvane::app
