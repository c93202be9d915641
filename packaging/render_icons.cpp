// tolvane_render_icons: renders the application icon at the sizes of the hicolor theme from the
// one 512x512 source, so the installed icons can never drift from the logo the window shows.
//   tolvane_render_icons SOURCE.png OUTPUT_DIR NAME SIZE...
// writes OUTPUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for each size.
#include "glib/handles.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string_view>
#include <vector>

namespace {

constexpr int source_size = 512;

using Pixbuf = tolvane::glib::Object<GdkPixbuf>;

int fail(std::string_view message) {
    fmt::print(stderr, "tolvane_render_icons: {}\n", message);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        return fail("usage: tolvane_render_icons SOURCE.png OUTPUT_DIR NAME SIZE...");
    }
    const std::filesystem::path output_dir = argv[2];
    const std::string_view name = argv[3];
    std::vector<int> sizes;
    for (int i = 4; i < argc; ++i) {
        const std::string_view text = argv[i];
        int size = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (ec != std::errc{} || end != text.data() + text.size() || size < 1 || size > source_size) {
            return fail(fmt::format("not an icon size: {}", text));
        }
        sizes.push_back(size);
    }

    GError* raw_error = nullptr;
    Pixbuf source(gdk_pixbuf_new_from_file(argv[1], &raw_error));
    tolvane::glib::Error error(raw_error);
    if (!source) {
        return fail(fmt::format("cannot read {}: {}", argv[1], error ? error->message : "unknown error"));
    }
    // Downscaling only: a smaller or non-square source would give blurred or stretched icons.
    if (gdk_pixbuf_get_width(source.get()) != source_size ||
        gdk_pixbuf_get_height(source.get()) != source_size) {
        return fail(fmt::format("{} must be {}x{} pixels", argv[1], source_size, source_size));
    }

    for (const int size : sizes) {
        const auto dir = output_dir / fmt::format("{0}x{0}", size) / "apps";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
        }
        // HYPER filters over the whole source area, which keeps a 16-pixel icon legible.
        Pixbuf scaled(gdk_pixbuf_scale_simple(source.get(), size, size, GDK_INTERP_HYPER));
        if (!scaled) {
            return fail(fmt::format("cannot scale to {} pixels", size));
        }
        const auto file = dir / fmt::format("{}.png", name);
        // Written next to the target and renamed, so an interrupted build leaves no half icon.
        const auto partial = dir / fmt::format(".{}.png.part", name);
        raw_error = nullptr;
        const gboolean saved = gdk_pixbuf_save(scaled.get(), partial.c_str(), "png", &raw_error, nullptr);
        tolvane::glib::Error save_error(raw_error);
        if (saved == FALSE) {
            std::filesystem::remove(partial, ec);
            return fail(fmt::format("cannot write {}: {}", file.string(),
                                    save_error ? save_error->message : "unknown error"));
        }
        std::filesystem::rename(partial, file, ec);
        if (ec) {
            return fail(fmt::format("cannot write {}: {}", file.string(), ec.message()));
        }
    }
    return 0;
}
