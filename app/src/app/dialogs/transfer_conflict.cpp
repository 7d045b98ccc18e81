// The transfer-conflict question: its row of answers by keys.
#include "app/dialogs/transfer_conflict.hpp"

#include <utility>

#include "app/app.hpp"

namespace zorvik::app {

// Left and Right move the focus between 0 (Skip) and 4 (Cancel) and stop at the ends without
// wrapping; other keys are left unhandled.
std::optional<AppTask> App::dialog_key(dialog::TransferConflict& d, const Key& key) {
    if (key.kind != cmd::KeyKind::Named) return std::nullopt;
    const auto k = key.named;
    if (k == cmd::NamedKey::Left || k == cmd::NamedKey::Right) {
        auto f = std::to_underlying(d.focus);
        if (k == cmd::NamedKey::Left && f > 0) --f;
        if (k == cmd::NamedKey::Right && f < std::to_underlying(dialog::ConflictFocus::Cancel)) ++f;
        d.focus = static_cast<dialog::ConflictFocus>(f);
        return AppTask::none();
    }
    if (k == cmd::NamedKey::Enter) {
        // The focus number itself is the answer, 0 to 3, sent with the set it belongs to. From the
        // default Overwrite (2), one Right and Enter sends 3, OverwriteAll.
        if (d.focus != dialog::ConflictFocus::Cancel)
            return AppTask::now(msg::Inner{inner::ConflictAnswer{std::to_underlying(d.focus), d.set}});
        return AppTask::now(msg::Inner{inner::DialogCancel{}});
    }
    return std::nullopt;
}

}  // namespace zorvik::app
