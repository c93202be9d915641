/*
 * Checks which WebKit context menu items survive the filter and which labels they get in a given
 * language. The filter answers with flags, which a helper turns back into a list of actions, so
 * each table row can compare a whole menu, including its order and separators.
 */
#include "app/context_menu.hpp"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

// In these tables an item without an action stands for a separator.
constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

std::vector<WebKitContextMenuAction> kept(std::vector<WebKitContextMenuAction> actions,
                                          bool devtools = false) {
    // The flags run parallel to the actions: the flag at index i decides the item at index i, so
    // the filter must return at least one per action.
    const auto flags = kept_menu_items(actions, devtools);
    std::vector<WebKitContextMenuAction> out;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (flags[i]) {
            out.push_back(actions[i]);
        }
    }
    return out;
}

TEST(ContextMenu, OnlyEditingItemsStay) {
    struct Case {
        const char* name;
        std::vector<WebKitContextMenuAction> menu;
        bool devtools;
        std::vector<WebKitContextMenuAction> expected;
    };
    // A separator stays only between two kept items. In the misspelt word row, dropping the ignore
    // and learn items leaves three separators in a row, which shrink to one before Paste. In the
    // link row only Copy survives, so every separator goes. Inspect Element is dropped there
    // because developer tools are off, and kept in the last row, where Reload still goes.
    const Case cases[] = {
        {"an empty spot of the page: navigation only",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
          WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
         false,
         {}},
        {"the editor",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, sep,
          WEBKIT_CONTEXT_MENU_ACTION_UNICODE, WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS},
         false,
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
        {"a misspelt word",
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, sep,
          WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, sep, sep,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE},
         false,
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, sep,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
        {"a link and an image",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, sep,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, sep,
          WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         false,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
        {"the inspector with developer tools on",
         {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
    };
    for (const auto& c : cases) {
        // Comparing whole lists also catches a wrong order or a stray separator, and the row's
        // name tells which menu failed.
        EXPECT_EQ(kept(c.menu, c.devtools), c.expected) << c.name;
    }
}

TEST(ContextMenu, KeptItemsSpeakTheInterfaceLanguage) {
    // The label follows the language code passed in, not the locale of the machine running the
    // test.
    EXPECT_EQ(menu_label(WEBKIT_CONTEXT_MENU_ACTION_PASTE, "it"), "Incolla");
    EXPECT_EQ(menu_label(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "en"), "Select All");
    EXPECT_EQ(menu_label(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "it"), "");
}

} // namespace
} // namespace tolvane::app
