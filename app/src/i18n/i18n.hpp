// The program's texts: the built-in English and Polish catalogues, the
// process-wide catalogue state set once at start, and `tr` / `tr_args`,
// which fall back from the chosen language to English and then to the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/fluent.hpp"

namespace zorvik::i18n {

// The catalogue texts built into the program.
std::string_view english_catalogue();
std::string_view polish_catalogue();

// A bundle for `language` holding `catalogue`. Stops the program with "valid
// language identifier", "valid .ftl resource" or "no message-key conflicts";
// only the built-in catalogues are passed here.
Bundle init_i18n(std::string_view language, std::string_view catalogue);

// The formatted message, or nothing (unknown key, no value, format error).
std::optional<std::string> lookup_message(const Bundle& bundle, std::string_view key, const Args* args = nullptr);

struct CatalogueState {
    Bundle english;
    Bundle polish;
    bool use_polish = false;
};

// True for "pl" in any letter case, and for nothing else.
bool wants_polish(std::string_view language);

// The language of the locale's messages, for a first start with no language
// saved: the first set of LC_ALL, LC_MESSAGES and LANG decides, "pl" for a
// Polish locale ("pl", "pl_PL.UTF-8", ...), else "en".
std::string language_from_locale(std::optional<std::string_view> lc_all, std::optional<std::string_view> lc_messages,
                                 std::optional<std::string_view> lang);

// Builds both bundles and stores the state once for the process; a later
// call changes nothing. Returns whether this call stored it.
bool install_catalogues(std::string_view language);

// The stored state, or nullptr before install_catalogues.
const CatalogueState* catalogue_state();

// The key's text in the active catalogue, else in English, else the key.
std::string tr(std::string_view key);

// The same with named arguments; a later pair replaces an earlier one of the
// same name.
std::string tr_args(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args);

// Lookups against an explicit state, for tests.
std::string tr_in(const CatalogueState* state, std::string_view key,
                  const std::vector<std::pair<std::string, std::string>>& args = {});

}  // namespace zorvik::i18n
