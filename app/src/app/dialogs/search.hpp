// The search dialog: its state, its sub-messages and where it searches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "app/tab.hpp"

namespace zorvik::app {

namespace dialog {
// The state of a search: nothing started yet, running, or how it ended.
enum class SearchStatus : std::uint8_t { Idle, Running, Done, Cancelled, Error };
// The search dialog. `root`: the folder searched; `hits`, `failures` and
// `checkpoints` in arrival order; `error`: the text of SearchStatus::Error;
// `log_path`: the failure log of the last search started from this state;
// `mode`: the content query's mode (0 literal, 1 regex, 2 hex).
struct Search {
    std::string mask;
    std::string exclude;
    std::string root;
    SearchStatus status = SearchStatus::Idle;
    std::string error;
    std::vector<std::string> hits;
    std::string query;
    std::vector<std::string> failures;
    std::vector<std::string> checkpoints;
    std::optional<std::string> log_path;
    ScrollRequest scroll_request;
    std::uint64_t scroll_request_id = 0;
    std::uint64_t selection = 0;
    bool find_content = false;
    bool case_sensitive = false;
    bool whole_word = false;
    bool negative = false;
    std::uint8_t mode = 0;
};
}  // namespace dialog

// The sub-messages of the search dialog.
namespace search {
struct MaskEdited { std::string text; };
struct ExcludeEdited { std::string text; };
struct Start {};
struct Stop {};
struct Close {};
struct Select { std::uint64_t index = 0; };
struct GoTo { std::uint64_t index = 0; };
struct ShowInPanel {};
struct Preview {};
struct Edit {};
struct CaseToggled { bool on = false; };
struct QueryEdited { std::string text; };
struct ModeChosen { std::uint8_t mode = 0; };
struct WholeWordToggled { bool on = false; };
struct NegativeToggled { bool on = false; };
struct ContentToggled { bool on = false; };
struct ViewLog {};
struct ListScrolled { float offset = 0; float viewport = 0; float row_height = 0; };
}  // namespace search
using SearchMsg = std::variant<search::MaskEdited, search::ExcludeEdited, search::Start, search::Stop, search::Close,
                               search::Select, search::GoTo, search::ShowInPanel, search::Preview, search::Edit,
                               search::CaseToggled, search::QueryEdited, search::ModeChosen,
                               search::WholeWordToggled, search::NegativeToggled, search::ContentToggled,
                               search::ViewLog, search::ListScrolled>;

namespace request {
// The search dialog under the active tab's location.
struct Search { std::string root; };
}  // namespace request

using dialog::SearchStatus;
// The local folder a search started from the tab goes under.
std::string search_root_of(const Tab& tab);

}  // namespace zorvik::app
