// A small runtime for Fluent message catalogues: messages and terms with
// attributes, placeables with named variables, string and number literals,
// message and term references, and select expressions over the plural
// categories of English and Polish. Formatting never inserts Unicode
// isolation marks.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvik::i18n {

// The CLDR plural category ("zero", "one", "two", "few", "many", "other")
// of a decimal number text in a language; nothing when the text is no number.
std::optional<std::string_view> plural_category(std::string_view language, std::string_view number);

// Whether `tag` is a well-formed language identifier (such as "en", "pl",
// "pt-BR", "sr-Latn-RS").
bool is_language_identifier(std::string_view tag);

using Args = std::map<std::string, std::string, std::less<>>;

struct SyntaxError {
    std::size_t line = 0;  // 1-based
    std::string message;
};

class Bundle {
public:
    enum class AddError { Syntax, DuplicateKey };
    struct Error {
        AddError kind;
        std::string detail;
    };

    // A bundle for one language; fails when the tag is no language identifier.
    static std::optional<Bundle> create(std::string_view language);

    // Parses a resource and adds its entries; nothing is added on an error.
    std::expected<void, Error> add_resource(std::string_view text);

    const std::string& language() const { return language_; }
    bool has_message(std::string_view key) const;
    // Keys of all messages (not terms), sorted.
    std::vector<std::string> message_keys() const;

    // The formatted value of a message, or of one of its attributes with
    // "key.attribute". Nothing when the key is unknown, the message has no
    // value, or formatting met an error (such as a missing argument).
    std::optional<std::string> format(std::string_view key, const Args& args = {}) const;

    struct Entry;

    Bundle(Bundle&&) noexcept;
    Bundle& operator=(Bundle&&) noexcept;
    ~Bundle();

private:
    Bundle();
    std::string language_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> messages_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> terms_;
};

}  // namespace zorvik::i18n
