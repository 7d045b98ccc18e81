// Under the Polish catalogue the texts the window builds itself read Polish:
// the panel's status line (with a cut listing and unreadable lines), the terminal alert and the
// text of a failed restart into an update, and the command names of the
// keybindings page.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "app/app.hpp"
#include "app/dialogs/update_available.hpp"
#include "app/settings_state.hpp"
#include "cmd/keymap.hpp"
#include "env/default_env.hpp"
#include "i18n/i18n.hpp"
#include "ui/panel_view.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik;
using namespace zorvik::app;

namespace {

struct Polish : ::testing::Test {
    static void SetUpTestSuite() { i18n::install_catalogues("pl"); }
};

}  // namespace

TEST_F(Polish, StatusLineCountsAndSaysWhatTheListingLeftOut) {
    Tab t;
    for (const char* n : {"a", "b", "c"}) {
        VfsEntry e;
        e.name = n;
        e.size = 1000;
        t.visible.push_back(t.entries.size());
        t.entries.push_back(e);
    }
    EXPECT_EQ(ui::status_text(t, false, 1), "3 elementy (3.0 kB)");
    t.listing_cut = true;
    t.marked.insert("a");
    EXPECT_EQ(ui::status_text(t, false, 1),
              "zaznaczono 1 z 3 plików (1.0 kB z 3.0 kB)  lista ucięta na 3 wpisach");
    t.listing_cut = false;
    t.marked.clear();
    for (auto [count, said] : {std::pair{1u, "nie udało się odczytać 1 wiersza listy"},
                               std::pair{5u, "nie udało się odczytać 5 wierszy listy"}}) {
        t.listing_unreadable = count;
        EXPECT_EQ(ui::status_text(t, false, 1), std::string("3 elementy (3.0 kB)  ") + said);
    }
}

TEST_F(Polish, NoTerminalFoundReadsPolish) {
    test_support::TempFolder root;
    config::Config cfg;
    cfg.left_tabs = {root.path()};
    cfg.right_tabs = {root.path()};
    AppEnv env = env::default_app_env();
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    env.spawn = [](const base::SpawnOptions&) -> std::expected<base::Child, int> { return std::unexpected(ENOENT); };
    auto [app, first] = App::start(cfg, std::nullopt, env);
    // The start runs in a task; its answer shows the alert.
    AppTask start = app->update(msg::RunCommand{cmd::CommandId::OpenTerminal});
    for (auto& item : start.take())
        if (auto* run = std::get_if<AppTask::Run>(&item)) (void)app->update(run->work());
    ASSERT_TRUE(app->dialog.has_value());
    auto* alert = std::get_if<dialog::Alert>(&*app->dialog);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->body, "Nie znaleziono emulatora terminala. Ustaw go w Ustawienia → Ogólne.");
}

TEST_F(Polish, FailedRestartReadsPolish) {
    const std::string text =
        relaunch_failure_text({self_update::UpdateErrorKind::ApplyFailed, "could not replace /a: Permission denied"});
    EXPECT_TRUE(text.starts_with("Aktualizacja nie została zainstalowana")) << text;
}

TEST_F(Polish, KeybindingRowsNameTheirCommandsInPolish) {
    const SettingsProbe nothing_found{[](const std::string&) { return std::optional<std::string>(); },
                                      [](const std::string&) { return false; }};
    const SettingsState s = settings_state_from_config(config::Config{}, {}, cmd::default_keybindings(), 4, std::nullopt,
                                                       terminal_hint(nothing_found));
    std::map<std::string, std::string> labels;
    for (const auto& r : s.keybinding_rows) {
        EXPECT_FALSE(r.label.starts_with("command-")) << "no catalogue text for " << r.full_name;
        labels[r.short_name] = r.label;
    }
    EXPECT_EQ(labels["Copy"], "Kopiuj");
    EXPECT_EQ(labels["MkDir"], "Nowy katalog");
}
