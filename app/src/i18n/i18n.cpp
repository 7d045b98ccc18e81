/*
 * Holds an English and a Polish Bundle behind one atomic pointer and answers text lookups from
 * them. install_catalogues builds the pair and publishes it; tr and tr_args then load the pointer
 * and hand it to tr_in, which picks a bundle by use_polish. The state is not modified once
 * published, so lookups take no lock. Until it is published, a lookup returns the key itself.
 */
#include "i18n/i18n.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zorvik::i18n {

namespace {

[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

std::atomic<const CatalogueState*> g_state{nullptr};

}  // namespace

Bundle init_i18n(std::string_view language, std::string_view catalogue) {
    auto bundle = Bundle::create(language);
    if (!bundle) stop("valid language identifier");
    auto added = bundle->add_resource(catalogue);
    if (!added) {
        if (added.error().kind == Bundle::AddError::Syntax) {
            std::fprintf(stderr, "%s\n", added.error().detail.c_str());
            stop("valid .ftl resource");
        }
        std::fprintf(stderr, "%s\n", added.error().detail.c_str());
        stop("no message-key conflicts");
    }
    // Bundle can be moved but not copied, so the value has to be moved out of the optional.
    return std::move(*bundle);
}

std::optional<std::string> lookup_message(const Bundle& bundle, std::string_view key, const Args* args) {
    static const Args none;
    return bundle.format(key, args ? *args : none);
}

bool wants_polish(std::string_view language) {
    return language.size() == 2 && (language[0] == 'p' || language[0] == 'P') &&
           (language[1] == 'l' || language[1] == 'L');
}

bool install_catalogues(std::string_view language) {
    bool polish = wants_polish(language);
    auto* state = new CatalogueState{init_i18n("en", english_catalogue()), init_i18n("pl", polish_catalogue()), polish};
    const CatalogueState* expected = nullptr;
    // Both bundles are complete before the exchange, whose release half makes them visible to
    // threads that load the pointer with acquire. A later call also builds both, then deletes them
    // here.
    if (!g_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
        delete state;
        return false;
    }
    return true;  // kept for the life of the process
}

const CatalogueState* catalogue_state() { return g_state.load(std::memory_order_acquire); }

std::string tr_in(const CatalogueState* state, std::string_view key,
                  const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (!state) return std::string(key);
    Args args;
    for (const auto& [name, value] : pairs) args.insert_or_assign(name, value);
    const Bundle& active = state->use_polish ? state->polish : state->english;
    if (auto text = lookup_message(active, key, &args)) return *text;
    if (auto text = lookup_message(state->english, key, &args)) return *text;
    return std::string(key);
}

std::string language_from_locale(std::optional<std::string_view> lc_all, std::optional<std::string_view> lc_messages,
                                 std::optional<std::string_view> lang) {
    // Unset and empty variables are skipped, but the first non-empty one decides, even "C", which
    // gives "en". "pl_PL.UTF-8" is cut at "_" to "pl"; a value with no separator is compared
    // whole.
    for (const auto& v : {lc_all, lc_messages, lang}) {
        if (!v || v->empty()) continue;
        const std::string_view code = v->substr(0, v->find_first_of("_.@"));
        return wants_polish(code) ? "pl" : "en";
    }
    return "en";
}

std::string tr(std::string_view key) { return tr_in(catalogue_state(), key); }

std::string tr_args(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args) {
    return tr_in(catalogue_state(), key, args);
}

}  // namespace zorvik::i18n
