/*
 * Rebuilds long requests from parts collected per transfer id. A part message appends its text;
 * the end message removes the joined text, which is then parsed like any single request. The byte
 * count always equals the summed size of the pending texts, so each removal must lower it too.
 */
#include "bridge/parts.hpp"

#include "bridge/message.hpp"

#include <fmt/format.h>

namespace tolvane::ipc {

Result<void> RequestParts::add(std::string_view id, std::string_view text) {
    if (id.empty()) {
        return fail("malformed message: a part needs an id");
    }
    auto found = pending_.find(id);
    if (found == pending_.end()) {
        if (pending_.size() >= max_transfers) {
            return fail(fmt::format("too many requests in parts (limit {})", max_transfers));
        }
        found = pending_.emplace(std::string(id), std::string()).first;
    }
    // Tests both limits before appending. With 60 MiB held for one id, a further 5 MiB exceeds the
    // 64 MiB message limit, so the entry goes and the total drops by 60 MiB.
    if (bytes_ + text.size() > max_bytes || found->second.size() + text.size() > max_message_bytes) {
        // The transfer cannot complete: it is dropped whole, so no later part makes a request of
        // what is left.
        bytes_ -= found->second.size();
        pending_.erase(found);
        return fail("message too large: the request in parts exceeds the limit");
    }
    found->second.append(text);
    bytes_ += text.size();
    return {};
}

Result<std::string> RequestParts::take(std::string_view id) {
    auto found = pending_.find(id);
    if (found == pending_.end()) {
        return fail("malformed message: no parts for this request");
    }
    std::string text = std::move(found->second);
    // Uses the size of the moved-to string, since the map's own string no longer has a dependable
    // one.
    bytes_ -= text.size();
    pending_.erase(found);
    return text;
}

Result<std::string> RequestParts::end(const Request& message) {
    // Membership is tested first because the const operator[] requires the key to exist.
    const Json* id = message.args.is_object() && message.args.contains("id") ? &message.args["id"] : nullptr;
    if (message.op != "bridge:end" || id == nullptr || !id->is_string()) {
        return fail("malformed message: a part needs an id");
    }
    return take(id->get_ref<const std::string&>());
}

Result<std::optional<Request>> RequestParts::join(const Request& message) {
    const Json* id = message.args.is_object() && message.args.contains("id") ? &message.args["id"] : nullptr;
    if (id == nullptr || !id->is_string()) {
        return fail("malformed message: a part needs an id");
    }
    const auto& key = id->get_ref<const std::string&>();
    if (message.op == "bridge:part") {
        const Json* text = message.args.contains("text") ? &message.args["text"] : nullptr;
        if (text == nullptr || !text->is_string()) {
            return fail("malformed message: a part needs its text");
        }
        if (auto added = add(key, text->get_ref<const std::string&>()); !added) {
            return fail(added.error());
        }
        return std::optional<Request>();
    }
    // Any op other than a part comes here, and end() refuses all but "bridge:end". The transfer is
    // forgotten even if parsing then fails.
    auto whole = end(message);
    if (!whole) {
        return fail(whole.error());
    }
    auto request = parse_request(*whole);
    if (!request) {
        return fail(request.error());
    }
    // Keeps a joined text from being another transfer message.
    if (is_part(request->op)) {
        return fail("malformed message: a request in parts cannot be a part");
    }
    // The reply goes to the last part's message: it carries the id of the exchange.
    request->id = message.id;
    // Replaced together with the id, because replies can be written from this text alone.
    request->id_text = message.id_text;
    return std::optional<Request>(std::move(*request));
}

void RequestParts::clear() noexcept {
    pending_.clear();
    bytes_ = 0;
}

} // namespace tolvane::ipc
